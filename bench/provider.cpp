// Streams a 10,000-chunk answer from the scripted provider (on its own thread,
// over loopback) through the provider client and reports chunks per second and
// the time from the server's last byte to the assembled completion; then
// calls shaped like a turn's (a 16 KB request, a one-tool-call answer) in a
// row on one client, with the calling thread's CPU time and the wall time
// per call.
//   build/bin/bench_provider [chunks, default 10000] [rounds, default 5] [calls, default 300]
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "tarn-engine/src/provider/client.hpp"
#include "tests/support/scripted_provider.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

// Two measurements share one client and one server: first the long streamed answers, a round at a
// time, then many short calls timed one by one.
int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  asio::io_context server_io;
  // Keeps server_io.run() from returning while no request is pending, so the server thread lives
  // until the guard is reset and the context stopped at the end.
  auto guard = asio::make_work_guard(server_io);
  tarn_test::ScriptedProvider server(server_io.get_executor());
  std::vector<std::string> payloads;
  // Each payload carries the six bytes "token ", so 10,000 chunks should come out as 60,000 text
  // bytes in the report.
  for (int i = 0; i < chunks; ++i) {
    payloads.push_back(json({{"id", "gen"},
                             {"model", "bench/model"},
                             {"choices", json::array({{{"index", 0}, {"delta", {{"content", "token "}}}}})}})
                           .dump());
  }
  // The finish reason and the usage come in a chunk of their own, after the text, and "[DONE]"
  // ends the stream.
  payloads.push_back(
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"cost":0.0123}})");
  payloads.push_back("[DONE]");
  server.on("/v1/chat/completions", tarn_test::Reply::sse(payloads));
  std::thread server_thread([&] { server_io.run(); });

  asio::io_context io;
  auto client = *tarn_engine::provider::Client::create(io.get_executor(), server.base_url() + "/v1");
  for (int round = 0; round < rounds; ++round) {
    std::size_t deltas = 0;
    // Set inside the completion handler, so the time ends when the result arrives and not when
    // io.run() has worked off what is left.
    std::chrono::steady_clock::time_point done_at;
    std::size_t text_size = 0;
    bool ok = false;
    const auto started = std::chrono::steady_clock::now();
    // The lambda captures nothing and takes what it needs as parameters: a coroutine's parameters
    // live in its frame, while captures would live in the lambda object. The client and the
    // counter are held by reference and pointer, and both outlive io.run() below.
    auto call = [](const tarn_engine::provider::Client& c, std::size_t* deltas)
        -> asio::awaitable<
            std::expected<tarn_engine::provider::Completion, tarn_engine::provider::ProviderError>> {
      std::vector<json> messages;
      messages.push_back(json::parse(R"({"role":"user","content":"go"})"));
      const json tools = json::array();
      co_return co_await c.stream_chat(std::move(messages), "key", "bench/model", tools, {},
                                       tarn_engine::CancellationToken(),
                                       [deltas](bool, std::string_view) { ++*deltas; });
    };
    // Success needs both no exception and a result that holds a value, and the text is read only
    // then.
    asio::co_spawn(io, call(client, &deltas), [&](std::exception_ptr e, auto result) {
      done_at = std::chrono::steady_clock::now();
      ok = !e && result.has_value();
      if (ok) text_size = result->text.size();
    });
    io.run();
    // A context that has run out of work stays stopped; without the restart the next round's run()
    // would return at once.
    io.restart();
    const double secs = std::chrono::duration<double>(done_at - started).count();
    // The server stamps its last byte on its own thread. Both stamps come from the steady clock of
    // one process, so they can be subtracted.
    const auto tail =
        std::chrono::duration_cast<std::chrono::microseconds>(done_at - server.last_byte_sent());
    // The rate is based on the content chunks alone; the finish chunk and "[DONE]" are not in the
    // count.
    std::printf(
        "round %d: %s, %zu pieces, %zu text bytes, %.3f s, %.0f chunks/s, last byte to completion %lld us\n",
        round, ok ? "ok" : "FAILED", deltas, text_size, secs, chunks / secs,
        static_cast<long long>(tail.count()));
  }

  // Calls shaped like a turn's.
  const int calls = argc > 3 ? std::atoi(argv[3]) : 300;
  // "arguments" is a string that holds JSON, hence the inner dump(); the chat format does not
  // carry the arguments as a nested object.
  json call_delta = {
      {"index", 0},
      {"id", "c1"},
      {"type", "function"},
      {"function",
       {{"name", "write_file"},
        {"arguments", json({{"path", "src/f.js"}, {"content", "export const v = 1;\n"}}).dump()}}}};
  server.on(
      "/v1/chat/completions",
      tarn_test::Reply::sse(
          {json({{"choices",
                  json::array({{{"index", 0}, {"delta", {{"tool_calls", json::array({call_delta})}}}}})}})
               .dump(),
           R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":1,"cost":0}})",
           "[DONE]"}));
  json messages = json::array({{{"role", "system"}, {"content", std::string(16'000, 's')}},
                               {{"role", "user"}, {"content", "change one file"}}});
  // The request is serialized once and shared by pointer among the calls, so building the JSON is
  // not part of the time per call.
  const auto body = std::make_shared<const std::string>(tarn_engine::provider::chat_body(
      messages.dump(), "bench/model", "[]", tarn_engine::provider::ChatOptions{}));
  // CPU time of the calling thread in microseconds: 1 s and 500,000 ns give 1,000,500. The server
  // runs on another thread, so its work does not show here.
  auto thread_cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  };
  std::vector<double> cpu_us, wall_us;
  bool all_ok = true;
  for (int i = 0; i < calls; ++i) {
    bool ok = false, done = false;
    // The CPU clock is read before the wall clock here and after it at the end, so the CPU span
    // encloses the wall span. Both include starting the coroutine.
    const double cpu0 = thread_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(io,
                   client.stream_chat_body(body, "key", "bench/model", {}, tarn_engine::CancellationToken(),
                                           [](bool, std::string_view) {}),
                   [&](std::exception_ptr e, auto result) {
                     // Sets the flag that ends the loop below. The handler writes to this
                     // iteration's locals by reference, so the loop has to run until it has been
                     // called.
                     ok = !e && result.has_value();
                     done = true;
                   });
    // Until the call has returned; the rest of its body is let in afterwards.
    while (!done && io.run_one() > 0) {
    }
    wall_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    cpu_us.push_back(thread_cpu() - cpu0);
    all_ok = all_ok && ok;
    // Needed when the context ran out of work during the loop; the next call could not be run
    // otherwise.
    io.restart();
  }
  // Finishes whatever the last call left behind. Leftovers of earlier calls are worked off while
  // the following calls run.
  io.run();
  // Sorted so that front, middle and back are minimum, median and maximum. With 300 calls the
  // median is element 150, the upper of the two middle ones.
  std::sort(cpu_us.begin(), cpu_us.end());
  std::sort(wall_us.begin(), wall_us.end());
  if (!cpu_us.empty()) {
    std::printf(
        "turn-shaped calls (%d, %zu request bytes)%s: calling thread's CPU a call min %.0f median %.0f max "
        "%.0f us\n",
        calls, body->size(), all_ok ? "" : " FAILED", cpu_us.front(), cpu_us[cpu_us.size() / 2],
        cpu_us.back());
    std::printf("  wall a call min %.0f median %.0f max %.0f us\n", wall_us.front(),
                wall_us[wall_us.size() / 2], wall_us.back());
  }
  // The thread has to be joined before the server and its context go out of scope, and destroying
  // a joinable std::thread would end the program. stop() makes run() return even if connections
  // are still open.
  guard.reset();
  server_io.stop();
  server_thread.join();
}
