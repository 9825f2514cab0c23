// Configured server call figures: 1,000 calls of the reference
// server-everything's echo (stdio, on its pinned Node.js) through the
// engine's call path, opened in-process (the stored approval and switches,
// the allowance, the task's session, the ledger row written and finished),
// the tool allowed always by answering its first question so; beside the same
// tools/call spoken raw over the server's pipes; p50 and p95 and the ratios.
//   build/bin/bench_mcp_hosts_calls [calls, default 1000]
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench/figures.hpp"
#include "domain/json/value.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/mcp/piped.hpp"
#include "tests/support/mcp/reference_servers.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using namespace tarn_bench;
using nlohmann::json;

template <class T>
T request(const json& body) {
  auto r = tarn_domain::json::from_value<T>(body);
  if (!r) fail("bad request " + body.dump());
  return std::move(*r);
}

// The server on its pipes, one JSON-RPC line out and its answer back.
class Raw {
 public:
  explicit Raw(const std::vector<std::string>& argv) : p_(tarn_test::spawn_piped(argv, true)) {
    call("initialize", {{"protocolVersion", "2025-06-18"},
                        {"capabilities", json::object()},
                        {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  ~Raw() { tarn_test::end_piped(p_); }
  // The result of one request; notifications on the way are skipped.
  json call(const std::string& method, json params) {
    const int id = ++id_;
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    while (true) {
      const auto line = tarn_test::read_line(p_.out, held_);
      if (!line) fail("the raw server ended");
      const json m = json::parse(*line, nullptr, false);
      if (m.is_object() && m.contains("id") && m["id"] == id) {
        if (!m.contains("result")) fail(method + " failed: " + m.dump());
        return m["result"];
      }
    }
  }

 private:
  void send(const json& m) {
    if (!tarn_test::write_all(p_.in, m.dump() + "\n")) fail("write failed");
  }
  tarn_test::Piped p_;
  int id_ = 0;
  std::string held_;
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(2, std::atoi(argv[1])) : 1000;
  const std::vector<std::string> command = {tarn_test::reference_node(),
                                            tarn_test::reference_mcp_server("everything"), "stdio"};
  const json arguments = {{"message", "bench"}};
  asio::io_context io;
  tarn_test::TempDir tmp("tarn-bench-mcp-hosts-calls");
  auto opened =
      tarn_test::run_async(io,
                           tarn_engine::Engine::open(tmp / "data", "0.4.0",
                                                     tarn_engine::credentials::CredentialBackend::in_memory(),
                                                     std::nullopt, std::nullopt),
                           std::chrono::seconds(120));
  if (!opened) fail(opened.error().message);
  auto engine = *opened;
  auto& hosts = engine->mcp_hosts();
  auto saved = tarn_test::run_async(
      io, hosts.mcp_hosts_save(request<api::McpHostSaveRequest>(
              {{"name", "everything"},
               {"transport", "stdio"},
               {"command", command[0]},
               {"args", std::vector<std::string>(command.begin() + 1, command.end())}})));
  if (!saved) fail(saved.error().message);
  auto refreshed = tarn_test::run_async(io, hosts.mcp_hosts_refresh({"everything"}));
  if (!refreshed) fail(refreshed.error().message);
  auto approved = tarn_test::run_async(io, hosts.mcp_hosts_approve({"everything", "echo"}));
  if (!approved) fail(approved.error().message);

  const std::string task = "task-bench", thread = "thread-bench";
  auto call = [&] {
    return hosts.mcp_hosts_call(task, thread, "everything", "echo", arguments,
                                tarn_engine::CancellationToken(), 1);
  };
  // The first call asks; answered "allow always", it starts the task's session.
  auto first = [&]() -> asio::awaitable<tarn_engine::Result<api::McpCallInfo>> {
    std::optional<tarn_engine::Result<api::McpCallInfo>> done;
    asio::co_spawn(io, call(), [&](std::exception_ptr, tarn_engine::Result<api::McpCallInfo> r) {
      done.emplace(std::move(r));
    });
    asio::steady_timer timer(io);
    bool answered = false;
    while (!done) {
      if (!answered) {
        auto listed = co_await hosts.mcp_requests({});
        if (listed && !listed->requests.empty()) {
          api::McpAnswerRequest answer{.request_id = listed->requests[0].request_id,
                                       .decision = api::McpRequestDecision::allow_always};
          auto r = co_await hosts.mcp_answer_request(answer);
          answered = r.has_value();
        }
      }
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return std::move(*done);
  };
  auto warm = tarn_test::run_async(io, first(), std::chrono::seconds(120));
  if (!warm || warm->status != api::McpCallStatus::SUCCEEDED)
    fail("the first call failed: " + (warm ? warm->output : warm.error().message));
  const std::string expected = warm->output;

  std::vector<double> ours, raw;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    auto r = tarn_test::run_async(io, call());
    ours.push_back(ms_since(t0));
    if (!r || r->status != api::McpCallStatus::SUCCEEDED || r->output != expected)
      fail("call " + std::to_string(i) + " failed: " + (r ? r->output : r.error().message));
  }
  {
    Raw server(command);
    for (int i = 0; i < calls; ++i) {
      const auto t0 = Clock::now();
      const json result = server.call("tools/call", {{"name", "echo"}, {"arguments", arguments}});
      raw.push_back(ms_since(t0));
      if (result.value("isError", false)) fail("raw call failed: " + result.dump());
    }
  }
  const auto [ours50, ours95] = p50_p95(ours);
  const auto [raw50, raw95] = p50_p95(raw);
  std::printf("allowed calls of server-everything echo through the engine (%d): p50 %.3f ms, p95 %.3f ms\n",
              calls, ours50, ours95);
  std::printf("raw tools/call over its pipes (%d): p50 %.3f ms, p95 %.3f ms\n", calls, raw50, raw95);
  std::printf("ratio engine / raw: p50 %.2fx, p95 %.2fx\n", ours50 / raw50, ours95 / raw95);
  engine.reset();
  return 0;
}
