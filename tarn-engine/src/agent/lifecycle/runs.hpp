// Runs: the agent run lifecycle's object. It starts runs (a task, then the
// run row, under the one start lock), carries each run in its own detached run
// task from `drive` to its final state and teardown, keeps the running-run map
// (task id to cancellation token, the "agent lock"), cancels and resumes runs
// and settles the run behind an applied or rejected candidate. It holds the
// lifecycle's other parts, each behind one accessor: the run rows' writer and
// reader `records()` (run_records.hpp), chats as a whole `threads()`
// (threads.hpp), the answer ratings `ratings()` (tools/ratings.hpp) and the
// chats' goals `goals()` (goals/goals.hpp).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/api/agent_requests.hpp"
#include "domain/api/agent_runs.hpp"
#include "domain/api/conversation.hpp"
#include "domain/api/memory.hpp"
#include "domain/api/skills.hpp"
#include "domain/api/tasks.hpp"
#include "tarn-engine/src/agent/goals/goals.hpp"
#include "tarn-engine/src/agent/lifecycle/run_options.hpp"
#include "tarn-engine/src/agent/lifecycle/run_records.hpp"
#include "tarn-engine/src/agent/lifecycle/threads.hpp"
#include "tarn-engine/src/agent/tools/ratings.hpp"
#include "tarn-engine/src/agent/turns/limits.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/async_mutex.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::storage {
class Connection;
class Row;
}  // namespace tarn_engine::storage
namespace tarn_engine::provider {
class Client;
}

namespace tarn_engine::agent::versions {
class Versions;
}
namespace tarn_engine::agent::changes {
class Changes;
}

namespace tarn_engine::agent {

struct Work;
using tarn_domain::api::AgentRunInfo;
using tarn_domain::api::AgentRunState;

// How a run's loop ended: Verified maps to SUCCEEDED, Unverified, Failed and
// Paused (each with its reason) to UNVERIFIED, FAILED and INTERRUPTED.
struct Ending {
  enum class Kind : std::uint8_t { Verified, Unverified, Failed, Paused };
  Kind kind = Kind::Verified;
  std::string reason;
  static Ending verified() { return {Kind::Verified, {}}; }
  static Ending unverified(std::string r) { return {Kind::Unverified, std::move(r)}; }
  static Ending failed(std::string r) { return {Kind::Failed, std::move(r)}; }
  static Ending paused(std::string r) { return {Kind::Paused, std::move(r)}; }
};

namespace versions {
// What a turn retry hands the start: the retried turn, the new run's version
// link, and whether the retried turn's files are put back first.
struct Retry {
  AgentRunInfo run;
  VersionOf version;
  bool restore = false;
};
}  // namespace versions

// What a new turn carries from an earlier run; all absent for a fresh start.
struct Carry {
  std::optional<std::int64_t> compact_before_ms;
  std::optional<goals::GoalState> goal;
  std::optional<versions::Retry> retry;
  std::optional<std::vector<std::string>> fork_turns;
};

// A run's context comes in three parts, and a function takes the parts it
// uses:
// - `RunFacts`: what is fixed for the run, read only;
// - `RunServices`: what the run calls out through (its model access and its
//   cancellation);
// - `Work` (turns/work.hpp): the mutable working state of its turns.
// `RunCtx` is the first two together, as the start builds them and the run
// task holds them; a `RunCtx` is passed wherever one of its parts is asked
// for, and only a function that needs both parts takes it whole.

// What is fixed for one run: its ids, its model binding, its switches and
// lists, the skills, memory decision and permissions it started with, and
// the limits and instructions its drive settles before the first turn (none
// of it changes after that).
struct RunFacts {
  std::string task_id;
  std::string thread_id;
  std::string workspace_id;
  tarn_domain::api::ModelBinding binding;
  tarn_domain::api::Toolchain toolchain = tarn_domain::api::Toolchain::node;
  tarn_domain::api::ContextMode code_context = tarn_domain::api::ContextMode::sce;
  tarn_domain::api::ReasoningEffort reasoning_effort = tarn_domain::api::ReasoningEffort::medium;
  bool allow_exec = true;
  bool prompt_cache = true;
  bool research = false;
  bool build = false;
  bool packages = false;
  bool auto_apply = false;
  bool games = false;
  // Commands are allowed and the run is a node, browser-contract or games
  // run: it may be given the browser playtest tools.
  bool browser_checks = false;
  bool side_chat = false;
  bool goal_tool = false;
  // The request or an earlier turn of the thread links other chats.
  bool read_thread = false;
  // The run is offered the schedule tool.
  bool schedules = false;
  std::optional<std::string> projects_dir;
  std::vector<std::string> creative_tools;
  std::vector<std::string> mcp_servers;
  std::vector<std::string> mcp_hosts;
  std::vector<std::string> connectors;
  // The definitions of its connected tools (sandbox MCP servers, configured
  // servers, connectors, in that order), gathered at its start or resume and
  // shared by every copy of the context (none: no such tools).
  std::shared_ptr<const std::vector<nlohmann::json>> connected;
  // The resolved skills the run carries (its options keep the references).
  std::vector<tarn_domain::api::SkillInfo> skills;
  tarn_domain::api::ChatMemory memory;
  std::optional<tarn_domain::api::RunPermissions> permissions;

  // Settled when the run's drive begins.
  Limits limits;
  std::string system_prompt;
  // The base of each model call's output allowance.
  std::uint32_t max_output_tokens = 32'768;
};

// What one run calls out through: its model access (the provider client,
// set when the drive begins unless the start gave one, and the gateway route
// with its access key) and the cancellation token of the run, whose children
// its helpers and checks take.
struct RunServices {
  std::string access_key;
  bool via_gateway = false;
  std::shared_ptr<const provider::Client> client;
  CancellationToken cancel;
};

// The context of one run: its facts and its services.
struct RunCtx : RunFacts, RunServices {};

// The turn loop: prepares the run's sandbox workspace, opens or resumes its
// conversation and runs its turns to an Ending. `resumed` is true for a run
// resumed after an interruption.
using Drive = std::function<boost::asio::awaitable<Result<Ending>>(Engine&, const RunCtx&, bool resumed)>;
boost::asio::awaitable<Result<Ending>> drive(Engine& engine, const RunCtx& ctx, bool resumed);

// Run information from the run's row and its task's, on the caller's
// connection (a caller inside a transaction sees its own changes).
// NOT_FOUND "unknown agent run".
Result<AgentRunInfo> agent_run_info(storage::Connection& c, std::string_view task_id);

std::string_view effort_str(tarn_domain::api::ReasoningEffort effort);
std::string_view run_state_word(AgentRunState state);

// A stored check row (SELECT * FROM checks) read by column name: unknown kinds
// read as verify, unknown outcomes as FAILED, unreadable tallies as none.
tarn_domain::api::CheckInfo check_from_row(const storage::Row& row);

// The final state and reason of a run from what `drive` returned and whether
// its token was cancelled.
std::pair<AgentRunState, std::optional<std::string>> final_state(const Result<Ending>& outcome,
                                                                 bool cancelled);

// INVALID_REQUEST "model_id has unexpected characters" unless 1..=128 bytes
// of [A-Za-z0-9-./:_] without "..".
Result<void> validate_model_id(std::string_view id);
inline constexpr std::size_t MAX_EXTERNAL_TOOLS = 4096;
Result<void> external_tool_limit(std::size_t count);
// The last `bytes` bytes (from a character boundary) after "… ".
std::string keep_end(std::string_view text, std::size_t bytes);
// The first line of a run's opening user item, cut to 200 bytes; empty when
// the first item is not a user item.
std::string self_first_line(const std::vector<tarn_domain::api::ConversationItem>& items);
// The line of a test run's output that says why its modules fail to import.
std::string load_error(std::string_view output);

// The project's top folder, for the two probes of a start.
struct ProjectTop {
  bool listed = false;
  std::vector<std::string> entries;
};
// Every entry's name begins with "." (none at all counts); an unlisted top or
// an entry with an empty name is not empty.
bool is_empty_project(const ProjectTop& top);
// `exists` tells whether a file of the top folder exists (a failed check: no).
tarn_domain::api::Toolchain detect_toolchain(const ProjectTop& top, bool empty, bool build_profile,
                                             const std::function<bool(std::string_view)>& exists);
// False once a name ends ".py"; else true when one ends .html, .js, .mjs,
// .ts, .tsx or .jsx (names under three bytes are ignored).
bool is_plain_web(const std::vector<std::string>& entries);

class Runs {
 public:
  explicit Runs(Engine& engine);
  ~Runs();

  RunRecords& records() { return records_; }
  Threads& threads() { return threads_; }
  Ratings& ratings() { return ratings_; }
  goals::Goals& goals() { return goals_; }
  versions::Versions& versions() { return *versions_; }
  changes::Changes& changes() { return *changes_; }

  // --- starts
  // "agent.start": a first turn, new chat, side chat or fork.
  boost::asio::awaitable<Result<AgentRunInfo>> start_agent(tarn_domain::api::AgentStartRequest request,
                                                           nlohmann::json params);
  // Holds the start lock around start_agent_locked.
  boost::asio::awaitable<Result<AgentRunInfo>> start_agent_with(Carry carry,
                                                                tarn_domain::api::AgentStartRequest request,
                                                                nlohmann::json params);
  // "agent.continue": the next message of a chat, its start request rebuilt
  // from the chat's latest run.
  boost::asio::awaitable<Result<AgentRunInfo>> continue_thread(tarn_domain::api::AgentContinueRequest request,
                                                               nlohmann::json params);
  // Only with the start lock held.
  boost::asio::awaitable<Result<AgentRunInfo>> continue_thread_locked(
      tarn_domain::api::AgentContinueRequest request, nlohmann::json params);
  // Only with the start lock held.
  boost::asio::awaitable<Result<AgentRunInfo>> start_agent_locked(Carry carry,
                                                                  tarn_domain::api::AgentStartRequest request,
                                                                  nlohmann::json params);
  util::AsyncMutex& start_lock() { return start_lock_; }

  // --- the run task
  // Builds the context of a run from the start's inputs and registers its
  // token in the running-run map (replacing one already there).
  RunCtx run_ctx(RunCtx inputs);
  // Carries one run from `drive` to its final state and teardown.
  static boost::asio::awaitable<void> run_agent(std::shared_ptr<Engine> engine, RunCtx ctx, bool resumed);
  void cancel_agent(const std::string& task_id);
  // "agent.resume": an INTERRUPTED run runs again from its checkpoint
  // (resume_run.cpp).
  boost::asio::awaitable<Result<AgentRunInfo>> resume_agent(std::string task_id);
  static Result<void> check_cancel(const RunServices& ctx);
  // Builds the run's code index on first use, else brings it in step with
  // the tree; true when it changed (agent/context/task_index.cpp).
  static boost::asio::awaitable<bool> task_index(Work& work);
  // The same with the tree's content digests (sce::content_digests) at hand.
  static boost::asio::awaitable<bool> task_index(Work& work,
                                                 std::shared_ptr<const std::vector<std::string>> digests);
  bool is_running(const std::string& task_id) const;

  // Settles the agent run that produced a candidate after it was applied
  // (true) or rejected (false); nothing when no run names it.
  boost::asio::awaitable<Result<void>> settle_agent_candidate(std::string candidate_id, bool applied);
  // Engine open: settles the runs whose candidate was applied or rejected
  // but whose settlement a kill cut short.
  boost::asio::awaitable<Result<void>> recover_settlements();

  // --- for tests
  void use_driver(Drive driver) { drive_ = std::move(driver); }
  // How long the final-state write is retried while the database is busy.
  void use_final_write_budget(std::chrono::milliseconds budget) { final_write_budget_ = budget; }
  // Called at named steps of a start and of the run task; a failure it
  // returns is the step's failure.
  using FaultHook = std::function<Result<void>(std::string_view step)>;
  void use_fault_hook(FaultHook hook) { fault_hook_ = std::move(hook); }

 private:
  Result<void> fault(std::string_view step) const;

  // --- services of other subsystems a start calls (agent/lifecycle/services.cpp).
  // Each answers as its subsystem does with nothing set up; the subsystem
  // that owns it replaces the body.
  boost::asio::awaitable<Result<tarn_domain::api::ModelBinding>> model_binding(
      std::optional<std::string> model_id);
  boost::asio::awaitable<Result<void>> require_runtime();
  // The tool definitions each source adds.
  boost::asio::awaitable<Result<std::vector<nlohmann::json>>> mcp_tool_definitions(
      std::vector<std::string> names);
  boost::asio::awaitable<Result<std::vector<nlohmann::json>>> connector_tool_definitions(
      std::vector<std::string> keys);
  boost::asio::awaitable<Result<std::vector<nlohmann::json>>> mcp_hosts_tool_definitions(
      std::vector<std::string> names);
  boost::asio::awaitable<Result<bool>> workspace_needs_packages(std::string workspace_id);
  boost::asio::awaitable<Result<void>> require_package_egress();
  boost::asio::awaitable<Result<bool>> wants_schedules(std::string thread_id, std::string request);
  // The personal block of the system prompt.
  boost::asio::awaitable<Result<std::string>> personal_block();
  // What a started or resumed run reads of its thread before its context is
  // built (agent/lifecycle/thread_inputs.cpp): the thread's stored permissions, the
  // memory decision, the read-thread and schedule switches and the system
  // prompt with the personal block. Fills those members of `inputs`, whose
  // thread id, binding and side-chat switch are set.
  boost::asio::awaitable<Result<void>> thread_inputs(RunFacts& inputs, std::string request);
  // The run row's final state, retried with backoff while the database is
  // busy, for at most the final-write budget or until the engine stops.
  boost::asio::awaitable<Result<AgentRunInfo>> write_final_state(std::string task_id, AgentRunState state,
                                                                 std::optional<std::string> reason);
  // Puts `token` into the map for `task_id` unless an entry is there.
  bool claim_run(const std::string& task_id, const CancellationToken& token);
  // Removes the map entry of `task_id` only while it still holds `token`.
  void forget_run(const std::string& task_id, const CancellationToken& token);
  // A start that failed after its run row committed: the run and its task
  // become FAILED with the message and its map entry goes.
  boost::asio::awaitable<void> fail_started_run(std::string task_id, CancellationToken token,
                                                std::string message);

  Engine& engine_;
  RunRecords records_;
  Threads threads_;
  Ratings ratings_;
  goals::Goals goals_{engine_};
  std::unique_ptr<versions::Versions> versions_;
  std::unique_ptr<changes::Changes> changes_;
  util::AsyncMutex start_lock_;
  // "agent lock": held only for one lookup, insertion or removal.
  mutable std::mutex agent_mu_;
  std::map<std::string, CancellationToken, std::less<>> running_;
  Drive drive_;
  std::chrono::milliseconds final_write_budget_{30'000};
  FaultHook fault_hook_;
};

}  // namespace tarn_engine::agent
