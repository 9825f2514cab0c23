// Turns: the agent turn loop's object, owned by the Engine. It drives one run
// after the start has made it (prepares the task's workspace, builds the run's
// Work, opens or resumes the conversation, then runs turns to an Ending), makes
// each turn's model call with its retries, streamed deltas and settlement,
// and checks models for runs ("model.binding"). Engine-wide it keeps the
// reasoning catalogue cache and the output-limit cache of the model calls.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/agent_runs.hpp"
#include "domain/api/conversation.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/execute.hpp"
#include "tarn-engine/src/agent/turns/delegation.hpp"
#include "tarn-engine/src/agent/turns/images.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/provider/assembler.hpp"
#include "tarn-engine/src/provider/client.hpp"
#include "tarn-engine/src/snapshots/file_entry.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::provider::catalog {
class CatalogCache;
}

namespace tarn_engine::agent::request {
struct ToolList;
}

namespace tarn_engine::agent {

// The model's answer of one turn with its reasoning record.
// The reasoning of `completion` is moved into `reasoning`.
struct ModelAnswer {
  provider::Completion completion;
  std::optional<tarn_domain::api::AgentReasoning> reasoning;
  // Set when the run's deadline ended the call: the run pauses with it.
  std::optional<std::string> stopped;
};

// The word's effort, exact lower case; none for anything else.
std::optional<tarn_domain::api::ReasoningEffort> parse_effort(const std::optional<std::string>& word);

// The row of the conversation item at `seq` (its JSON text), on the caller's
// connection.
Result<void> insert_item(storage::Connection& c, const std::string& task, std::int64_t seq,
                         const std::string& text);

// The row efficiency_event stores, on the caller's connection.
Result<void> insert_efficiency_event(storage::Connection& c, const std::string& task, std::int64_t turn,
                                     const std::string& kind, const std::string& digest,
                                     const std::string& detail);

class Turns {
 public:
  explicit Turns(Engine& engine);
  ~Turns();

  // "model.binding"
  boost::asio::awaitable<Result<tarn_domain::api::ModelBinding>> model_binding(
      std::optional<std::string> model_id);

  // The body of a run: the run task awaits it once.
  boost::asio::awaitable<Result<Ending>> drive(RunCtx ctx, bool resumed);
  // Stores the item at once, with the rows work.batch holds before it.
  boost::asio::awaitable<Result<void>> push_item(const RunFacts& ctx, Work& work,
                                                 tarn_domain::api::ConversationItem item);
  // The item's row joins work.batch; the transcript in memory has it at once.
  void defer_item(const RunFacts& ctx, Work& work, tarn_domain::api::ConversationItem item);
  boost::asio::awaitable<Result<Ending>> run_loop(const RunCtx& ctx, Work& work);
  boost::asio::awaitable<Result<ModelAnswer>> call_model(const RunCtx& ctx, Work& work);
  // Steering messages of the run's thread, marked sent, in queue order; when
  // there are any, the rows held back are committed first. `pending` is a
  // look taken just before (in the turn's limits check), or none to look now.
  boost::asio::awaitable<Result<std::vector<std::string>>> take_steers(const RunFacts& ctx, Work& work,
                                                                       std::optional<bool> pending = {});
  // Whether the thread has a steering message waiting.
  static Result<bool> steer_pending(storage::Connection& c, const std::string& thread);
  // One row of agent_efficiency_events.
  boost::asio::awaitable<Result<void>> efficiency_event(const RunFacts& ctx, Work& work, std::string kind,
                                                        nlohmann::json detail);

  // --- seams for tests and for parts other subsystems own
  // Carries out one tool call. The tool execution replaces the default,
  // which refuses every call.
  using Execute = std::function<boost::asio::awaitable<Result<ToolOutcome>>(
      Engine&, const RunCtx&, Work&, const tarn_domain::api::AgentToolCallItem&)>;
  void use_execute(Execute execute) { execute_ = std::move(execute); }
  // The tools offered on a turn (one JSON array).
  using CallTools = std::function<nlohmann::json(const RunCtx&, const Work&)>;
  void use_call_tools(CallTools tools) {
    call_tools_ = std::move(tools);
    own_tools_ = false;
  }
  // The clock of the retry window and the pause between attempts; the pause
  // returns false when the run was cancelled during it.
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  using Pause =
      std::function<boost::asio::awaitable<bool>(std::chrono::nanoseconds, const CancellationToken&)>;
  void use_clock(Now now, Pause pause) {
    now_ = std::move(now);
    pause_ = std::move(pause);
  }
  // Research helpers, subagents and background workers (the research module's).
  void use_helpers(research::RunHelper run_helper, research::SpawnWorker spawn) {
    run_helper_ = std::move(run_helper);
    spawn_worker_ = std::move(spawn);
  }
  // The pause before retry n.
  void use_retry_pause(std::function<std::chrono::nanoseconds(std::uint32_t)> pause) {
    retry_pause_ = std::move(pause);
  }

 private:
  // `files`: what the new sandbox workspace holds, where its preparation
  // knew; the workspace is read back otherwise.
  boost::asio::awaitable<Result<Work>> load_work(
      const RunFacts& ctx, std::optional<std::vector<sandbox::docker::FileEntry>> files);
  boost::asio::awaitable<Result<void>> begin(const RunCtx& ctx, Work& work);
  boost::asio::awaitable<Result<void>> restore(const RunCtx& ctx, Work& work);
  boost::asio::awaitable<Result<std::optional<std::uint32_t>>> output_limit(const RunCtx& ctx);
  // `read`: the recent finish reasons when the turn's limits check read them.
  boost::asio::awaitable<Result<std::uint32_t>> output_allowance(
      const RunFacts& ctx, std::optional<std::uint32_t> model_limit,
      std::optional<std::vector<std::optional<std::string>>> read);
  // The finish reasons of the task's latest answered model calls, newest first.
  static Result<std::vector<std::optional<std::string>>> recent_finishes(storage::Connection& c,
                                                                         const std::string& task);
  // The tools offered on a call, written; the run keeps the default list
  // and its text while what it is made from stays the same.
  std::shared_ptr<const request::ToolList> offered_tools(const RunCtx& ctx, Work& work);
  // Also notes the run's deadline in `work` for the turn's model calls. With
  // `steers`, the steering look of take_steers is taken in the same job and
  // its answer kept there, and so are the finish reasons the turn's model
  // call reads (work.recent_finishes).
  boost::asio::awaitable<Result<std::optional<std::string>>> limits_check(
      const RunFacts& ctx, Work& work, std::optional<bool>* steers = nullptr);

  Engine& engine_;
  std::unique_ptr<provider::catalog::CatalogCache> catalog_;
  // "max output cache": held only to look a key up or insert one.
  std::mutex max_output_mu_;
  std::map<std::string, std::optional<std::uint64_t>, std::less<>> max_output_cache_;
  Execute execute_;
  CallTools call_tools_;
  bool own_tools_ = true;
  Now now_;
  Pause pause_;
  std::function<std::chrono::nanoseconds(std::uint32_t)> retry_pause_;
  research::RunHelper run_helper_;
  research::SpawnWorker spawn_worker_;
};

// The efforts a catalogue entry offers, minimal..max in order, then off
// unless the model insists on reasoning and has no "none".
std::vector<tarn_domain::api::ReasoningEffort> model_efforts(const provider::ModelReasoning& entry);

}  // namespace tarn_engine::agent
