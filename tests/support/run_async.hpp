// Runs one coroutine to its end on an io_context that also serves other work
// (a scripted server), failing the test if it takes longer than `limit`.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>

namespace tarn_test {

template <class T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> work,
            std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  // Work on the blocking pool holds no work on `io`: without the guard the
  // context could run out of work and stop while a job is still out.
  auto guard = boost::asio::make_work_guard(io);
  io.restart();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < until) {
    // An earlier call that ran out of work left the context stopped.
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  if (!done) {
    ADD_FAILURE() << "the coroutine did not finish in time";
    std::terminate();
  }
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run_async(boost::asio::io_context& io, boost::asio::awaitable<void> work,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto wrapped = [](boost::asio::awaitable<void> w) -> boost::asio::awaitable<bool> {
    co_await std::move(w);
    co_return true;
  };
  run_async<bool>(io, wrapped(std::move(work)), limit);
}

}  // namespace tarn_test
