// Media studio: image and video generations. Each generation is a row of
// `studio_jobs`: the methods queue it (repeat-safe under the client's id),
// list it and cancel it while it is still queued; one worker per engine
// claims the oldest due job under a lease, sends it to the model router once,
// polls an accepted video, stores the media as a blob and records each change
// with a "studio_job_changed" event. A job that may have reached the router is
// never sent again: `submitting` is committed before the call, and every doubt
// ends in `reconcile`. Outcome writes are fenced by owner, epoch and an
// unexpired lease.
#pragma once
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "domain/api/studio.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/util/async_mutex.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::events {
class Notifier;
}
namespace tarn_engine::credentials {
struct ModelAccessGrant;
}

namespace tarn_engine::studio {

using MonoClock = std::chrono::steady_clock;

// The worker's durations, read only as a whole copy.
struct StudioTiming {
  std::chrono::milliseconds idle{2'000};          // wait after a pass with nothing to do, or a failed one
  std::chrono::milliseconds poll{15'000};         // between two status polls of an accepted video
  std::chrono::milliseconds process{270'000};     // one provider exchange; also a video download's time-out
  std::chrono::milliseconds lease{300'000};       // a claim's lease
  std::chrono::milliseconds deadline{3'600'000};  // after its creation a job is timed out when next processed
};

// A claimed job, owned by the pass that claimed it.
struct Lease {
  std::string id;
  std::string owner;
  tarn_domain::api::StudioRequest request;
  std::optional<std::string> remote_id;
  std::int64_t epoch = 0;
  std::int64_t created_at_ms = 0;
};

// What one exchange with the router came to, written by studio_finish.
namespace outcome {
struct Completed {
  std::string bytes;
  std::string media_type;
  nlohmann::json usage;  // null when the router sent none
};
struct InProgress {
  std::optional<std::string> remote_id;
  std::string notice;
};
struct Failed {
  std::string notice;
};
struct Reconcile {
  std::string notice;
};
struct TimedOut {};
}  // namespace outcome
using PassOutcome = std::variant<outcome::Completed, outcome::InProgress, outcome::Failed, outcome::Reconcile,
                                 outcome::TimedOut>;

// An exchange that ended in doubt; the text is the client's, the parser's or a fixed one.
struct PassError {
  std::string text;
};

// The media studio's engine state, built when the engine opens.
struct StudioState {
  StudioState();
  ~StudioState();
  // Notified when a submit created a job; shared with the worker task.
  std::shared_ptr<events::Notifier> wake;
  CancellationToken stop_token;
  mutable std::mutex timing_mu;  // "studio timing lock"
  StudioTiming timing;
  // The last live model list and when it was fetched; empty until a fetch succeeds.
  struct Cached {
    MonoClock::time_point fetched;
    std::vector<tarn_domain::api::StudioModel> models;
  };
  util::AsyncMutex catalog_mu;
  std::optional<Cached> catalog;
  std::atomic<bool> started{false};
  // Digests of media checked against their recorded size in this run.
  mutable std::mutex verified_mu;  // "verified-set lock"
  std::set<std::string, std::less<>> verified;
};

class Studio {
 public:
  explicit Studio(Engine& engine);
  ~Studio();

  // "studio.catalog": never fails; every problem gives the offline catalog with a note.
  boost::asio::awaitable<Result<tarn_domain::api::StudioCatalog>> studio_catalog();
  // "studio.submit", "studio.jobs" (the 100 newest), "studio.cancel".
  boost::asio::awaitable<Result<tarn_domain::api::StudioSubmitResponse>> studio_submit(
      tarn_domain::api::StudioRequest request);
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::StudioJob>>> studio_jobs();
  boost::asio::awaitable<Result<tarn_domain::api::StudioJob>> studio_cancel(std::string id);
  // "studio.projects" (the 100 most recently saved) and "studio.project.save"
  // (checked whole, under the stored revision, in one write transaction).
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::StudioProject>>> studio_projects();
  boost::asio::awaitable<Result<tarn_domain::api::StudioProject>> studio_project_save(
      tarn_domain::api::StudioProject project);
  // "studio.quote": from the router's live pricing; a pricing document that
  // cannot be read or does not settle the cost gives no estimate, not an error.
  boost::asio::awaitable<Result<tarn_domain::api::StudioQuote>> studio_quote(
      tarn_domain::api::StudioRequest request);
  // "studio.asset": at most 1 MiB of a completed generation's media; the blob
  // is checked against its recorded size at its first read in this run.
  boost::asio::awaitable<Result<tarn_domain::api::StudioAssetChunk>> studio_asset(
      tarn_domain::api::StudioAssetRequest request);

  // The current model access: the client of its route and the credential
  // (own key or cloud session token) that goes with it. An exchange takes
  // both from this one read, so a sign-in or sign-out meanwhile never sends
  // one way's credential to the other's route.
  boost::asio::awaitable<Result<credentials::ModelAccessGrant>> studio_access();
  // The merged live list, from the cache when younger than 600 s, else
  // fetched with `access`.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::StudioModel>>> studio_live_catalog(
      const credentials::ModelAccessGrant& access);

  // The worker's steps (worker.cpp) and its one exchange (exchange.cpp).
  boost::asio::awaitable<Result<void>> studio_recover();
  // True when the pass worked on a job.
  boost::asio::awaitable<Result<bool>> studio_pass(std::string owner);
  boost::asio::awaitable<Result<std::optional<Lease>>> studio_claim(std::string owner, std::int64_t now);
  boost::asio::awaitable<Result<void>> studio_finish(Lease lease, PassOutcome outcome);
  boost::asio::awaitable<std::expected<PassOutcome, PassError>> studio_process(
      Lease lease, credentials::ModelAccessGrant access);
  // Stops the worker at its next check; returns at once.
  void studio_shutdown();

  StudioTiming studio_timing() const;
  // Tests shorten the durations and set the clocks.
  void use_timing(StudioTiming timing);
  void use_clock(std::function<std::int64_t()> wall, std::function<MonoClock::time_point()> mono);
  std::int64_t now_ms() const { return wall_(); }

 private:
  friend void start_studio_worker(std::shared_ptr<Engine> engine);
  Engine& engine_;
  StudioState state_;
  std::function<std::int64_t()> wall_;
  std::function<MonoClock::time_point()> mono_;
};

// Starts the worker on the engine's executor, once per engine; returns at
// once. Between passes the worker holds the engine only weakly.
void start_studio_worker(std::shared_ptr<Engine> engine);

// The generation request checks the methods share.
bool valid_job_id(std::string_view id);
Result<void> validate(const tarn_domain::api::StudioRequest& request);
std::string_view state_str(tarn_domain::api::StudioJobState state);

}  // namespace tarn_engine::studio
