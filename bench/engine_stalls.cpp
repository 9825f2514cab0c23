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
// pages (four web researchers at once, each reading a 1 MiB HTML page over loopback HTTPS);
// lsp (a definition while the test daemon's scripted language server sends two messages at the size limit);
// chat_search_settled (2,000 unindexed runs left to the core to index, then "chat.search" beside SQLite);
// queue (50 queued messages of a 2 MiB attachment each, then "queue.list" 200 times).
// ticks (1,000 timed automations, none due, while the product worker ticks every two seconds: six seconds of
// it). worker (a run on a 100 MB project whose model starts one background worker, waits for it, then
// answers); testreport (the same run on a small project whose tests print 256 KiB of hostile cargo-like
// results: 26 `test NAME ... ok` lines of 10 KB names); checks (the same run whose tests print 200 MB);
// mcp_http (a run whose model calls the tool of a Streamable HTTP MCP server on loopback that answers 4 MB).
// host_tools (eight stdio servers of 512 tools each, every tool approved, then a run using them whose model
// reads a file 20 times).
// conversation (a run whose model calls computer_status 12 times in one answer, each answered 1.9 MB by a
// loopback operator, then reads a file: every later model request carries the 22 MB of tool text).
// large_body (4 MB frames of 2,000,000 small elements: a ping, a game save job, its repeat, the job list
// and the claim).
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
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

#include "tarn-engine/src/semantics/session/session.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/game_worker.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/provider_thread.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web/log_server.hpp"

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

// The run a scenario's answer started, read once with pings beside: none
// while it still runs.
std::optional<json> ended_run(tarn_test::FrameClient& core, int& serial, const json& answer,
                              std::vector<double>& rtts) {
  json run =
      drive(core, serial, json{{"method", "agent.get"}, {"body", {{"task_id", answer["body"]["task_id"]}}}},
            {}, rtts)["body"];
  const std::string state = run["state"].is_string() ? run["state"].get<std::string>() : "";
  if (state == "RUNNING" || state == "VERIFYING") return std::nullopt;
  return run;
}

// Whether that run has ended; it must have succeeded.
bool run_succeeded(const std::string& scenario, tarn_test::FrameClient& core, int& serial, const json& answer,
                   std::vector<double>& rtts) {
  const auto run = ended_run(core, serial, answer, rtts);
  if (!run) return false;
  if ((*run)["state"] != "SUCCEEDED") fail(scenario + ": the run ended " + run->dump().substr(0, 600));
  return true;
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
                                  const std::string& docker_socket = "",
                                  const std::vector<std::string>& extra_args = {}) {
  tarn_test::FrameClient::Options options{
      .args = {"--data-dir", (tmp / "data").string(), "--scripted-provider", provider},
      // Login shells: keep this machine's profile out of the commands.
      .env = {{"HOME", (tmp / "home").string()}, {"SHELL", "/usr/bin/dash"}, {"TARN_TEST_STALL_REPORT", "1"}},
      .unset_env = {"TARN_TEST_PAUSE_AT"}};
  options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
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

// A task in a new workspace of the core on tmp/data, made by a core that is
// then stopped: what seed_runs copies its runs from.
std::string seeding_task(const fs::path& tmp) {
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "ws");
  auto core = start_core(tmp);
  core.handshake();
  int serial = 0;
  std::string task = new_task(core, serial, open_workspace(core, serial, tmp / "ws"));
  core.close_stdin();
  core.wait_exit();
  return task;
}

constexpr const char* MODEL = "anthropic/claude-sonnet-5.5";

// The model's key and the local runtime set, `ws` opened: the request that
// starts a run there.
json run_request(tarn_test::FrameClient& core, int& serial, const fs::path& ws, const std::string& ask,
                 bool allow_exec) {
  call_ok(core, serial, "credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-bench"}});
  call_ok(core, serial, "sandbox.configure", {{"local_runtime", "macos"}});
  json body = {{"workspace_id", open_workspace(core, serial, ws)},
               {"user_request", ask},
               {"client_command_id", "cc-run" + std::to_string(++serial)}};
  if (allow_exec) body["allow_exec"] = true;
  return json{{"method", "agent.start"}, {"body", std::move(body)}};
}

// Sizes spread like a source tree's, as bench_agent_start writes them (times
// `scale`), and a test script (by default one of one passing test).
void write_project(const fs::path& ws, int files, std::size_t scale = 1,
                   const std::string& test_script = "echo '# pass 1' && echo '# fail 0'") {
  for (int i = 0; i + 1 < files; ++i) {
    const fs::path dir = ws / ("pkg" + std::to_string(i / 1000)) / ("mod" + std::to_string(i / 50 % 20));
    if (i % 50 == 0) fs::create_directories(dir);
    const std::size_t size = scale * (i % 100 == 0 ? 40000 : 200 + static_cast<std::size_t>(i * 7919 % 3800));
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
    const std::string seed_task = seeding_task(tmp.path());
    seed_runs(tmp / "data" / "tarn.db", seed_task, RUNS);
    rows.push_back(measure("chat_search: first search, 2,000 unindexed runs", start_core(tmp.path()),
                           [](tarn_test::FrameClient&, int&) -> std::optional<json> {
                             return json{{"method", "chat.search"}, {"body", {{"query", "amber river"}}}};
                           }));
  }

  if (want("ticks")) {
    constexpr auto TICKING = 6s;
    tarn_test::TempDir tmp("tarn-bench-stalls");
    const std::string task = seeding_task(tmp.path());
    sqlite3* h = nullptr;
    if (sqlite3_open((tmp / "data" / "tarn.db").c_str(), &h) != SQLITE_OK)
      fail("ticks: cannot open the database");
    exec(h,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
         "INSERT INTO automations(id,spec,next_at_ms) SELECT 'a' || i, json_object('name', 'automation ' || "
         "i, "
         "'request', json_object('workspace_id', (SELECT workspace_id FROM tasks WHERE id = '" +
             task +
             "'), 'user_request', 'check', 'client_command_id', 'x'), 'timezone', 'Europe/Berlin', 'hour', i "
             "% 24, "
             "'minute', i % 60, 'weekdays', json_array(0, 1, 2, 3, 4), 'enabled', json('true'), 'trigger', "
             "NULL, "
             "'continue_thread', json('false'), 'expires_at_ms', NULL), 9223372036854775807 FROM n");
    sqlite3_close(h);
    Clock::time_point started;
    rows.push_back(measure(
        "ticks: 1,000 automations, 6 s of worker ticks", start_core(tmp.path()),
        [&](tarn_test::FrameClient&, int&) -> std::optional<json> {
          started = Clock::now();
          return json{{"method", "automations.list"}, {"body", json::object()}};
        },
        [&](tarn_test::FrameClient& core, int& serial, const json& answer, std::vector<double>& rtts) {
          if (answer["body"]["automations"].size() != 1000) fail("ticks: the automations were not planted");
          drive(core, serial, std::nullopt, 500ms, rtts);
          return Clock::now() - started >= TICKING;
        }));
  }

  if (want("agent"))
    rows.push_back(agent_run("agent: run + checks, 20,000-file project",
                             [](const fs::path& ws) { write_project(ws, 20000); }));

  if (want("checks"))
    // The check prints 200 MB; its newest 8 MiB are kept.
    rows.push_back(agent_run("checks: run + checks printing 200 MB", [](const fs::path& ws) {
      write_project(ws, 200, 1,
                    "yes 'ok - a line of test output' | head -c 200000000; echo '# pass 1'; echo '# fail 0'");
    }));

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
      write_project(ws, 200, 1, "cat report.txt");
      std::ofstream(ws / "report.txt") << report;
    }));
  }

  if (want("pages")) {
    namespace e2e = tarn_test::agent_e2e;
    constexpr int PAGES = 4;
    tarn_test::TempDir tmp("tarn-bench-stalls", "/var/tmp/tarn-sandbox-tests");
    fs::create_directories(tmp / "home");
    tarn_test::write_file(tmp / "ws" / "README.md", "# pages\n");
    // A CA of our own and the page server's certificate for the name the profile resolves.
    const std::string made =
        "cd " + tmp.path().string() +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
        "ca.pem -days 2 -subj /CN=BenchCA 2>/dev/null && openssl req -newkey ec -pkeyopt "
        "ec_paramgen_curve:prime256v1 -nodes -keyout leaf.key -out leaf.csr -subj /CN=docs.example.com "
        "2>/dev/null && printf 'subjectAltName=DNS:docs.example.com\\n' > ext && openssl x509 -req -in "
        "leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 -extfile ext 2>/dev/null";
    if (std::system(made.c_str()) != 0) fail("pages: openssl could not make the certificates");
    tarn_test::LogServer pages(
        "https_pages.py",
        {(tmp / "leaf.pem").string(), (tmp / "leaf.key").string(), (tmp / "pages.log").string()},
        tmp / "pages.log", false);
    if (pages.port() <= 0) fail("pages: the page server did not start");
    tarn_test::ProviderThread provider;
    provider.server.on("/models/" + std::string(MODEL) + "/endpoints", e2e::endpoints());
    // The parent starts four web researchers in one message; each reads one
    // page and answers; then the parent is done. Replies go out in the order
    // the model calls come, so whichever helper asks first reads.
    std::vector<std::string> spawns;
    for (int i = 0; i < PAGES; ++i)
      spawns.push_back(e2e::call("s" + std::to_string(i), "spawn_agent",
                                 {{"task", "read page " + std::to_string(i)}, {"role", "web_researcher"}},
                                 i));
    spawns.push_back(e2e::finish("tool_calls", 10, 1, 0));
    std::vector<tarn_test::Reply> replies = {e2e::answer(spawns)};
    for (int i = 0; i < PAGES; ++i)
      replies.push_back(e2e::answer(
          {e2e::call("r" + std::to_string(i), "web_read", {{"url", "https://docs.example.com/html-mib"}}),
           e2e::finish("tool_calls", 5, 1, 0)}));
    for (int i = 0; i < PAGES; ++i) replies.push_back(e2e::answer({e2e::say("read"), e2e::finish(5, 1, 0)}));
    replies.push_back(e2e::answer({e2e::say("Done."), e2e::finish(10, 1, 0)}));
    provider.server.on("/chat/completions", replies);
    tarn_test::FakeDocker docker((tmp / "d.sock").string(), tarn_test::FakeDocker::Mode::Answers);
    const std::string route = "93.184.216.34=127.0.0.1:" + std::to_string(pages.port());
    rows.push_back(measure(
        "pages: four 1 MiB HTML pages read at once",
        start_core(tmp.path(), provider.server.base_url(), docker.path(),
                   {"--smoke-web-ca", (tmp / "ca.pem").string(), "--smoke-web-resolve",
                    "docs.example.com=93.184.216.34", "--smoke-web-connect", route}),
        [&](tarn_test::FrameClient& core, int& serial) -> std::optional<json> {
          return run_request(core, serial, tmp / "ws", "read the pages", false);
        },
        [&](tarn_test::FrameClient& core, int& serial, const json& answer, std::vector<double>& rtts) {
          const auto run = ended_run(core, serial, answer, rtts);
          if (!run) return false;
          if ((*run)["state"] == "FAILED") fail("pages: the run failed: " + run->dump().substr(0, 600));
          if (pages.requests().size() != PAGES) fail("pages: not every page was read");
          return true;
        }));
  }

  if (want("mcp_http")) {
    namespace e2e = tarn_test::agent_e2e;
    constexpr std::size_t ANSWER = 4'000'000;
    tarn_test::TempDir tmp("tarn-bench-stalls", "/var/tmp/tarn-sandbox-tests");
    fs::create_directories(tmp / "home");
    tarn_test::write_file(tmp / "ws" / "README.md", "# mcp\n");
    tarn_test::LogServer big("python3", (tarn_test::source_dir() / "bench/mcp_http_big.py").string(),
                             {std::to_string(ANSWER)}, tmp / "unused.log", true);
    if (big.port() <= 0) fail("mcp_http: the MCP server did not start");
    tarn_test::ProviderThread provider;
    provider.server.on("/models/" + std::string(MODEL) + "/endpoints", e2e::endpoints());
    provider.server.on("/chat/completions", std::vector<tarn_test::Reply>{
                                                e2e::answer({e2e::call("m0", "mcp__big__big", json::object()),
                                                             e2e::finish("tool_calls", 10, 1, 0)}),
                                                e2e::answer({e2e::say("Done."), e2e::finish(10, 1, 0)})});
    tarn_test::FakeDocker docker((tmp / "d.sock").string(), tarn_test::FakeDocker::Mode::Answers);
    rows.push_back(measure(
        "mcp_http: an HTTP MCP server's 4 MB answer",
        start_core(tmp.path(), provider.server.base_url(), docker.path()),
        [&](tarn_test::FrameClient& core, int& serial) -> std::optional<json> {
          call_ok(core, serial, "mcp_hosts.save",
                  {{"name", "big"},
                   {"transport", "http"},
                   {"url", "http://127.0.0.1:" + std::to_string(big.port()) + "/mcp"}});
          call_ok(core, serial, "mcp_hosts.refresh", {{"name", "big"}});
          call_ok(core, serial, "mcp_hosts.approve", {{"name", "big"}, {"tool", "big"}});
          json start = run_request(core, serial, tmp / "ws", "use the big tool", false);
          start["body"]["mcp_hosts"] = {"big"};
          return start;
        },
        [&](tarn_test::FrameClient& core, int& serial, const json& answer, std::vector<double>& rtts) {
          // The call asks first: allowed once.
          const json asked =
              drive(core, serial, json{{"method", "mcp.requests"}, {"body", json::object()}}, {}, rtts);
          for (const auto& q : asked["body"]["requests"])
            drive(core, serial,
                  json{{"method", "mcp.answer_request"},
                       {"body", {{"request_id", q["request_id"]}, {"decision", "allow_once"}}}},
                  {}, rtts);
          return run_succeeded("mcp_http", core, serial, answer, rtts);
        }));
  }

  if (want("host_tools")) {
    namespace e2e = tarn_test::agent_e2e;
    // Eight stdio servers of 512 tools each (as many as a server may list),
    // every tool approved, then a run using all of them whose model reads a
    // file 20 times.
    constexpr int SERVERS = 8, TOOLS = 512, READS = 20;
    tarn_test::TempDir tmp("tarn-bench-stalls", "/var/tmp/tarn-sandbox-tests");
    fs::create_directories(tmp / "home");
    tarn_test::write_file(tmp / "ws" / "README.md", "# tools\n");
    tarn_test::ProviderThread provider;
    provider.server.on("/models/" + std::string(MODEL) + "/endpoints", e2e::endpoints());
    std::vector<tarn_test::Reply> replies;
    for (int i = 0; i < READS; ++i)
      replies.push_back(e2e::answer({e2e::call("r" + std::to_string(i), "read_file", {{"path", "README.md"}}),
                                     e2e::finish("tool_calls", 10, 1, 0)}));
    replies.push_back(e2e::answer({e2e::say("Done."), e2e::finish(10, 1, 0)}));
    provider.server.on("/chat/completions", replies);
    tarn_test::FakeDocker docker((tmp / "d.sock").string(), tarn_test::FakeDocker::Mode::Answers);
    const std::string script = (tarn_test::source_dir() / "tests/support/mcp/scripted_mcp.py").string();
    std::vector<double> approvals;  // seconds per 512 approvals, in order
    rows.push_back(measure(
        "host_tools: 4,096 approved host tools, 20 turns",
        start_core(tmp.path(), provider.server.base_url(), docker.path()),
        [&](tarn_test::FrameClient& core, int& serial) -> std::optional<json> {
          json hosts = json::array();
          for (int s = 0; s < SERVERS; ++s) {
            const std::string name = "tools" + std::to_string(s);
            call_ok(core, serial, "mcp_hosts.save",
                    {{"name", name},
                     {"transport", "stdio"},
                     {"command", "python3"},
                     {"args", {script, "host"}},
                     {"env", json::array({{{"key", "SCRIPTED_PADDED"}, {"value", std::to_string(TOOLS)}},
                                          {{"key", "SCRIPTED_ONLY_PADS"}, {"value", "1"}}})}});
            const json listed = call_ok(core, serial, "mcp_hosts.refresh", {{"name", name}});
            if (listed["tools"].size() != TOOLS) fail("host_tools: " + name + " did not list 512 tools");
            const auto t0 = Clock::now();
            for (const auto& t : listed["tools"])
              call_ok(core, serial, "mcp_hosts.approve", {{"name", name}, {"tool", t["name"]}});
            approvals.push_back(ms(Clock::now() - t0) / 1000);
            hosts.push_back(name);
          }
          json start = run_request(core, serial, tmp / "ws", "read the readme", false);
          start["body"]["mcp_hosts"] = hosts;
          return start;
        },
        [&](tarn_test::FrameClient& core, int& serial, const json& answer, std::vector<double>& rtts) {
          return run_succeeded("host_tools", core, serial, answer, rtts);
        }));
    // The engine's time between one model call's answer and the next call.
    std::vector<double> gaps;
    std::optional<Clock::time_point> answered;
    std::size_t offered = 0;
    for (const auto& r : provider.server.requests()) {
      if (r.target != "/chat/completions") continue;
      if (answered) gaps.push_back(ms(r.arrived - *answered));
      answered = r.answered;
      offered = std::max(offered, r.body.size());
    }
    if (gaps.size() < READS) fail("host_tools: the run made too few model calls");
    double all = 0;
    std::string each;
    for (double a : approvals) {
      all += a;
      each += (each.empty() ? "" : ", ") + std::to_string(a).substr(0, 5);
    }
    std::printf(
        "host_tools: 4,096 approvals in %.1f s (per 512, in order: %s s); gap between model calls median "
        "%.1f ms, max %.1f ms over %zu gaps; largest request %zu bytes\n",
        all, each.c_str(), pct(gaps, 0.5), pct(gaps, 1.0), gaps.size(), offered);
  }

  if (want("lsp")) {
    // Exactly the session's message limit, then one byte less.
    constexpr std::size_t LIMIT = tarn_engine::semantics::session::MESSAGE_LIMIT;
    const std::string socket = tarn_test::bench_docker_socket();
    tarn_test::TempDir tmp("tarn-bench-stalls");
    fs::create_directories(tmp / "home");
    tarn_test::write_file(tmp / "ws" / "Cargo.toml", "[package]\nname = \"demo\"\n");
    tarn_test::write_file(tmp / "ws" / "mode.rs", "// mode: diagnostics:" + std::to_string(LIMIT) + ":" +
                                                      std::to_string(LIMIT - 1) + "\n");
    tarn_test::write_file(tmp / "ws" / "src/main.rs",
                          "fn helper() -> u32 {\n    1\n}\n\nfn main() {\n    let x = helper();\n}\n");
    std::string workspace;
    const json definition = {{"path", "src/main.rs"}, {"row", 5}, {"col_utf16", 14}};
    rows.push_back(measure(
        "lsp: two 16 MiB diagnostics before an answer", start_core(tmp.path(), "http://127.0.0.1:9", socket),
        [&](tarn_test::FrameClient& core, int& serial) -> std::optional<json> {
          workspace = open_workspace(core, serial, tmp / "ws");
          json body = definition;
          body["workspace_id"] = workspace;
          // The first definition starts the server's view; the second is measured.
          const json first = call_ok(core, serial, "semantics.definition", body);
          if (first["class"] != "RESOLVED")
            fail("lsp: the view did not answer: " + first.dump().substr(0, 400));
          return json{{"method", "semantics.definition"}, {"body", body}};
        },
        [](tarn_test::FrameClient&, int&, const json& answer, std::vector<double>&) {
          if (answer["body"]["class"] != "RESOLVED") fail("lsp: no answer: " + answer.dump().substr(0, 400));
          return true;
        }));
  }

  if (want("chat_search_settled")) {
    constexpr int RUNS = 2000;
    constexpr int SEARCHES = 5;
    tarn_test::TempDir tmp("tarn-bench-stalls");
    const std::string seed_task = seeding_task(tmp.path());
    const fs::path db = tmp / "data" / "tarn.db";
    seed_runs(db, seed_task, RUNS);
    const json query = {{"query", "amber river"}};
    // The first search waits for whatever the core has not indexed yet; it
    // started on the backlog at open.
    const auto started = Clock::now();
    double backlog_s = 0;
    std::vector<double> engine_ms;
    rows.push_back(measure(
        "chat_search_settled: search once 2,000 runs indexed", start_core(tmp.path()),
        [&](tarn_test::FrameClient& core, int& serial) -> std::optional<json> {
          call_ok(core, serial, "chat.search", query);
          backlog_s = ms(Clock::now() - started) / 1000;
          return json{{"method", "chat.search"}, {"body", query}};
        },
        [&](tarn_test::FrameClient& core, int& serial, const json&, std::vector<double>& rtts) {
          for (int i = 0; i < SEARCHES; ++i) {
            const auto t0 = Clock::now();
            const json answer =
                drive(core, serial, json{{"method", "chat.search"}, {"body", query}}, {}, rtts);
            if (answer["ok"] != true) fail("chat.search: " + answer.dump().substr(0, 400));
            engine_ms.push_back(ms(Clock::now() - t0));
          }
          return true;
        }));
    // SQLite itself, in this process, on the same database and query.
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("sqlite3_open");
    const char* sql =
        "SELECT s.id,s.workspace_id,s.task_id,s.thread_id,s.artifact_id,s.seq,s.title,"
        "snippet(search_index,7,'','',' … ',20) AS excerpt FROM search_index s JOIN agent_runs a ON "
        "a.task_id=s.task_id JOIN tasks t ON t.id=a.task_id JOIN workspaces w ON w.id=t.workspace_id WHERE "
        "search_index MATCH '\"amber\" AND \"river\"' AND a.deleted_at_ms IS NULL AND w.hidden=0 ORDER BY "
        "bm25(search_index,0,0,0,0,0,0,4,1) LIMIT 40";
    std::vector<double> sqlite_ms;
    for (int i = 0; i < SEARCHES; ++i) {
      const auto t0 = Clock::now();
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(h));
      int found = 0;
      while (sqlite3_step(st) == SQLITE_ROW) ++found;
      sqlite3_finalize(st);
      sqlite_ms.push_back(ms(Clock::now() - t0));
      if (found == 0) fail("sqlite3 found nothing");
    }
    sqlite3_close(h);
    std::printf(
        "chat_search_settled: backlog indexed within %.2f s of the start; chat.search median %.1f ms "
        "(max %.1f), sqlite3 median %.1f ms (max %.1f), %d searches each\n",
        backlog_s, pct(engine_ms, 0.5), pct(engine_ms, 1.0), pct(sqlite_ms, 0.5), pct(sqlite_ms, 1.0),
        SEARCHES);
  }

  if (want("queue")) {
    constexpr int MESSAGES = 50;
    constexpr std::size_t ATTACHMENT_BYTES = 2 * 1024 * 1024;
    constexpr int LISTS = 200;
    tarn_test::TempDir tmp("tarn-bench-stalls");
    const std::string seed_task = seeding_task(tmp.path());
    // One finished chat to queue messages for.
    seed_runs(tmp / "data" / "tarn.db", seed_task, 1);
    const std::string thread = "thbench0";
    rows.push_back(measure(
        "queue: queue.list x200, 50 messages of 2 MiB", start_core(tmp.path()),
        [&](tarn_test::FrameClient& core, int& serial) -> std::optional<json> {
          static const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
          std::mt19937 rng(7);
          for (int m = 0; m < MESSAGES; ++m) {
            // Bytes of their own for each: 50 blobs.
            std::string data(ATTACHMENT_BYTES / 3 * 4, 'A');
            for (char& c : data) c = B64[rng() % 64];
            call_ok(core, serial, "queue.put",
                    {{"id", "q" + std::to_string(m)},
                     {"request",
                      {{"thread_id", thread},
                       {"client_command_id", "cq" + std::to_string(m)},
                       {"message", "message " + std::to_string(m)},
                       {"attachments", json::array({{{"name", "data" + std::to_string(m) + ".bin"},
                                                     {"media_type", "application/octet-stream"},
                                                     {"data_base64", data}}})}}},
                     {"behavior", "queue"}});
          }
          return json{{"method", "queue.list"}, {"body", {{"thread_id", thread}}}};
        },
        [&](tarn_test::FrameClient& core, int& serial, const json& answer, std::vector<double>& rtts) {
          if (answer["body"]["messages"].size() != static_cast<std::size_t>(MESSAGES))
            fail("queue.list: " + answer.dump().substr(0, 400));
          for (int i = 1; i < LISTS; ++i) {
            const json again = drive(
                core, serial, json{{"method", "queue.list"}, {"body", {{"thread_id", thread}}}}, {}, rtts);
            if (again["ok"] != true) fail("queue.list: " + again.dump().substr(0, 400));
          }
          return true;
        }));
  }

  if (want("worker")) {
    namespace e2e = tarn_test::agent_e2e;
    // 10,000 files, about 100 MB.
    tarn_test::TempDir tmp("tarn-bench-stalls", "/var/tmp/tarn-sandbox-tests");
    fs::create_directories(tmp / "home");
    write_project(tmp / "ws", 10000, 4);
    tarn_test::ProviderThread provider;
    provider.server.on("/models/" + std::string(MODEL) + "/endpoints", e2e::endpoints());
    // The parent starts a worker and waits for it; the worker writes one file
    // and answers; then the parent is done. The model calls come in that order.
    provider.server.on(
        "/chat/completions",
        std::vector<tarn_test::Reply>{
            e2e::answer({e2e::call("s0", "spawn_agent", {{"task", "add a note"}, {"role", "worker"}}, 0),
                         e2e::call("w0", "wait_agent", json::object(), 1),
                         e2e::finish("tool_calls", 10, 1, 0)}),
            e2e::answer({e2e::call("k0", "write_file", {{"path", "NOTE.md"}, {"content", "note\n"}}, 0),
                         e2e::call("k1", "answer", {{"answer", "wrote NOTE.md"}}, 1),
                         e2e::finish("tool_calls", 5, 1, 0)}),
            e2e::answer({e2e::say("Done."), e2e::finish(10, 1, 0)})});
    tarn_test::FakeDocker docker((tmp / "d.sock").string(), tarn_test::FakeDocker::Mode::Answers);
    rows.push_back(measure(
        "worker: run + one worker, 100 MB project",
        start_core(tmp.path(), provider.server.base_url(), docker.path()),
        [&](tarn_test::FrameClient& core, int& serial) -> std::optional<json> {
          return run_request(core, serial, tmp / "ws", "add a note", true);
        },
        [](tarn_test::FrameClient& core, int& serial, const json& answer, std::vector<double>& rtts) {
          return run_succeeded("worker", core, serial, answer, rtts);
        }));
  }

  if (want("conversation")) {
    namespace e2e = tarn_test::agent_e2e;
    constexpr int CALLS = 12, READS = 1;
    constexpr std::size_t ANSWER = 1'900'000;
    tarn_test::TempDir tmp("tarn-bench-stalls", "/var/tmp/tarn-sandbox-tests");
    fs::create_directories(tmp / "home");
    tarn_test::write_file(tmp / "ws" / "README.md", "# status\n");
    // The desktop's status, each answer its own text: nothing in it folds.
    std::atomic<int> answered = 0;
    tarn_test::HttpServer desktop([&answered](const tarn_test::HttpRequest& r) {
      if (r.target != "/status") return tarn_test::HttpReply{200, {}, R"({"done":true})"};
      std::mt19937 rng(static_cast<unsigned>(++answered));
      std::string windows;
      windows.reserve(ANSWER);
      while (windows.size() < ANSWER) windows += "window " + std::to_string(rng()) + "; ";
      return tarn_test::HttpReply{200, {}, json({{"computer", "enabled"}, {"windows", windows}}).dump()};
    });
    tarn_test::ProviderThread provider;
    provider.server.on("/models/" + std::string(MODEL) + "/endpoints", e2e::endpoints());
    // The twelve calls in one answer, then reads: too few items for a compaction.
    std::vector<std::string> statuses;
    for (int i = 0; i < CALLS; ++i)
      statuses.push_back(e2e::call("s" + std::to_string(i), "computer_status", json::object(), i));
    statuses.push_back(e2e::finish("tool_calls", 10, 1, 0));
    std::vector<tarn_test::Reply> replies = {e2e::answer(statuses)};
    for (int i = 0; i < READS; ++i)
      replies.push_back(e2e::answer({e2e::call("r" + std::to_string(i), "read_file", {{"path", "README.md"}}),
                                     e2e::finish("tool_calls", 10, 1, 0)}));
    for (int i = 0; i < 3; ++i) replies.push_back(e2e::answer({e2e::say("Done."), e2e::finish(10, 1, 0)}));
    provider.server.on("/chat/completions", replies);
    tarn_test::FakeDocker docker((tmp / "d.sock").string(), tarn_test::FakeDocker::Mode::Answers);
    // The operator's address and token reach the core through the environment it inherits.
    ::setenv("TARN_HOST_OPERATOR_URL", desktop.url("/").c_str(), 1);
    ::setenv("TARN_HOST_OPERATOR_TOKEN", "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e7AB12",
             1);
    rows.push_back(measure(
        "conversation: 12 answers of 1.9 MB carried by each request",
        start_core(tmp.path(), provider.server.base_url(), docker.path()),
        [&](tarn_test::FrameClient& core, int& serial) -> std::optional<json> {
          return run_request(core, serial, tmp / "ws", "look at the desktop", false);
        },
        [&](tarn_test::FrameClient& core, int& serial, const json& answer, std::vector<double>& rtts) {
          if (!run_succeeded("conversation", core, serial, answer, rtts)) return false;
          if (answered != CALLS) {
            std::string seen;
            for (const auto& q : desktop.requests()) seen += q.target + " ";
            fail("conversation: the desktop answered " + std::to_string(answered) + " times: " + seen +
                 provider.server.requests().back().body.substr(0, 300));
          }
          return true;
        }));
    ::unsetenv("TARN_HOST_OPERATOR_URL");
    ::unsetenv("TARN_HOST_OPERATOR_TOKEN");
  }

  if (want("large_body")) {
    // About 4 MB of 2,000,000 small elements in one frame, several times: a
    // ping that carries them (refused for the extra member once it is read),
    // a save job submitted with them (measured), its repeat, which answers
    // with the stored request, the project's job list, and the job's claim,
    // which hands the request out again.
    constexpr std::size_t ELEMENTS = 2'000'000;
    tarn_test::TempDir tmp("tarn-bench-stalls");
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "ws");
    json elements = json::array();
    for (std::size_t i = 0; i < ELEMENTS; ++i) elements.push_back(i % 10);
    std::string project;
    json submit;
    rows.push_back(measure(
        "large_body: 4 MB frames of 2,000,000 elements", start_core(tmp.path()),
        [&](tarn_test::FrameClient& core, int& serial) -> std::optional<json> {
          const std::string workspace = open_workspace(core, serial, tmp / "ws");
          project = tarn_test::saved_game(
              [&](std::string_view method, json params) {
                return core.call("setup" + std::to_string(++serial), method, std::move(params), 600s);
              },
              workspace, "big", "create-big");
          if (project.empty()) fail("large_body: the game was not created");
          submit = {{"method", "game.submit"},
                    {"body", tarn_test::game_params(
                                 {{"project_id", project}, {"base_revision", 1}, {"command_id", "save-big"}},
                                 {{"kind", "save"}, {"elements", elements}})}};
          return submit;
        },
        [&](tarn_test::FrameClient& core, int& serial, const json&, std::vector<double>& rtts) {
          drive(core, serial,
                json{{"method", "core.ping"}, {"body", {{"nonce", "big"}, {"elements", elements}}}}, {},
                rtts);
          const json again = drive(core, serial, submit, {}, rtts);
          if (again["ok"] != true) fail("large_body: the repeat failed: " + again.dump().substr(0, 400));
          drive(core, serial,
                json{{"method", "game.jobs"}, {"body", tarn_test::game_params({{"project_id", project}})}},
                {}, rtts);
          const json claimed = drive(
              core, serial, json{{"method", "game.claim"}, {"body", tarn_test::game_params({})}}, {}, rtts);
          if (claimed["ok"] != true || claimed["body"]["value"].is_null())
            fail("large_body: the job was not claimed: " + claimed.dump().substr(0, 400));
          return true;
        }));
  }

  std::printf("%-50s %9s %9s %9s %9s %8s  %s\n", "scenario", "idle p99", "idle max", "p99", "max", "took",
              "engine longest stall (whole session)");
  for (const Row& r : rows)
    std::printf("%-50s %6.2f ms %6.2f ms %6.2f ms %6.1f ms %6.2f s  %s\n", r.scenario.c_str(), r.idle_p99,
                r.idle_max, r.p99, r.max, r.seconds, r.meter.c_str());
  return 0;
}
