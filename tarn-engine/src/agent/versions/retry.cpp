// Retrying the latest turn as a new version of it, and switching which
// version of the latest turn the chat shows. Both hold the start lock for the
// whole of their work, so no run starts between their checks and their writes.

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "domain/api/events.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/versions/versions.hpp"
#include "tarn-engine/src/commands/ledger.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::agent::versions {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::AgentRetryRequest;
using tarn_domain::api::AgentRunState;
using tarn_domain::api::AgentStartRequest;
using tarn_domain::api::AgentVersionGroup;
using tarn_domain::api::Event;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

// A message that opens with exactly these words, the trailing blank included, counts as one more
// continuation of the inherited goal; any other wording resets that count.
constexpr std::string_view CONTINUATION = "Continue toward the goal. ";

// Marked for another attempt after a backoff, because the refusal ends by itself once the run
// leaves its working states.
EngineError still_working() {
  return EngineError(ErrorCode::Busy, RetryClass::AFTER_BACKOFF,
                     "This turn is still working. Wait for it to finish.");
}

// A run being verified still counts as working, so it blocks a retry just as a running one does.
bool working(AgentRunState state) {
  return state == AgentRunState::RUNNING || state == AgentRunState::VERIFYING;
}

// Empty text counts as blank too, since the search then finds nothing. Only ASCII blanks are
// looked at.
bool blank_only(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// What a retry reads of the turn and its thread before it decides.
struct TurnState {
  // Unset when the thread shows no run, which then compares unequal to any task id.
  std::optional<std::string> latest;
  RunOptions options;
  // The options of the shown run before this one; unset when there is none.
  std::optional<RunOptions> prior_options;
  // Left empty when the retry brings its own message, so steers are carried over only with the
  // stored wording.
  std::vector<std::string> steers;
};

Result<TurnState> turn_state(Connection& c, const AgentRunInfo& run, bool message_given) {
  TurnState out;
  out.latest = TRY(latest_shown(c, run.thread_id));
  out.options = TRY(run_options(c, run.task_id));
  // Stays at the maximum when the stored time is not wholly a number, so the bound in the query
  // below then admits every run. The test for empty text is needed because parsing nothing also
  // stops at the end of the text.
  std::int64_t created = std::numeric_limits<std::int64_t>::max();
  const std::string& text = run.created_at_unix_ms;
  if (std::int64_t v = 0;
      std::from_chars(text.data(), text.data() + text.size(), v).ptr == text.data() + text.size() &&
      !text.empty())
    created = v;
  // Hidden versions are left out, so this finds the turn the chat shows before this one. The bound
  // includes equal times because two runs can share a millisecond; the run itself is excluded by
  // id, and rowid settles a tie in favour of the later row.
  auto prior = TRY(c.query_optional<std::string>(
      "SELECT task_id FROM agent_runs WHERE thread_id = ? AND deleted_at_ms IS NULL AND task_id != ?\n"
      "AND created_at_ms <= ? ORDER BY created_at_ms DESC, rowid DESC LIMIT 1",
      run.thread_id, run.task_id, created));
  if (prior) out.prior_options = TRY(run_options(c, *prior));
  if (!message_given) out.steers = TRY(steers_of(c, run.task_id));
  return out;
}

// Tells an empty choice from no choice. With [a] stored, a request of [] gives [], and a request
// without the list gives [a]; an empty stored list with nothing requested gives unset.
std::optional<std::vector<std::string>> given_or_stored(const std::optional<std::vector<std::string>>& given,
                                                        const std::vector<std::string>& stored) {
  if (given) return given;
  if (!stored.empty()) return stored;
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<AgentRunInfo>> Versions::retry_turn(AgentRetryRequest request, nlohmann::json params) {
  // 1-2. The id, then the start lock for the rest of the request.
  CO_TRY(commands::validate_id(request.client_command_id));
  auto& runs = engine_.agent_runs();
  // Held by this frame until the start awaited at the end has finished, so the turn found to be
  // the latest below is still the latest when the new run starts.
  auto guard = co_await runs.start_lock().lock();
  const auto& storage = engine_.storage();

  // 3. A repeat answers the run its command started, as it is now.
  const std::string ledger_key = request.client_command_id + ":agent";
  // Taken while params is still whole, as it is moved into the start at the end. It lets the
  // ledger tell a true repeat from the same command id sent with other parameters.
  const commands::Digest digest = commands::digest(params);
  auto lookup = [](Connection& c, const std::string& key,
                   const commands::Digest& digest) -> Result<std::optional<AgentRunInfo>> {
    auto found = TRY(commands::check(c, key, digest));
    if (std::holds_alternative<commands::Conflict>(found)) return std::unexpected(commands::conflict());
    const auto* replay = std::get_if<commands::Replay>(&found);
    if (!replay) return std::optional<AgentRunInfo>();
    // A result that is no object gets the end iterator, so it fails the same test as an object
    // without a task_id and is reported as corruption.
    const auto id = replay->result.is_object() ? replay->result.find("task_id") : replay->result.end();
    if (id == replay->result.end() || !id->is_string())
      return std::unexpected(EngineError::corruption("ledger entry"));
    return std::optional<AgentRunInfo>(TRY(agent_run_info(c, id->get<std::string>())));
  };
  auto repeat_r = co_await storage.read(lookup, ledger_key, digest);
  auto repeat = CO_TRY(std::move(repeat_r));
  // A repeat must leave before the checks below: its first execution may have replaced the turn it
  // names as the latest, and they would then refuse it.
  if (repeat) co_return std::move(*repeat);

  // 4-9. The turn, where it stands in its thread, and what it carries.
  auto run_r = co_await runs.records().agent_get(request.task_id);
  auto run = CO_TRY(std::move(run_r));
  auto read = [](Connection& c, const AgentRunInfo& run, bool message_given) {
    return turn_state(c, run, message_given);
  };
  auto state_r = co_await storage.read(read, run, request.message.has_value());
  auto state = CO_TRY(std::move(state_r));
  if (state.latest != request.task_id) co_return std::unexpected(latest_only());
  if (working(run.state)) co_return std::unexpected(still_working());
  // Copied out, since run is moved away before the start and the message is used until then.
  const std::string message = request.message.value_or(run.user_request);
  if (blank_only(message)) co_return std::unexpected(EngineError::invalid("the message is empty"));
  // Refers into state, which therefore has to outlive the start request; only the steers are moved
  // out of it.
  const RunOptions& options = state.options;
  if (options.side_of)
    co_return std::unexpected(EngineError(ErrorCode::InvalidTransition, RetryClass::NEVER,
                                          "A side chat's turns can't be tried again."));

  // 10. The goal: a new one, else the prior turn's, counted on.
  std::optional<goals::GoalState> goal = goals::goal_of(message);
  // The inherited goal comes from the turn before, not from the run being retried, so repeated
  // tries do not add up. With 3 continuations there, each retry of a continuation message gets 4,
  // and a message such as "thanks" gets 0.
  if (!goal && state.prior_options && state.prior_options->goal) {
    goal = state.prior_options->goal;
    goal->continuations = message.starts_with(CONTINUATION) ? goal->continuations + 1 : 0;
  }

  // 11-12. The model and the version link.
  const bool same_model = !request.model_id || *request.model_id == run.binding.model_id;
  VersionOf version;
  // Links to the turn's first run and not to the one retried, so the group stays flat: when B
  // retries A and C retries B, both B and C point at A.
  version.of = options.version ? options.version->of : request.task_id;
  if (request.change) version.change = normalised_change(*request.change);
  version.steers = std::move(state.steers);

  // 13. The start request.
  AgentStartRequest start;
  start.workspace_id = run.workspace_id;
  start.user_request = message;
  start.client_command_id = request.client_command_id;
  start.thread_id = run.thread_id;
  start.model_id = request.model_id ? request.model_id : std::optional<std::string>(run.binding.model_id);
  // An effort asked for wins. The old run's effort is kept only with the old model; after a change
  // of model the field stays unset.
  if (request.reasoning_effort)
    start.reasoning_effort = request.reasoning_effort;
  else if (same_model)
    start.reasoning_effort = run.reasoning_effort;
  start.workbench = options.workbench;
  start.creative_tools = request.creative_tools ? request.creative_tools : options.creative_tools;
  start.mcp_servers = given_or_stored(request.mcp_servers, options.mcp_servers);
  start.mcp_hosts = given_or_stored(request.mcp_hosts, options.mcp_hosts);
  start.connectors = given_or_stored(request.connectors, options.connectors);
  // An empty stored list leaves the field unset instead of sending an empty choice.
  if (!options.skills.empty()) start.skills = options.skills;
  start.projects_dir = options.projects_dir;
  start.fork_of = options.forked_from;
  start.allow_exec = run.allow_exec;
  start.context_mode = run.context_mode;
  start.prompt_cache = run.prompt_cache;
  start.profile = run.profile;
  start.auto_apply = run.auto_apply;
  if (options.research) start.research = true;
  // The stored request comes first; the run's own packages are consulted only without one.
  if (options.packages_requested)
    start.packages = options.packages_requested;
  else if (run.packages)
    start.packages = true;

  // 14. The run start, still under the lock.
  Carry carry;
  carry.goal = std::move(goal);
  // Moves run away, so every field taken from it must be copied into the start request above this
  // line.
  carry.retry = Retry{.run = std::move(run), .version = std::move(version), .restore = request.restore};
  auto started = runs.start_agent_locked(std::move(carry), std::move(start), std::move(params));
  co_return co_await std::move(started);
}

asio::awaitable<Result<std::vector<AgentVersionGroup>>> Versions::select_version(std::string task_id) {
  auto guard = co_await engine_.agent_runs().start_lock().lock();
  const auto& storage = engine_.storage();

  // What the switch needs from its read: the requested run, the version now shown, and whether
  // some version is still working.
  struct Switch {
    AgentRunInfo run;
    std::string shown;
    bool working = false;
  };
  auto read = [](Connection& c, const std::string& task_id) -> Result<Switch> {
    auto run = TRY(agent_run_info(c, task_id));
    const auto group = TRY(version_group(c, task_id));
    const auto latest = TRY(latest_shown(c, run.thread_id));
    // The requested version is usually a hidden one, so the group's shown member stands for the
    // turn when it is compared with the thread's latest.
    const auto shown = std::find_if(group.begin(), group.end(), [](const Member& m) { return m.shown; });
    if (shown == group.end()) return std::unexpected(EngineError::not_found("unknown thread"));
    if (latest != shown->task_id)
      return std::unexpected(EngineError(ErrorCode::InvalidTransition, RetryClass::NEVER,
                                         "Only the latest turn's versions can be switched."));
    Switch out{.run = std::move(run), .shown = shown->task_id, .working = false};
    // Choosing the version already shown is no change, so it succeeds even while that version
    // works.
    if (out.shown == task_id) return out;
    for (const auto& m : group)
      if (working(TRY(agent_run_info(c, m.task_id)).state)) out.working = true;
    return out;
  };
  auto switch_r = co_await storage.read(read, task_id);
  auto sw = CO_TRY(std::move(switch_r));

  if (sw.shown != task_id) {
    if (sw.working) co_return std::unexpected(still_working());
    auto tx_r = co_await storage.write_tx();
    auto tx = CO_TRY(std::move(tx_r));
    auto swap = [](Connection& c, const std::string& hidden, const std::string& shown) -> Result<void> {
      // Hiding a version is only setting its deletion time, and showing it again clears that time.
      // Both updates share one transaction, so the turn is never left with no version or two.
      TRY(c.execute("UPDATE agent_runs SET deleted_at_ms = ? WHERE task_id = ? AND deleted_at_ms IS NULL",
                    util::now_ms(), hidden));
      TRY(c.execute("UPDATE agent_runs SET deleted_at_ms = NULL WHERE task_id = ?", shown));
      // Pushed after both updates and on the same connection, so each event carries the run's new
      // state and is written along with the swap.
      for (const auto* id : {&hidden, &shown})
        TRY(events::push(c, Event::AgentRunChanged{.run = TRY(agent_run_info(c, *id))}));
      return ok();
    };
    auto swapped = co_await tx.run(swap, sw.shown, task_id);
    CO_TRY(std::move(swapped));
    util::pause_point("versions.switch");
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
  }
  // Reached with or without a swap. The listing takes no lock, so it can be awaited while the
  // start lock is held here.
  auto listing = agent_versions(sw.run.thread_id);
  co_return co_await std::move(listing);
}

}  // namespace tarn_engine::agent::versions
