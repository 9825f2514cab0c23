// The studio object, its state and the catalog requests: the curated models
// merged with the router's live lists, kept for ten minutes behind a lock
// held across the fetch, so concurrent callers wait for one fetch.
#include "tarn-engine/src/studio/studio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "tarn-engine/src/credentials/model_access.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/notifier.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/studio/catalog.hpp"
#include "tarn-engine/src/studio/http_reads.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::studio {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using tarn_domain::protocol::ErrorCode;

namespace {

constexpr std::int64_t FRESH_SECONDS = 599;

using Fetched = std::expected<nlohmann::json, PassError>;

// Ends the other model-list request as soon as one fails.
struct StopOnFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const Fetched& fetched) const {
    return e || !fetched ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

}  // namespace

StudioState::StudioState() : wake(std::make_shared<events::Notifier>()) {}
StudioState::~StudioState() = default;

Studio::Studio(Engine& engine)
    : engine_(engine), wall_(&util::now_ms), mono_([] { return MonoClock::now(); }) {}
Studio::~Studio() = default;

StudioTiming Studio::studio_timing() const {
  std::lock_guard lock(state_.timing_mu);
  return state_.timing;
}

void Studio::use_timing(StudioTiming timing) {
  std::lock_guard lock(state_.timing_mu);
  state_.timing = timing;
}

void Studio::use_clock(std::function<std::int64_t()> wall, std::function<MonoClock::time_point()> mono) {
  wall_ = std::move(wall);
  mono_ = std::move(mono);
}

void Studio::studio_shutdown() { state_.stop_token.cancel(); }

asio::awaitable<Result<api::StudioCatalog>> Studio::studio_catalog() {
  // Before the cache: a stored list is never served while model access fails.
  auto access = co_await studio_access();
  if (!access) {
    std::string note = access.error().code == ErrorCode::NotFound
                           ? std::string(catalog::NO_KEY_NOTE)
                           : std::string(catalog::KEY_UNREADABLE_NOTE) + access.error().message;
    co_return api::StudioCatalog{catalog::offline(note), false, note};
  }
  auto live = co_await studio_live_catalog(*access);
  if (!live) {
    std::string note(catalog::LIVE_FAILED_NOTE);
    co_return api::StudioCatalog{catalog::offline(note), false, note};
  }
  co_return api::StudioCatalog{std::move(*live), true, std::nullopt};
}

asio::awaitable<Result<std::vector<api::StudioModel>>> Studio::studio_live_catalog(
    const credentials::ModelAccessGrant& access) {
  auto guard = co_await state_.catalog_mu.lock();
  if (state_.catalog) {
    const auto age =
        std::chrono::duration_cast<std::chrono::seconds>(mono_() - state_.catalog->fetched).count();
    if (age <= FRESH_SECONDS) co_return state_.catalog->models;
  }
  const provider::Client& client = access.client;
  std::optional<std::string> key;
  if (!access.secret.empty()) key = access.secret;
  const http::Client& http = client.http();
  auto executor = co_await asio::this_coro::executor;
  auto [order, images_e, images, videos_e, videos] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, get_json(http, client.base() + "/images/models", key), asio::deferred),
          asio::co_spawn(executor, get_json(http, client.base() + "/videos/models", key), asio::deferred))
          .async_wait(StopOnFailure{}, asio::use_awaitable);
  (void)order;
  // A request ended by its sibling's failure may end in the pool helper's
  // abort: the failure is the answer then.
  for (auto [e, fetched] : {std::pair{&images_e, &images}, std::pair{&videos_e, &videos}})
    if (!*e && !*fetched)
      co_return std::unexpected(error::EngineError(
          ErrorCode::ProviderFailed, tarn_domain::protocol::RetryClass::NEVER, (*fetched).error().text));
  if (images_e) std::rethrow_exception(images_e);
  if (videos_e) std::rethrow_exception(videos_e);
  // The documents are the router's: their size is its choice, so the scan runs on the pool.
  auto merge = [](nlohmann::json& images, nlohmann::json& videos) {
    return catalog::merge_catalog(catalog::curated(), images, videos);
  };
  auto merging = runtime::run_blocking(merge, std::move(*images), std::move(*videos));
  auto merged = co_await std::move(merging);
  state_.catalog = StudioState::Cached{mono_(), merged};
  co_return merged;
}

}  // namespace tarn_engine::studio
