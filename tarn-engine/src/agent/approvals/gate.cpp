/*
 * Settles a request by passing it through the policy, the reviewer and the person until one of
 * them decides, gathering a note from the reviewer and the person on the way. gate_edit builds its
 * request with request() and hands it to gate() only when the chat's state calls for it. Two
 * fields of the shared Work outlive a call: the count of reviews already spent, and the approval
 * note left for a file tool's result. Rules are saved after the person has answered and before
 * approval is returned, so a failed write ends in an error and not in an approval.
 */
#include "tarn-engine/src/agent/approvals/gate.hpp"

#include <fmt/format.h>

#include "tarn-engine/src/agent/approvals/auto_review.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/permissions/permissions.hpp"
#include "tarn-engine/src/permissions/prefixes.hpp"
#include "tarn-engine/src/permissions/requests.hpp"
#include "tarn-engine/src/permissions/review.hpp"

namespace tarn_engine::agent::approvals {

namespace api = tarn_domain::api;
namespace asio = boost::asio;
using api::AgentRequestDecision;
using api::AgentRequestKind;
using error::EngineError;

namespace {

std::string joined(const std::vector<std::string>& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Each word is quoted on its own before joining, so a word that contains a space still shows as
// one word of the prefix.
std::string quoted_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += permissions::shell_quote(word);
  }
  return out;
}

}  // namespace

asio::awaitable<Result<std::optional<api::RunPermissions>>> chat_permissions(Engine& engine,
                                                                             const RunFacts& ctx) {
  auto stored_r = co_await engine.permissions().thread_permissions(ctx.thread_id);
  auto stored = CO_TRY(std::move(stored_r));
  // Only a read that succeeds and finds nothing falls back to the run's starting permissions; a
  // failed read has already returned its error.
  if (stored) co_return stored;
  co_return ctx.permissions;
}

api::AgentRequest request(const RunFacts& ctx, std::string call_id, AgentRequestKind kind,
                          std::vector<AgentRequestDecision> decisions) {
  api::AgentRequest r;
  r.task_id = ctx.task_id;
  r.thread_id = ctx.thread_id;
  r.call_id = std::move(call_id);
  r.kind = kind;
  r.decisions = std::move(decisions);
  return r;
}

asio::awaitable<Result<GateOutcome>> gate(Engine& engine, api::AgentRequest request, const RunCtx& ctx,
                                          Work& work, const api::RunPermissions& permissions) {
  if (permissions.approval_policy == api::ApprovalPolicy::never)
    co_return GateOutcome{true, std::string(REFUSED_NEVER)};
  std::vector<std::string> notes;

  // With 49 reviews spent, a request is still reviewed and the count becomes 50; the next one
  // fails the comparison and goes straight to the person, without a review line.
  if (permissions.reviewer == api::ApprovalsReviewer::auto_review && work.auto_reviews < MAX_AUTO_REVIEWS) {
    // A cancelled run asks no model, and the review outlives the run's
    // cancellation (it has its own): what it says then settles nothing.
    CO_TRY(Runs::check_cancel(ctx));
    // This value stands when the reviewer would not see the whole request. It then supplies the
    // note and the review shown to the person, and uses up none of the run's reviews.
    api::AutoReview review{api::AutoReviewStatus::failed, std::nullopt,
                           std::string(permissions::REVIEW_TOO_LONG)};
    // An approval of a cut command would cover what the reviewer never saw.
    if (permissions::review_sees_whole(request)) {
      // Counted before the wait, so a review that fails or times out is spent as well.
      ++work.auto_reviews;
      auto reviewed = co_await auto_review(engine, request, permissions, ctx, work);
      review = CO_TRY(std::move(reviewed));
      CO_TRY(Runs::check_cancel(ctx));
    }
    std::string line = permissions::review_line(review);
    // The reviewer's approval covers this one request: it returns before the code that saves
    // rules.
    if (review.status == api::AutoReviewStatus::approved) co_return GateOutcome{false, std::move(line)};
    notes.push_back(std::move(line));
    request.review = std::move(review);
  }

  // Kept for the rule: the request itself goes to the pending list.
  const AgentRequestKind kind = request.kind;
  std::optional<std::vector<std::string>> prefix = request.prefix;
  std::optional<std::string> host = request.host;
  auto asked =
      co_await permissions::ask_person(std::move(request), std::nullopt, engine, ctx.cancel, work.turns);
  // Checked before the answer is looked at, so an approval that comes back on a cancelled run
  // saves no rule.
  if (ctx.cancel.is_cancelled()) co_return std::unexpected(EngineError::cancelled());
  const api::AgentAnswerRequest answer = std::move(asked);

  // The notes may already hold the review's line, which then comes before the refusal.
  if (answer.decision == AgentRequestDecision::deny) {
    notes.emplace_back(DECLINED);
    co_return GateOutcome{true, joined(notes)};
  }
  // Stands unless a branch below saves something. A command without a prefix that is answered with
  // allow_session, for example, is approved with this note and leaves no rule.
  std::string note(APPROVED_ONCE);
  if (answer.decision == AgentRequestDecision::allow_session ||
      answer.decision == AgentRequestDecision::allow_always) {
    const bool session = answer.decision == AgentRequestDecision::allow_session;
    const std::string_view scope = session ? "for this chat" : "always";
    // Left empty for allow_always, so the rule is not tied to this thread; allow_session fills in
    // the thread's id.
    std::optional<std::string> scope_thread;
    if (session) scope_thread = ctx.thread_id;
    auto& rules = engine.permissions();
    if (kind == AgentRequestKind::command && prefix) {
      auto added = co_await rules.add_rule(scope_thread, api::PermissionRuleKind::command, *prefix);
      CO_TRY(std::move(added));
      note = fmt::format("Approved by the user {}: commands that start with `{}`.", scope,
                         quoted_words(*prefix));
    } else if (kind == AgentRequestKind::network && host) {
      std::vector<std::string> pattern{*host};
      auto added = co_await rules.add_rule(scope_thread, api::PermissionRuleKind::host, std::move(pattern));
      CO_TRY(std::move(added));
      // For a host named build-cache and allow_always this reads "Approved by the user always:
      // connections to build-cache."
      note = fmt::format("Approved by the user {}: connections to {}.", scope, *host);
    } else if (kind == AgentRequestKind::file_change) {
      // Takes the thread and no scope, so the permission belongs to this chat whichever of the two
      // lasting answers was given.
      auto allowed = co_await rules.allow_all_edits(ctx.thread_id);
      CO_TRY(std::move(allowed));
      note = APPROVED_EDITS;
    }
  }
  notes.push_back(std::move(note));
  co_return GateOutcome{false, joined(notes)};
}

asio::awaitable<Result<std::optional<GateOutcome>>> gate_edit(Engine& engine, const RunCtx& ctx, Work& work,
                                                              std::string call_id, std::string path,
                                                              std::string change, std::uint32_t added,
                                                              std::uint32_t removed) {
  auto& rules = engine.permissions();
  auto permissions_r = co_await chat_permissions(engine, ctx);
  auto permissions = CO_TRY(std::move(permissions_r));
  // Only a read-only sandbox gates edits; at other levels, or without permissions, the empty
  // result tells the caller that nothing was asked.
  if (!permissions || permissions->sandbox != api::SandboxLevel::read_only)
    co_return std::optional<GateOutcome>();
  auto state_r = co_await rules.thread_state(ctx.thread_id);
  auto state = CO_TRY(std::move(state_r));
  // An earlier approval of all edits in this chat ends the matter before a request is built, so
  // neither reviewer nor person is troubled again.
  if (state && state->all_edits) co_return std::optional<GateOutcome>();

  api::AgentRequest asked = request(
      ctx, std::move(call_id), AgentRequestKind::file_change,
      {AgentRequestDecision::allow_once, AgentRequestDecision::allow_session, AgentRequestDecision::deny});
  asked.files.push_back(api::AgentRequestFile{std::move(path), std::move(change), added, removed});
  auto gated = co_await gate(engine, std::move(asked), ctx, work, *permissions);
  auto outcome = CO_TRY(std::move(gated));
  // Copied before the outcome is moved out below. A refusal leaves the note as it was and travels
  // in the returned outcome alone.
  if (!outcome.declined) work.approval_note = outcome.text;
  co_return std::optional<GateOutcome>(std::move(outcome));
}

}  // namespace tarn_engine::agent::approvals
