// The event log: appends per second inside write transactions (one event per
// committed transaction, and 100 per transaction), in process on a real
// database; and, through the real tarn-core over pipes, the time from a
// "preferences.update" (whose commit appends one event) to the answer of an
// "events.list" that was waiting for it.
//   build/bin/bench_events [transactions] [wake_rounds]
#include "tarn-engine/src/events/events.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tarn_domain::api::Event;
using tarn_engine::Result;
using tarn_engine::storage::Connection;
using tarn_engine::storage::Storage;

// Drives one coroutine to its end on io and hands back its value, blocking the caller. An
// exception from the coroutine is rethrown in the completion handler, so it leaves through
// io.run() and the empty optional is never dereferenced.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  // A context that has run out of work stays stopped, so without this the second use of the same
  // io would return at once with no result.
  io.restart();
  io.run();
  return std::move(*out);
}

// Puts per_tx events into one write transaction. A failed begin, push or commit comes back as an
// error Result, and the commit is reached only when the whole batch was pushed.
asio::awaitable<Result<void>> append_batch(Storage& storage, int per_tx) {
  auto tx_r = co_await storage.write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto work = [](Connection& c, auto& per_tx) -> Result<void> {
    for (int i = 0; i < per_tx; ++i)
      TRY(tarn_engine::events::push(
          c,
          Event::AgentDelta{
              .task_id = "task_bench", .turn = 1, .kind = "text", .text = "a streamed piece of an answer"}));
    return tarn_engine::ok();
  };
  auto done = co_await tx.run(work, per_tx);
  CO_TRY(std::move(done));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return tarn_engine::ok();
}

// The clock covers opening the transaction, the pushes, the commit and the coroutine launch. 200
// transactions of 100 events in 2 s give 10,000 per second.
double appends_per_second(Storage& storage, asio::io_context& io, int transactions, int per_tx) {
  const auto start = Clock::now();
  for (int t = 0; t < transactions; ++t) {
    auto r = run(io, append_batch(storage, per_tx));
    if (!r) {
      std::fprintf(stderr, "append failed: %s\n", r.error().message.c_str());
      std::exit(1);
    }
  }
  return transactions * per_tx / std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes v by value, so sorting leaves the caller's samples in round order; v must hold at least
// one. The index is p * size rounded down: with 200 samples, 0.5 picks index 100. The min keeps p
// = 1 inside the vector.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int transactions = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  tarn_test::TempDir dir("tarn-bench-events");

  {
    // The scope ends the in-process storage, and then its io context, before the core process
    // starts.
    asio::io_context io;
    auto storage = run(io, Storage::open(dir.path() / "inproc"));
    if (!storage) {
      std::fprintf(stderr, "%s\n", storage.error().message.c_str());
      return 1;
    }
    // Past the first 10,000 the trim deletes one row per append.
    appends_per_second(**storage, io, 100, 100);
    std::printf("appends, 1 per write transaction:   %10.0f /s\n",
                appends_per_second(**storage, io, transactions, 1));
    // A tenth of the transactions with 100 events each: by default 200 transactions and 20,000
    // events, against 2,000 events in the run above.
    std::printf("appends, 100 per write transaction: %10.0f /s\n",
                appends_per_second(**storage, io, transactions / 10, 100));
  }

  tarn_test::FrameClient core({"--data-dir", (dir.path() / "core").string()});
  core.handshake("bench");
  // Starts the cursor at the newest event, so the first wait is not answered by events already in
  // the log.
  std::string after =
      core.call("l0", "events.list", {{"after_seq", "0"}, {"limit", 1}})["body"]["latest_seq"];
  std::vector<double> to_reader_ms, after_commit_ms;
  for (int i = 0; i < rounds; ++i) {
    const std::string wait_id = "w" + std::to_string(i);
    core.send(tarn_test::request(wait_id, "events.list", {{"after_seq", after}, {"wait_ms", 30000}}));
    // The round trip gives the core time to take in the events.list sent before it, so that the
    // reader is waiting when the update goes out.
    core.call("p" + std::to_string(i), "core.ping", {{"nonce", ""}});
    const std::string update_id = "u" + std::to_string(i);
    const auto sent = Clock::now();
    // The command id differs in each round, and the theme alternates (light in round 0, dark in
    // round 1), so successive updates carry a different value.
    core.send(tarn_test::request(update_id, "preferences.update",
                                 {{"client_command_id", "bench-" + std::to_string(i)},
                                  {"patch", {{"theme", i % 2 ? "dark" : "light"}}}}));
    std::optional<Clock::time_point> updated, woken;
    // The two answers may arrive in either order, so frames are matched by request id and others
    // are passed over.
    while (!updated || !woken) {
      auto frame = core.read(std::chrono::seconds(30));
      if (!frame) {
        std::fprintf(stderr, "no answer in round %d\n", i);
        return 1;
      }
      const std::string id = (*frame).value("request_id", "");
      if (id == update_id) updated = Clock::now();
      if (id == wait_id) {
        woken = Clock::now();
        if ((*frame)["body"]["events"].empty()) {
          std::fprintf(stderr, "woken without the event in round %d\n", i);
          return 1;
        }
        // Moves the cursor past this round's events; otherwise the next wait would be answered at
        // once by an old one.
        after = (*frame)["body"]["events"].back()["seq"];
      }
    }
    to_reader_ms.push_back(std::chrono::duration<double, std::milli>(*woken - sent).count());
    // Negative when the reader's answer is read before the update's own.
    after_commit_ms.push_back(std::chrono::duration<double, std::milli>(*woken - *updated).count());
  }
  std::printf("update sent -> waiting reader answered: median %.2f ms, p95 %.2f ms (%d rounds)\n",
              percentile(to_reader_ms, 0.5), percentile(to_reader_ms, 0.95), rounds);
  std::printf("update answered -> reader answered:     median %.2f ms, p95 %.2f ms\n",
              percentile(after_commit_ms, 0.5), percentile(after_commit_ms, 0.95));
  core.close_stdin();
  return core.wait_exit() == 0 ? 0 : 1;
}
