// Product: what a chat produced, as the person finds it again. Artifacts are
// the files a run delivered (rows of `artifacts` pointing into the blob
// store, one per task and path), listed, opened and read in chunks under the
// visibility rule (a deleted run's or a hidden project's outputs stay stored
// but unseen); deliverables are a run's declared outputs and follow-up
// suggestions, with defaults by the kind of output.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/automations.hpp"
#include "domain/api/params_records.hpp"
#include "domain/api/product.hpp"
#include "domain/api/tasks.hpp"
#include "domain/api/threads.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/schedules/schedules.hpp"
#include "tarn-engine/src/util/async_mutex.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::product {

// The media type of a path by the text after its last ".", lower-cased.
std::string_view media_type(std::string_view path);

// The due-time rule and the busy test the automation passes share; they live
// with the schedule extras, below this module, which uses both.
using schedules::next_occurrence;
using schedules::workspace_busy;

class Product {
 public:
  explicit Product(Engine& engine);

  // Keeps the bytes as the artifact of `task_id` at `path` (a second
  // registration of the path updates digest, size and status).
  boost::asio::awaitable<Result<void>> register_output(std::string task_id, std::string path,
                                                       std::string bytes);
  // Replaces the task's declared outputs and suggestions.
  boost::asio::awaitable<Result<void>> set_deliverables(std::string task_id, std::vector<std::string> outputs,
                                                        std::vector<std::string> suggestions);

  // "artifacts.get", "artifacts.list", "artifacts.read", "agent.deliverables"
  boost::asio::awaitable<Result<tarn_domain::api::ArtifactInfo>> artifact_get(
      tarn_domain::api::ProductIdRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::ArtifactListResponse>> artifacts_list(
      tarn_domain::api::ArtifactListRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::ArtifactChunk>> artifact_read(
      tarn_domain::api::ArtifactReadRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::RunDeliverables>> run_deliverables(
      tarn_domain::api::TaskRef request);

  // Brings the chat search index, the outputs of changed runs and the finished
  // studio outputs up to date: the runs that changed since they were indexed,
  // newest first, in batches of 30 (their outputs' texts read first, never
  // under the write lock), a batch's runs rebuilt together in transactions
  // of a bounded size, each run whole or not at all. One update at a time
  // (the search sync lock); a caller that waited finds little left to do.
  boost::asio::awaitable<Result<void>> sync_product_index();
  // A run settled: the index takes it in the background, so that a search
  // finds little left to do. Calls while one is waiting to start add nothing.
  void index_soon();

  // "chat.search": every word of the query must occur; best match first.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::ChatSearchHit>>> chat_search(
      tarn_domain::api::ChatSearchRequest request);
  // "workbench.list": the newest runs (at most 100) started for one workbench.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::AgentRunInfo>>> workbench_list(
      std::string kind);

  // The message queue of a chat: messages kept as whole "agent.continue"
  // requests (attachments as blob references) until they are sent, steer the
  // running turn, or stop it and are sent after. Changes to existing
  // messages hold the product lock, as the worker's sending pass does.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::QueuedMessage>>> queue_put(
      tarn_domain::api::QueuePutRequest request);
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::QueuedMessage>>> queue_list(
      std::string thread_id);
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::QueuedMessage>>> queue_edit(
      std::string id, std::string message);
  boost::asio::awaitable<Result<void>> queue_remove(std::string id);
  boost::asio::awaitable<Result<void>> queue_release(std::string id);
  // {"mode": "steer" | "after" | "send"}
  boost::asio::awaitable<Result<nlohmann::json>> queue_steer(std::string id);
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::QueuedMessage>>> queue_reorder(
      std::string thread_id, std::vector<std::string> ids);
  // A stored payload made sendable again: each blob attachment inlined.
  boost::asio::awaitable<Result<tarn_domain::api::AgentContinueRequest>> unpack_queue(std::string payload);
  // The chat's newest run that is not deleted; none is "Unknown conversation".
  boost::asio::awaitable<Result<tarn_domain::api::AgentRunInfo>> latest_thread_run(std::string thread_id);

  // Automations: "automations.list", "automations.save" (answering the whole
  // list), "automations.remove", "notifications.claim", and "automations.run",
  // which holds the product lock around automation_start. A start is a
  // repeat-safe command under `command_id`; a heartbeat adds a turn to its
  // chat instead of starting one.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::AutomationInfo>>> automations_list();
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::AutomationInfo>>> automation_save(
      tarn_domain::api::AutomationSaveRequest request);
  boost::asio::awaitable<Result<void>> automation_remove(std::string id);
  boost::asio::awaitable<Result<bool>> notification_claim(std::string id);
  boost::asio::awaitable<Result<tarn_domain::api::AgentRunInfo>> automation_run(
      tarn_domain::api::AutomationRunRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::AgentRunInfo>> automation_start(std::string id,
                                                                                  std::string command_id);

  // Serialises work on automations and queued messages; held across awaits.
  util::AsyncMutex& product_lock() { return product_lock_; }

  // The product worker (start_product_worker below) stops at its next wait
  // once this is called; a tick under way runs to its end first.
  void product_shutdown();
  // Completes once the worker has ended (at once when none runs).
  boost::asio::awaitable<void> worker_stopped();
  const CancellationToken& worker_token() const { return worker_token_; }
  // One tick of the worker: due triggers sampled without the product lock,
  // then, under it, the automation pass and the queue pass. A database
  // failure ends the tick; what is left waits for the next one.
  boost::asio::awaitable<Result<void>> product_tick();
  // Start-up recovery: messages caught mid-send are held; a claim whose run
  // the last process started but never recorded names that run, the other
  // claims it left are marked interrupted, and timed automations overdue
  // since then run once to catch up.
  boost::asio::awaitable<Result<void>> recover_queue();
  boost::asio::awaitable<Result<void>> automations_after_restart();
  // The worker's clock, milliseconds since the epoch; tests set their own.
  void use_clock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

 private:
  struct Sampled;
  using Samples = std::map<std::string, Sampled, std::less<>>;

  // Every automation by name, an unreadable definition left out: one bad row must
  // not stop the others' runs.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::AutomationInfo>>> readable_automations();
  boost::asio::awaitable<Samples> sample_triggers(const std::vector<tarn_domain::api::AutomationInfo>& all,
                                                  std::int64_t now);
  boost::asio::awaitable<Result<void>> automation_pass(const tarn_domain::api::AutomationInfo& info,
                                                       Samples& samples);
  boost::asio::awaitable<Result<void>> trigger_branch(const tarn_domain::api::AutomationInfo& info,
                                                      Samples& samples, std::int64_t now);
  boost::asio::awaitable<Result<void>> heartbeat_due(const tarn_domain::api::AutomationInfo& info,
                                                     std::int64_t now);
  boost::asio::awaitable<Result<void>> mark_missed(const tarn_domain::api::AutomationInfo& info,
                                                   std::string notice);
  boost::asio::awaitable<Result<void>> catch_up(const tarn_domain::api::AutomationInfo& info,
                                                std::string reason);
  // A failure of one automation's pass, kept on its row: the notice, and the
  // due time moved on, or the automation switched off when its schedule
  // itself cannot say when it is due.
  boost::asio::awaitable<Result<void>> automation_failed(const tarn_domain::api::AutomationInfo& info,
                                                         error::EngineError failure);
  boost::asio::awaitable<Result<void>> queue_pass();
  std::int64_t now() const { return clock_(); }

 private:
  // The extras a save keeps; adjusts the request's definition to them.
  boost::asio::awaitable<Result<std::optional<schedules::Extra>>> prepare_schedule(
      tarn_domain::api::AutomationSaveRequest& request);

  Engine& engine_;
  util::AsyncMutex search_sync_;
  // Held while any search reads runs waiting to be indexed: the background
  // update starts no transaction then, so the search has the cores.
  util::AsyncMutex backlog_read_;
  util::AsyncMutex::Guard backlog_read_guard_;
  int backlog_readers_ = 0;
  // A background update is waiting for the search sync lock.
  bool index_queued_ = false;
  util::AsyncMutex product_lock_;
  // Runs an automation started whose row could not be made to name them, by
  // automation id: the busy check asks them too.
  std::map<std::string, std::string, std::less<>> unrecorded_;
  CancellationToken worker_token_;
  // Cancelled when the worker ends; none before it started.
  std::shared_ptr<boost::asio::steady_timer> worker_done_;
  friend void start_product_worker(std::shared_ptr<Engine> engine);
  std::function<std::int64_t()> clock_;
};

// Spawns the product worker on the engine's executor and returns at once:
// start-up recovery, then a tick (the search index, then product_tick) every
// two seconds after the last one ended, until product_shutdown. Once per
// process.
void start_product_worker(std::shared_ptr<Engine> engine);

}  // namespace tarn_engine::product
