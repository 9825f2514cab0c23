// The job tools: one job submitted with a command id that a repeated call of
// the same turn meets again, then polled until it ends, the run is cancelled
// or the polls run out (the job then goes on without the tool).
#include <fmt/format.h>

#include <array>
#include <utility>

#include "domain/json/access.hpp"
#include "domain/json/writer.hpp"
#include "tarn-engine/src/agent/game_studio/game_studio.hpp"
#include "tarn-engine/src/agent/game_studio/internal.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent::game_studio {
namespace {

namespace asio = boost::asio;
using error::EngineError;
using nlohmann::json;

// With the default pause of one second, a call waits about 100 seconds plus the time of the reads.
constexpr int MAX_POLLS = 100;

// Pairs the name the model calls with the kind put in the job's payload. The kind also decides
// which arguments are required and where the base revision comes from.
struct JobTool {
  std::string_view name;
  std::string_view kind;
};
// The size must match the entries: with one entry fewer and the size still 4, the last slot would
// have an empty name, which an empty tool name would match.
constexpr std::array<JobTool, 4> JOB_TOOLS = {{{"game_apply_operations", "operations"},
                                               {"game_validate_project", "validate"},
                                               {"game_restore_checkpoint", "restore"},
                                               {"game_build_preview", "build"}}};

// The pointer goes into a constant array that lives as long as the program, so it may be kept;
// null means the name is not a job tool.
const JobTool* job_tool(std::string_view name) {
  for (const auto& t : JOB_TOOLS)
    if (t.name == name) return &t;
  return nullptr;
}

// The base revision of the job this command id already made, when there is one.
asio::awaitable<Result<std::optional<std::uint32_t>>> first_base_revision(Engine& engine,
                                                                          std::string project_id,
                                                                          std::string command_id) {
  // The lambda captures nothing: both values reach the query as bound parameters, moved into the
  // read.
  auto select = [](storage::Connection& c, const std::string& project, const std::string& command) {
    return c.query_column<std::int64_t>(
        "SELECT base_revision FROM game_jobs WHERE project_id=? AND command_id=?", project, command);
  };
  auto reading = engine.storage().read(select, std::move(project_id), std::move(command_id));
  auto rows_r = co_await std::move(reading);
  auto rows = CO_TRY(std::move(rows_r));
  // No row is the normal case of a first call and gives an empty optional, which is different from
  // a failed read.
  if (rows.empty()) co_return std::optional<std::uint32_t>();
  co_return std::optional<std::uint32_t>(static_cast<std::uint32_t>(rows.front()));
}

std::uint32_t current_revision(const json& project) {
  using namespace tarn_domain::json;
  // Falls back to 0 when the project has no revision that can be read as a 32-bit number.
  return integer_as<std::uint32_t>(member(project, "revision")).value_or(0);
}

}  // namespace

bool is_job_tool(std::string_view name) { return job_tool(name) != nullptr; }

// Both ids are used again in every round, so they are copied into each request and not moved.
asio::awaitable<Result<JobWait>> wait_for_job(Engine& engine, std::string project_id, std::string job_id,
                                              const CancellationToken& cancel, Pause pause) {
  for (int poll = 0; poll < MAX_POLLS; ++poll) {
    // The pause comes before the read, so even a job that ends at once costs one pause. It is also
    // the only place where the run's cancellation is noticed.
    auto waiting = pause(cancel);
    const bool slept = co_await std::move(waiting);
    if (!slept) {
      // The job's own lease runs out if this fails.
      auto cancel_request = request(project_id, json::object());
      cancel_request.job_id = job_id;
      // The request is awaited but its result is dropped: the run is ending, and a failed cancel
      // must not replace the cancelled outcome with an error.
      auto cancelling = load(engine, "game.cancel", std::move(cancel_request));
      (void)co_await std::move(cancelling);
      co_return JobWait{.cancelled = true};
    }
    // The one job by its id, as "game.jobs" shows it: the list holds only
    // the newest hundred, and each of them whole.
    auto reading = engine.games().game_job(project_id, job_id);
    auto job_r = co_await std::move(reading);
    // A failed read ends the wait with that error; it is not retried, and the job is not asked to
    // stop.
    auto job = CO_TRY(std::move(job_r));
    // An answer without a readable state counts as one of the 100 polls and the loop goes on.
    if (!job.is_object()) continue;
    const auto state = job.find("state");
    if (state == job.end() || !state->is_string()) continue;
    // `s` refers into `job`, so the comparisons must be finished before the record is moved into
    // the result.
    const std::string& s = state->get_ref<const std::string&>();
    if (s == "SUCCEEDED" || s == "FAILED" || s == "CANCELLED") co_return JobWait{.ended = std::move(job)};
  }
  co_return JobWait{};
}

// `name` must be one that is_job_tool accepts, and `pause` must not be empty. Arguments are
// checked and a restored snapshot is loaded before the submit, so a refused call leaves no job
// behind.
asio::awaitable<Result<GameAnswer>> run_job_tool(Engine& engine, const RunFacts& facts,
                                                 const CancellationToken& cancel, const Work& work,
                                                 std::string call_id, std::string name, Args args,
                                                 json project, Pause pause) {
  const JobTool& tool = *job_tool(name);
  // 1. The same task, turn and call always name the same job.
  const std::string command_id =
      "game-agent-" + util::digest_hex(fmt::format("{}:{}:{}", facts.task_id, work.turns, call_id));
  // 2.
  std::uint32_t base_revision = 0;
  // These two kinds put new content in the project, so the model must say which revision it worked
  // from; validate and build find theirs themselves. Only a missing value is refused, an explicit
  // 0 is accepted.
  if (tool.kind == "operations" || tool.kind == "restore") {
    if (!args.base_revision)
      co_return std::unexpected(EngineError::invalid("Inspect the project and supply base_revision."));
    base_revision = *args.base_revision;
  } else {
    // A repeated call must send the base it sent first. If the first call submitted with revision
    // 7 and the project is now at 9, the stored job gives 7 again; without this read the same
    // command id would arrive with 9.
    auto reading = first_base_revision(engine, args.project_id, command_id);
    auto first_r = co_await std::move(reading);
    auto first = CO_TRY(std::move(first_r));
    base_revision = first ? *first : current_revision(project);
  }
  // 3.
  json payload = {{"kind", tool.kind}, {"summary", args.summary ? *args.summary : std::string(name)}};
  if (tool.kind == "operations") {
    if (!args.operations) co_return std::unexpected(EngineError::invalid("Supply operations."));
    payload["operations"] = std::move(*args.operations);
  } else if (tool.kind == "restore") {
    if (!args.revision) co_return std::unexpected(EngineError::invalid("Choose a saved revision."));
    auto saved_request = request(args.project_id, json::object());
    // Two revisions are in play: to bring back revision 4 of a project now at 9, `revision` is 4
    // and selects what is loaded here, while `base_revision` is 9 and goes with the submit.
    saved_request.base_revision = *args.revision;
    auto loading = load(engine, "game.get", std::move(saved_request));
    auto saved_r = co_await std::move(loading);
    auto saved = CO_TRY(std::move(saved_r));
    // Stays null when the saved project carries no snapshot.
    json snapshot;
    if (saved.is_object())
      if (auto it = saved.find("snapshot"); it != saved.end()) snapshot = std::move(*it);
    payload["snapshot"] = std::move(snapshot);
  }
  // 4.
  auto submit = request(args.project_id, std::move(payload));
  submit.command_id = command_id;
  submit.base_revision = base_revision;
  auto submitting = load(engine, "game.submit", std::move(submit));
  auto job_r = co_await std::move(submitting);
  auto job = CO_TRY(std::move(job_r));
  // 5.
  std::string job_id;
  if (job.is_object())
    if (auto it = job.find("id"); it != job.end() && it->is_string()) job_id = it->get<std::string>();
  // 6.
  auto waiting = wait_for_job(engine, args.project_id, job_id, cancel, std::move(pause));
  auto wait_r = co_await std::move(waiting);
  auto wait = CO_TRY(std::move(wait_r));
  if (wait.cancelled) co_return GameAnswer{"Cancelled; saved game retained.", false};
  // Any ended job returns its whole record, but ok is true only for SUCCEEDED, so a FAILED one
  // still shows the model its details. "state" is present here because wait_for_job sets `ended`
  // only after reading it as a string.
  if (wait.ended)
    co_return GameAnswer{tarn_domain::json::write_value(*wait.ended), (*wait.ended)["state"] == "SUCCEEDED"};
  // 7. The job goes on; the worker's completion is stored whoever waits.
  co_return GameAnswer{
      fmt::format("Job {} is still pending; its durable progress remains in Rari Ruduza.", job_id), false};
}

}  // namespace tarn_engine::agent::game_studio
