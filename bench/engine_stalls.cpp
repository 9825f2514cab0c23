// How long the engine's one thread is held while a scenario runs, through the
// real tarn-core: "core.ping" every 5 ms, its p99 and maximum round trip while
// the core is idle and then while the scenario runs, in the same process, and
// the engine's own longest stall over the whole session (its stall meter, with
// the requests that were in flight then).
//   build/bin/bench_engine_stalls [scenario ...]   (default: all)
// Scenarios: idle; scratch (a local command that leaves 30,000 files in its
// scratch folder); chat_search (the first search over 2,000 unindexed runs);
// agent (a run on the local runtime of a 20,000-file node project whose model
// runs one command, then its checks, with the scripted provider on loopback);
// testreport (the same run on a small project whose tests print 256 KiB of
// hostile cargo-like results: 26 `test NAME ... ok` lines of 10 KB names).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/provider_thread.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto PING_EVERY = 5ms;
// Below the core's in-flight limit: a long stall must not turn pings into refusals.
constexpr std::size_t MAX_PINGS_IN_FLIGHT = 32;

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Pings on schedule while `request` (when given) runs, until its answer comes
// (or for `idle_for` without a request); then until every ping has answered.
// Returns the request's answer and appends each ping's round trip.
json drive(tarn_test::FrameClient& core, int& serial, const std::optional<json>& request,
           Clock::duration idle_for, std::vector<double>& rtts) {
  std::unordered_map<std::string, Clock::time_point> pings;
  const std::string request_id = "req" + std::to_string(++serial);
  if (request)
    core.send(tarn_test::request(request_id, (*request)["method"].get<std::string>(), (*request)["body"]));
  const auto until = Clock::now() + idle_for;
  auto due = Clock::now();
  std::optional<json> answer;
  for (;;) {
    auto now = Clock::now();
    const bool running = request ? !answer : now < until;
    if (!running && pings.empty()) break;
    if (running && now >= due) {
      if (pings.size() < MAX_PINGS_IN_FLIGHT) {
        const std::string id = "ping" + std::to_string(++serial);
        core.send(tarn_test::request(id, "core.ping", {{"nonce", "stall"}}));
        pings.emplace(id, now);
      }
      due += PING_EVERY;
      if (due < now) due = now + PING_EVERY;
    }
    const auto wait = running ? std::max(Clock::duration::zero(), due - Clock::now()) : Clock::duration(10s);
    // Rounded up: a wait cut to 0 ms would not read at all.
    auto frame = core.read(std::chrono::ceil<std::chrono::milliseconds>(wait));
    if (!frame) {
      if (!running) fail("pings went unanswered");
      continue;
    }
    if (!frame->contains("request_id")) continue;  // an event or a control
    const std::string id = (*frame)["request_id"];
    if (auto it = pings.find(id); it != pings.end()) {
      rtts.push_back(ms(Clock::now() - it->second));
      pings.erase(it);
    } else if (id == request_id) {
      answer = std::move(*frame);
    }
  }
  return answer.value_or(json());
}

json call_ok(tarn_test::FrameClient& core, int& serial, std::string_view method, json body) {
  json r = core.call("setup" + std::to_string(++serial), method, std::move(body), 600s);
  if (r["ok"] != true) fail(std::string(method) + ": " + r.dump().substr(0, 400));
  return r["body"];
}

void exec(sqlite3* h, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
    fail(std::string("sql: ") + (message ? message : "?"));
}

// Finished runs with conversations of 20 items, written straight into the
// stopped core's database, as bench_chat_search does: none is in the search
// index yet.
void seed_runs(const fs::path& db, const std::string& seed_task, int runs) {
  static const char* WORDS[] = {"amber", "river",  "stone", "cloud",  "fix",    "build",
                                "test",  "parser", "error", "cache",  "index",  "query",
                                "token", "branch", "merge", "layout", "screen", "order"};
  std::mt19937 rng(5);
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  exec(h, "BEGIN");
  for (int r = 0; r < runs; ++r) {
    const std::string id = "bench" + std::to_string(r);
    exec(h,
         "INSERT INTO tasks (id, workspace_id, snapshot_id, user_request, state, state_version, "
         "attempt_epoch, "
         "execution_owner, image, created_at_ms, updated_at_ms, deadline_at_ms) SELECT '" +
             id + "', workspace_id, snapshot_id, 'Run " + std::to_string(r) +
             "', 'COMPLETED', 1, 1, 'LOCAL', 'alpine:3', 1, 1, 0 FROM tasks WHERE id = '" + seed_task + "'");
    exec(h,
         "INSERT INTO agent_runs (task_id, provider, endpoint, model_id, verified_at_ms, toolchain, "
         "allow_exec, "
         "state, created_at_ms, updated_at_ms, thread_id, run_options) VALUES ('" +
             id + "', 'openrouter', 'e', 'm', 1, 'node', 1, 'SUCCEEDED', " + std::to_string(1000 + r) + ", " +
             std::to_string(1000 + r) + ", 'th" + id + "', '{}')");
    for (int s = 0; s < 20; ++s) {
      std::string text;
      for (int w = 0; w < 40; ++w) text += std::string(w ? " " : "") + WORDS[rng() % 18];
      const json item = s % 2 ? json{{"role", "assistant"}, {"text", text}, {"tool_calls", json::array()}}
                              : json{{"role", "user"}, {"text", text}};
      exec(h, "INSERT INTO conversation_items VALUES ('" + id + "', " + std::to_string(s) + ", '" +
                  item.dump() + "', 1)");
    }
  }
  exec(h, "COMMIT");
  sqlite3_close(h);
}

struct Row {
  std::string scenario;
  double idle_p99 = 0, idle_max = 0, p99 = 0, max = 0;
  double seconds = 0;
  std::string meter;
};

// A core on tmp/data talking to `provider`; with no Docker daemon unless a
// socket is given.
tarn_test::FrameClient start_core(const fs::path& tmp, const std::string& provider = "http://127.0.0.1:9",
                                  const std::string& docker_socket = "") {
  tarn_test::FrameClient::Options options{
      .args = {"--data-dir", (tmp / "data").string(), "--scripted-provider", provider},
      // Login shells: keep this machine's profile out of the commands.
      .env = {{"HOME", (tmp / "home").string()}, {"SHELL", "/usr/bin/dash"}, {"TARN_TEST_STALL_REPORT", "1"}},
      .unset_env = {"TARN_TEST_PAUSE_AT"}};
  if (docker_socket.empty()) {
    options.args.push_back("--smoke-no-docker");
    options.unset_env.push_back("DOCKER_HOST");
  } else {
    options.env.emplace_back("DOCKER_HOST", "unix://" + docker_socket);
  }
  return tarn_test::FrameClient(tarn_test::core_binary(), std::move(options));
}

using Setup = std::function<std::optional<json>(tarn_test::FrameClient&, int&)>;
// After the request's answer, the scenario's work may go on: pinged until this
// says it has ended.
using Settled =
    std::function<bool(tarn_test::FrameClient&, int&, const json& answer, std::vector<double>& rtts)>;

// One session: setup, 2 s idle, the scenario's request (and what it goes on
// doing), shutdown.
Row measure(const std::string& name, tarn_test::FrameClient core, const Setup& setup,
            const Settled& settled = {}) {
  Row row{.scenario = name};
  if (core.handshake()["control"]["storage_ready"] != true) fail("storage not ready");
  int serial = 0;
  std::optional<json> request = setup(core, serial);
  std::vector<double> idle, busy;
  drive(core, serial, std::nullopt, 2s, idle);
  const auto t0 = Clock::now();
  if (request) {
    json answer = drive(core, serial, request, {}, busy);
    if (answer["ok"] != true) fail(name + ": " + answer.dump().substr(0, 400));
    while (settled && !settled(core, serial, answer, busy)) {
    }
  } else {
    drive(core, serial, std::nullopt, 2s, busy);
  }
  row.seconds = ms(Clock::now() - t0) / 1000;
  core.close_stdin();
  if (core.wait_exit(120s) != 0) fail(name + ": the core did not exit cleanly:\n" + core.stderr_text());
  const std::string err = core.stderr_text();
  const std::string key = "longest stall: ";
  auto at = err.find(key);
  row.meter =
      at == std::string::npos ? "?" : err.substr(at + key.size(), err.find('\n', at) - at - key.size());
  row.idle_p99 = pct(idle, 0.99);
  row.idle_max = pct(idle, 1.0);
  row.p99 = pct(busy, 0.99);
  row.max = pct(busy, 1.0);
  return row;
}

std::string open_workspace(tarn_test::FrameClient& core, int& serial, const fs::path& root) {
  return call_ok(core, serial, "workspace.open", {{"root_path", root.string()}})["workspace_id"];
}

std::string new_task(tarn_test::FrameClient& core, int& serial, const std::string& workspace) {
  return call_ok(core, serial, "task.create",
                 {{"workspace_id", workspace},
                  {"user_request", "bench"},
                  {"client_command_id", "cc" + std::to_string(++serial)}})["task_id"];
}

constexpr const char* MODEL = "anthropic/claude-sonnet-5.5";

// Sizes spread like a source tree's, as bench_agent_start writes them, and a
// test script (by default one of one passing test).
void write_project(const fs::path& ws, int files,
                   const std::string& test_script = "echo '# pass 1' && echo '# fail 0'") {
  for (int i = 0; i + 1 < files; ++i) {
    const fs::path dir = ws / ("pkg" + std::to_string(i / 1000)) / ("mod" + std::to_string(i / 50 % 20));
    if (i % 50 == 0) fs::create_directories(dir);
    const std::size_t size = i % 100 == 0 ? 40000 : 200 + static_cast<std::size_t>(i * 7919 % 3800);
    std::ofstream(dir / ("f" + std::to_string(i) + ".ts")) << "export const v" << i << " = " << i << ";\n"
                                                           << std::string(size, 'x') << "\n";
  }
  // Its check: `npm test`.
  std::ofstream(ws / "package.json") << json({{"name", "bench"}, {"scripts", {{"test", test_script}}}}).dump()
                                     << "\n";
}

// A run on the local runtime of the project `write` makes: its model runs
// one command, then the run checks its work, with the scripted provider on
// loopback; pinged until the run has settled.
Row agent_run(const std::string& name, const std::function<void(const fs::path&)>& write) {
  tarn_test::TempDir tmp("tarn-bench-stalls", "/var/tmp/tarn-sandbox-tests");
  fs::create_directories(tmp / "home");
  write(tmp / "ws");
  tarn_test::ProviderThread provider;
  provider.server.on(
      "/models/" + std::string(MODEL) + "/endpoints",
      tarn_test::Reply::json(200, json({{"data",
                                         {{"endpoints", json::array({{{"supported_parameters", {"tools"}},
                                                                      {"context_length", 200000}}})}}}})
                                      .dump()));
  // One command, then the answer.
  const json tool_call = {
      {"index", 0},
      {"id", "c0"},
      {"type", "function"},
      {"function", {{"name", "run_command"}, {"arguments", json({{"command", "ls -R . | wc -l"}}).dump()}}}};
  auto chunk = [](json delta, std::optional<std::string> reason = {}) {
    json choice = {{"index", 0}, {"delta", std::move(delta)}};
    if (reason) choice["finish_reason"] = *reason;
    json c = {{"model", MODEL}, {"choices", json::array({choice})}};
    if (reason) c["usage"] = {{"prompt_tokens", 10}, {"completion_tokens", 1}, {"cost", 0}};
    return c.dump();
  };
  provider.server.on(
      "/chat/completions",
      std::vector<tarn_test::Reply>{
          tarn_test::Reply::sse({chunk({{"tool_calls", json::array({tool_call})}}),
                                 chunk(json::object(), "tool_calls"), "[DONE]"}),
          tarn_test::Reply::sse({chunk({{"content", "Done."}}), chunk(json::object(), "stop"), "[DONE]"})});
  tarn_test::FakeDocker docker((tmp / "d.sock").string(), tarn_test::FakeDocker::Mode::Answers);
  return measure(
      name, start_core(tmp.path(), provider.server.base_url(), docker.path()),
      [&](tarn_test::FrameClient& core, int& serial) -> std::optional<json> {
        call_ok(core, serial, "credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-bench"}});
        call_ok(core, serial, "sandbox.configure", {{"local_runtime", "macos"}});
        const std::string workspace = open_workspace(core, serial, tmp / "ws");
        return json{{"method", "agent.start"},
                    {"body",
                     {{"workspace_id", workspace},
                      {"user_request", "count the files"},
                      {"client_command_id", "cc-agent"},
                      {"allow_exec", true}}}};
      },
      [](tarn_test::FrameClient& core, int& serial, const json& answer, std::vector<double>& rtts) {
        const json got = drive(
            core, serial, json{{"method", "agent.get"}, {"body", {{"task_id", answer["body"]["task_id"]}}}},
            {}, rtts);
        const std::string state =
            got["body"]["state"].is_string() ? got["body"]["state"].get<std::string>() : "";
        if (state == "FAILED" || state == "UNVERIFIED")
          fail("the run did not pass its checks: " + got.dump().substr(0, 600));
        return state != "RUNNING" && state != "VERIFYING";
      });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> wanted(argv + 1, argv + argc);
  auto want = [&](const std::string& s) {
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), s) != wanted.end();
  };
  std::vector<Row> rows;

  if (want("idle")) {
    tarn_test::TempDir tmp("tarn-bench-stalls");
    fs::create_directories(tmp / "home");
    rows.push_back(measure("idle", start_core(tmp.path()), [](auto&, int&) { return std::nullopt; }));
  }

  if (want("scratch")) {
    // Outside /tmp: the local sandbox leaves /tmp writable.
    tarn_test::TempDir tmp("tarn-bench-stalls", "/var/tmp/tarn-sandbox-tests");
    fs::create_directories(tmp / "home");
    tarn_test::write_file(tmp / "ws" / "a.txt", "a\n");
    rows.push_back(measure("scratch: command leaves 30,000 files in $TMPDIR", start_core(tmp.path()),
                           [&](tarn_test::FrameClient& core, int& serial) -> std::optional<json> {
                             call_ok(core, serial, "sandbox.configure", {{"local_runtime", "macos"}});
                             const std::string task =
                                 new_task(core, serial, open_workspace(core, serial, tmp / "ws"));
                             call_ok(core, serial, "task.prepare", {{"task_id", task}});
                             return json{{"method", "operation.run"},
                                         {"body",
                                          {{"task_id", task},
                                           {"command",
                                            "mkdir -p \"$TMPDIR/many\" && cd \"$TMPDIR/many\" && "
                                            "seq 1 30000 | xargs touch"},
                                           {"client_command_id", "cc-scratch"}}}};
                           }));
  }

  if (want("chat_search")) {
    constexpr int RUNS = 2000;
    tarn_test::TempDir tmp("tarn-bench-stalls");
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "ws");
    std::string seed_task;
    {
      auto core = start_core(tmp.path());
      core.handshake();
      int serial = 0;
      seed_task = new_task(core, serial, open_workspace(core, serial, tmp / "ws"));
      core.close_stdin();
      core.wait_exit();
    }
    seed_runs(tmp / "data" / "tarn.db", seed_task, RUNS);
    rows.push_back(measure("chat_search: first search, 2,000 unindexed runs", start_core(tmp.path()),
                           [](tarn_test::FrameClient&, int&) -> std::optional<json> {
                             return json{{"method", "chat.search"}, {"body", {{"query", "amber river"}}}};
                           }));
  }

  if (want("agent"))
    rows.push_back(agent_run("agent: run + checks, 20,000-file project",
                             [](const fs::path& ws) { write_project(ws, 20000); }));

  if (want("testreport")) {
    // 26 lines, 256 KiB in all (what a check reads of its output), each a
    // passing test whose name repeats "(line 1)".
    constexpr std::size_t BYTES = 256 * 1024, LINES = 26;
    std::string report;
    for (std::size_t i = 0; i < LINES; ++i) {
      const std::size_t line = BYTES * (i + 1) / LINES - BYTES * i / LINES;
      std::string name;
      while (name.size() < line - std::string_view("test  ... ok\n").size()) name += "(line 1)";
      name.resize(line - std::string_view("test  ... ok\n").size());
      report += "test " + name + " ... ok\n";
    }
    rows.push_back(agent_run("testreport: checks print 256 KiB of test names", [&](const fs::path& ws) {
      write_project(ws, 200, "cat report.txt");
      std::ofstream(ws / "report.txt") << report;
    }));
  }

  std::printf("%-50s %9s %9s %9s %9s %8s  %s\n", "scenario", "idle p99", "idle max", "p99", "max", "took",
              "engine longest stall (whole session)");
  for (const Row& r : rows)
    std::printf("%-50s %6.2f ms %6.2f ms %6.2f ms %6.1f ms %6.2f s  %s\n", r.scenario.c_str(), r.idle_p99,
                r.idle_max, r.p99, r.max, r.seconds, r.meter.c_str());
  return 0;
}
