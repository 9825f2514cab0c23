// Putting a turn's files back: the plan (which files a put-back would change
// and which stand in its way), the dry run "agent.restore_check", and the
// put-back itself, newest version first, under the workspace's apply lock
// (taken with the plan, so a start can refuse before any file is touched).
// Every file is compared again right before it is changed, so an edit made
// after the plan stops the put-back at that file.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "domain/api/events.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/versions/versions.hpp"
#include "tarn-engine/src/candidates/candidates.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/index/index.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::agent::versions {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::AgentRestoreCheck;
using tarn_domain::api::Event;
using tarn_domain::api::RestoreConflict;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

using Digest = std::optional<std::string>;

// While an applied version is rolled back its put-back keeps this row, so the
// open can finish the marks of one whose roll-back committed before a kill.
constexpr std::string_view MARKER = "versions.put_back:";

EngineError conflict(std::string message) {
  return EngineError(ErrorCode::ApplyConflict, RetryClass::USER_ACTION, std::move(message));
}

EngineError left_as_is(const std::vector<std::string>& paths) {
  return conflict(
      fmt::format("{} changed while the files were put back; it was left as it is", fmt::join(paths, ", ")));
}

// The file mode is left out, since planning compares digests only. An empty digest stands for a
// file that does not exist.
struct Triple {
  std::string path;
  Digest before;
  Digest after;
};

// Plays the put-back through on digests without writing. For each path, current keeps what the
// disk holds and expected moves back record by record. With the disk at d2 and records d1→d2, then
// d0→d1, expected goes d2, d1, d0, and the file is listed for restoring. The records must come
// newest first, or the chain would not match.
Plan plan_files(const std::shared_ptr<workspace::Workspace>& ws,
                const std::vector<std::vector<Triple>>& records,
                const std::set<std::string, std::less<>>& unsaved) {
  std::map<std::string, Digest, std::less<>> current;
  std::map<std::string, Digest, std::less<>> expected;
  std::set<std::string, std::less<>> conflicted;
  std::vector<std::string> paths;
  Plan plan;
  // A path gets at most one conflict: once it is in this set, later records skip it and the final
  // loop leaves it out of restore.
  auto stand_in_way = [&](const std::string& path, std::string reason) {
    conflicted.insert(path);
    plan.conflicts.push_back(RestoreConflict{.path = path, .reason = std::move(reason)});
  };
  for (const auto& triples : records)
    for (const auto& [path, before, after] : triples) {
      if (before == after || conflicted.contains(path)) continue;
      if (!current.contains(path)) {
        // A file that cannot be read becomes a conflict with the error's own message, so the other
        // files are still planned.
        auto read = ws->digest(path);
        if (!read) {
          stand_in_way(path, read.error().message);
          continue;
        }
        // These three are filled together, so a path that gets past this block has an entry in
        // both maps. The unchecked find calls below depend on that.
        current.emplace(path, *read);
        expected.emplace(path, *read);
        paths.push_back(path);
      }
      Digest& exp = expected.find(path)->second;
      // The file already has its earlier content, perhaps from a put-back that was cut short.
      // Unsaved editor text does not matter here, since this step would change nothing.
      if (exp == before) continue;
      // The file is as this version left it, so it can go back one step. Unsaved edits block it
      // only at this point, where the file would really be changed.
      if (exp == after) {
        if (unsaved.contains(path))
          stand_in_way(path, "unsaved changes in the editor");
        else
          exp = before;
        continue;
      }
      // The content matches neither side of the record, so something else wrote the file after the
      // turn and putting it back would lose that work.
      stand_in_way(path, "changed since this turn");
    }
  // Steps can cancel out: with the disk at d2, the records d1→d2 and then d2→d1 bring expected
  // back to d2, and the file is not listed.
  for (auto& path : paths)
    if (!conflicted.contains(path) && expected.find(path)->second != current.find(path)->second)
      plan.restore.push_back(std::move(path));
  return plan;
}

// One file of an automatically applied version, put back unless it already
// holds its earlier content; true when it was written.
struct Item {
  Entry entry;
  // Filled exactly when entry.before_digest is set. Empty means the file did not exist before the
  // version, so putting it back removes it.
  std::optional<std::vector<std::uint8_t>> content;
};

// Can be repeated: a file that an earlier, interrupted attempt already put back returns false and
// is not written again. Content that matches neither digest is left alone and reported as a
// conflict.
Result<bool> put_back_file(const workspace::Workspace& ws, const Item& item) {
  const Entry& e = item.entry;
  const Digest current = TRY(ws.digest(e.path));
  if (current == e.before_digest) return false;
  if (current != e.after_digest) return std::unexpected(left_as_is({e.path}));
  if (item.content)
    TRY(ws.write_atomic(e.path, std::span<const std::uint8_t>(*item.content), e.file_mode));
  else
    TRY(ws.remove(e.path));
  util::pause_point("put_back.written");
  // The file is read again after the change, so a write or removal that did not give the earlier
  // content ends in an error and is not counted as put back.
  if (TRY(ws.digest(e.path)) != e.before_digest)
    return std::unexpected(
        EngineError::corruption(fmt::format("{} does not have its earlier content", e.path)));
  return true;
}

// The marks of a rolled-back applied version, in the caller's transaction.
Result<void> mark_reverted(Connection& c, const std::string& task_id, const AppliedJournal& journal,
                           const std::string& workspace_id, const candidates::RollBack& lists) {
  // The two states, the events and the removal of the marker belong in one transaction. If it is
  // lost, the marker is still there and recover_put_backs can do all of it again.
  TRY(c.execute("UPDATE candidates SET state = 'reverted' WHERE id = ?", journal.candidate_id));
  TRY(c.execute("UPDATE agent_runs SET apply_state = 'reverted' WHERE task_id = ?", task_id));
  TRY(events::push(c, Event::CandidateReverted{.candidate_id = journal.candidate_id,
                                               .workspace_id = workspace_id,
                                               .restored = lists.restored,
                                               .needs_attention = lists.needs_attention}));
  // The run is read after the update above, so the event carries the reverted state.
  TRY(events::push(c, Event::AgentRunChanged{.run = TRY(agent_run_info(c, task_id))}));
  TRY(c.execute("DELETE FROM meta WHERE key = ?", std::string(MARKER) + journal.journal_id));
  return ok();
}

}  // namespace

asio::awaitable<Result<Plan>> Versions::plan_restore(std::vector<Record> records) {
  // This return also protects the call to front() below.
  if (records.empty()) co_return Plan{};
  // The first record's workspace is used for the whole list, so records from different workspaces
  // must not be mixed.
  const std::string workspace_id = records.front().workspace_id;
  auto ws_r = co_await engine_.workspaces().workspace(workspace_id);
  auto ws = CO_TRY(std::move(ws_r));
  // A document with a revision above its saved one has editor text that is not on disk yet.
  // Digests of the files cannot show this, so it is read from the database.
  auto unsaved_read = [](Connection& c, const std::string& workspace_id) {
    return c.query_column<std::string>(
        "SELECT path FROM documents WHERE workspace_id = ? AND revision > saved_revision", workspace_id);
  };
  auto unsaved_r = co_await engine_.storage().read(unsaved_read, workspace_id);
  auto unsaved_list = CO_TRY(std::move(unsaved_r));
  std::set<std::string, std::less<>> unsaved(unsaved_list.begin(), unsaved_list.end());
  std::vector<std::vector<Triple>> triples;
  triples.reserve(records.size());
  for (auto& record : records) {
    auto& list = triples.emplace_back();
    for (auto& e : record.entries)
      list.push_back(Triple{std::move(e.path), std::move(e.before_digest), std::move(e.after_digest)});
  }
  auto plan = [](const std::shared_ptr<workspace::Workspace>& ws,
                 const std::vector<std::vector<Triple>>& triples,
                 const std::set<std::string, std::less<>>& unsaved) -> Result<Plan> {
    return plan_files(ws, triples, unsaved);
  };
  // Planning reads file contents, so it runs as blocking work, and its inputs are moved into the
  // call.
  co_return co_await runtime::run_blocking(plan, std::move(ws), std::move(triples), std::move(unsaved));
}

// Takes no apply lock and changes nothing, so the answer can be out of date as soon as it is
// given. prepare_put_back plans again under the lock for that reason.
asio::awaitable<Result<AgentRestoreCheck>> Versions::restore_check(std::string task_id) {
  auto run_r = co_await engine_.agent_runs().records().agent_get(std::move(task_id));
  auto run = CO_TRY(std::move(run_r));
  auto records_r = co_await turn_records(std::move(run));
  auto records = CO_TRY(std::move(records_r));
  auto plan_r = co_await plan_restore(std::move(records));
  auto plan = CO_TRY(std::move(plan_r));
  co_return AgentRestoreCheck{.restore = std::move(plan.restore), .conflicts = std::move(plan.conflicts)};
}

asio::awaitable<Result<std::optional<PreparedPutBack>>> Versions::prepare_put_back(AgentRunInfo run) {
  auto records_r = co_await turn_records(std::move(run));
  auto records = CO_TRY(std::move(records_r));
  // Nothing to put back is a success without a value, and no lock is taken for it.
  if (records.empty()) co_return std::nullopt;
  // The lock comes before the plan and leaves with the result. Releasing it in between would let
  // another apply change the files that the plan has just compared.
  auto lock = CO_TRY(candidates::apply_lock(engine_, records.front().workspace_id));

  // Passed as a copy, because plan_restore empties its records and they are still needed for the
  // result.
  auto plan_r = co_await plan_restore(records);
  auto plan = CO_TRY(std::move(plan_r));
  // One conflict refuses the whole put-back. The message names the paths, and the details add the
  // reason for each.
  if (!plan.conflicts.empty()) {
    std::vector<std::string> paths;
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& c : plan.conflicts) {
      paths.push_back(c.path);
      listed.push_back({{"path", c.path}, {"reason", c.reason}});
    }
    co_return std::unexpected(
        conflict(
            fmt::format("{} changed since this turn, so its files were not put back", fmt::join(paths, ", ")))
            .with_details(nlohmann::json{{"conflicts", std::move(listed)}}));
  }
  co_return PreparedPutBack{.records = std::move(records), .lock = std::move(lock)};
}

// Takes no lock itself; the caller is to keep the one from prepare_put_back until this is done. A
// failure stops the loop with the newer versions already put back and marked, so a repeat starts
// from the version that failed.
asio::awaitable<Result<std::vector<std::string>>> Versions::put_back_records(std::vector<Record> records) {
  if (records.empty()) co_return std::vector<std::string>{};
  const std::string workspace_id = records.front().workspace_id;
  std::vector<std::string> restored;
  // A path changed by two versions is put back twice, say d2 to d1 and then d1 to d0, but is
  // reported once.
  std::set<std::string, std::less<>> seen;
  for (auto& record : records) {
    auto paths_r = co_await put_back_record(std::move(record));
    auto paths = CO_TRY(std::move(paths_r));
    for (auto& p : paths)
      if (seen.insert(p).second) restored.push_back(std::move(p));
  }
  engine_.index().index_touch(workspace_id, restored);
  co_return restored;
}

// A version with a journal is rolled back through the candidates. One without has its files
// rewritten here from stored blobs. Either way the run ends as 'reverted', which keeps it out of
// later put-backs.
asio::awaitable<Result<std::vector<std::string>>> Versions::put_back_record(Record record) {
  const auto& storage = engine_.storage();
  if (record.applied_journal) {
    const AppliedJournal journal = *record.applied_journal;
    std::string marker = std::string(MARKER) + journal.journal_id;
    // The marker must be stored before the roll-back starts. Otherwise a kill between the
    // roll-back's commit and the marks would leave the run 'applied' with its files gone, and
    // nothing would point to it. The value is the task id, which recovery needs for the marks.
    auto marking = storage.set_meta(std::move(marker), record.task_id);
    auto marked = co_await std::move(marking);
    CO_TRY(std::move(marked));
    auto rolled_r = co_await engine_.candidates().roll_back(journal.journal_id);
    auto lists = CO_TRY(std::move(rolled_r));
    util::pause_point("put_back.rolled_back");
    auto tx_r = co_await storage.write_tx();
    auto tx = CO_TRY(std::move(tx_r));
    auto marks = [](Connection& c, const std::string& task_id, const AppliedJournal& journal,
                    const std::string& workspace_id, const candidates::RollBack& lists) {
      return mark_reverted(c, task_id, journal, workspace_id, lists);
    };
    auto done = co_await tx.run(marks, record.task_id, journal, record.workspace_id, lists);
    CO_TRY(std::move(done));
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
    // This comes after the commit on purpose: the journal has been rolled back, so the version
    // counts as reverted even when some files were left as they were. The error then names those
    // files.
    if (!lists.needs_attention.empty()) co_return std::unexpected(left_as_is(lists.needs_attention));
    co_return std::move(lists.restored);
  }

  auto ws_r = co_await engine_.workspaces().workspace(record.workspace_id);
  std::shared_ptr<workspace::Workspace> ws = CO_TRY(std::move(ws_r));
  // Every earlier content is fetched before the first file is touched.
  auto fetch = [](const blobs::BlobStore& blobs, std::vector<Entry>& entries) -> Result<std::vector<Item>> {
    std::vector<Item> items;
    items.reserve(entries.size());
    for (auto& e : entries) {
      Item item{.entry = std::move(e), .content = std::nullopt};
      // A blob that cannot be read fails the whole fetch, while the workspace is still unchanged.
      if (item.entry.before_digest) item.content = TRY(blobs.get(*item.entry.before_digest));
      items.push_back(std::move(item));
    }
    return items;
  };
  auto items_r = co_await runtime::run_blocking(fetch, storage.blobs(), std::move(record.entries));
  auto items = CO_TRY(std::move(items_r));
  std::vector<std::string> written;
  for (auto& item : items) {
    // Copied now, because the item is moved into the blocking call before the path is needed.
    std::string path = item.entry.path;
    auto put = [](const std::shared_ptr<workspace::Workspace>& ws, const Item& item) {
      return put_back_file(*ws, item);
    };
    auto put_r = co_await runtime::run_blocking(put, ws, std::move(item));
    // Files that already had their earlier content return false and stay out of the result.
    if (CO_TRY(std::move(put_r))) written.push_back(std::move(path));
    util::pause_point("put_back.file");
  }

  // The run is marked only after the last file. If the second of three files fails, apply_state
  // stays null, so a repeat takes up the same record, passes over the first file and goes on from
  // there.
  auto tx_r = co_await storage.write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto marks = [](Connection& c, const std::string& task_id) -> Result<void> {
    // The null check leaves a state that was set in the meantime as it is.
    TRY(c.execute("UPDATE agent_runs SET apply_state = 'reverted' WHERE task_id = ? AND apply_state IS NULL",
                  task_id));
    TRY(events::push(c, Event::AgentRunChanged{.run = TRY(agent_run_info(c, task_id))}));
    return ok();
  };
  auto done = co_await tx.run(marks, record.task_id);
  CO_TRY(std::move(done));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return written;
}

// Goes through the markers left by interrupted put-backs. Where the roll-back got through, the
// missing marks are made; otherwise only the marker is dropped. No workspace file is touched here.
asio::awaitable<Result<void>> Versions::recover_put_backs() {
  struct Cut {
    std::string journal_id;
    std::string task_id;
  };
  auto select = [](Connection& c) {
    using CutRow = TARN_COLUMNS(Cut, journal_id, task_id);
    // Selects the keys with the marker's prefix as a range: the final ':' is replaced by ';', the
    // next ASCII character, as the upper bound. substr counts from 1, so with a prefix of 18
    // characters the journal id starts at 19.
    return c.rows<CutRow>("SELECT substr(key, ?), value FROM meta WHERE key >= ? AND key < ? ORDER BY key",
                          static_cast<std::int64_t>(MARKER.size() + 1), std::string(MARKER),
                          std::string(MARKER.substr(0, MARKER.size() - 1)) + ";");
  };
  auto cuts_r = co_await engine_.storage().read(std::move(select));
  auto cuts = CO_TRY(std::move(cuts_r));
  for (const auto& cut : cuts) {
    // Each marker gets its own transaction, so those already finished stay finished if a later one
    // fails.
    auto tx_r = co_await engine_.storage().write_tx();
    auto tx = CO_TRY(std::move(tx_r));
    auto finish = [](Connection& c, const Cut& cut) -> Result<void> {
      auto st = TRY(c.query("SELECT workspace_id, candidate_id, state FROM apply_journals WHERE id = ?",
                            cut.journal_id));
      const bool found = TRY(st.step());
      // A journal still 'applied' was cut inside its roll-back: the version
      // still counts as applied and a repeat of the put-back finishes it.
      if (found && st.row().text(2) != "applied" && st.row().text(2) != "prepared" &&
          st.row().text(2) != "applying") {
        const std::string workspace_id = st.row().text(0);
        const AppliedJournal journal{.journal_id = cut.journal_id, .candidate_id = st.row().text(1)};
        auto entries =
            TRY(c.query("SELECT path, state FROM apply_journal_entries WHERE journal_id = ? ORDER BY ordinal",
                        cut.journal_id));
        // The lists that roll_back returned were lost with the process, so they are rebuilt from
        // the entry states: 'rolled_back' counts as restored, any other state as needing
        // attention.
        candidates::RollBack lists;
        while (TRY(entries.step()))
          (entries.row().text(1) == "rolled_back" ? lists.restored : lists.needs_attention)
              .push_back(entries.row().text(0));
        return mark_reverted(c, cut.task_id, journal, workspace_id, lists);
      }
      // Reached when the journal is unknown or its roll-back was not finished. Dropping the marker
      // loses nothing, since a repeated put-back stores it again before it rolls back.
      TRY(c.execute("DELETE FROM meta WHERE key = ?", std::string(MARKER) + cut.journal_id));
      return ok();
    };
    auto done = co_await tx.run(finish, cut);
    CO_TRY(std::move(done));
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
  }
  co_return ok();
}

}  // namespace tarn_engine::agent::versions
