// Engine::jev_shadow: the background classifier call of a run start and its
// one jev_signals row. Nothing reads the verdict during the run; every failure
// becomes the row's outcome and a failed insert is dropped.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/jev/jev.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

// GCC 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete
// pair once frames are inlined (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarn_engine {

namespace asio = boost::asio;

void Engine::jev_shadow(std::string task_id, std::string user_request) {
  auto task = jev_shadow_task(shared_from_this(), std::move(task_id), std::move(user_request));
  asio::co_spawn(executor_, std::move(task), [](std::exception_ptr e) {
    if (e) handle_panic(e);
  });
}

void Engine::use_jev_url(std::string url, std::chrono::milliseconds timeout) {
  std::lock_guard lock(jev_mu_);
  jev_url_ = std::move(url);
  jev_timeout_ = timeout;
}

asio::awaitable<void> Engine::jev_shadow_task(std::shared_ptr<Engine> self, std::string task_id,
                                              std::string user_request) {
  auto ex = co_await asio::this_coro::executor;
  auto work = self->jev_shadow_call(std::move(task_id), std::move(user_request));
  auto stopped = self->cancel.cancelled();
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(work), asio::deferred),
                                                       asio::co_spawn(ex, std::move(stopped), asio::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, work_error, stop_error] = co_await std::move(group);
  (void)stop_error;
  if (order[0] == 0 && work_error) std::rethrow_exception(work_error);
}

asio::awaitable<void> Engine::jev_shadow_call(std::string task_id, std::string user_request) {
  const auto started = std::chrono::steady_clock::now();
  std::string id = util::new_id("jev");
  std::string url;
  std::chrono::milliseconds timeout{};
  {
    std::lock_guard lock(jev_mu_);
    url = jev_url_;
    timeout = jev_timeout_;
  }

  std::string outcome;
  std::optional<jev::IntentSignal> signal;
  auto reading = read_secret(std::string(jev::KEY_PROVIDER_ID));
  auto key = co_await std::move(reading);
  if (!key) {
    // No key and an unreadable store alike: the call is not made.
    outcome = "NO_KEY";
  } else {
    auto ex = co_await asio::this_coro::executor;
    auto client = jev::JevClient::create(ex, std::move(url), timeout);
    if (!client) {
      outcome = fmt::format("CONFIG: {}", client.error());
    } else {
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

  std::string baseline(jev::baseline_intent(user_request));
  const std::int64_t latency_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  std::optional<std::string> answer;
  std::optional<double> confidence;
  std::optional<double> needs_run;
  std::optional<std::string> model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  if (signal) {
    answer = std::move(signal->label);
    confidence = signal->confidence;
    needs_run = signal->needs_run;
    model = std::move(signal->model);
    input_tokens = signal->input_tokens;
    output_tokens = signal->output_tokens;
  }
  auto insert = [id = std::move(id), task_id = std::move(task_id), outcome = std::move(outcome),
                 answer = std::move(answer), confidence, needs_run, baseline = std::move(baseline),
                 model = std::move(model), input_tokens, output_tokens, latency_ms,
                 created = util::now_ms()](storage::Connection& c) {
    return c.execute(
        "INSERT INTO jev_signals (id, task_id, decision, outcome, answer, confidence, needs_run, baseline, "
        "model, "
        "input_tokens, output_tokens, latency_ms, created_at_ms) "
        "VALUES (?, ?, 'intent', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, task_id, outcome, answer, confidence, needs_run, baseline, model, input_tokens, output_tokens,
        latency_ms, created);
  };
  // Standalone on a pooled connection; a failure only loses this comparison row.
  auto inserted = co_await storage_->read(std::move(insert));
  (void)inserted;
}

}  // namespace tarn_engine
