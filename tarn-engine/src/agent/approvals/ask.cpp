/*
 * Puts the agent's questions to the person as one request, suspends the run until a reply or the
 * wait's end, and folds the answers into a single text. Answers are matched to questions by
 * position, so both lists must keep the same order.
 */
#include "tarn-engine/src/agent/approvals/ask.hpp"

#include <fmt/format.h>

#include "domain/api/person_requests.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/call.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/permissions/requests.hpp"
#include "tarn-engine/src/provider/text.hpp"

namespace tarn_engine::agent::approvals {

namespace api = tarn_domain::api;
namespace asio = boost::asio;

namespace {

constexpr std::size_t ANSWER_BYTES = 1000;

}  // namespace

asio::awaitable<Result<std::string>> ask_in_run(Engine& engine, const RunCtx& ctx, const Work& work,
                                                std::string call_id, const tools::AskArgs& args) {
  api::AgentRequest request;
  request.task_id = ctx.task_id;
  request.thread_id = ctx.thread_id;
  request.kind = api::AgentRequestKind::question;
  request.call_id = std::move(call_id);
  request.decisions = {api::AgentRequestDecision::answer, api::AgentRequestDecision::deny};
  for (const auto& q : args.questions) request.questions.push_back({q.question, q.options});
  request.auto_resolve = true;

  const auto reply = co_await permissions::ask_person(std::move(request), permissions::question_wait(),
                                                      engine, ctx.cancel, work.turns);
  // Checked before the reply is read, so a cancelled run fails here and returns no text.
  CO_TRY(Runs::check_cancel(ctx));

  std::string lines;
  if (reply.decision == api::AgentRequestDecision::answer) {
    for (std::size_t i = 0; i < args.questions.size(); ++i) {
      // There may be fewer answers than questions; a missing one reads as empty and is skipped
      // below. Three questions with the answers "yes" and " " give one line, for the first
      // question.
      const std::string_view given = i < reply.answers.size() ? std::string_view(reply.answers[i]) : "";
      const std::string_view answer = provider::text::trim(given);
      if (answer.empty()) continue;
      if (!lines.empty()) lines += '\n';
      lines += fmt::format("- {} {}", args.questions[i].question, clip(answer, ANSWER_BYTES));
    }
  }
  // Reached both when the reply is not an answer and when each answer given is blank.
  if (lines.empty()) co_return std::string(NO_ANSWER);
  co_return "The user answered:\n" + lines;
}

}  // namespace tarn_engine::agent::approvals
