// Apply journal roll-back and the recovery of interrupted applies at open. A
// file is put back only while it still holds exactly what the apply wrote; a
// file already holding its earlier content counts as rolled back; any other
// file is left alone for the person. Repeatable: entries already put back
// match their before state the next time.
#include <fmt/format.h>

#include "tarn-engine/src/candidates/candidates.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/runtime/log.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::candidates {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::Event;

namespace {

struct Entry {
  // With the journal id, this names the row to mark once the file work is done.
  std::int64_t ordinal = 0;
  FileRow file;
};

struct Journal {
  std::string workspace_id;
  std::vector<Entry> entries;  // newest first
};

// One entry's file work: 'rolled_back' or 'needs_attention'. Every file error
// leaves the entry needing attention.
std::string_view restore(const workspace::Workspace& ws, const FileRow& f,
                         const std::optional<std::vector<std::uint8_t>>& before) {
  auto current = ws.digest(f.path);
  if (!current) return "needs_attention";
  // Tested before the after digest, so a repeated roll-back writes nothing. Both sides are
  // optional: a file the apply created and that is already gone compares null to null and counts
  // as rolled back.
  if (*current == f.before_digest) return "rolled_back";
  // The content is neither the earlier one nor what the apply wrote, so someone changed the file
  // since; writing here would lose that change.
  if (*current != f.after_digest) return "needs_attention";
  // No earlier bytes means the apply created the file, so putting it back means removing it.
  Result<void> put = before ? ws.write_atomic(f.path, *before, f.file_mode) : ws.remove(f.path);
  if (!put) return "needs_attention";
  // The file is read again rather than trusting the write's result; only a digest equal to the
  // earlier one counts.
  auto again = ws.digest(f.path);
  return again && *again == f.before_digest ? "rolled_back" : "needs_attention";
}

}  // namespace

// Reads the journal, restores and marks its entries one by one, then closes the journal and pushes
// the event in one transaction. Returns the paths in apply order, split by outcome. Files that
// cannot be put back are listed, not reported as an error.
asio::awaitable<Result<RollBack>> Candidates::roll_back(std::string journal_id, bool tolerate_missing_blobs) {
  auto read = [](Connection& c, auto& journal_id) -> Result<Journal> {
    auto ws = TRY(
        c.query_optional<std::string>("SELECT workspace_id FROM apply_journals WHERE id = ?", journal_id));
    if (!ws) return std::unexpected(EngineError::not_found("unknown apply journal"));
    Journal j{std::move(*ws), {}};
    // Newest first matters when a path was written twice. With entries A to B, then B to C, the
    // file holds C: the second entry takes it to B and the first to A. In the other order the
    // first entry would find C, match neither of its digests and need attention.
    auto st =
        TRY(c.query("SELECT ordinal, path, before_digest, after_digest, file_mode FROM apply_journal_entries "
                    "WHERE journal_id = ? ORDER BY ordinal DESC",
                    journal_id));
    while (TRY(st.step())) {
      const auto row = st.row();
      j.entries.push_back(Entry{row.i64(0), FileRow{row.text(1), row.opt_text(2), row.opt_text(3),
                                                    static_cast<std::uint32_t>(row.i64(4))}});
    }
    return j;
  };
  auto journal_r = co_await engine_.storage().read(read, journal_id);
  auto journal = CO_TRY(std::move(journal_r));

  auto ws_r = co_await engine_.workspaces().workspace(journal.workspace_id);
  // A workspace that cannot be opened is not an error: `ws` stays null, no file is touched, and
  // each entry is marked as needing attention.
  std::shared_ptr<workspace::Workspace> ws = ws_r ? *ws_r : nullptr;
  const auto blobs = engine_.storage().blobs();

  RollBack out;
  for (const auto& entry : journal.entries) {
    std::string_view outcome = "needs_attention";
    if (ws) {
      auto work = [](const std::shared_ptr<workspace::Workspace>& ws, const blobs::BlobStore& blobs,
                     const FileRow& file, bool tolerate_missing_blobs,
                     const std::string& journal_id) -> Result<std::string_view> {
        std::optional<std::vector<std::uint8_t>> before;
        if (file.before_digest) {
          auto fetched = blobs.get(*file.before_digest);
          if (!fetched) {
            // Without tolerance a missing blob ends the roll-back at this entry. Entries already
            // handled keep their marks and the journal keeps its state, so a later call can start
            // over.
            if (!tolerate_missing_blobs) return std::unexpected(std::move(fetched).error());
            util::log_line(fmt::format("cannot restore {} of apply {}: {}", file.path, journal_id,
                                       fetched.error().message));
            return std::string_view("needs_attention");
          }
          before = std::move(*fetched);
        }
        return restore(*ws, file, before);
      };
      auto outcome_r =
          co_await runtime::run_blocking(work, ws, blobs, entry.file, tolerate_missing_blobs, journal_id);
      outcome = CO_TRY(std::move(outcome_r));
    }
    (outcome == "rolled_back" ? out.restored : out.needs_attention).push_back(entry.file.path);
    // Marked after the file work, one entry at a time. If the process dies in between, the entry's
    // mark is stale, but the next roll-back finds the file in its earlier state and marks it then.
    auto mark = [](Connection& c, const std::string& journal_id, std::int64_t ordinal,
                   const std::string& state) {
      return c.execute("UPDATE apply_journal_entries SET state = ? WHERE journal_id = ? AND ordinal = ?",
                       state, journal_id, ordinal);
    };
    auto marked = co_await engine_.storage().read(mark, journal_id, entry.ordinal, std::string(outcome));
    CO_TRY(std::move(marked));
    util::pause_point("rollback.entry");
  }
  // The loop ran newest first; reversing gives apply order, the same order undo_locked gets when
  // it rebuilds these lists from the entries. Entries 3, 2, 1 come out as 1, 2, 3.
  std::reverse(out.restored.begin(), out.restored.end());
  std::reverse(out.needs_attention.begin(), out.needs_attention.end());

  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto finish = [](Connection& c, const std::string& journal_id, const std::string& workspace_id,
                   const RollBack& out) -> Result<void> {
    // A single entry needing attention puts the whole journal in that state; a journal with no
    // entries closes as rolled back.
    TRY(c.execute("UPDATE apply_journals SET state = ?, updated_at_ms = ? WHERE id = ?",
                  out.needs_attention.empty() ? "rolled_back" : "needs_attention", util::now_ms(),
                  journal_id));
    TRY(events::push(c, Event::ApplyRolledBack{.journal_id = journal_id,
                                               .workspace_id = workspace_id,
                                               .restored = out.restored,
                                               .needs_attention = out.needs_attention}));
    return ok();
  };
  auto finished = co_await tx.run(finish, journal_id, journal.workspace_id, out);
  CO_TRY(std::move(finished));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  // Only after the commit, so that whoever is woken can already read the event.
  engine_.notify_events();
  co_return out;
}

// Each roll-back moves its journal out of the two selected states, so the next open does not pick
// it up again. An error stops the loop, and the journals not yet reached stay selectable.
asio::awaitable<Result<void>> Candidates::recover_interrupted_applies() {
  auto select = [](Connection& c) {
    // 'prepared' is included because its entries need no special case: a file the apply never
    // reached still holds its earlier content and counts as rolled back without a write.
    return c.query_column<std::string>(
        "SELECT id FROM apply_journals WHERE state IN ('prepared', 'applying')");
  };
  auto ids_r = co_await engine_.storage().read(std::move(select));
  auto ids = CO_TRY(std::move(ids_r));
  for (auto& id : ids) {
    util::log_line("rolling back interrupted apply " + id);
    // Tolerates missing blobs, so one lost blob leaves a file needing attention instead of failing
    // the recovery.
    auto rolled_r = co_await roll_back(id, true);
    CO_TRY(std::move(rolled_r));
  }
  co_return ok();
}

}  // namespace tarn_engine::candidates
