// Versions of a turn: every try of a turn is its own agent run, linked to the
// turn's first run by the version link in its options ($.version.of). This
// module finds a turn's versions and which of them the chat shows, tells which
// version's files are in the project (its applied journal, or its checkpoint
// for a run that wrote the folder itself), retries the latest turn, switches
// the shown version, plans putting a turn's files back and puts them back.
//
// The reads take no lock. A retry and a switch hold the start lock for their
// whole work; a put-back holds the workspace's apply lock from its plan to its
// last write (a retry's, until its new run is written) and leaves a marker row
// while an applied version is rolled back, so that the open finishes marking a
// version whose roll-back committed before a kill.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/api/agent_requests.hpp"
#include "domain/api/agent_runs.hpp"
#include "domain/api/versions.hpp"
#include "tarn-engine/src/agent/lifecycle/run_options.hpp"
#include "tarn-engine/src/candidates/candidates.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::storage {
class Connection;
}

namespace tarn_engine::agent::versions {

using tarn_domain::api::AgentRunInfo;

// One file a version changed; an absent digest is a file that did not exist.
struct Entry {
  std::string path;
  std::optional<std::string> before_digest;
  std::optional<std::string> after_digest;
  std::uint32_t file_mode = 0644;

  bool operator==(const Entry&) const = default;
};

// The apply journal that put an applied version's candidate into the folder.
struct AppliedJournal {
  std::string journal_id;
  std::string candidate_id;

  bool operator==(const AppliedJournal&) const = default;
};

// What one version has put into the workspace; `entries` is never empty in a
// record `turn_records` gives.
struct Record {
  std::string task_id;
  std::string workspace_id;
  std::vector<Entry> entries;
  std::optional<AppliedJournal> applied_journal;

  bool operator==(const Record&) const = default;
};

// A member of a version group.
struct Member {
  std::string task_id;
  bool shown = false;

  bool operator==(const Member&) const = default;
};

// A put-back whose plan found nothing in its way; it holds the workspace's
// apply lock until it is dropped.
struct PreparedPutBack {
  std::vector<Record> records;
  candidates::ApplyLock lock;
};

// What putting a turn's files back would do.
struct Plan {
  std::vector<std::string> restore;
  std::vector<tarn_domain::api::RestoreConflict> conflicts;
};

// --- reads on one connection
// The run's options; no row, NULL or unreadable text give the defaults.
Result<RunOptions> run_options(storage::Connection& c, std::string_view task_id);
// The thread's newest shown run.
Result<std::optional<std::string>> latest_shown(storage::Connection& c, std::string_view thread_id);
// The runs of the turn `task_id` belongs to, oldest first; NOT_FOUND
// "unknown agent run".
Result<std::vector<Member>> version_group(storage::Connection& c, std::string_view task_id);
// The files the run's checkpoint records against the task's snapshot.
Result<std::vector<Entry>> checkpoint_entries(storage::Connection& c, std::string_view task_id);
// One record per version of the run's turn with files in the workspace,
// newest version first.
Result<std::vector<Record>> turn_records(storage::Connection& c, const AgentRunInfo& run);
// The steering messages that reached a run while it worked.
Result<std::vector<std::string>> steers_of(storage::Connection& c, std::string_view task_id);
// The listing of "agent.versions"; NOT_FOUND "unknown thread".
Result<std::vector<tarn_domain::api::AgentVersionGroup>> version_groups(storage::Connection& c,
                                                                        std::string_view thread_id);

// INVALID_TRANSITION "Only the latest message can be edited or tried again."
error::EngineError latest_only();

// A retry's note on what to change: words joined by single blanks, cut at
// 2,000 bytes; nothing when no word remains.
std::optional<std::string> normalised_change(std::string_view change);

class Versions {
 public:
  explicit Versions(Engine& engine) : engine_(engine) {}

  // "agent.versions"
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::AgentVersionGroup>>> agent_versions(
      std::string thread_id);
  // "agent.retry": the new run, or the run the same command started.
  boost::asio::awaitable<Result<AgentRunInfo>> retry_turn(tarn_domain::api::AgentRetryRequest request,
                                                          nlohmann::json params);
  // "agent.select_version": the thread's listing after the switch.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::AgentVersionGroup>>> select_version(
      std::string task_id);
  // "agent.restore_check"
  boost::asio::awaitable<Result<tarn_domain::api::AgentRestoreCheck>> restore_check(std::string task_id);

  boost::asio::awaitable<Result<std::vector<Record>>> turn_records(AgentRunInfo run);
  // Reads the workspace of the first record; writes nothing.
  boost::asio::awaitable<Result<Plan>> plan_restore(std::vector<Record> records);
  // Takes the apply lock and plans undoing every version of the run's turn
  // whose files are in the workspace: BUSY while another apply runs,
  // APPLY_CONFLICT over a file changed since; nothing when there is nothing to
  // put back. Writes nothing.
  boost::asio::awaitable<Result<std::optional<PreparedPutBack>>> prepare_put_back(AgentRunInfo run);
  // Undoes the prepared records, newest first; the restored paths. The caller
  // holds their lock.
  boost::asio::awaitable<Result<std::vector<std::string>>> put_back_records(std::vector<Record> records);
  boost::asio::awaitable<Result<std::vector<std::string>>> put_back_record(Record record);

  // Engine open: marks the versions whose roll-back committed before a kill
  // cut their put-back short.
  boost::asio::awaitable<Result<void>> recover_put_backs();

 private:
  Engine& engine_;
};

}  // namespace tarn_engine::agent::versions
