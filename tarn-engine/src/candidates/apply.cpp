// The journaled apply, the recording of changes an agent already wrote, and
// the apply lock.
#include <fmt/format.h>

#include <set>

#include "domain/json/record.hpp"
#include "tarn-engine/src/candidates/candidates.hpp"
#include "tarn-engine/src/candidates/digest_key.hpp"
#include "tarn-engine/src/commands/ledger.hpp"
#include "tarn-engine/src/documents/documents.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/index/index.hpp"
#include "tarn-engine/src/runs_delegate.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/runtime/shield.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/text/text.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/workspace/policy.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::candidates {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using namespace tarn_domain::api;

namespace {

// What the final transaction hands back to apply_locked: the documents whose in-memory buffers
// must be dropped and the answer for the caller. Both are acted on only after the commit.
struct Reloaded {
  std::vector<std::string> document_ids;
  CandidateApplyResponse response;
  // Set when the command ledger refuses the client's command id. It travels as a flag, and
  // write_and_finish turns it into the conflict error and leaves without committing.
  bool clash = false;
};

// Brings the stored documents of the applied paths in line with the new file
// contents, inside the final transaction; one document_reloaded per document.
Result<std::vector<std::string>> reload_documents_after_apply(Connection& c, const blobs::BlobStore& blobs,
                                                              const std::string& workspace_id,
                                                              const std::vector<FileRow>& files) {
  // Collects the ids of the stored documents that were found, which can be fewer than the applied
  // files.
  std::vector<std::string> touched;
  for (const auto& f : files) {
    auto id = TRY(c.query_optional<std::string>(
        "SELECT id FROM documents WHERE workspace_id = ? AND path = ?", workspace_id, f.path));
    // An applied path with no stored document needs no reload and gets no event.
    if (!id) continue;
    std::int64_t revision = 0;
    // No after_digest means the candidate deleted the file, so its document goes too. The revision
    // is read before the row is removed, because the event still needs a number above the last
    // one: a document at revision 6 is announced with 7.
    if (!f.after_digest) {
      TRY(c.execute("DELETE FROM document_edits WHERE document_id = ?", *id));
      revision = TRY(c.query_one<std::int64_t>("SELECT revision FROM documents WHERE id = ?", *id)) + 1;
      TRY(c.execute("DELETE FROM documents WHERE id = ?", *id));
    } else {
      // The blob is read whole and checked against its digest, so a missing or damaged blob fails
      // the whole transaction here.
      auto bytes = TRY(blobs.get(*f.after_digest));
      auto decoded = text::decode(bytes);
      // Content that does not decode as text leaves base_blob null, with no BOM and line ending
      // "none", while disk_digest still records what is on disk.
      std::optional<std::string> base;
      if (decoded) base = *f.after_digest;
      // Both assignments compute from the row's old revision, so a document at revision 4 and
      // saved_revision 2 ends with 5 in both. Equal numbers are what keep it out of the unsaved
      // query in apply_locked.
      TRY(
          c.execute("UPDATE documents SET base_blob = ?, disk_digest = ?, has_bom = ?, line_ending = ?, "
                    "revision = revision + 1, saved_revision = revision + 1 WHERE id = ?",
                    base, *f.after_digest, decoded ? decoded->has_bom : false,
                    decoded ? text::to_string(decoded->line_ending) : std::string_view("none"), *id));
      // The stored edits were made on top of the previous base and do not fit the new one.
      TRY(c.execute("DELETE FROM document_edits WHERE document_id = ?", *id));
      // Read after the update, so this is already the raised number, unlike the deletion branch,
      // which has to add one itself.
      revision = TRY(c.query_one<std::int64_t>("SELECT revision FROM documents WHERE id = ?", *id));
    }
    TRY(events::push(c, Event::DocumentReloaded{.document_id = *id,
                                                .workspace_id = workspace_id,
                                                .path = f.path,
                                                .revision = std::to_string(revision)}));
    // The id is moved out here, so this has to stay after the event that copies it.
    touched.push_back(std::move(*id));
  }
  return touched;
}

// Writes each journaled file, then records the apply in one transaction.
asio::awaitable<Result<Reloaded>> write_and_finish(Engine& engine, std::string journal_id,
                                                   CandidateApplyRequest request, std::string digest_key,
                                                   std::string workspace_id,
                                                   std::shared_ptr<workspace::Workspace> ws,
                                                   std::vector<FileRow> files,
                                                   std::vector<std::string> paths) {
  const auto blobs = engine.storage().blobs();
  // Files are written one after the other in journal order. The index i is also the entry's
  // ordinal, so this vector must keep the order in which apply_locked journaled it.
  for (std::size_t i = 0; i < files.size(); ++i) {
    // One journal entry: fetch the content, write or remove the file, then read its digest back.
    // The entry is marked applied only after this has succeeded, so that state stands for verified
    // content.
    auto apply_entry = [](auto& ws, auto& blobs, auto& file) -> Result<void> {
      std::optional<std::vector<std::uint8_t>> content;
      // The blob is fetched and checked before the file is touched, so a damaged blob leaves this
      // file as it was.
      if (file.after_digest) content = TRY(blobs.get(*file.after_digest));
      // This tests whether there is content, not whether it has bytes: an empty file holds an
      // empty vector and is written, and only a missing after_digest leads to the removal.
      if (content)
        TRY(ws->write_atomic(file.path, *content, file.file_mode));
      else
        TRY(ws->remove(file.path));
      util::pause_point("apply.file_written");
      // The digest comes from the workspace again, not from the bytes just written. For a removed
      // file after_digest is absent, so the digest read back must be absent as well.
      auto back = TRY(ws->digest(file.path));
      if (back != file.after_digest)
        return std::unexpected(
            EngineError::corruption(fmt::format("{} does not have the applied content", file.path)));
      util::pause_point("apply.file_verified");
      return ok();
    };
    // File work blocks, so it runs on the blocking pool while this coroutine waits. A failure ends
    // the loop at once, and apply_locked then rolls back the files written so far.
    auto entry_r = co_await runtime::run_blocking(apply_entry, ws, blobs, files[i]);
    CO_TRY(std::move(entry_r));
    auto mark = [](Connection& c, const std::string& journal_id, std::int64_t ordinal) {
      return c.execute(
          "UPDATE apply_journal_entries SET state = 'applied' WHERE journal_id = ? AND ordinal = ?",
          journal_id, ordinal);
    };
    auto marked = co_await engine.storage().read(mark, journal_id, static_cast<std::int64_t>(i));
    CO_TRY(std::move(marked));
    util::pause_point("apply.entry_updated");
  }

  // The write transaction is opened only after the last file is written and verified, so slow file
  // work does not hold the database's write lock.
  auto final_tx_r = co_await engine.storage().write_tx();
  auto final_tx = CO_TRY(std::move(final_tx_r));
  // The journal, the candidate, the documents, the events and the stored answer change together: a
  // failure in one of them keeps all of them from being committed.
  auto finish = [](Connection& c, const std::string& journal_id, const CandidateApplyRequest& request,
                   const blobs::BlobStore& blobs, const std::string& workspace_id,
                   const std::vector<FileRow>& files, const std::vector<std::string>& paths,
                   const std::string& digest_key) -> Result<Reloaded> {
    TRY(c.execute("UPDATE apply_journals SET state = 'applied', updated_at_ms = ? WHERE id = ?",
                  util::now_ms(), journal_id));
    TRY(c.execute("UPDATE candidates SET state = 'applied' WHERE id = ?", request.candidate_id));
    Reloaded out;
    out.document_ids = TRY(reload_documents_after_apply(c, blobs, workspace_id, files));
    TRY(events::push(
        c, Event::CandidateApplied{
               .candidate_id = request.candidate_id, .workspace_id = workspace_id, .paths = paths}));
    // The candidate is read after its state was updated above, in the same transaction, so the
    // answer shows it as applied.
    out.response = CandidateApplyResponse{.candidate = TRY(candidate_info(c, request.candidate_id)),
                                          .applied_paths = paths};
    const commands::Digest request_digest = TRY(digest_from_key(digest_key));
    // The answer is stored under the client's command id in the same transaction as the apply. A
    // repeated request can therefore find a stored answer only if the apply itself was committed.
    auto recorded = TRY(commands::record(c, request.client_command_id, request_digest,
                                         tarn_domain::json::to_value(out.response)));
    out.clash = recorded == commands::RecordOutcome::Clash;
    util::pause_point("apply.before_commit");
    return out;
  };
  auto finished_r =
      co_await final_tx.run(finish, journal_id, request, blobs, workspace_id, files, paths, digest_key);
  auto finished = CO_TRY(std::move(finished_r));
  // Leaving before the commit keeps the changes made by finish out of the database. The files are
  // already written at this point, and the caller rolls them back.
  if (finished.clash) co_return std::unexpected(commands::conflict());
  // Until this commit succeeds the journal still reads 'applying', the state by which apply_locked
  // finds journals that need a roll-back.
  auto final_committed = co_await final_tx.commit();
  CO_TRY(std::move(final_committed));
  co_return finished;
}

}  // namespace

// The engine pointer is tested because a lock object may hold no engine, and then it has no
// reservation to give back.
ApplyLock::~ApplyLock() {
  if (engine_) engine_->workspaces().release_workspace(workspace_id_);
}

// One apply at a time per workspace. A second one is not queued: it gets Busy at once and is told
// to retry after a pause. The reservation lasts as long as the returned object.
Result<ApplyLock> apply_lock(Engine& engine, std::string workspace_id) {
  if (!engine.workspaces().reserve_workspace(workspace_id))
    return std::unexpected(EngineError(ErrorCode::Busy, RetryClass::AFTER_BACKOFF,
                                       "another apply is running in this workspace"));
  return ApplyLock(engine, std::move(workspace_id));
}

asio::awaitable<Result<CandidateApplyResponse>> Candidates::apply_candidate(CandidateApplyRequest request,
                                                                            const nlohmann::json& raw) {
  CO_TRY(commands::validate_id(request.client_command_id));
  // The digest is taken over the raw request, so the same command id sent with different content
  // can be told from a true repeat.
  const commands::Digest digest = commands::digest(raw);
  auto lookup = [](Connection& c, auto& id, auto& digest) { return commands::check(c, id, digest); };
  auto found_r = co_await engine_.storage().read(lookup, request.client_command_id, digest);
  auto found = CO_TRY(std::move(found_r));
  auto stored = CO_TRY(commands::replayed<CandidateApplyResponse>(found));
  // A repeat is answered before the candidate's state is looked at. After a successful apply the
  // candidate is no longer proposed, so the check below would refuse the very request that applied
  // it.
  if (stored) co_return std::move(*stored);

  using Read = std::pair<CandidateInfo, std::vector<FileRow>>;
  auto read = [](Connection& c, auto& id) -> Result<Read> {
    auto info = TRY(candidate_info(c, id));
    if (info.state != CandidateState::proposed)
      return std::unexpected(EngineError::invalid(
          fmt::format("candidate is {}", tarn_domain::json::Codec<CandidateState>::wire(info.state))));
    return Read{std::move(info), TRY(candidate_files(c, id))};
  };
  auto read_r = co_await engine_.storage().read(read, request.candidate_id);
  auto [info, files] = CO_TRY(std::move(read_r));
  // From the lock on, the apply runs to its end even when the request is
  // cancelled: a cancelled apply would leave a half-written folder behind.
  auto body = apply_locked(std::move(request), digest_key(digest), std::move(info), std::move(files));
  co_return co_await util::run_to_end(std::move(body));
}

asio::awaitable<Result<CandidateApplyResponse>> Candidates::apply_locked(CandidateApplyRequest request,
                                                                         std::string digest_key,
                                                                         CandidateInfo info,
                                                                         std::vector<FileRow> files) {
  // Checked again here: a candidate stored before the rule must not write git's files either.
  for (const auto& f : files)
    if (snapshots::in_git(f.path))
      co_return std::unexpected(
          EngineError::invalid(fmt::format("{} is git metadata and is never written", f.path)));
  // Held as a local until this coroutine ends, so it also covers the roll-back after a failure and
  // the follow-up work after the commit, and each early return releases it.
  auto lock = CO_TRY(apply_lock(engine_, info.workspace_id));
  auto ws_r = co_await engine_.workspaces().workspace(info.workspace_id);
  auto ws = CO_TRY(std::move(ws_r));

  // An earlier apply here that failed and could not record its roll-back left
  // its journal open; it is finished first, or the next open would roll it
  // back over the files this apply writes.
  auto unfinished = [](Connection& c, auto& ws_id) {
    return c.query_column<std::string>(
        "SELECT id FROM apply_journals WHERE workspace_id = ? AND state IN ('prepared', 'applying')", ws_id);
  };
  auto unfinished_r = co_await engine_.storage().read(unfinished, info.workspace_id);
  // These roll-backs come before the digest check below because they change files that the check
  // reads. If one fails, this apply stops before it has journaled or written anything of its own.
  for (auto& id : CO_TRY(std::move(unfinished_r))) {
    auto undo = roll_back(std::move(id));
    auto rolled = co_await std::move(undo);
    CO_TRY(std::move(rolled));
  }

  // A document counts as unsaved while its revision is ahead of saved_revision, for example 7
  // against 5.
  auto unsaved = [](Connection& c, auto& ws_id) {
    return c.query_column<std::string>(
        "SELECT path FROM documents WHERE workspace_id = ? AND revision > saved_revision", ws_id);
  };
  auto unsaved_r = co_await engine_.storage().read(unsaved, info.workspace_id);
  auto unsaved_list = CO_TRY(std::move(unsaved_r));
  const std::set<std::string, std::less<>> dirty(unsaved_list.begin(), unsaved_list.end());

  // Goes through all the files instead of stopping at the first mismatch, so the person sees the
  // full list of conflicts in one answer.
  auto check = [](auto& ws, auto& files, auto& dirty) {
    nlohmann::json conflicts = nlohmann::json::array();
    for (const auto& f : files) {
      if (dirty.contains(f.path)) {
        conflicts.push_back({{"path", f.path}, {"reason", "unsaved editor changes"}});
        continue;
      }
      // A file whose digest cannot be taken counts as a conflict, with the error's message as the
      // reason, and does not abort the check.
      auto current = ws->digest(f.path);
      if (!current) {
        conflicts.push_back({{"path", f.path}, {"reason", current.error().message}});
        continue;
      }
      // Absent digests compare too: a file the candidate creates has no before_digest, so a file
      // that has since appeared at that path is a conflict.
      if (*current != f.before_digest)
        conflicts.push_back({{"path", f.path}, {"reason", "changed since the candidate was made"}});
    }
    return conflicts;
  };
  auto conflicts = co_await runtime::run_blocking(check, ws, files, dirty);
  if (!conflicts.empty()) {
    // Counted first, because the array is moved into the error's details in the same statement.
    const std::size_t n = conflicts.size();
    co_return std::unexpected(EngineError(ErrorCode::ApplyConflict, RetryClass::USER_ACTION,
                                          fmt::format("{} file(s) changed since the candidate was made", n))
                                  .with_details(nlohmann::json{{"conflicts", std::move(conflicts)}}));
  }

  const std::string journal_id = util::new_id("apply");
  // The journal gets a transaction of its own, committed before the first file is touched. A stop
  // at any later point then leaves a record of each path and its earlier digest to roll back from.
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto journal = [](Connection& c, const std::string& journal_id, const std::string& workspace_id,
                    const std::string& candidate_id, const std::vector<FileRow>& files) -> Result<void> {
    TRY(c.execute(
        "INSERT INTO apply_journals (id, workspace_id, candidate_id, state, created_at_ms, updated_at_ms) "
        "VALUES (?, ?, ?, 'applying', ?, ?)",
        journal_id, workspace_id, candidate_id, util::now_ms(), util::now_ms()));
    // The ordinal is the position in files, and write_and_finish marks entries by that same
    // position.
    for (std::size_t i = 0; i < files.size(); ++i)
      TRY(
          c.execute("INSERT INTO apply_journal_entries (journal_id, ordinal, path, before_digest, "
                    "after_digest, file_mode, "
                    "state) VALUES (?, ?, ?, ?, ?, ?, 'pending')",
                    journal_id, static_cast<std::int64_t>(i), files[i].path, files[i].before_digest,
                    files[i].after_digest, static_cast<std::int64_t>(files[i].file_mode)));
    return ok();
  };
  auto journaled = co_await tx.run(journal, journal_id, info.workspace_id, request.candidate_id, files);
  CO_TRY(std::move(journaled));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  util::pause_point("apply.journal_committed");

  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  // The write-and-finish step holds its own transaction, which must be gone
  // before a roll-back can take the write lock.
  auto step = write_and_finish(engine_, journal_id, request, std::move(digest_key), info.workspace_id, ws,
                               files, paths);
  auto finished_r = co_await std::move(step);
  if (!finished_r) {
    // Whatever failed after the journal, the folder goes back to its earlier
    // content before the answer: the candidate stays proposed, and a repeat
    // must find the files it was made against.
    auto undo = roll_back(journal_id);
    // The outcome of the roll-back is dropped on purpose: the caller gets the error that made the
    // apply fail.
    auto rolled = co_await std::move(undo);
    (void)rolled;
    co_return std::unexpected(std::move(finished_r).error());
  }
  auto finished = std::move(*finished_r);
  util::pause_point("apply.committed");

  // From here on the apply is committed. Events are announced only now, so listeners do not look
  // for rows that are not there yet.
  engine_.notify_events();
  // The buffers still hold text from before the apply. Only documents reloaded in the transaction
  // are dropped.
  auto drop = engine_.documents().drop_buffers(std::move(finished.document_ids));
  co_await std::move(drop);
  engine_.index().index_touch(info.workspace_id, paths);
  auto settle = engine_.runs_delegate().candidate_settled(request.candidate_id, true);
  auto settled = co_await std::move(settle);
  // An error here reaches the caller, but the files and the committed rows stay applied.
  CO_TRY(std::move(settled));
  co_return std::move(finished.response);
}

// For changes that are already in the folder: no file is written or compared and no apply lock is
// taken. Only the records of an apply are made, in one transaction.
asio::awaitable<Result<void>> Candidates::record_applied_candidate(std::string candidate_id) {
  using Read = std::pair<CandidateInfo, std::vector<FileRow>>;
  auto read = [](Connection& c, auto& candidate_id) -> Result<Read> {
    auto info = TRY(candidate_info(c, candidate_id));
    return Read{std::move(info), TRY(candidate_files(c, candidate_id))};
  };
  auto read_r = co_await engine_.storage().read(read, candidate_id);
  auto [info, files] = CO_TRY(std::move(read_r));
  const std::string journal_id = util::new_id("aj");
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);

  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto write = [](Connection& c, const std::string& journal_id, const std::string& workspace_id,
                  const std::string& candidate_id, const std::vector<FileRow>& files,
                  const std::vector<std::string>& paths) -> Result<void> {
    // The journal starts out as 'applied', so the search for unfinished journals in apply_locked
    // does not pick it up and roll the agent's work back.
    TRY(c.execute(
        "INSERT INTO apply_journals (id, workspace_id, candidate_id, state, created_at_ms, updated_at_ms) "
        "VALUES (?, ?, ?, 'applied', ?, ?)",
        journal_id, workspace_id, candidate_id, util::now_ms(), util::now_ms()));
    // The entries keep the digests from before and after, as in a normal apply, but are 'applied'
    // from the start because there is nothing left to write.
    for (std::size_t i = 0; i < files.size(); ++i)
      TRY(
          c.execute("INSERT INTO apply_journal_entries (journal_id, ordinal, path, before_digest, "
                    "after_digest, file_mode, "
                    "state) VALUES (?, ?, ?, ?, ?, ?, 'applied')",
                    journal_id, static_cast<std::int64_t>(i), files[i].path, files[i].before_digest,
                    files[i].after_digest, static_cast<std::int64_t>(files[i].file_mode)));
    TRY(c.execute("UPDATE candidates SET state = 'applied' WHERE id = ?", candidate_id));
    TRY(events::push(c, Event::CandidateApplied{
                            .candidate_id = candidate_id, .workspace_id = workspace_id, .paths = paths}));
    return ok();
  };
  // The file rows are moved in as their last use, while paths is needed again for the index after
  // the commit.
  auto written = co_await tx.run(write, journal_id, info.workspace_id, candidate_id, std::move(files), paths);
  CO_TRY(std::move(written));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  engine_.notify_events();
  engine_.index().index_touch(info.workspace_id, paths);
  auto settle = engine_.runs_delegate().candidate_settled(std::move(candidate_id), true);
  // The delegate's result is the result of the whole call, though the records are already
  // committed by then.
  co_return co_await std::move(settle);
}

}  // namespace tarn_engine::candidates
