// "agent.resume": an interrupted run runs again. The run is claimed in the
// running-run map at its gate, so a second resume of the same run is refused
// while the first is under way, and every failure after the claim gives the
// claim back, so the run stays resumable.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/agent/delivery/contract.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/versions/versions.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/credentials/model_access.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/skills/skills.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/must_finish.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::TaskState;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

// The time a resumed run gets, counted from the resume: 3,600,000 ms is one hour, and the
// 28,800,000 ms of a build is eight hours.
constexpr std::int64_t TASK_SPAN_MS = 3'600'000;
constexpr std::int64_t BUILD_SPAN_MS = 28'800'000;

// Stops at the largest value instead of overflowing. A research run passes the maximum as b, so
// max - b is 0 and any positive a returns the maximum. The test subtracts rather than adds because
// the sum itself would already overflow.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b)
    return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// The task states from which a resume may move to RECOVERING. RECOVERING itself is not listed, as
// the caller handles it before asking.
bool recoverable(TaskState s) {
  return s == TaskState::PREPARING || s == TaskState::RUNNING || s == TaskState::VALIDATING;
}

// Where the turn stands among its versions: true when a later version of the
// same turn exists in the thread.
Result<bool> replaced(Connection& c, const std::string& task_id) {
  // Depends on the group being ordered from oldest to newest. In a group of three, the run at
  // index 1 gives 2 < 3 and is replaced, while the one at index 2 gives 3 < 3 and is not. A run
  // absent from its group counts as not replaced.
  const auto group = TRY(versions::version_group(c, task_id));
  for (std::size_t i = 0; i < group.size(); ++i)
    if (group[i].task_id == task_id) return i + 1 < group.size();
  return false;
}

}  // namespace

bool Runs::claim_run(const std::string& task_id, const CancellationToken& token) {
  std::lock_guard lock(agent_mu_);
  // try_emplace leaves an existing entry and its token untouched and reports false, so the test
  // and the claim are one step under the lock.
  return running_.try_emplace(task_id, token).second;
}

asio::awaitable<Result<AgentRunInfo>> Runs::resume_agent(std::string task_id) {
  auto& storage = engine_.storage();
  // 1.
  auto run_r = co_await records_.agent_get(task_id);
  auto run = CO_TRY(std::move(run_r));
  // 2. The claim holds the run until its own token replaces it.
  if (run.state != AgentRunState::INTERRUPTED)
    co_return std::unexpected(error::refused("only an interrupted run can be resumed", RetryClass::NEVER));
  CancellationToken claim;
  // A run can already be INTERRUPTED in storage while its entry is still in the map, so the state
  // check alone is not enough.
  if (!claim_run(task_id, claim))
    co_return std::unexpected(error::refused("the run is still stopping", RetryClass::NEVER));
  // A request cancelled before the run is handed on gives its claim back.
  struct Claimed {
    // The guard holds references, so it is declared after the token and is destroyed before it.
    // For the same reason task_id must not be moved from while the claim is held: the destructor
    // uses it to find the entry.
    Runs* self;
    const std::string& task_id;
    const CancellationToken& claim;
    bool held = true;
    ~Claimed() {
      if (held) self->forget_run(task_id, claim);
    }
  } claimed{this, task_id, claim};

  // gather fills this step by step. Its many early returns all end at one place below, where
  // leaving the function releases the claim.
  RunCtx inputs;
  auto gather = [&]() -> asio::awaitable<Result<void>> {
    // 3.
    auto replaced_q = [](Connection& c, auto& task_id) { return replaced(c, task_id); };
    auto replaced_r = co_await storage.read(replaced_q, task_id);
    // Checked before anything is written, so a refused resume of a replaced turn leaves its task
    // as it was.
    if (CO_TRY(std::move(replaced_r)))
      co_return std::unexpected(
          error::refused("A newer version of this turn replaced it. Try again instead.", RetryClass::NEVER));
    // 4-5.
    auto task_r = co_await engine_.tasks().get_task(task_id);
    auto task = CO_TRY(std::move(task_r));
    // A resume that failed after this step leaves the task in RECOVERING. The next one then skips
    // the block, so it neither opens another attempt nor fails the state test.
    if (task.info.state != TaskState::RECOVERING) {
      if (!recoverable(task.info.state))
        co_return std::unexpected(
            error::refused("the task has already ended; start a new one", RetryClass::NEVER));
      auto tx_r = co_await storage.write_tx();
      auto tx = CO_TRY(std::move(tx_r));
      auto recover = [](Connection& c, auto& task_id) -> Result<void> {
        // Read again inside the write transaction, because the task may have moved on since
        // get_task returned. The new attempt and the transition are committed together or not at
        // all.
        auto row = TRY(tasks::task_row(c, task_id));
        if (!recoverable(row.info.state))
          return std::unexpected(error::refused("this task cannot be recovered now", RetryClass::NEVER));
        TRY(tasks::new_attempt(c, task_id, row.attempt_epoch, "recovery requested"));
        TRY(tasks::transition(c, task_id, row.state_version, TaskState::RECOVERING));
        return ok();
      };
      auto recovered = co_await tx.run(recover, task_id);
      CO_TRY(std::move(recovered));
      auto committed = co_await tx.commit();
      CO_TRY(std::move(committed));
    }
    // 6.
    auto stored_q =
        [](Connection& c,
           auto& task_id) -> Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
      auto st = TRY(
          c.query("SELECT run_options, verification_contract FROM agent_runs WHERE task_id = ?", task_id));
      if (!TRY(st.step())) return std::unexpected(EngineError::not_found("unknown agent run"));
      return std::pair{st.row().opt_text(0), st.row().opt_text(1)};
    };
    auto stored_r = co_await storage.read(stored_q, task_id);
    auto [options_text, contract_text] = CO_TRY(std::move(stored_r));
    // A run without stored options goes on with the defaults, so the steps below need no separate
    // case for it.
    const RunOptions options = run_options_or_default(options_text);
    // 7.
    auto binding_r = co_await model_binding(run.binding.model_id);
    // The binding is looked up again from the model id alone; the provider and endpoint stored
    // with the run are not copied over.
    inputs.binding = CO_TRY(std::move(binding_r));
    auto access_r = co_await engine_.credentials().model_access();
    auto access = CO_TRY(std::move(access_r));
    inputs.access_key = std::move(access.secret);
    inputs.via_gateway = access.cloud;
    auto runtime_r = co_await require_runtime();
    CO_TRY(std::move(runtime_r));
    // 8.
    bool packages = false;
    // Without permission to execute, packages stay off. Otherwise an explicit request decides,
    // even against the run's earlier value: a requested false with run.packages true gives false.
    // Next an earlier true is kept, and only when neither settles it is the workspace examined.
    if (run.allow_exec) {
      if (options.packages_requested) {
        packages = *options.packages_requested;
      } else if (run.packages) {
        packages = true;
      } else {
        auto needs_r = co_await workspace_needs_packages(run.workspace_id);
        packages = CO_TRY(std::move(needs_r));
      }
    }
    // Package egress is demanded only when packages are in use, so a run without them can resume
    // where it is unavailable.
    if (packages) {
      auto egress_r = co_await require_package_egress();
      CO_TRY(std::move(egress_r));
    }
    auto packages_q = [](Connection& c, auto& task_id, auto& packages) -> Result<void> {
      TRY(c.execute("UPDATE agent_runs SET packages = ? WHERE task_id = ?", packages, task_id));
      return ok();
    };
    auto packages_r = co_await storage.read(packages_q, task_id, packages);
    CO_TRY(std::move(packages_r));
    // 9.
    auto sandbox_reading = mcp_tool_definitions(options.mcp_servers);
    auto sandbox_r = co_await std::move(sandbox_reading);
    std::vector<nlohmann::json> connected = CO_TRY(std::move(sandbox_r));
    auto host_reading = mcp_hosts_tool_definitions(options.mcp_hosts);
    auto host_r = co_await std::move(host_reading);
    std::vector<nlohmann::json> host_tools = CO_TRY(std::move(host_r));
    auto connector_reading = connector_tool_definitions(options.connectors);
    auto connector_r = co_await std::move(connector_reading);
    std::vector<nlohmann::json> connector_tools = CO_TRY(std::move(connector_r));
    // The limit applies to the sum of the three kinds, so 3 sandbox, 2 host and 4 connector tools
    // count as 9. It is checked before the merge below, which grows connected and would make the
    // sum count tools twice.
    CO_TRY(external_tool_limit(connected.size() + host_tools.size() + connector_tools.size()));
    // Appends the host tools and then the connector tools behind the sandbox ones. The definitions
    // are moved, so the two source lists must not be read afterwards.
    for (auto* more : {&host_tools, &connector_tools})
      connected.insert(connected.end(), std::make_move_iterator(more->begin()),
                       std::make_move_iterator(more->end()));
    inputs.connected = std::make_shared<const std::vector<nlohmann::json>>(std::move(connected));
    // 10. The stored references, resolved again: a version never changes.
    {
      auto resolved_r = co_await engine_.skills().skills_resolve(options.skills);
      inputs.skills = CO_TRY(std::move(resolved_r));
    }
    // 11. The stored contract read back (or built for a run that never stored
    // one); only its research flag may be set here, never cleared.
    delivery::Contract contract = delivery::Contract::new_(task.info.user_request, options.workbench);
    // A stored contract that cannot be parsed stops the resume with a Corruption error; it is not
    // quietly replaced by the freshly built one.
    if (contract_text) {
      auto read = delivery::Contract::from_json(*contract_text);
      if (!read)
        co_return std::unexpected(
            EngineError(ErrorCode::Corruption, RetryClass::NEVER, "Invalid delivery contract"));
      contract = std::move(*read);
    }
    // The request and workbench are judged anew, so a contract stored without the research flag
    // can gain it here.
    if (delivery::Contract::new_(task.info.user_request, options.workbench).research)
      contract.research = true;
    // Needs the resolved skills from step 10, so it cannot move above that block.
    for (const auto& skill : inputs.skills)
      if (skill.name == "research-director") contract.research = true;
    // Taken after all three sources of the flag have been applied; both the deadline and the run's
    // inputs use this one value.
    const bool research = contract.research;
    // 12-13.
    const std::int64_t span = research
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : (run.profile == api::AgentProfile::build ? BUILD_SPAN_MS : TASK_SPAN_MS);
    auto deadline_q = [](Connection& c, auto& task_id, auto& deadline, auto& contract) -> Result<void> {
      TRY(c.execute("UPDATE tasks SET deadline_at_ms = ? WHERE id = ?", deadline, task_id));
      if (contract)
        TRY(c.execute("UPDATE agent_runs SET verification_contract=? WHERE task_id=?", *contract, task_id));
      return ok();
    };
    std::optional<std::string> stored_contract = contract.to_json();
    // The deadline is counted afresh from now, and the time left on the old one plays no part.
    // With now at 1,700,000,000,000 a build gets 1,700,028,800,000, while a research run saturates
    // at the maximum.
    auto deadline_r = co_await storage.read(deadline_q, task_id, saturating_add(util::now_ms(), span),
                                            std::move(stored_contract));
    CO_TRY(std::move(deadline_r));
    // 15.
    inputs.task_id = task_id;
    inputs.thread_id = (run.thread_id.empty() ? task_id : run.thread_id);
    inputs.workspace_id = run.workspace_id;
    inputs.toolchain = run.toolchain;
    inputs.code_context = run.context_mode;
    inputs.reasoning_effort = run.reasoning_effort.value_or(api::ReasoningEffort::medium);
    inputs.allow_exec = run.allow_exec;
    inputs.prompt_cache = run.prompt_cache;
    inputs.research = research;
    inputs.build = run.profile == api::AgentProfile::build;
    inputs.packages = packages;
    inputs.auto_apply = run.auto_apply;
    inputs.games = options.workbench == "games";
    // Execution permission is required in every case; then a node toolchain, a contract that asks
    // for a browser, or the games workbench is enough. It reads inputs.games, so that field must
    // be set first.
    inputs.browser_checks =
        run.allow_exec && (run.toolchain == api::Toolchain::node || contract.browser || inputs.games);
    inputs.side_chat = options.side_of.has_value();
    // A goal that is stored but whose effective status is not active does not bring the goal tool.
    inputs.goal_tool = options.goal && options.goal->effective() == api::ThreadGoalStatus::active;
    inputs.projects_dir = options.projects_dir;
    inputs.creative_tools = options.creative_tools;
    inputs.mcp_servers = options.mcp_servers;
    inputs.mcp_hosts = options.mcp_hosts;
    inputs.connectors = options.connectors;
    // 14. What the run reads of its thread.
    auto thread_r = co_await thread_inputs(inputs, task.info.user_request);
    CO_TRY(std::move(thread_r));
    co_return ok();
  };
  auto gathered = co_await gather();
  // Returning here runs the guard's destructor, which gives the claim back. What the steps above
  // already committed, such as the move to RECOVERING, stays.
  if (!gathered) co_return std::unexpected(std::move(gathered.error()));
  RunCtx ctx = run_ctx(std::move(inputs));
  // Cleared only after run_ctx has returned, so the claim would still be given back if that call
  // threw.
  claimed.held = false;  // the run's own token holds it now
  // From here the resume runs to its end even when its request is cancelled:
  // a run made RUNNING always has its run task.
  auto finish = [](std::shared_ptr<Engine> engine, Runs* self, std::string task_id,
                   RunCtx ctx) -> asio::awaitable<Result<AgentRunInfo>> {
    // 16.
    auto resumed_r = co_await self->records_.set_run_state(task_id, AgentRunState::RUNNING, std::nullopt);
    if (!resumed_r) {
      // The guard is no longer in charge, so the entry is released by hand, with the run's own
      // token instead of the claim's.
      self->forget_run(task_id, ctx.cancel);
      co_return std::unexpected(std::move(resumed_r.error()));
    }
    // 17.
    auto executor = co_await asio::this_coro::executor;
    // Started only after RUNNING has been stored, so the run task does not begin on a run still
    // marked INTERRUPTED. It is detached and owns a shared pointer that keeps the engine alive;
    // the caller gets the run as it stood at the state change, without waiting for its end.
    asio::co_spawn(executor, run_agent(std::move(engine), std::move(ctx), true), asio::detached);
    co_return *resumed_r;
  };
  auto steps = finish(engine_.shared_from_this(), this, task_id, std::move(ctx));
  co_return co_await util::must_finish(std::move(steps));
}

}  // namespace tarn_engine::agent
