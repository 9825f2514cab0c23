/*
 * Puts a request before a model that is offered one tool, and reduces whatever comes back to a
 * single AutoReview. auto_review reads the task for the user's own words, shows the status, lets
 * ask_model make the call and then clears the status. In ask_model, trouble with the model becomes
 * a review value and not an error, so the caller still has something to show and can go on.
 */
#include "tarn-engine/src/agent/approvals/auto_review.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

#include "domain/api/events.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/credentials/model_access.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/permissions/requests.hpp"
#include "tarn-engine/src/permissions/review.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/deadline.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent::approvals {

namespace api = tarn_domain::api;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::chrono::seconds REVIEW_WAIT{30};

asio::awaitable<void> show_status(Engine& engine, const std::string& task_id, std::uint32_t turn,
                                  std::string_view text) {
  api::Event event{api::Event::AgentDelta{task_id, turn, "status", std::string(text)}};
  // A status that cannot be recorded does not change the review.
  auto ignored = co_await engine.emit(std::move(event));
  (void)ignored;
}

api::AutoReview failed(std::string_view why) {
  return {api::AutoReviewStatus::failed, std::nullopt, std::string(why)};
}

// The first review_decision call read; a call whose arguments did not even
// read as a JSON object still counts, and reads as unreadable.
api::AutoReview read_answer(const provider::Completion& answer) {
  // Accepted calls are searched before rejected ones, so a readable decision wins even if a
  // rejected call came earlier in the reply. Calls to other tools are passed over.
  for (const auto& call : answer.tool_calls)
    if (call.name == permissions::REVIEW_TOOL) return permissions::parse_review(call.arguments);
  for (const auto& [call, why] : answer.rejected_calls)
    if (call.name == permissions::REVIEW_TOOL) return permissions::parse_review(call.arguments);
  return failed(permissions::REVIEW_NO_DECISION);
}

asio::awaitable<api::AutoReview> ask_model(Engine& engine, std::string context) {
  auto access = co_await engine.credentials().model_access();
  if (!access) co_return failed(permissions::REVIEW_NO_MODEL);
  std::vector<json> messages;
  messages.push_back({{"role", "system"}, {"content", permissions::REVIEWER_PROMPT}});
  messages.push_back({{"role", "user"}, {"content", std::move(context)}});
  json tools = json::array();
  tools.push_back(permissions::review_tool());
  provider::ChatOptions options;
  options.max_tokens = permissions::REVIEW_MAX_TOKENS;
  // Its own cancellation: the run's does not reach it, only the limit does.
  const DeadlineCancel limit(engine.executor(), CancellationToken(), util::now_ms() + review_wait().count());
  // The callback drops the streamed pieces; only the finished completion is read.
  auto call =
      access->client.stream_chat(std::move(messages), access->secret, std::string(permissions::REVIEW_MODEL),
                                 std::move(tools), options, limit.token(), [](bool, std::string_view) {});
  auto answer = co_await std::move(call);
  // Tested before the answer, since a call stopped by the limit would otherwise be reported as
  // REVIEW_CALL_FAILED. Once the limit has expired, even a complete answer is not used.
  if (limit.expired())
    co_return api::AutoReview{api::AutoReviewStatus::timed_out, std::nullopt,
                              std::string(permissions::REVIEW_TIMED_OUT)};
  if (!answer) co_return failed(permissions::REVIEW_CALL_FAILED);
  co_return read_answer(*answer);
}

}  // namespace

std::chrono::milliseconds review_wait() {
  // Set on the first call and kept for the life of the process, so a later change of the setting
  // has no effect.
  static const std::chrono::milliseconds wait =
      permissions::test_wait_or("TARN_TEST_REVIEW_WAIT_MS", REVIEW_WAIT);
  return wait;
}

asio::awaitable<Result<api::AutoReview>> auto_review(Engine& engine, const api::AgentRequest& request,
                                                     const api::RunPermissions& permissions,
                                                     const RunFacts& ctx, const Work& work) {
  // Read before the status is shown: a failure here returns at once and leaves no "Auto-reviewing"
  // behind.
  auto task_r = co_await engine.tasks().get_task(ctx.task_id);
  auto task = CO_TRY(std::move(task_r));
  // Taken once, so that the status text and its clearing carry the same turn number.
  const std::uint32_t turn = work.turns;
  co_await show_status(engine, request.task_id, turn, "Auto-reviewing");
  auto review =
      co_await ask_model(engine, permissions::review_context(task.info.user_request, permissions, request));
  // The empty text clears the status. ask_model returns its failures as values, so this line is
  // reached after a failed or timed-out review too.
  co_await show_status(engine, request.task_id, turn, "");
  co_return review;
}

}  // namespace tarn_engine::agent::approvals
