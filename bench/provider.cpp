// Streams a 10,000-chunk answer from the scripted provider (on its own thread,
// over loopback) through the provider client and reports chunks per second and
// the time from the server's last byte to the assembled completion.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "tarn-engine/src/provider/client.hpp"
#include "tests/support/scripted_provider.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  asio::io_context server_io;
  auto guard = asio::make_work_guard(server_io);
  tarn_test::ScriptedProvider server(server_io.get_executor());
  std::vector<std::string> payloads;
  for (int i = 0; i < chunks; ++i) {
    payloads.push_back(json({{"id", "gen"},
                             {"model", "bench/model"},
                             {"choices", json::array({{{"index", 0}, {"delta", {{"content", "token "}}}}})}})
                           .dump());
  }
  payloads.push_back(
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"cost":0.0123}})");
  payloads.push_back("[DONE]");
  server.on("/v1/chat/completions", tarn_test::Reply::sse(payloads));
  std::thread server_thread([&] { server_io.run(); });

  asio::io_context io;
  auto client = *tarn_engine::provider::Client::create(io.get_executor(), server.base_url() + "/v1");
  for (int round = 0; round < rounds; ++round) {
    std::size_t deltas = 0;
    std::chrono::steady_clock::time_point done_at;
    std::size_t text_size = 0;
    bool ok = false;
    const auto started = std::chrono::steady_clock::now();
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
    asio::co_spawn(io, call(client, &deltas), [&](std::exception_ptr e, auto result) {
      done_at = std::chrono::steady_clock::now();
      ok = !e && result.has_value();
      if (ok) text_size = result->text.size();
    });
    io.run();
    io.restart();
    const double secs = std::chrono::duration<double>(done_at - started).count();
    const auto tail =
        std::chrono::duration_cast<std::chrono::microseconds>(done_at - server.last_byte_sent());
    std::printf(
        "round %d: %s, %zu pieces, %zu text bytes, %.3f s, %.0f chunks/s, last byte to completion %lld us\n",
        round, ok ? "ok" : "FAILED", deltas, text_size, secs, chunks / secs,
        static_cast<long long>(tail.count()));
  }
  guard.reset();
  server_io.stop();
  server_thread.join();
}
