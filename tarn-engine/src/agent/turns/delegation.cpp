// The research and subagent calls of a model message, before the message's
// calls are carried out.

#include "tarn-engine/src/agent/turns/delegation.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "domain/json/value.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/checkpoints.hpp"
#include "tarn-engine/src/agent/turns/limits.hpp"
#include "tarn-engine/src/provider/text.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
using nlohmann::json;
using tarn_domain::api::AgentToolCallItem;
using tarn_domain::api::UserItem;

asio::awaitable<void> run_delegations(Engine& engine, const RunCtx& ctx, Work& work,
                                      const std::vector<AgentToolCallItem>& kept,
                                      const research::RunHelper& run_helper,
                                      const research::SpawnWorker& spawn) {
  const std::string_view tool = ctx.research ? "research" : "spawn_agent";
  const std::uint64_t per_task = ctx.research ? MAX_RESEARCH_HELPERS : MAX_SUBAGENTS;
  bool plan_mode = false;
  if (!work.items.empty())
    if (const auto* first = std::get_if<UserItem>(&work.items.front()))
      plan_mode = first->text.starts_with("Plan mode: ");

  struct Prepared {
    std::string call_id;
    research::HelperRequest request;
  };
  std::vector<Prepared> prepared;
  auto file = [&work](const std::string& id, bool ok, std::string text) {
    work.helper_results.insert_or_assign(id, std::pair{ok, std::move(text)});
  };
  for (const auto& call : kept) {
    if (call.name != tool) continue;
    // What the turn did not offer is refused by the tool execution like any
    // other call: a side chat or a plan-mode run cannot start it.
    if (!work.offered(call.name)) continue;
    auto request =
        ctx.research ? research::parse_request(call.arguments) : research::parse_spawn(call.arguments);
    if (!request) {
      file(call.id, false, std::move(request.error()));
      continue;
    }
    if (!ctx.research && request->role == research::ResearchRole::Worker) {
      if (plan_mode) {
        file(call.id, false, "not run: plan mode looks and asks; it cannot start a background worker");
        continue;
      }
      auto answer = co_await spawn(engine, ctx, work, std::move(*request));
      file(call.id, answer.ok, std::move(answer.text));
      continue;
    }
    if (!ctx.research && prepared.size() >= MAX_SUBAGENTS_AT_ONCE) {
      file(call.id, false,
           fmt::format("not run: at most {} subagents at once; start the rest in a later message",
                       MAX_SUBAGENTS_AT_ONCE));
      continue;
    }
    if (work.helpers_started >= per_task) {
      file(call.id, false,
           fmt::format("not run: at most {} {} per task", per_task,
                       ctx.research ? "research helpers" : "subagents"));
      continue;
    }
    ++work.helpers_started;
    prepared.push_back({call.id, std::move(*request)});
  }
  if (prepared.empty()) co_return;

  // Each helper reads a copy of the run's tree, made on the pool: a large
  // tree's copies are a long pass for the engine thread.
  // Named: GCC 12 destroys an awaited call's temporary twice.
  auto copying = copied_trees(work.tree, prepared.size());
  std::vector<tree::TaskTree> trees = co_await std::move(copying);
  // All at once; the message's calls wait for every answer.
  auto executor = co_await asio::this_coro::executor;
  using Op =
      decltype(asio::co_spawn(executor, run_helper(engine, ctx, {}, {}, {}, 0, 0, {}), asio::deferred));
  std::vector<Op> runs;
  runs.reserve(prepared.size());
  for (std::size_t i = 0; i < prepared.size(); ++i)
    runs.push_back(asio::co_spawn(executor,
                                  run_helper(engine, ctx, prepared[i].call_id, std::move(prepared[i].request),
                                             std::move(trees[i]), work.turns, work.epoch, ctx.cancel.child()),
                                  asio::deferred));
  auto [order, errors, answers] = co_await asio::experimental::make_parallel_group(std::move(runs))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    if (errors[i])
      file(prepared[i].call_id, false, "not run: the helper stopped unexpectedly");
    else
      file(prepared[i].call_id, answers[i].ok, std::move(answers[i].text));
  }
}

}  // namespace tarn_engine::agent
