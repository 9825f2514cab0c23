// Configured server calls inside agent runs: runs against the scripted
// provider (on a thread of its own) whose answers each call the reference
// server-everything's echo (stdio, on its pinned Node.js, allowed always) once
// a turn. Per call: from the model's answer arriving to the server receiving
// tools/call, the server's own time, from its result to the next model
// request, and the whole turn; beside the same tools/call spoken raw over the
// server's pipes by a small JSON-RPC client, and a builtin read_file turn of
// the same engine. The server stamps its side (bench/mcp_stamps.cjs) on the
// monotonic clock. Each round is three runs of each kind and two raw series;
// the figures are the rounds' medians, reported as min / median / max.
// The server answers more slowly after idling (a few hundred microseconds back
// to back, two to four times that after a few milliseconds), and a call inside
// a run follows the turn's idle gap: so one raw series waits, before each call,
// the gap the server idled between the runs' calls (its stamps, median of the
// same round) and one goes back to back. Both are printed; the call's own work
// is taken against the gap-matched one.
// With TMPDIR on a tmpfs the engine's syncs cost nothing: the difference is the
// turn's durable bookkeeping. The call's own work is the turn less its syncs
// (counted, each at the price of one small append's fdatasync in the data
// folder, timed in the same run) and less the gap-matched raw call.
// BENCH_DEBUG=1 prints every turn.
//   build/bin/bench_mcp_hosts_calls [rounds, default 5]
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.hpp"
#include "bench/sync_count.hpp"
#include "domain/api/agent_requests.hpp"
#include "domain/json/value.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/mcp/piped.hpp"
#include "tests/support/mcp/reference_servers.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using namespace tarn_bench;
using namespace tarn_test::agent_e2e;
using nlohmann::json;
using tarn_test::Reply;

template <class T>
T request(const json& body) {
  auto r = tarn_domain::json::from_value<T>(body);
  if (!r) fail("bad request " + body.dump());
  return std::move(*r);
}

template <class T>
T must(tarn_engine::Result<T> r, const std::string& what) {
  if (!r) fail(what + ": " + r.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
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

double ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The server's stamps not read yet: "in" and "out" times, in order.
struct Stamps {
  std::filesystem::path file;
  std::size_t seen = 0;
  std::pair<std::vector<Clock::time_point>, std::vector<Clock::time_point>> fresh() {
    std::ifstream in(file);
    std::vector<Clock::time_point> ins, outs;
    std::string what;
    long long ns = 0;
    std::size_t n = 0;
    while (in >> what >> ns) {
      if (n++ < seen) continue;
      (what == "in" ? ins : outs).push_back(Clock::time_point(std::chrono::nanoseconds(ns)));
    }
    seen = n;
    return {ins, outs};
  }
};

struct Round {
  double turn, to_server, server, to_model, idle, raw, raw_back_to_back, builtin, syncs, own;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // A run takes at most 40 turns: a round is three runs of 30 calls.
  constexpr int RUNS = 3;
  const int calls = 30;
  const std::vector<std::string> command = {tarn_test::reference_node(),
                                            tarn_test::reference_mcp_server("everything"), "stdio"};
  const json arguments = {{"message", "bench"}};
  tarn_test::TempDir tmp("tarn-bench-mcp-hosts-calls");
  tarn_test::write_file(tmp / "ws" / "main.py", "print('hi')\n");
  Stamps stamps{tmp / "stamps"};

  // Every run's answers in order: each turn one call, then the closing answers.
  auto call_id = [](char kind, int round, int i) {
    return std::string(1, kind) + std::to_string(round) + "_" + std::to_string(i);
  };
  std::vector<Reply> replies;
  for (int r = 0; r < rounds * RUNS; r += RUNS) {
    for (char kind : {'m', 'f'}) {
      for (int j = r; j < r + RUNS; ++j) {
        for (int i = 0; i < calls; ++i)
          replies.push_back(
              answer({call(call_id(kind, j, i), kind == 'm' ? "mcp__everything__echo" : "read_file",
                           kind == 'm' ? arguments : json{{"path", "main.py"}}),
                      finish("tool_calls", 10, 1, 0)}));
        // "Done.", and again after the engine's prompt to check the result.
        for (int i = 0; i < 2; ++i) replies.push_back(answer({say("Done."), finish("stop", 10, 1, 0)}));
      }
    }
  }
  Provider provider;
  provider.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
  provider.server.on("/chat/completions", replies);
  tarn_test::FakeDocker docker((tmp / "d.sock").string(), tarn_test::FakeDocker::Mode::Answers);

  asio::io_context io;
  auto engine = must(tarn_test::run_async(
                         io,
                         tarn_engine::Engine::open(
                             tmp / "data", "0.4.0", tarn_engine::credentials::CredentialBackend::in_memory(),
                             std::vector<std::string>{docker.path()}, provider.server.base_url()),
                         std::chrono::seconds(120)),
                     "open");
  must(tarn_test::run_async(io, engine->credentials().set_credential("openrouter", "sk-bench")), "key");
  must(tarn_test::run_async(io, engine->local_sandbox().configure_sandbox(api::LocalRuntime::macos)),
       "local runtime");
  auto& hosts = engine->mcp_hosts();
  must(tarn_test::run_async(
           io, hosts.mcp_hosts_save(request<api::McpHostSaveRequest>(
                   {{"name", "everything"},
                    {"transport", "stdio"},
                    {"command", command[0]},
                    {"args",
                     {"--require", (tarn_test::source_dir() / "bench/mcp_stamps.cjs").string(), command[1],
                      command[2]}},
                    {"env", {{{"key", "TARN_BENCH_STAMPS"}, {"value", stamps.file.string()}}}}}))),
       "save");
  must(tarn_test::run_async(io, hosts.mcp_hosts_refresh({"everything"})), "refresh");
  must(tarn_test::run_async(io, hosts.mcp_hosts_approve({"everything", "echo"})), "approve");
  const auto workspace =
      must(tarn_test::run_async(io, engine->workspaces().open_workspace((tmp / "ws").string())), "workspace");

  // The first call of all asks; answered "allow always", no later one does.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        while (true) {
          auto listed = co_await hosts.mcp_requests({});
          if (listed && !listed->requests.empty()) {
            api::McpAnswerRequest a{.request_id = listed->requests[0].request_id,
                                    .decision = api::McpRequestDecision::allow_always};
            (void)co_await hosts.mcp_answer_request(a);
            co_return;
          }
          timer.expires_after(std::chrono::milliseconds(1));
          co_await timer.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);

  std::size_t asked = 0;  // chat requests already read
  // One run; the chat requests it made, which must be its turns in order.
  auto run = [&](char kind, int round) {
    api::AgentStartRequest r;
    r.workspace_id = workspace.workspace_id;
    r.user_request = "call the tool";
    r.client_command_id = call_id(kind, round, 0);
    if (kind == 'm') r.mcp_hosts = std::vector<std::string>{"everything"};
    auto started =
        must(tarn_test::run_async(io, engine->agent_runs().start_agent(r, tarn_domain::json::to_value(r)),
                                  std::chrono::seconds(120)),
             "start");
    while (engine->agent_runs().is_running(started.task_id)) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(50));
    }
    std::vector<tarn_test::Received> chat;
    for (auto& q : provider.server.requests())
      if (q.target == "/chat/completions") chat.push_back(std::move(q));
    chat.erase(chat.begin(), chat.begin() + static_cast<std::ptrdiff_t>(asked));
    asked += chat.size();
    if (chat.size() != static_cast<std::size_t>(calls) + 2)
      fail("run " + call_id(kind, round, 0) + " made " + std::to_string(chat.size()) + " model requests");
    for (int i = 0; i < calls; ++i) {
      const std::string id = call_id(kind, round, i);
      const std::string& body = chat[i + 1].body;
      if (body.find("\"" + id + "\"") == std::string::npos ||
          body.find(kind == 'm' ? "Echo: bench" : "print('hi')") == std::string::npos)
        fail("the request after " + id + " has not its answer");
    }
    return chat;
  };

  std::vector<Round> figures;
  for (int r = 0; r < rounds; ++r) {
    Round f{};
    {
      std::vector<double> turn, to_server, server, to_model, idle, synced, unsynced;
      const double sync_ms = tarn_bench::syncs::small_append_ms(tmp / "data");
      for (int j = r * RUNS; j < (r + 1) * RUNS; ++j) {
        const auto chat = run('m', j);
        const auto [ins, outs] = stamps.fresh();
        if (ins.size() != static_cast<std::size_t>(calls) || outs.size() != ins.size())
          fail("the server stamped " + std::to_string(ins.size()) + " calls");
        // The first call of a run starts the task's session: left out.
        for (int i = 1; i < calls; ++i) {
          turn.push_back(ms(chat[i].answered, chat[i + 1].arrived));
          to_server.push_back(ms(chat[i].answered, ins[i]));
          server.push_back(ms(ins[i], outs[i]));
          to_model.push_back(ms(outs[i], chat[i + 1].arrived));
          idle.push_back(ms(outs[i - 1], ins[i]));
          const auto n = tarn_bench::syncs::between(chat[i].answered, chat[i + 1].arrived);
          synced.push_back(static_cast<double>(n));
          unsynced.push_back(turn.back() - static_cast<double>(n) * sync_ms);
        }
      }
      if (std::getenv("BENCH_DEBUG"))
        for (std::size_t i = 0; i < turn.size(); ++i)
          std::fprintf(stderr, "turn %zu: %.3f = %.3f + %.3f + %.3f\n", i + 1, turn[i], to_server[i],
                       server[i], to_model[i]);
      f.turn = median(turn);
      f.to_server = median(to_server);
      f.server = median(server);
      f.to_model = median(to_model);
      f.idle = median(idle);
      f.syncs = median(synced);
      f.own = median(unsynced);
    }
    {
      std::vector<double> turn;
      for (int j = r * RUNS; j < (r + 1) * RUNS; ++j) {
        const auto chat = run('f', j);
        for (int i = 1; i < calls; ++i) turn.push_back(ms(chat[i].answered, chat[i + 1].arrived));
      }
      f.builtin = median(turn);
    }
    {
      Raw server(command);
      auto series = [&](std::optional<std::chrono::duration<double, std::milli>> gap) {
        std::vector<double> raw;
        auto answered = Clock::now();
        for (int i = 0; i < calls; ++i) {
          if (gap)
            std::this_thread::sleep_until(answered + std::chrono::duration_cast<Clock::duration>(*gap));
          const auto t0 = Clock::now();
          const json result = server.call("tools/call", {{"name", "echo"}, {"arguments", arguments}});
          answered = Clock::now();
          raw.push_back(ms(t0, answered));
          if (result.value("isError", false)) fail("raw call failed: " + result.dump());
        }
        return median(raw);
      };
      f.raw_back_to_back = series(std::nullopt);
      f.raw = series(std::chrono::duration<double, std::milli>(f.idle));
      f.own -= f.raw;
    }
    std::printf(
        "round %d: turn %.3f ms (answer to server %.3f, server %.3f, result to next request %.3f); server "
        "idle "
        "%.3f; raw %.3f after the gap, %.3f back to back; read_file turn %.3f; syncs %.0f; own work %.3f\n",
        r, f.turn, f.to_server, f.server, f.to_model, f.idle, f.raw, f.raw_back_to_back, f.builtin, f.syncs,
        f.own);
    figures.push_back(f);
  }
  auto spread = [&](const char* what, auto pick, const char* unit = "ms") {
    std::vector<double> v;
    for (const auto& f : figures) v.push_back(pick(f));
    std::sort(v.begin(), v.end());
    std::printf("%-52s min %7.3f  median %7.3f  max %7.3f %s\n", what, v.front(), v[v.size() / 2], v.back(),
                unit);
  };
  std::printf("medians of %d rounds, each %d runs of %d calls (the first of each run left out):\n", rounds,
              RUNS, calls);
  spread("an MCP call's turn (answer to next request)", [](const Round& f) { return f.turn; });
  spread("  the model's answer to the server's tools/call", [](const Round& f) { return f.to_server; });
  spread("  the server's own time", [](const Round& f) { return f.server; });
  spread("  the server's result to the next model request", [](const Round& f) { return f.to_model; });
  spread("the server's idle gap before a call in a run", [](const Round& f) { return f.idle; });
  spread("raw tools/call over the server's pipes, back to back",
         [](const Round& f) { return f.raw_back_to_back; });
  spread("raw tools/call after the same idle gap", [](const Round& f) { return f.raw; });
  spread("ours: the MCP turn minus the gap-matched raw call", [](const Round& f) { return f.turn - f.raw; });
  spread(
      "syncs an MCP call", [](const Round& f) { return f.syncs; }, "");
  {
    std::vector<double> own;
    for (const auto& f : figures) own.push_back(f.own);
    std::sort(own.begin(), own.end());
    std::printf("own work (call - syncs - raw call): min %.3f median %.3f max %.3f ms\n", own.front(),
                own[own.size() / 2], own.back());
  }
  spread("a builtin read_file turn", [](const Round& f) { return f.builtin; });
  spread("the MCP turn minus the read_file turn", [](const Round& f) { return f.turn - f.builtin; });
  spread(
      "ratio MCP turn / gap-matched raw", [](const Round& f) { return f.turn / f.raw; }, "x");
  engine.reset();
  return 0;
}
