// Permissions: what the person has already decided about an agent's access,
// kept as JSON values in `meta` rows: the global configuration
// ("permissions.config.v1"), the standing rules of every thread
// ("permissions.rules.v1") and one permission state per thread
// ("permissions.thread.v1:" and the thread id). A row that is missing or does
// not read stands for the defaults; a change reads the row, changes it and
// writes it back whole. The engine owns the one object: each change holds the
// lock of its row from the read to the write, so two answers or rule changes
// racing on one row cannot undo each other.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/params_records.hpp"
#include "domain/api/permission_settings.hpp"
#include "domain/api/person_requests.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/util/keyed_mutex.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::permissions {

class PendingList;

inline constexpr std::string_view CONFIG_KEY = "permissions.config.v1";
inline constexpr std::string_view RULES_KEY = "permissions.rules.v1";
// Adding to a list that holds this many drops its oldest rule.
inline constexpr std::size_t MAX_RULES = 200;

// One thread's permission state.
struct ThreadState {
  std::optional<tarn_domain::api::RunPermissions> permissions;
  std::vector<tarn_domain::api::PermissionRule> rules;
  bool all_edits = false;

  bool operator==(const ThreadState&) const = default;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(ThreadState, TARN_FIELD(permissions).optional().defaulted(),
                                  TARN_FIELD(rules).defaulted(), TARN_FIELD(all_edits).defaulted());

// "permissions.thread.v1:" and the id as given.
std::string thread_key(std::string_view thread_id);
// Stored permissions: read-only never has the network, full access always.
tarn_domain::api::RunPermissions normalized(tarn_domain::api::RunPermissions p);

// A host name in canonical form (trimmed, no trailing dots, small letters),
// or none when the text is no acceptable host name.
std::optional<std::string> normal_host(std::string_view text);

class Permissions {
 public:
  explicit Permissions(Engine& engine);
  ~Permissions();

  // The methods.
  boost::asio::awaitable<Result<tarn_domain::api::PermissionsState>> permissions_get(
      std::optional<std::string> thread_id);
  boost::asio::awaitable<Result<tarn_domain::api::PermissionsState>> permissions_configure(
      tarn_domain::api::PermissionsConfigureRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::PermissionsState>> permissions_set_thread(
      std::string thread_id, tarn_domain::api::RunPermissions permissions);
  boost::asio::awaitable<Result<tarn_domain::api::PermissionsState>> permissions_remove_rule(
      std::string rule_id, std::optional<std::string> thread_id);

  // The stored configuration, or the defaults.
  boost::asio::awaitable<Result<tarn_domain::api::PermissionsConfig>> permissions_config();
  // The standing rules in stored order, or none.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::PermissionRule>>> always_rules();
  // The thread's stored state; none when there is no row or it does not read.
  boost::asio::awaitable<Result<std::optional<ThreadState>>> thread_state(std::string thread_id);
  // The run permissions of the thread's state, if it holds any.
  boost::asio::awaitable<Result<std::optional<tarn_domain::api::RunPermissions>>> thread_permissions(
      std::string thread_id);
  // Replaces the thread's permissions (normalised), keeping its rules and
  // its all-edits switch. INVALID_REQUEST for an id of 0 or over 128 bytes.
  boost::asio::awaitable<Result<void>> set_thread_permissions(std::string thread_id,
                                                              tarn_domain::api::RunPermissions permissions);
  // Writes a whole thread state under a key, in turn with the other writers
  // of that row.
  boost::asio::awaitable<Result<void>> put_meta(std::string key, ThreadState state);
  // Adds a rule to the thread's list, or to the standing list without a
  // thread; the same kind and words already there leave the list as it is.
  boost::asio::awaitable<Result<void>> add_rule(std::optional<std::string> thread_id,
                                                tarn_domain::api::PermissionRuleKind kind,
                                                std::vector<std::string> pattern);
  // The patterns of that kind: the standing rules', then the thread's.
  boost::asio::awaitable<Result<std::vector<std::vector<std::string>>>> rules_of(
      std::string thread_id, tarn_domain::api::PermissionRuleKind kind);
  // Every host the thread's host rules allow, sorted, without repeats.
  boost::asio::awaitable<Result<std::vector<std::string>>> allowed_hosts(std::string thread_id);
  boost::asio::awaitable<Result<void>> allow_all_edits(std::string thread_id);

  // Requests to the person (requests.cpp): the pending ones, all or one
  // thread's, and an answer to one of them.
  boost::asio::awaitable<Result<tarn_domain::api::AgentRequestsResponse>> agent_requests(
      std::optional<std::string> thread_id);
  boost::asio::awaitable<Result<bool>> answer_request(tarn_domain::api::AgentAnswerRequest answer);
  PendingList& pending() { return *pending_; }
  // The row locks held or waited for now.
  std::size_t row_locks() const { return locks_.size(); }

 private:
  using ThreadChange = std::function<void(ThreadState&)>;
  using RulesChange = std::function<void(std::vector<tarn_domain::api::PermissionRule>&)>;
  boost::asio::awaitable<util::KeyedMutex::Guard> lock_row(const std::string& key);
  // Read, change and write one row under its lock.
  boost::asio::awaitable<Result<void>> change_thread(std::string thread_id, ThreadChange change);
  boost::asio::awaitable<Result<void>> change_rules(RulesChange change);

  Engine& engine_;
  // One lock per row while it is held or waited for.
  util::KeyedMutex locks_;
  std::unique_ptr<PendingList> pending_;
};

}  // namespace tarn_engine::permissions
