// Configured server call figures: 1,000 calls of the reference
// server-everything's echo (stdio, on its pinned Node.js) through the
// engine's call path, opened in-process (the stored approval and switches,
// the allowance, the task's session, the ledger row written and finished),
// the tool allowed always by answering its first question so; beside the same
// tools/call spoken raw over the server's pipes; p50 and p95 and the ratios.
//   build/bin/bench_mcp_hosts_calls [calls, default 1000]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/value.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"
#include "tests/support/mcp/reference_servers.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::pair<double, double> p50_p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 95 / 100]};
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <class T>
T request(const json& body) {
  auto r = tarn_domain::json::from_value<T>(body);
  if (!r) fail("bad request " + body.dump());
  return std::move(*r);
}

// The server on its pipes, one JSON-RPC line out and its answer back.
class Raw {
 public:
  explicit Raw(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) fail("spawn failed");
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    call("initialize", {{"protocolVersion", "2025-06-18"},
                        {"capabilities", json::object()},
                        {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  ~Raw() {
    close(to_);
    close(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // The result of one request; notifications on the way are skipped.
  json call(const std::string& method, json params) {
    const int id = ++id_;
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    while (true) {
      const auto nl = buf_.find('\n');
      if (nl == std::string::npos) {
        char chunk[65536];
        const ssize_t n = read(from_, chunk, sizeof chunk);
        if (n <= 0) fail("the raw server ended");
        buf_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const json m = json::parse(buf_.substr(0, nl), nullptr, false);
      buf_.erase(0, nl + 1);
      if (m.is_object() && m.contains("id") && m["id"] == id) {
        if (!m.contains("result")) fail(method + " failed: " + m.dump());
        return m["result"];
      }
    }
  }

 private:
  void send(const json& m) {
    const std::string line = m.dump() + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("write failed");
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1, id_ = 0;
  std::string buf_;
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
