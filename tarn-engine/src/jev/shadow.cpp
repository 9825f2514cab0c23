// jev_shadow: the background classifier call of a run start and its one
// jev_signals row. Every failure becomes the row's outcome and a failed insert
// is dropped.
#include "tarn-engine/src/jev/shadow.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/jev/jev.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::jev {

namespace asio = boost::asio;

namespace {
constexpr std::string_view JEV_PATH = "/v1/systemone";
}  // namespace

// Starts with the default address; use_jev_url can replace it later.
Shadow::Shadow(Engine& engine) : engine_(engine), jev_url_(fmt::format("{}{}", CLOUD_API_URL, JEV_PATH)) {}

// Returns at once, without waiting for the call or reporting its result. An exception that escapes
// the task ends up in handle_panic.
void Shadow::jev_shadow(std::string task_id, std::string user_request) {
  // The task keeps the engine alive until it ends.
  auto task = jev_shadow_task(engine_.shared_from_this(), std::move(task_id), std::move(user_request));
  asio::co_spawn(engine_.executor(), std::move(task), [](std::exception_ptr e) {
    if (e) handle_panic(e);
  });
}

// Takes the complete address, path included, since nothing is appended to it later. Calls that
// have already copied the old pair keep it.
void Shadow::use_jev_url(std::string url, std::chrono::milliseconds timeout) {
  std::lock_guard lock(jev_mu_);
  jev_url_ = std::move(url);
  jev_timeout_ = timeout;
}

// Races the call against the engine's cancellation, so that a slow service does not hold up
// shutdown for its full time-out.
asio::awaitable<void> Shadow::jev_shadow_task(std::shared_ptr<Engine> engine, std::string task_id,
                                              std::string user_request) {
  auto ex = co_await asio::this_coro::executor;
  auto work = engine->jev().jev_shadow_call(std::move(task_id), std::move(user_request));
  auto stopped = engine->cancel.cancelled();
  // wait_for_one cancels the loser as soon as one side finishes, but the group completes only when
  // both have ended. The call therefore never outlives this frame, whose engine pointer it relies
  // on.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(work), asio::deferred),
                                                       asio::co_spawn(ex, std::move(stopped), asio::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, work_error, stop_error] = co_await std::move(group);
  (void)stop_error;
  // order[0] is the index of the side that finished first, 0 being the call. Its exception is
  // passed on only then; after a shutdown, an error from the cancelled call is expected and
  // dropped.
  if (order[0] == 0 && work_error) std::rethrow_exception(work_error);
}

// Failures reported as values do not return early: each sets outcome and falls through to the one
// insert at the end.
asio::awaitable<void> Shadow::jev_shadow_call(std::string task_id, std::string user_request) {
  // Taken before the key is read, so latency_ms covers that too and is also filled in when no call
  // is made.
  const auto started = std::chrono::steady_clock::now();
  std::string id = util::new_id("jev");
  std::string url;
  std::chrono::milliseconds timeout{};
  {
    // Address and time-out are copied together, so they belong to the same setting, and the lock
    // is released before the first co_await.
    std::lock_guard lock(jev_mu_);
    url = jev_url_;
    timeout = jev_timeout_;
  }

  std::string outcome;
  std::optional<IntentSignal> signal;
  auto reading = engine_.credentials().read_secret(std::string(KEY_PROVIDER_ID));
  auto key = co_await std::move(reading);
  if (!key) {
    // No key and an unreadable store alike: the call is not made.
    outcome = "NO_KEY";
  } else {
    auto ex = co_await asio::this_coro::executor;
    auto client = JevClient::create(ex, std::move(url), timeout);
    if (!client) {
      outcome = fmt::format("CONFIG: {}", client.error());
    } else {
      // The request is passed as a copy, because the baseline below still needs it.
      auto calling = client->classify(*key, user_request);
      auto verdict = co_await std::move(calling);
      if (verdict) {
        outcome = "OK";
        signal = std::move(*verdict);
      } else {
        outcome = verdict.error().outcome();
      }
    }
  }

  // Computed whatever the outcome, so a row without a verdict still has its baseline.
  std::string baseline(baseline_intent(user_request));
  const std::int64_t latency_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  std::optional<std::string> answer;
  std::optional<double> confidence;
  std::optional<double> needs_run;
  std::optional<std::string> model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  // Without a verdict the optional columns stay null and the token counts 0. With one, model is an
  // empty string if the service named none.
  if (signal) {
    answer = std::move(signal->label);
    confidence = signal->confidence;
    needs_run = signal->needs_run;
    model = std::move(signal->model);
    input_tokens = signal->input_tokens;
    output_tokens = signal->output_tokens;
  }
  // The decision column is the literal 'intent', so thirteen columns take twelve parameters. They
  // bind by position and must keep the order of the column list.
  auto insert = [](storage::Connection& c, auto& id, auto& task_id, auto& outcome, auto& answer,
                   auto& confidence, auto& needs_run, auto& baseline, auto& model, auto& input_tokens,
                   auto& output_tokens, auto& latency_ms, auto& created) {
    return c.execute(
        "INSERT INTO jev_signals (id, task_id, decision, outcome, answer, confidence, needs_run, baseline, "
        "model, "
        "input_tokens, output_tokens, latency_ms, created_at_ms) "
        "VALUES (?, ?, 'intent', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, task_id, outcome, answer, confidence, needs_run, baseline, model, input_tokens, output_tokens,
        latency_ms, created);
  };
  // Standalone on a pooled connection; a failure only loses this comparison row.
  auto inserted = co_await engine_.storage().read(
      insert, std::move(id), std::move(task_id), std::move(outcome), std::move(answer), confidence, needs_run,
      std::move(baseline), std::move(model), input_tokens, output_tokens, latency_ms, util::now_ms());
  (void)inserted;
}

}  // namespace tarn_engine::jev
