// The tasks module's own helpers for writes that must land: a write retried
// while the database answers BUSY, and one state move in its own transaction.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"

namespace tarn_engine::tasks::detail {

// Retries `step` (a callable returning an awaitable Result) while it fails
// with AFTER_BACKOFF, pausing 50 ms, doubling to 2 s, for at most `budget`
// or until the engine stops.
template <class Step>
auto while_busy(Engine& engine, std::chrono::milliseconds budget, Step step)
    -> boost::asio::awaitable<typename decltype(step())::value_type> {
  namespace asio = boost::asio;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::chrono::milliseconds pause{50};
  for (;;) {
    auto attempt = step();
    auto r = co_await std::move(attempt);
    if (r || r.error().retry_class != tarn_domain::protocol::RetryClass::AFTER_BACKOFF ||
        engine.cancel.is_cancelled() || std::chrono::steady_clock::now() + pause > deadline)
      co_return r;
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    pause = std::min(pause * 2, std::chrono::milliseconds(2'000));
  }
}

// `transition` in a write transaction of its own, committed.
inline boost::asio::awaitable<Result<TaskRow>> move_once(Engine& engine, std::string task_id,
                                                         std::int64_t version, TaskState target) {
  auto tx_r = co_await engine.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto move = [](storage::Connection& c, auto& task_id, auto& version, auto& target) {
    return transition(c, task_id, version, target);
  };
  auto row_r = co_await tx.run(move, task_id, version, target);
  auto row = CO_TRY(std::move(row_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return row;
}

}  // namespace tarn_engine::tasks::detail
