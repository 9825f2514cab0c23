// Saying no to a candidate: undo takes back an applied one through its newest
// applied journal, under the apply lock and repeat-safe by command id; reject
// declines a proposed one and touches no file.
#include <fmt/format.h>

#include "domain/json/record.hpp"
#include "tarn-engine/src/candidates/candidates.hpp"
#include "tarn-engine/src/candidates/digest_key.hpp"
#include "tarn-engine/src/commands/ledger.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/runs_delegate.hpp"
#include "tarn-engine/src/runtime/shield.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::candidates {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using namespace tarn_domain::api;

namespace {

// The journal an undo works from: the newest applied one, rolled back first;
// else, when the newest journal was already rolled back by an undo that did
// not finish, that one, finished from its entries.
struct Target {
  std::string journal_id;
  // False when the files were already handled, and the result lists are read from the entries'
  // states instead.
  bool roll_back_first = true;
};

}  // namespace

// Answers a repeated command from the ledger, else picks the journal to work from and hands over
// to undo_locked, which does the changes.
asio::awaitable<Result<CandidateUndoResponse>> Candidates::undo_candidate(CandidateUndoRequest request,
                                                                          const nlohmann::json& raw) {
  CO_TRY(commands::validate_id(request.client_command_id));
  const commands::Digest digest = commands::digest(raw);
  auto lookup = [](Connection& c, auto& id, auto& digest) { return commands::check(c, id, digest); };
  auto found_r = co_await engine_.storage().read(lookup, request.client_command_id, digest);
  auto found = CO_TRY(std::move(found_r));
  auto stored = CO_TRY(commands::replayed<CandidateUndoResponse>(found));
  // Must come before the state check below: after a finished undo the candidate is reverted, so a
  // retry of the same command would otherwise be refused instead of getting its first answer.
  if (stored) co_return std::move(*stored);

  using Read = std::pair<CandidateInfo, Target>;
  auto read = [](Connection& c, auto& id) -> Result<Read> {
    auto info = TRY(candidate_info(c, id));
    if (info.state != CandidateState::applied)
      return std::unexpected(
          EngineError::invalid(fmt::format("only an applied candidate can be undone (this one is {})",
                                           tarn_domain::json::Codec<CandidateState>::wire(info.state))));
    // The usual case: the apply finished and nothing has been taken back yet.
    auto applied =
        TRY(c.query_optional<std::string>("SELECT id FROM apply_journals WHERE candidate_id = ? AND state = "
                                          "'applied' ORDER BY created_at_ms DESC "
                                          "LIMIT 1",
                                          id));
    if (applied) return Read{std::move(info), Target{std::move(*applied), true}};
    // Reached when no journal is applied although the candidate still is: roll_back closed the
    // journal, but the undo stopped before its own transaction. The rowid settles which is newest
    // when two journals share a millisecond.
    auto st =
        TRY(c.query("SELECT id, state FROM apply_journals WHERE candidate_id = ? ORDER BY created_at_ms "
                    "DESC, rowid DESC LIMIT 1",
                    id));
    if (TRY(st.step())) {
      const std::string state = st.row().text(1);
      // Both states mean roll_back ran to its end, so the entries hold final outcomes. A newest
      // journal in any other state falls through to not_found.
      if (state == "rolled_back" || state == "needs_attention")
        return Read{std::move(info), Target{st.row().text(0), false}};
    }
    return std::unexpected(EngineError::not_found("no record of this apply"));
  };
  auto read_r = co_await engine_.storage().read(read, request.candidate_id);
  auto [info, target] = CO_TRY(std::move(read_r));
  // undo_locked takes its arguments by value, so it holds no reference to `raw` or to this
  // coroutine's locals. The digest travels as a key string and is parsed back when the command is
  // recorded.
  auto body = undo_locked(std::move(request), digest_key(digest), std::move(info),
                          std::move(target.journal_id), target.roll_back_first);
  co_return co_await util::run_to_end(std::move(body));
}

// Works in two committed steps: the files and their journal first, then the candidate with
// everything that depends on it. A stop between the two leaves the candidate applied, and the next
// undo finishes it with `roll_back_first` false.
asio::awaitable<Result<CandidateUndoResponse>> Candidates::undo_locked(CandidateUndoRequest request,
                                                                       std::string digest_key,
                                                                       CandidateInfo info,
                                                                       std::string journal_id,
                                                                       bool roll_back_first) {
  // Held until this coroutine returns, so it covers the file work and the final transaction. An
  // error here returns before any file is touched.
  auto lock = CO_TRY(apply_lock(engine_, info.workspace_id));
  RollBack lists;
  if (roll_back_first) {
    auto rolled_r = co_await roll_back(journal_id);
    lists = CO_TRY(std::move(rolled_r));
  } else {
    auto entries = [](Connection& c, const std::string& journal_id) -> Result<RollBack> {
      auto st = TRY(c.query(
          "SELECT path, state FROM apply_journal_entries WHERE journal_id = ? ORDER BY ordinal", journal_id));
      RollBack out;
      // Any state other than rolled_back counts as needing attention, matching the split roll_back
      // makes.
      while (TRY(st.step()))
        (st.row().text(1) == "rolled_back" ? out.restored : out.needs_attention).push_back(st.row().text(0));
      return out;
    };
    auto entries_r = co_await engine_.storage().read(entries, journal_id);
    lists = CO_TRY(std::move(entries_r));
  }
  // Between the two steps: the journal is closed and the candidate still reads applied.
  util::pause_point("undo.rolled_back");

  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  // The candidate's state, the run's row, the event and the ledger entry go in one transaction, so
  // a command id is never recorded for an undo that did not commit.
  auto finish = [](Connection& c, const CandidateUndoRequest& request, const std::string& workspace_id,
                   const RollBack& lists, const std::string& digest_key) -> Result<CandidateUndoResponse> {
    TRY(c.execute("UPDATE candidates SET state = 'reverted' WHERE id = ?", request.candidate_id));
    // A candidate that belongs to no agent run matches no row here, which is not an error.
    TRY(c.execute("UPDATE agent_runs SET apply_state = 'reverted', updated_at_ms = ? WHERE candidate_id = ?",
                  util::now_ms(), request.candidate_id));
    // Read after the UPDATE on the same connection, so the response, and the copy kept for
    // replays, show the candidate as reverted.
    CandidateUndoResponse response{.candidate = TRY(candidate_info(c, request.candidate_id)),
                                   .restored = lists.restored,
                                   .needs_attention = lists.needs_attention};
    TRY(events::push(c, Event::CandidateReverted{.candidate_id = request.candidate_id,
                                                 .workspace_id = workspace_id,
                                                 .restored = lists.restored,
                                                 .needs_attention = lists.needs_attention}));
    const commands::Digest request_digest = TRY(digest_from_key(digest_key));
    auto recorded = TRY(commands::record(c, request.client_command_id, request_digest,
                                         tarn_domain::json::to_value(response)));
    // The id was taken by a different request since the first lookup. Returning an error here
    // keeps the code from reaching the commit.
    if (recorded == commands::RecordOutcome::Clash) return std::unexpected(commands::conflict());
    return response;
  };
  // `request` is passed without a move because its candidate id is needed again after the commit.
  auto response_r = co_await tx.run(finish, request, info.workspace_id, std::move(lists), digest_key);
  auto response = CO_TRY(std::move(response_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  engine_.notify_events();

  auto run_of = [](Connection& c, auto& id) {
    return c.query_optional<std::string>("SELECT task_id FROM agent_runs WHERE candidate_id = ? LIMIT 1", id);
  };
  auto run_r = co_await engine_.storage().read(run_of, request.candidate_id);
  auto run = CO_TRY(std::move(run_r));
  if (run) {
    // The undo is already committed, so the delegate's result is dropped rather than turning a
    // finished undo into an error.
    auto touch = engine_.runs_delegate().run_row_changed(std::move(*run));
    auto touched = co_await std::move(touch);
    (void)touched;
  }
  co_return response;
}

// Takes no command id, so a second reject of the same candidate is refused by the state check.
asio::awaitable<Result<CandidateInfo>> Candidates::reject_candidate(CandidateRef request) {
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto reject = [](Connection& c, auto& id) -> Result<CandidateInfo> {
    // Read inside the write transaction, so the state that is checked is the one the UPDATE
    // changes.
    auto info = TRY(candidate_info(c, id));
    if (info.state != CandidateState::proposed)
      return std::unexpected(EngineError::invalid("only a proposed candidate can be rejected"));
    TRY(c.execute("UPDATE candidates SET state = 'rejected' WHERE id = ?", id));
    TRY(events::push(c, Event::CandidateRejected{.candidate_id = id, .workspace_id = info.workspace_id}));
    // Read again because `info` still holds the proposed state.
    return candidate_info(c, id);
  };
  auto info_r = co_await tx.run(reject, request.candidate_id);
  auto info = CO_TRY(std::move(info_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  engine_.notify_events();
  // Told after the commit: an error from the delegate reaches the caller, but the rejection
  // stands.
  auto settle = engine_.runs_delegate().candidate_settled(request.candidate_id, false);
  auto settled = co_await std::move(settle);
  CO_TRY(std::move(settled));
  co_return info;
}

}  // namespace tarn_engine::candidates
