// Run starts: "agent.start", "agent.continue" and every other new turn lead
// into start_agent_locked under the one start lock. It checks the request in
// a fixed order, answers a repeated command from the ledger, settles the run's
// settings, writes the task and then the run (separate transactions) and
// spawns the run task without waiting for it.

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "domain/api/events.hpp"
#include "domain/api/preferences.hpp"
#include "tarn-engine/src/agent/attachments/attachments.hpp"
#include "tarn-engine/src/agent/delivery/contract.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/versions/versions.hpp"
#include "tarn-engine/src/commands/ledger.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/credentials/model_access.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/jev/shadow.hpp"
#include "tarn-engine/src/memory/memory.hpp"
#include "tarn-engine/src/native/native.hpp"
#include "tarn-engine/src/permissions/permissions.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/runtime/request_root.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/skills/builtin_skills.hpp"
#include "tarn-engine/src/skills/skills.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/threads/threads.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/must_finish.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::AgentContinueRequest;
using tarn_domain::api::AgentProfile;
using tarn_domain::api::AgentStartRequest;
using tarn_domain::api::ContextMode;
using tarn_domain::api::Event;
using tarn_domain::api::ModelBinding;
using tarn_domain::api::ReasoningEffort;
using tarn_domain::api::SandboxBackend;
using tarn_domain::api::TaskState;
using tarn_domain::api::ThreadGoalStatus;
using tarn_domain::api::Toolchain;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

using nlohmann::json;

namespace {

constexpr std::string_view DEFAULT_MODEL = "anthropic/claude-sonnet-5.5";
// One text answers three cases: no such chat, a chat whose runs are all deleted, and a chat that
// lives in another project.
constexpr std::string_view FORK_GONE = "The chat to fork is no longer available";
constexpr std::string_view TURN_GONE = "That turn is no longer in the chat to fork";
// One hour in milliseconds, against eight hours for BUILD_SPAN_MS. The span is added to the run's
// creation time to give the task's deadline; a run with the research contract uses neither.
constexpr std::int64_t TASK_SPAN_MS = 3'600'000;
constexpr std::int64_t BUILD_SPAN_MS = 28'800'000;
// Compared with the list after dedupe, so 33 names with one repeated still pass as 32.
constexpr std::size_t MAX_CONNECTORS = 32;

EngineError busy(std::string message) {
  return EngineError(ErrorCode::Busy, RetryClass::AFTER_BACKOFF, std::move(message));
}

// Keeps the first occurrence of each name in the given order: {"b", "a", "b"} gives {"b", "a"}. A
// missing list and an empty one both give an empty result.
std::vector<std::string> dedupe(const std::optional<std::vector<std::string>>& names) {
  std::vector<std::string> out;
  if (!names) return out;
  std::set<std::string, std::less<>> seen;
  for (const auto& n : *names)
    if (seen.insert(n).second) out.push_back(n);
  return out;
}

bool has_skill(const std::vector<tarn_domain::api::SkillInfo>& skills, std::string_view name) {
  return std::any_of(skills.begin(), skills.end(), [&](const auto& s) { return s.name == name; });
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The container image a new task is created with. Shell leaves the switch and shares the final
// return, which also serves a value outside the enum.
std::string_view image_of(Toolchain t) {
  switch (t) {
    case Toolchain::node:
      return "node:24-alpine";
    case Toolchain::python:
      return "python:3.13-alpine";
    case Toolchain::rust:
      return "rust:1.98";
    case Toolchain::shell:
      break;
  }
  return "alpine:3";
}

std::string_view toolchain_word(Toolchain t) { return tarn_domain::json::Codec<Toolchain>::wire(t); }

// Guards the upper end, which is enough for the positive spans used here. With a = 5 and b =
// INT64_MAX, 5 > 0 holds and the result is INT64_MAX instead of signed overflow, which is
// undefined in C++.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b)
    return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// Two levels of optional: the outer one is empty when there is no such run, the inner one when its
// column is NULL. Both reach run_options_or_default as no text.
Result<RunOptions> stored_options(Connection& c, std::string_view task_id) {
  auto text = TRY(c.query_optional<std::optional<std::string>>(
      "SELECT run_options FROM agent_runs WHERE task_id = ?", task_id));
  return run_options_or_default(text ? *text : std::nullopt);
}

// The fork and side-chat checks that run before anything else of a start.
Result<void> fork_checks(Connection& c, const AgentStartRequest& r, bool side) {
  // A continued turn of a forked chat names both its own thread and the chat it was forked from.
  // Its history was fixed when the fork began, so the source is not looked up again and may be
  // gone by now.
  const bool own_thread = r.thread_id.has_value();
  if (r.fork_of && !own_thread) {
    // One undeleted run is enough to tell the project. A chat that has been moved still has runs
    // whose tasks name the old project, so the move recorded for the thread wins over this value.
    auto ws = TRY(c.query_optional<std::string>(
        "SELECT t.workspace_id FROM agent_runs a JOIN tasks t ON t.id = a.task_id WHERE a.thread_id = ? AND "
        "a.deleted_at_ms IS NULL LIMIT 1",
        *r.fork_of));
    if (!ws) return std::unexpected(EngineError::not_found(std::string(FORK_GONE)));
    auto moved = TRY(threads::moved_to_in(c, *r.fork_of));
    if (moved.value_or(*ws) != r.workspace_id)
      return std::unexpected(EngineError::not_found(std::string(FORK_GONE)));
  }
  // Applies to continued turns too, which is why continue_thread_locked passes forked_from along
  // with the side flag.
  if ((side || r.fork_at) && !r.fork_of)
    return std::unexpected(
        EngineError::invalid("a side chat or a fork from a turn needs the chat it comes from"));
  if (r.fork_of && !own_thread) {
    // The newest undeleted run stands for the chat: its options tell whether the chat is a side
    // chat. The rowid orders runs created in the same millisecond.
    auto latest =
        TRY(c.query_optional<std::string>("SELECT task_id FROM agent_runs WHERE thread_id = ? AND "
                                          "deleted_at_ms IS NULL ORDER BY created_at_ms DESC, "
                                          "rowid DESC LIMIT 1",
                                          *r.fork_of));
    if (!latest) return std::unexpected(EngineError::not_found(std::string(FORK_GONE)));
    auto options = TRY(stored_options(c, *latest));
    if (options.side_of)
      return std::unexpected(
          EngineError(ErrorCode::InvalidTransition, RetryClass::NEVER,
                      "A side chat's history is not kept, so it can't be forked or start a side chat."));
    // An archived chat refuses a side chat but may still be forked, so the archive is consulted
    // for side chats alone.
    if (side) {
      if (TRY(threads::thread_archived_in(c, *r.fork_of)))
        return std::unexpected(EngineError(ErrorCode::InvalidTransition, RetryClass::USER_ACTION,
                                           "An archived chat can't start a side chat. Unarchive it first."));
    }
  }
  return ok();
}

// A turn added to an existing thread: the thread must exist (deleted runs
// count), live in this project and have no turn still working.
Result<void> thread_check(Connection& c, const AgentStartRequest& r) {
  // One row per project that the thread's tasks name, each with its number of working runs. A
  // thread with no runs gives no row, which is how an unknown thread shows.
  auto st = TRY(
      c.query("SELECT t.workspace_id, SUM(CASE WHEN a.state IN ('RUNNING', 'VERIFYING') THEN 1 ELSE 0 END) "
              "AS active FROM "
              "agent_runs a JOIN tasks t ON t.id = a.task_id WHERE a.thread_id = ? GROUP BY t.workspace_id",
              *r.thread_id));
  std::optional<std::string> first;
  std::int64_t active = 0;
  while (TRY(st.step())) {
    if (!first) first = st.row().text(0);
    // Added up over all rows, so a working run counts whichever project its task names.
    active += st.row().i64(1);
  }
  if (!first) return std::unexpected(EngineError::not_found("unknown thread"));
  // The recorded move replaces the project read from the tasks; without one, the first row's
  // project is compared with the request.
  auto moved = TRY(threads::moved_to_in(c, *r.thread_id));
  if (moved.value_or(*first) != r.workspace_id)
    return std::unexpected(EngineError::invalid("the thread belongs to another project"));
  if (active > 0)
    return std::unexpected(busy("the thread is still working; send the message when it is done"));
  return ok();
}

// The task ids a fork carries over from its source chat.
Result<std::vector<std::string>> fork_turns_at(Connection& c, const std::string& fork_of,
                                               const std::optional<std::string>& fork_at) {
  // Oldest first, since the result is a history in order.
  auto turns =
      TRY(c.query_column<std::string>("SELECT task_id FROM agent_runs WHERE thread_id = ? AND deleted_at_ms "
                                      "IS NULL ORDER BY created_at_ms, rowid",
                                      fork_of));
  std::vector<std::string> out;
  // A source that is itself a fork stored its inherited turns in its runs' options, so they go in
  // front. If the source inherited a1 and a2 and has turns b1, b2 and b3 of its own, a whole fork
  // gives a1, a2, b1, b2, b3.
  if (!turns.empty()) {
    auto first = TRY(stored_options(c, turns.front()));
    if (first.fork_turns) out = *first.fork_turns;
  }
  // Without a turn to fork from, the whole chat is taken. This branch does not look at run states,
  // unlike the one for a named turn below.
  if (!fork_at) {
    out.insert(out.end(), turns.begin(), turns.end());
    return out;
  }
  // A missing run is reported as a turn that is gone, while other errors, such as a failed read,
  // keep their own code.
  auto run = agent_run_info(c, *fork_at);
  if (!run) {
    if (run.error().code == ErrorCode::NotFound)
      return std::unexpected(EngineError::not_found(std::string(TURN_GONE)));
    return std::unexpected(std::move(run).error());
  }
  // The id comes from the request, so a run of some other chat must not be spliced into this
  // history.
  if (run->thread_id != fork_of) return std::unexpected(EngineError::not_found(std::string(TURN_GONE)));
  if (run->state == AgentRunState::RUNNING || run->state == AgentRunState::VERIFYING)
    return std::unexpected(busy("This turn is still working. Fork from it once it's done."));
  // The versions of a turn share its root: the version link's `of`, else the run itself.
  auto group = TRY(c.query_column<std::string>(
      "SELECT task_id FROM agent_runs WHERE COALESCE(CASE WHEN json_valid(run_options) THEN "
      "json_extract(run_options, '$.version.of') END, task_id) = (SELECT COALESCE(CASE WHEN "
      "json_valid(run_options) "
      "THEN json_extract(run_options, '$.version.of') END, task_id) FROM agent_runs WHERE task_id = ?)",
      *fork_at));
  // The chosen turn may be an older version that a retry has marked deleted, and then it is not in
  // turns. Looking for a member of its version group finds the place in the chat where its current
  // version stands.
  auto point =
      std::find_if(turns.begin(), turns.end(), [&](const std::string& t) { return contains(group, t); });
  if (point == turns.end()) return std::unexpected(EngineError::not_found(std::string(TURN_GONE)));
  // Takes the turns before that place and then the chosen version itself, not the current one.
  // With turns b1, b2x, b3, where b2x replaced b2, a fork at b2 gives b1, b2 after the inherited
  // turns.
  out.insert(out.end(), turns.begin(), point);
  out.push_back(*fork_at);
  return out;
}

}  // namespace

// A plain start has nothing to inherit from an earlier run, so it goes in with an empty Carry.
asio::awaitable<Result<AgentRunInfo>> Runs::start_agent(AgentStartRequest request, nlohmann::json params) {
  co_return co_await start_agent_with(Carry{}, std::move(request), std::move(params));
}

asio::awaitable<Result<AgentRunInfo>> Runs::start_agent_with(Carry carry, AgentStartRequest request,
                                                             nlohmann::json params) {
  // A cancelled caller leaves the queue or, holding the lock, drops the guard.
  auto guard = co_await start_lock_.lock();
  co_return co_await start_agent_locked(std::move(carry), std::move(request), std::move(params));
}

asio::awaitable<Result<AgentRunInfo>> Runs::continue_thread(AgentContinueRequest request,
                                                            nlohmann::json params) {
  // Taken before the latest run is read and held until the new start returns. The locked variant
  // then calls start_agent_locked directly, as the lock is already held.
  auto guard = co_await start_lock_.lock();
  co_return co_await continue_thread_locked(std::move(request), std::move(params));
}

// The chat's latest run is read under the lock too, so a turn started just
// before is the one continued.
asio::awaitable<Result<AgentRunInfo>> Runs::continue_thread_locked(AgentContinueRequest request,
                                                                   nlohmann::json params) {
  // Everything taken from the chat, read in one storage call so that the run, its options and the
  // recorded move belong together.
  struct Latest {
    AgentRunInfo run;
    RunOptions options;
    std::optional<std::string> moved;
  };
  auto read = [](Connection& c, auto& thread_id) -> Result<Latest> {
    auto id =
        TRY(c.query_optional<std::string>("SELECT task_id FROM agent_runs WHERE thread_id = ? AND "
                                          "deleted_at_ms IS NULL ORDER BY created_at_ms DESC "
                                          "LIMIT 1",
                                          thread_id));
    if (!id) return std::unexpected(EngineError::not_found("unknown thread"));
    Latest out{TRY(agent_run_info(c, *id)), TRY(stored_options(c, *id)),
               TRY(threads::moved_to_in(c, thread_id))};
    return out;
  };
  auto latest_r = co_await engine_.storage().read(read, request.thread_id);
  auto latest = CO_TRY(std::move(latest_r));
  const AgentRunInfo& run = latest.run;
  const RunOptions& options = latest.options;
  // A list in the request wins even when it is empty, which lets a message switch the servers off.
  // An absent list falls back to the stored one, and an empty stored list becomes no list at all.
  auto listed_or_stored =
      [](const std::optional<std::vector<std::string>>& given,
         const std::vector<std::string>& stored) -> std::optional<std::vector<std::string>> {
    if (given) return given;
    if (!stored.empty()) return stored;
    return std::nullopt;
  };

  AgentStartRequest start;
  // A moved chat continues in the project it was moved to, though the latest run may still name
  // the old one. thread_check compares against the same choice.
  start.workspace_id = latest.moved.value_or(run.workspace_id);
  start.user_request = request.message;
  start.client_command_id = request.client_command_id;
  start.thread_id = request.thread_id;
  // The model id is carried over but the binding is not: start_agent_locked resolves it again,
  // together with the current model access.
  start.model_id = request.model_id ? request.model_id : std::optional<std::string>(run.binding.model_id);
  start.creative_tools = request.creative_tools ? request.creative_tools : options.creative_tools;
  start.mcp_servers = listed_or_stored(request.mcp_servers, options.mcp_servers);
  start.mcp_hosts = listed_or_stored(request.mcp_hosts, options.mcp_hosts);
  start.connectors = listed_or_stored(request.connectors, options.connectors);
  if (!options.skills.empty()) start.skills = options.skills;
  // Attachments and permissions come from this message alone. Those of the previous turn are not
  // sent again.
  start.attachments = request.attachments;
  start.permissions = request.permissions;
  start.profile = request.profile ? request.profile : std::optional<AgentProfile>(run.profile);
  start.reasoning_effort = request.reasoning_effort ? request.reasoning_effort
                                                    : run.reasoning_effort.value_or(ReasoningEffort::medium);
  // Three sources in order: this message, the choice once made explicitly, and the outcome of the
  // last run. Only a true outcome is passed on; a false one leaves the field unset, so the new
  // start scans the manifests again and can turn packages on when the project has come to need
  // them.
  if (request.packages)
    start.packages = request.packages;
  else if (options.packages_requested)
    start.packages = options.packages_requested;
  else if (run.packages)
    start.packages = true;
  // These settings are taken from the latest run as they are. For a side chat that keeps commands
  // and automatic applying off, and start_agent_locked forces both off again.
  start.allow_exec = run.allow_exec;
  start.context_mode = run.context_mode;
  start.prompt_cache = run.prompt_cache;
  start.auto_apply = run.auto_apply;
  if (options.research) start.research = true;
  start.workbench = options.workbench;
  start.projects_dir = options.projects_dir;
  // Keeps the origin in the new run's options, so that each later turn can hand it on. A side chat
  // needs it here, because the side flag without fork_of is refused.
  start.fork_of = options.forked_from;
  if (options.side_of) start.side = true;

  Carry carry;
  // Asking for compaction moves the mark to the present moment; otherwise the mark of the previous
  // run stays in force.
  carry.compact_before_ms = request.compact.value_or(false) ? std::optional<std::int64_t>(util::now_ms())
                                                            : options.compact_before_ms;
  // The stored list is passed on as it stands, so a fork's history does not grow when its source
  // chat gets more turns.
  carry.fork_turns = options.fork_turns;
  // A goal named in the message replaces the stored one. Failing that, the stored goal goes on
  // unless it is complete, in which case the turn carries none.
  if (auto fresh = goals::goal_of(request.message)) {
    carry.goal = std::move(fresh);
  } else if (options.goal && options.goal->effective() != ThreadGoalStatus::complete) {
    carry.goal = options.goal;
    constexpr std::string_view AUTO = "Continue toward the goal. ";
    // Counts consecutive automatic turns, recognised by their opening words. A stored count of 2
    // becomes 3 after such a message, and another message sets it back to 0, so changing the
    // wording of AUTO would break the count.
    carry.goal->continuations = request.message.starts_with(AUTO) ? options.goal->continuations + 1 : 0;
  }
  co_return co_await start_agent_locked(std::move(carry), std::move(start), std::move(params));
}

namespace {

// The settled settings of a run, between the checks and the writes.
struct Settled {
  ModelBinding binding;
  // Handed to the run through RunCtx; neither the agent_runs row nor the run options include it.
  std::string access_key;
  bool via_gateway = false;
  bool side = false;
  bool allow_exec = true;
  bool auto_apply = false;
  ContextMode context_mode = ContextMode::sce;
  bool prompt_cache = true;
  // The request's own research switch, which is stored in the options. research_contract below is
  // wider: it is also set by the research workbench or the research-director skill, and it decides
  // the deadline.
  bool research = false;
  Toolchain toolchain = Toolchain::node;
  AgentProfile profile = AgentProfile::task;
  bool packages = false;
  ReasoningEffort effort = ReasoningEffort::medium;
  bool research_contract = false;
  // The delivery contract as JSON text, written to verification_contract. It stays empty until
  // settle_project runs, which for a put-back happens in the tail.
  std::string contract;
  bool contract_browser = false;
  std::vector<std::string> mcp_hosts;
  std::vector<std::string> connectors;
  // Shared: the settled start is copied into its jobs.
  std::shared_ptr<const std::vector<nlohmann::json>> connected;
  // The references as requested, kept in the options for the next turn; resolved_skills holds what
  // they resolved to for this run.
  std::vector<std::string> skills;
  std::vector<tarn_domain::api::SkillInfo> resolved_skills;
  RunOptions options;
  std::vector<attachments::Attachment> attachments;
};

// Whether the project is empty, and its toolchain unless the request names one.
asio::awaitable<Result<std::pair<bool, Toolchain>>> probe_project(std::shared_ptr<workspace::Workspace> ws,
                                                                  const AgentStartRequest& request) {
  // Copied out of the request before the job is posted, so the work on the pool does not touch the
  // caller's object.
  const bool build_asked = request.profile == AgentProfile::build;
  const std::optional<Toolchain> asked = request.toolchain;
  auto probe = [](auto& ws, auto& build_asked, auto& asked) -> Result<std::pair<bool, Toolchain>> {
    ProjectTop top;
    // A listing that fails does not refuse the start. It leaves top.listed false with no entries,
    // and the two functions below judge from that.
    if (auto listed = ws->entries(""); listed) {
      top.listed = true;
      for (auto& [name, kind] : *listed) top.entries.push_back(name);
    }
    const bool empty = is_empty_project(top);
    // A toolchain named in the request skips the detection, but emptiness is still worked out,
    // because the profile and the contract depend on it.
    if (asked) return std::pair{empty, *asked};
    auto exists = [&ws](std::string_view name) {
      auto st = ws->stat(name);
      // A failed stat counts as an absent file, so detection goes on without it.
      return st && st->has_value();
    };
    return std::pair{empty, detect_toolchain(top, empty, build_asked, exists)};
  };
  co_return co_await runtime::run_blocking(probe, std::move(ws), build_asked, asked);
}

// What the project's top decides: the toolchain, a build profile inferred
// for an empty project, and the delivery contract.
void settle_project(Settled& s, const AgentStartRequest& request, bool empty, Toolchain toolchain) {
  // Reads auto_apply, allow_exec and resolved_skills, so those must be settled first. Called once
  // per start: before the writes in the usual case, after the files are put back otherwise.
  s.toolchain = toolchain;
  // An empty project with automatic applying and commands allowed, and no profile in the request,
  // is treated as a build. That gives the run the eight-hour span and, unless the request says
  // otherwise, package access. Side chats never qualify, as both switches are off for them.
  const bool inferred_build = !request.profile && s.auto_apply && empty && s.allow_exec;
  s.profile =
      request.profile ? *request.profile : (inferred_build ? AgentProfile::build : AgentProfile::task);
  auto contract = delivery::Contract::for_project(request.user_request, request.workbench, empty,
                                                  s.toolchain == Toolchain::node);
  // Raises the flag for the skill after the contract is built and before it is turned into JSON;
  // later it would not reach the stored text.
  if (has_skill(s.resolved_skills, "research-director")) contract.research = true;
  s.contract = contract.to_json();
  s.contract_browser = contract.browser;
}

}  // namespace

// Without a hook this succeeds. An installed hook can make a start fail at the named step, and the
// caller then takes its normal error path.
Result<void> Runs::fault(std::string_view step) const { return fault_hook_ ? fault_hook_(step) : ok(); }

// The caller must hold start_lock_: the busy checks and the insert are separate storage calls, and
// the lock keeps another start from slipping in between. No task or run row is written before the
// tail, so a refusal up to there leaves the chat as it was.
asio::awaitable<Result<AgentRunInfo>> Runs::start_agent_locked(Carry carry, AgentStartRequest request,
                                                               nlohmann::json params) {
  const auto& storage = engine_.storage();
  Settled s;
  s.side = request.side.value_or(false);

  // 1. Forks and side chats.
  auto forks = [](Connection& c, const AgentStartRequest& r, bool side) { return fork_checks(c, r, side); };
  auto forks_r = co_await storage.read(forks, request, s.side);
  CO_TRY(std::move(forks_r));

  // 2. Workbench.
  if (request.workbench && *request.workbench != "games" && *request.workbench != "mobile" &&
      *request.workbench != "research")
    co_return std::unexpected(EngineError::invalid("Unknown workspace type"));

  // 3-4. Command ledger: a repeat is answered before the busy checks.
  CO_TRY(commands::validate_id(request.client_command_id));
  // The suffix gives the start a ledger key of its own. start_ledger_key in the delegate builds
  // the same string, so the two have to change together.
  const std::string ledger_key = request.client_command_id + ":agent";
  // Taken over the raw parameters, not the parsed request, and the same parameters go to the task
  // creation in step 25.
  const commands::Digest digest = commands::digest(params);
  auto lookup = [](Connection& c, const std::string& ledger_key,
                   const commands::Digest& digest) -> Result<std::optional<AgentRunInfo>> {
    // Three outcomes: a conflict refuses the command, a replay leads to the earlier run, and
    // anything else means the command is new.
    auto found = TRY(commands::check(c, ledger_key, digest));
    if (std::holds_alternative<commands::Conflict>(found)) return std::unexpected(commands::conflict());
    const auto* replay = std::get_if<commands::Replay>(&found);
    if (!replay) return std::optional<AgentRunInfo>();
    // The stored result is checked for shape before use, so a damaged entry is reported as
    // corruption and not as a JSON exception.
    const auto id = replay->result.find("task_id");
    if (!replay->result.is_object() || id == replay->result.end() || !id->is_string())
      return std::unexpected(EngineError::corruption("ledger entry"));
    // The run is read afresh, so a repeated command is answered with the run's present state
    // rather than the one it started in.
    return std::optional<AgentRunInfo>(TRY(agent_run_info(c, id->get<std::string>())));
  };
  auto repeat_r = co_await storage.read(lookup, ledger_key, digest);
  auto repeat = CO_TRY(std::move(repeat_r));
  if (repeat) co_return std::move(*repeat);

  // 5. Busy project; side chats neither count nor are counted.
  if (!s.side) {
    // json_valid guards json_extract, which raises an error on malformed text. A run with missing
    // or unreadable options therefore counts as an ordinary run and keeps the project busy. A side
    // chat's own working turn is still caught by thread_check in step 16.
    auto count = [](Connection& c, auto& ws) {
      return c.query_one<std::int64_t>(
          "SELECT count(*) FROM agent_runs a JOIN tasks t ON t.id=a.task_id WHERE t.workspace_id=? AND "
          "a.state IN "
          "('RUNNING','VERIFYING') AND NOT (json_valid(a.run_options) AND json_extract(a.run_options, "
          "'$.side_of') "
          "IS NOT NULL)",
          ws);
    };
    auto active_r = co_await storage.read(count, request.workspace_id);
    auto active = CO_TRY(std::move(active_r));
    if (active > 0)
      co_return std::unexpected(busy("This project is already working. Wait for it to finish."));
  }

  // 6-7. Model binding and model access.
  auto binding_r = co_await model_binding(request.model_id);
  s.binding = CO_TRY(std::move(binding_r));
  auto access_r = co_await engine_.credentials().model_access();
  auto access = CO_TRY(std::move(access_r));
  s.access_key = std::move(access.secret);
  s.via_gateway = access.cloud;

  // 8. Sandbox readiness.
  auto runtime_r = co_await require_runtime();
  CO_TRY(std::move(runtime_r));

  // 9. Switches.
  s.allow_exec = !s.side && request.allow_exec.value_or(true);
  s.auto_apply = !s.side && request.auto_apply.value_or(false);
  s.context_mode = request.context_mode.value_or(ContextMode::sce);
  s.prompt_cache = request.prompt_cache.value_or(true);

  // 10-13. External tools: sandbox MCP servers, connectors, configured servers.
  const std::vector<std::string> mcp_servers = request.mcp_servers.value_or(std::vector<std::string>{});
  auto mcp_tools_reading = mcp_tool_definitions(mcp_servers);
  auto mcp_tools_r = co_await std::move(mcp_tools_reading);
  std::vector<json> mcp_tools = CO_TRY(std::move(mcp_tools_r));
  s.connectors = dedupe(request.connectors);
  // Names must be distinct across the three kinds of servers. Connectors are compared with the
  // sandbox servers here, and host servers with both further down.
  for (const auto& name : s.connectors)
    if (contains(mcp_servers, name))
      co_return std::unexpected(
          EngineError::invalid("a plugin and an MCP server of the same name cannot be used together"));
  if (s.connectors.size() > MAX_CONNECTORS)
    co_return std::unexpected(EngineError::invalid("at most 32 plugins per run"));
  auto connector_tools_reading = connector_tool_definitions(s.connectors);
  auto connector_tools_r = co_await std::move(connector_tools_reading);
  std::vector<json> connector_tools = CO_TRY(std::move(connector_tools_r));
  s.mcp_hosts = dedupe(request.mcp_hosts);
  for (const auto& name : s.mcp_hosts)
    if (contains(mcp_servers, name) || contains(s.connectors, name))
      co_return std::unexpected(
          EngineError::invalid("a host MCP server cannot share a name with another server used together"));
  auto host_tools_reading = mcp_hosts_tool_definitions(s.mcp_hosts);
  auto host_tools_r = co_await std::move(host_tools_reading);
  std::vector<json> host_tools = CO_TRY(std::move(host_tools_r));
  // The limit covers the three kinds together, so it can be tested only after all definitions have
  // been read.
  CO_TRY(external_tool_limit(host_tools.size() + mcp_tools.size() + connector_tools.size()));
  // Appends the host tools and then the connector tools behind the sandbox servers' tools. The
  // elements are moved, so the two source lists must not be read afterwards.
  for (auto* more : {&host_tools, &connector_tools})
    mcp_tools.insert(mcp_tools.end(), std::make_move_iterator(more->begin()),
                     std::make_move_iterator(more->end()));
  s.connected = std::make_shared<const std::vector<json>>(std::move(mcp_tools));

  // 14. Research and skills.
  s.research = request.research.value_or(false);
  // Resolved before step 20, because settle_project looks for research-director among the resolved
  // skills.
  s.skills = builtin_skills::effective_refs(request);
  {
    auto resolved_r = co_await engine_.skills().skills_resolve(s.skills);
    s.resolved_skills = CO_TRY(std::move(resolved_r));
  }

  // 15. Attachments, checked and decoded before anything is written.
  std::vector<attachments::Checked> checked;
  if (request.attachments) {
    // On the pool: decoding up to 25 MB of base64 would hold the engine thread.
    auto check = [](std::vector<tarn_domain::api::AgentAttachment>& list) {
      return attachments::check(list);
    };
    auto checked_r = co_await runtime::lend_blocking(check, *request.attachments);
    checked = CO_TRY(std::move(checked_r));
  }

  // 16. A turn of an existing thread.
  if (request.thread_id) {
    // Comes after the ledger lookup, so repeating a command whose run is still working returns
    // that run instead of a busy error.
    auto checked_r = co_await storage.read(thread_check, request);
    CO_TRY(std::move(checked_r));
  }

  // 17. The desktop engines chosen must be installed.
  if (request.creative_tools) CO_TRY(native::validate(*request.creative_tools));

  // 18. Full access needs the setting that shows it.
  if (request.permissions && request.permissions->sandbox == tarn_domain::api::SandboxLevel::full_access) {
    // The setting is read just for a request that asks for full access; other permission levels do
    // not depend on it.
    auto config_r = co_await engine_.permissions().permissions_config();
    if (!CO_TRY(std::move(config_r)).full_access_visible)
      co_return std::unexpected(EngineError::invalid("turn on Full access in Settings first"));
  }

  // 19. A retry that restores the retried turn's files: the apply lock and
  // the files in the way refuse here; the files are put back in the tail.
  std::optional<versions::PreparedPutBack> put_back;
  if (carry.retry && carry.retry->restore) {
    auto prepared_r = co_await versions_->prepare_put_back(carry.retry->run);
    auto prepared = CO_TRY(std::move(prepared_r));
    // An empty result means there is nothing to put back, and the start then takes the ordinary
    // path with its probes in step 20.
    if (prepared) put_back.emplace(std::move(*prepared));
  }

  // 20. Project probes, on the blocking pool. A put-back changes what they
  // read, so for one they run in the tail, after it; a retry names its
  // profile, so nothing refused below depends on them.
  auto ws_r = co_await engine_.workspaces().workspace(request.workspace_id);
  auto ws = CO_TRY(std::move(ws_r));
  if (!put_back) {
    auto probed_r = co_await probe_project(ws, request);
    auto [empty, toolchain] = CO_TRY(std::move(probed_r));
    settle_project(s, request, empty, toolchain);
  } else {
    s.profile = request.profile.value_or(AgentProfile::task);
  }
  // True only when settle_project chose the build profile by itself. In the put-back branch a
  // missing profile becomes task, so it is false there.
  const bool inferred_build = !request.profile && s.profile == AgentProfile::build;
  const bool games_build = request.workbench == "games" && s.profile == AgentProfile::build;

  // 21. Package access. A put-back leaves the manifests as the retried run
  // found them, so its own choice stands for them.
  bool needs = false;
  if (put_back) {
    // The retry is certain to exist here, as put_back is filled only inside the check for it.
    needs = carry.retry->run.packages;
  } else {
    auto needs_r = co_await workspace_needs_packages(request.workspace_id);
    needs = CO_TRY(std::move(needs_r));
  }
  // An explicit choice beats the derived one, and without commands there is no package access at
  // all. With "packages" false and a manifest that asks for packages the result is false; with no
  // choice and an inferred build it is true.
  s.packages = s.allow_exec && request.packages.value_or(needs || inferred_build || games_build);

  // 22. Effort and the delivery contract's research flag.
  s.effort = request.reasoning_effort.value_or(ReasoningEffort::medium);
  s.research_contract =
      s.research || request.workbench == "research" || has_skill(s.resolved_skills, "research-director");

  // 23. Fork turns, then the run options.
  std::optional<std::vector<std::string>> fork_turns = carry.fork_turns;
  // The carried list has priority. Otherwise it is computed only for the first turn of a new fork,
  // since a turn with its own thread already has its history settled.
  if (!fork_turns && request.fork_of && !request.thread_id) {
    auto turns = [](Connection& c, auto& fork_of, auto& fork_at) {
      return fork_turns_at(c, fork_of, fork_at);
    };
    auto turns_r = co_await storage.read(turns, *request.fork_of, request.fork_at);
    fork_turns = CO_TRY(std::move(turns_r));
  }
  // Done before the blobs and rows are stored, so a proxy that cannot start refuses the run
  // instead of leaving one without its packages.
  if (s.packages) {
    auto egress_r = co_await require_package_egress();
    CO_TRY(std::move(egress_r));
  }
  RunOptions& o = s.options;
  // Stores what was asked, not what was decided. An unset value stays unset, and
  // continue_thread_locked can tell an explicit false from a derived one.
  o.packages_requested = request.packages;
  o.workbench = request.workbench;
  o.creative_tools = request.creative_tools.value_or(std::vector<std::string>{});
  o.mcp_servers = mcp_servers;
  o.mcp_hosts = s.mcp_hosts;
  o.research = s.research;
  o.skills = s.skills;
  o.connectors = s.connectors;
  // A relative path, or one sent with a side chat, is dropped without an error.
  if (request.projects_dir && !s.side && std::filesystem::path(*request.projects_dir).is_absolute())
    o.projects_dir = request.projects_dir;
  o.forked_from = request.fork_of;
  o.compact_before_ms = carry.compact_before_ms;
  // A carried goal keeps its count of continuations; parsing the text anew is for starts that
  // carry none.
  o.goal = carry.goal ? carry.goal : goals::goal_of(request.user_request);
  if (carry.retry) o.version = carry.retry->version;
  o.fork_turns = fork_turns;
  // The origin was required in step 1, so it is present here. This field is what marks the run as
  // a side chat in the project's busy count and in fork_checks.
  if (s.side) o.side_of = request.fork_of;

  // The task's own check of the text, the last refusal.
  CO_TRY(tasks::check_user_request(request.user_request));

  // The attached bytes reach the blob store before any transaction; their
  // rows go into the run's.
  auto stored_r = co_await attachments::store_blobs(engine_, std::move(checked));
  // Empty when the request has no attachments, and the run's transaction then adds no rows for
  // them.
  s.attachments = CO_TRY(std::move(stored_r));

  // From here the start runs to its end even when its request is cancelled:
  // a put-back is never left half done, a failure after the run row settles
  // the run at once, a success hands it to its run task, and the project is
  // never left busy with a run that nothing drives. Everything the steps use
  // is theirs.
  std::optional<std::string> retried;
  // Copied out because the Carry itself does not go into the tail.
  if (carry.retry) retried = carry.retry->run.task_id;
  // A coroutine lambda without captures on purpose: by-value parameters live in the coroutine's
  // own frame, while captures would live in the closure, which can be destroyed before the
  // coroutine ends. The shared Engine pointer keeps the engine, and with it self, alive meanwhile.
  auto tail = [](std::shared_ptr<Engine> engine, Runs* self, Settled s, AgentStartRequest request,
                 nlohmann::json params, std::string ledger_key, std::optional<std::string> retried,
                 std::optional<versions::PreparedPutBack> put_back, std::shared_ptr<workspace::Workspace> ws,
                 std::vector<std::string> mcp_servers) -> asio::awaitable<Result<AgentRunInfo>> {
    const auto& storage = engine->storage();
    // 24. The put-back, then the probes of the project it leaves. Once it
    // has begun, the start goes on to its run, which its request answers.
    if (put_back) {
      auto keeping = runtime::kept();
      co_await std::move(keeping);
      // Only the records are moved out. put_back itself stays engaged until the run is committed,
      // so what it holds is not released between the restored files and the new run.
      auto restored_r = co_await self->versions_->put_back_records(std::move(put_back->records));
      CO_TRY(std::move(restored_r));
      auto probed_r = co_await probe_project(ws, request);
      auto [empty, toolchain] = CO_TRY(std::move(probed_r));
      // Has to come before the task is created, because the image depends on the toolchain found
      // here. It also fills in the contract and the profile that the run row stores.
      settle_project(s, request, empty, toolchain);
    }

    // 25. The task, in its own transaction (its ledger entry is the command's).
    tarn_domain::api::TaskCreateRequest task_request{.workspace_id = request.workspace_id,
                                                     .user_request = request.user_request,
                                                     .client_command_id = ledger_key};
    // Uses the key and the parameters of the lookup in steps 3-4, so that a later repeat of the
    // command finds this entry.
    auto task_r = co_await engine->tasks().create_task_with_image(std::move(task_request), params,
                                                                  std::string(image_of(s.toolchain)));
    auto task = CO_TRY(std::move(task_r));
    const std::string task_id = task.task_id;
    // The first turn lends its task id to the thread. A new start with task "t1" opens thread
    // "t1", and a later turn "t2" is stored under "t1" too.
    const std::string thread_id = request.thread_id.value_or(task_id);
    CO_TRY(self->fault("start.after_task"));
    util::pause_point("agent.start.task");

    if (retried && !request.attachments) {
      auto copy = [](Connection& c, const std::string& task_id, const std::string& from) -> Result<void> {
        TRY(
            c.execute("INSERT INTO task_attachments (task_id, idx, name, media_type, digest, size) SELECT ?, "
                      "idx, name, "
                      "media_type, digest, size FROM task_attachments WHERE task_id = ?",
                      task_id, from));
        return ok();
      };
      auto copied_r = co_await storage.read(copy, task_id, *retried);
      CO_TRY(std::move(copied_r));
    }

    // The run, in one transaction with its deadline and events.
    const std::int64_t created = util::now_ms();
    std::int64_t verified_at = created;
    // The verification time arrives as text. It counts only if the whole string is a number:
    // "123x" parses to 123 but stops before the end, so the creation time is used instead, as it
    // is for empty or out-of-range text.
    if (auto [p, ec] = std::from_chars(
            s.binding.verified_at_unix_ms.data(),
            s.binding.verified_at_unix_ms.data() + s.binding.verified_at_unix_ms.size(), verified_at);
        ec != std::errc() || p != s.binding.verified_at_unix_ms.data() + s.binding.verified_at_unix_ms.size())
      verified_at = created;
    // The research contract gets the largest value, which saturating_add keeps at the maximum
    // instead of wrapping into the past. In effect such a run has no deadline.
    const std::int64_t span = s.research_contract
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : (s.profile == AgentProfile::build ? BUILD_SPAN_MS : TASK_SPAN_MS);
    auto tx_r = co_await storage.write_tx();
    auto tx = CO_TRY(std::move(tx_r));
    // `self` is the engine's own Runs, which outlives every job of the engine.
    auto write = [](Connection& c, const Runs* self, const Settled& s, const std::string& task_id,
                    const std::string& thread_id, std::int64_t created, std::int64_t verified_at,
                    std::int64_t span, const std::optional<std::string>& replaced) -> Result<AgentRunInfo> {
      std::optional<std::int64_t> context_length;
      if (s.binding.context_length) context_length = static_cast<std::int64_t>(*s.binding.context_length);
      TRY(
          c.execute("INSERT INTO agent_runs (task_id, provider, endpoint, model_id, verified_at_ms, "
                    "context_length, toolchain, "
                    "allow_exec, context_mode, prompt_cache, state, created_at_ms, updated_at_ms, profile, "
                    "reasoning_effort, "
                    "run_options, packages, thread_id, auto_apply) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                    "'RUNNING', ?, ?, ?, ?, ?, "
                    "?, ?, ?)",
                    task_id, s.binding.provider, s.binding.endpoint, s.binding.model_id, verified_at,
                    context_length, toolchain_word(s.toolchain), s.allow_exec,
                    tarn_domain::json::Codec<ContextMode>::wire(s.context_mode), s.prompt_cache, created,
                    created, tarn_domain::json::Codec<AgentProfile>::wire(s.profile), effort_str(s.effort),
                    write_run_options(s.options), s.packages, thread_id, s.auto_apply));
      // Part of the same transaction as the insert, so a run is never visible without its
      // contract, attachments and deadline.
      TRY(c.execute("UPDATE agent_runs SET verification_contract=? WHERE task_id=?", s.contract, task_id));
      TRY(attachments::store_attachments(c, task_id, s.attachments));
      TRY(c.execute("UPDATE tasks SET deadline_at_ms = ? WHERE id = ?", saturating_add(created, span),
                    task_id));
      // A retry hides the run it replaces in the transaction that adds the new one, so a reader
      // sees either the old turn or the new one. The NULL test keeps an earlier deletion time, and
      // the hidden run's event goes out before the new run's.
      if (replaced) {
        TRY(c.execute("UPDATE agent_runs SET deleted_at_ms = ? WHERE task_id = ? AND deleted_at_ms IS NULL",
                      created, *replaced));
        auto hidden = TRY(agent_run_info(c, *replaced));
        TRY(events::push(c, Event::AgentRunChanged{.run = hidden}));
      }
      TRY(self->fault("start.in_run_tx"));
      // Read back from the table, so the event and the answer of the start show what was really
      // stored.
      auto info = TRY(agent_run_info(c, task_id));
      TRY(events::push(c, Event::AgentRunChanged{.run = info}));
      return info;
    };
    auto info_r = co_await tx.run(write, self, s, task_id, thread_id, created, verified_at, span, retried);
    // An error here or in the commit returns before a run exists, so fail_started_run is not
    // needed yet.
    auto info = CO_TRY(std::move(info_r));
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
    // The run may apply its own work from now on.
    put_back.reset();
    util::pause_point("agent.start.run");

    RunCtx inputs;
    inputs.task_id = task_id;
    inputs.thread_id = thread_id;
    inputs.workspace_id = request.workspace_id;
    inputs.binding = s.binding;
    inputs.access_key = s.access_key;
    inputs.via_gateway = s.via_gateway;
    inputs.toolchain = s.toolchain;
    inputs.code_context = s.context_mode;
    inputs.reasoning_effort = s.effort;
    inputs.allow_exec = s.allow_exec;
    inputs.prompt_cache = s.prompt_cache;
    // Takes the wider contract flag, so the research workbench or the research-director skill is
    // enough without the request's switch.
    inputs.research = s.research_contract;
    inputs.build = s.profile == AgentProfile::build;
    inputs.packages = s.packages;
    inputs.auto_apply = s.auto_apply;
    inputs.games = request.workbench == "games";
    // Needs commands, so a side chat has none. Beyond that one reason is enough: a Python project
    // gets the checks when its contract asks for a browser or its workbench is "games".
    inputs.browser_checks =
        s.allow_exec && (s.toolchain == Toolchain::node || s.contract_browser || inputs.games);
    inputs.side_chat = s.side;
    // A stored goal is not enough; it must be active at this moment.
    inputs.goal_tool = s.options.goal && s.options.goal->effective() == ThreadGoalStatus::active;
    inputs.projects_dir = s.options.projects_dir;
    inputs.creative_tools = s.options.creative_tools;
    inputs.mcp_servers = std::move(mcp_servers);
    inputs.mcp_hosts = s.mcp_hosts;
    inputs.connectors = s.connectors;
    inputs.connected = s.connected;
    inputs.skills = s.resolved_skills;

    // Steps that need the committed run or its thread id. They are gathered in one coroutine so
    // that a failure in one of them reaches the single cleanup below. It takes references, which
    // is sound because it is awaited in place while they are alive.
    auto after = [](Runs* self, const AgentStartRequest& request,
                    RunCtx& inputs) -> asio::awaitable<Result<void>> {
      CO_TRY(self->fault("start.after_run"));
      const std::string& thread_id = inputs.thread_id;
      // Stored before thread_inputs reads the thread's state below; in the other order this turn
      // would run with the chat's earlier permissions.
      if (request.permissions) {
        auto stored_r =
            co_await self->engine_.permissions().set_thread_permissions(thread_id, *request.permissions);
        CO_TRY(std::move(stored_r));
      }
      // Applies to the turn that opens a chat. A value sent with a later turn is not stored.
      if (request.memory && !request.thread_id) {
        auto stored_r = co_await self->engine_.memory().set_chat_memory(thread_id, *request.memory);
        CO_TRY(std::move(stored_r));
      }
      // The thread's own state, as the run will see it: a turn without
      // permissions of its own keeps the ones its chat stored earlier.
      auto read_r = co_await self->thread_inputs(inputs, request.user_request);
      CO_TRY(std::move(read_r));
      co_return ok();
    };
    auto after_r = co_await after(self, request, inputs);
    if (!after_r) {
      // The row is already committed as RUNNING, and the busy checks would go on counting it. No
      // RunCtx has been built yet, so there is no token of the run to pass and a fresh one stands
      // in.
      co_await self->fail_started_run(task_id, CancellationToken(), after_r.error().message);
      co_return std::unexpected(std::move(after_r).error());
    }
    // Built only after the last step that can fail, so the error path above has no context to take
    // down. inputs is empty from here on.
    RunCtx ctx = self->run_ctx(std::move(inputs));
    if (request.jev_shadow.value_or(false)) engine->jev().jev_shadow(task_id, request.user_request);
    auto executor = co_await asio::this_coro::executor;
    // The run task owns its context and a shared pointer to the engine, so it does not depend on
    // this frame, which ends with the return below.
    asio::co_spawn(executor, run_agent(engine, std::move(ctx), false), asio::detached);
    co_return info;
  };
  // Moves the settled state into the coroutine, so nothing after this line may read s, request or
  // put_back. The key is const and is copied.
  auto steps =
      tail(engine_.shared_from_this(), this, std::move(s), std::move(request), std::move(params), ledger_key,
           std::move(retried), std::move(put_back), std::move(ws), std::move(mcp_servers));
  co_return co_await util::must_finish(std::move(steps));
}

asio::awaitable<void> Runs::fail_started_run(std::string task_id, CancellationToken token,
                                             std::string message) {
  // Both results are ignored on purpose: if the run's state cannot be written, the task is still
  // moved to FAILED and the run is still forgotten, and the caller keeps the error that brought it
  // here.
  auto failed = co_await records_.set_run_state(task_id, AgentRunState::FAILED, message);
  (void)failed;
  auto moved = co_await records_.move_task(task_id, TaskState::FAILED);
  (void)moved;
  // Comes last, once both writes have been tried.
  forget_run(task_id, token);
}

}  // namespace tarn_engine::agent
