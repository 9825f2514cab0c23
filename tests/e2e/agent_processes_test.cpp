// The agent's process tools through the real binary on the local (bubblewrap)
// runtime: a scripted model starts, reads and stops background processes, and
// the reports it is sent back are checked; whatever still runs when the run
// ends is killed with it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/provider_thread.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace agent_processes_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::Reply;
using namespace std::chrono_literals;

constexpr const char* MODEL = "anthropic/claude-sonnet-5.5";

using Provider = tarn_test::ProviderThread;

std::string tool_call(const std::string& id, const std::string& name, const json& args) {
  json tc = {{"index", 0},
             {"id", id},
             {"type", "function"},
             {"function", {{"name", name}, {"arguments", args.dump()}}}};
  return json({{"choices", json::array({{{"index", 0}, {"delta", {{"tool_calls", json::array({tc})}}}}})}})
      .dump();
}
std::string text(const std::string& t) {
  return json({{"model", MODEL}, {"choices", json::array({{{"index", 0}, {"delta", {{"content", t}}}}})}})
      .dump();
}
std::string finish(const std::string& reason) {
  return json({{"choices",
                json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", reason}}})},
               {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}, {"cost", 0.0}}}})
      .dump();
}
Reply turn(const std::string& id, const std::string& name, const json& args) {
  return Reply::sse({tool_call(id, name, args), finish("tool_calls"), "[DONE]"});
}

int processes_with(const std::string& marker) {
  return static_cast<int>(tarn_test::pids_with(marker).size());
}

// The core on the local runtime, with the scripted provider and a fake daemon.
FrameClient::Options core_options(const fs::path& tmp, tarn_test::ScriptedProvider& p,
                                  tarn_test::FakeDocker& docker) {
  return FrameClient::Options{
      .args = {"--data-dir", (tmp / "data").string(), "--scripted-provider", p.base_url()},
      .env = {{"DOCKER_HOST", "unix://" + docker.path()},
              {"HOME", (tmp / "home").string()},
              {"SHELL", "/usr/bin/dash"}},
      .unset_env = {}};
}

int next_call = 0;

json ok_call(FrameClient& client, std::string_view method, json body) {
  json r = client.call("r" + std::to_string(++next_call), method, std::move(body), 60s);
  EXPECT_EQ(r["ok"], true) << method << ": " << r.dump();
  return r["body"];
}

// Starts a run on tmp/ws through a core past its handshake; its task's id.
std::string start_run(FrameClient& client, const fs::path& tmp, const std::string& request) {
  ok_call(client, "credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  ok_call(client, "sandbox.configure", {{"local_runtime", "macos"}});
  const std::string ws =
      ok_call(client, "workspace.open", {{"root_path", (tmp / "ws").string()}})["workspace_id"];
  return ok_call(client, "agent.start",
                 {{"workspace_id", ws}, {"user_request", request}, {"client_command_id", "s1"}})["task_id"];
}

// The run once it stopped working (RUNNING or VERIFYING).
json await_end(FrameClient& client, const std::string& task) {
  json run;
  for (int i = 0; i < 1200; ++i) {
    run = ok_call(client, "agent.get", {{"task_id", task}});
    if (run["state"] != "RUNNING" && run["state"] != "VERIFYING") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(run["state"], "RUNNING") << run.dump();
  return run;
}

// Starts a run on tmp/ws through a core past its handshake and answers it once it stopped working.
json run_to_its_end(FrameClient& client, const fs::path& tmp, const std::string& request) {
  return await_end(client, start_run(client, tmp, request));
}

// The tool answers, as the run's fullest request to the model holds them.
std::vector<std::string> tool_answers(const tarn_test::ScriptedProvider& p) {
  std::vector<std::string> answers;
  for (const auto& request : p.requests()) {
    if (request.target.find("/chat/completions") == std::string::npos) continue;
    std::vector<std::string> in_request;
    const json body = json::parse(request.body);
    for (const auto& m : body["messages"])
      if (m["role"] == "tool")
        in_request.push_back(m["content"].is_string() ? m["content"].get<std::string>()
                                                      : m["content"].dump());
    if (in_request.size() > answers.size()) answers = std::move(in_request);
  }
  return answers;
}

void serve_endpoints(tarn_test::ScriptedProvider& p) {
  p.on("/models/" + std::string(MODEL) + "/endpoints",
       Reply::json(
           200, json({{"data",
                       {{"endpoints", {{{"supported_parameters", {"tools"}}, {"context_length", 100000}}}}}}})
                    .dump()));
}

std::string proc_file(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string comm_of(int pid) {
  std::string comm = proc_file(pid, "comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// The state letter of `pid` in /proc (0 when gone).
char state_of(int pid) {
  const std::string text = proc_file(pid, "stat");
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

TEST(AgentProcesses, TheToolsReportThroughTheBinary) {
  tarn_test::TempDir tmp("tarn-e2e-procs", "/var/tmp/tarn-sandbox-tests");
  fs::create_directories(tmp / "home");
  tarn_test::write_file(tmp / "ws" / "main.py", "print('hi')\n");
  Provider provider;
  tarn_test::FakeDocker docker((tmp / "d.sock").string(), tarn_test::FakeDocker::Mode::Answers);
  const std::string marker = fmt::format("5{}1", ::getpid());
  const std::string long_one = "echo ready; exec sleep " + marker;
  // The dev server runs on when the run ends; its port marks it.
  const std::string port = std::to_string(30000 + ::getpid() % 10000);
  const std::string server = "exec python3 -m http.server " + port + " --bind 127.0.0.1";
  const std::string curl_loop = "for i in $(seq 100); do curl -s --max-time 2 http://127.0.0.1:" + port +
                                "/main.py && exit 0; sleep 0.1; done; exit 7";

  auto& p = provider.server;
  p.on("/models/" + std::string(MODEL) + "/endpoints",
       Reply::json(
           200, json({{"data",
                       {{"endpoints", {{{"supported_parameters", {"tools"}}, {"context_length", 100000}}}}}}})
                    .dump()));
  p.on("/chat/completions",
       std::vector<Reply>{
           turn("c1", "start_process",
                {{"command", "echo hi; sleep 0.2; echo bye >&2; exit 3"}, {"yield_seconds", 20}}),
           turn("c2", "start_process", {{"command", long_one}, {"yield_seconds", 1}}),
           turn("c3", "read_process", {{"id", "p2"}, {"wait_seconds", 0}}),
           turn("c4", "stop_process", {{"id", "p2"}}),
           turn("c5", "read_process", {{"id", "p2"}}),
           turn("c6", "stop_process", {{"id", "p7"}}),
           turn("c7", "start_process", {{"command", "   "}}),
           turn("c8", "start_process", {{"command", server}, {"yield_seconds", 1}}),
           turn("c9", "run_command", {{"command", curl_loop}}),
           Reply::sse({text("done"), finish("stop"), "[DONE]"}),
       });

  FrameClient client(tarn_test::core_binary(), core_options(tmp.path(), p, docker));
  ASSERT_EQ(client.handshake()["control"]["storage_ready"], true);
  const json run = run_to_its_end(client, tmp.path(), "serve it");

  // The last request to the model holds every tool answer, in order.
  std::vector<std::string> answers;
  const auto requests = p.requests();
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (it->target.find("/chat/completions") == std::string::npos) continue;
    const json body = json::parse(it->body);
    for (const auto& m : body["messages"])
      if (m["role"] == "tool") answers.push_back(m["content"]);
    break;
  }
  const std::vector<std::string> expected = {
      "p1 ended with exit code 3.\nOutput:\nhi\nbye\n",
      "Started p2 in the background: " + long_one + "\nStill running.\nOutput:\nready\n",
      "p2 is still running.\n(no new output)",
      "Stopped p2.\np2 ended.\n(no new output)",
      "no background process p2; start_process returns the ids",
      "no background process p7",
      "command must be 1..=65536 bytes",
  };
  ASSERT_EQ(answers.size(), expected.size() + 2) << run.dump();
  EXPECT_EQ(std::vector<std::string>(answers.begin(), answers.begin() + expected.size()), expected);
  EXPECT_TRUE(
      answers[expected.size()].starts_with("Started p3 in the background: " + server + "\nStill running."))
      << answers[expected.size()];
  // The task's commands meet its dev server on loopback.
  EXPECT_NE(answers.back().find("print('hi')"), std::string::npos) << answers.back();
  // The run's end took the process it left running with it.
  for (int i = 0; i < 200 && processes_with(std::string("http.server") + '\0' + port) > 0; ++i)
    std::this_thread::sleep_for(25ms);
  EXPECT_EQ(processes_with(std::string("http.server") + '\0' + port), 0);
  EXPECT_EQ(processes_with(std::string("sleep") + '\0' + marker), 0);
  client.close_stdin();
  EXPECT_EQ(client.wait_exit(60s), 0) << client.stderr_text();
}

// A background process rewrites a file, same size, right after a capture read
// it: the next capture, within the same second, reads the new contents.
TEST(AgentProcesses, ACaptureAfterABackgroundProcessRewroteAFileSeesItsNewContents) {
  tarn_test::TempDir tmp("tarn-e2e-procs", "/var/tmp/tarn-sandbox-tests");
  fs::create_directories(tmp / "home");
  tarn_test::write_file(tmp / "ws" / "state.txt", "v0\n");
  Provider provider;
  tarn_test::FakeDocker docker((tmp / "d.sock").string(), tarn_test::FakeDocker::Mode::Answers);
  const std::string writer =
      "printf v1 > state.txt; while [ ! -e go ]; do sleep 0.01; done; printf v2 > state.txt; touch done; "
      "exec sleep 60";
  auto& p = provider.server;
  p.on("/models/" + std::string(MODEL) + "/endpoints",
       Reply::json(
           200, json({{"data",
                       {{"endpoints", {{{"supported_parameters", {"tools"}}, {"context_length", 100000}}}}}}})
                    .dump()));
  p.on("/chat/completions",
       std::vector<Reply>{
           turn("c1", "start_process", {{"command", writer}, {"yield_seconds", 0}}),
           turn("c2", "run_command",
                {{"command", "until [ \"$(cat state.txt)\" = v1 ]; do sleep 0.01; done; cat state.txt"}}),
           turn("c3", "run_command", {{"command", "touch go; until [ -e done ]; do sleep 0.01; done"}}),
           turn("c4", "read_file", {{"path", "state.txt"}}),
           Reply::sse({text("done"), finish("stop"), "[DONE]"}),
       });
  FrameClient client(tarn_test::core_binary(), core_options(tmp.path(), p, docker));
  ASSERT_EQ(client.handshake()["control"]["storage_ready"], true);
  const json run = run_to_its_end(client, tmp.path(), "watch it");
  const std::vector<std::string> answers = tool_answers(p);
  ASSERT_EQ(answers.size(), 4u) << run.dump();
  EXPECT_NE(answers[1].find("v1"), std::string::npos) << answers[1];
  EXPECT_NE(answers[3].find("v2"), std::string::npos) << answers[3];
  EXPECT_EQ(answers[3].find("v1"), std::string::npos) << answers[3];
  client.close_stdin();
  EXPECT_EQ(client.wait_exit(60s), 0) << client.stderr_text();
}

// A background process whose spawned child has not exec'd yet waits in the
// kernel and never shows as stopped, though it cannot run while that child is
// held. Here the child waits on a FIFO no one opens, so the parent stays
// there; a spawn loop (the other process) lands there now and then. Each
// capture of the task holds both at once, and the task's files are read.
TEST(AgentProcesses, ACaptureHoldsAProcessWaitingOnItsSpawnedChild) {
  tarn_test::TempDir tmp("tarn-e2e-procs", "/var/tmp/tarn-sandbox-tests");
  fs::create_directories(tmp / "home");
  tarn_test::write_file(tmp / "ws" / "main.py", "print('hi')\n");
  Provider provider;
  tarn_test::FakeDocker docker((tmp / "d.sock").string(), tarn_test::FakeDocker::Mode::Answers);
  const std::string marker = fmt::format("vfork-held-{}", ::getpid());
  const std::string stuck = fmt::format(
      "echo made > made.txt; f=/tmp/{0}; mkfifo $f; exec python3 -c \"import os; os.posix_spawn('/bin/true', "
      "['true'], os.environ, file_actions=[(os.POSIX_SPAWN_OPEN, 3, '$f', os.O_RDONLY, 0)])\" {0}",
      marker);
  const std::string looping = "exec python3 -c \"import subprocess\nwhile True: subprocess.run(['true'])\"";
  auto& p = provider.server;
  serve_endpoints(p);
  Reply last = Reply::sse({text("done"), finish("stop"), "[DONE]"});
  last.held = std::make_shared<std::atomic<bool>>(false);
  p.on("/chat/completions", std::vector<Reply>{
                                turn("c1", "start_process", {{"command", stuck}, {"yield_seconds", 0}}),
                                turn("c2", "start_process", {{"command", looping}, {"yield_seconds", 0}}),
                                last,
                            });
  FrameClient client(tarn_test::core_binary(), core_options(tmp.path(), p, docker));
  ASSERT_EQ(client.handshake()["control"]["storage_ready"], true);
  const std::string task = start_run(client, tmp.path(), "spawn");

  // The run waits on its last answer with both processes started, the first
  // one's parent waiting in the kernel on its child.
  auto waiting = [&] {
    if (p.count("/chat/completions") < 3) return false;
    for (int pid : tarn_test::pids_with(marker))
      if (state_of(pid) == 'D' && comm_of(pid) == "python3") return true;
    return false;
  };
  tarn_test::wait_until([&] { return waiting(); });
  ASSERT_TRUE(waiting());

  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const auto begun = std::chrono::steady_clock::now();
    json r =
        client.call("cap" + std::to_string(i), "task.capture", {{"task_id", task}, {"summary", "held"}}, 60s);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["body"]["file_count"], 1) << r.dump();
  }
  // Each capture continued them.
  for (int pid : tarn_test::pids_with(marker)) EXPECT_NE(state_of(pid), 'T') << pid;

  last.held->store(true);
  const json run = await_end(client, task);
  EXPECT_EQ(tool_answers(p).size(), 2u) << run.dump();
  client.close_stdin();
  EXPECT_EQ(client.wait_exit(60s), 0) << client.stderr_text();
}

// The run's own captures hold the task's background processes as the task's
// capture does: the capture after a command stops the watcher and continues
// it, which its SIGCONT handler writes down.
TEST(AgentProcesses, TheRunsOwnCapturesHoldItsBackgroundProcesses) {
  tarn_test::TempDir tmp("tarn-e2e-procs", "/var/tmp/tarn-sandbox-tests");
  fs::create_directories(tmp / "home");
  tarn_test::write_file(tmp / "ws" / "main.py", "print('hi')\n");
  Provider provider;
  tarn_test::FakeDocker docker((tmp / "d.sock").string(), tarn_test::FakeDocker::Mode::Answers);
  const std::string watcher =
      "exec python3 -c \"import signal, time\n"
      "signal.signal(signal.SIGCONT, lambda *_: open('conts.txt', 'a').write('continued'))\n"
      "open('ready', 'w').close()\n"
      "while True: time.sleep(1)\"";
  auto& p = provider.server;
  serve_endpoints(p);
  p.on("/chat/completions",
       std::vector<Reply>{
           turn("c1", "start_process", {{"command", watcher}, {"yield_seconds", 0}}),
           turn("c2", "run_command", {{"command", "until [ -e ready ]; do sleep 0.01; done; echo up"}}),
           // Its handler runs once the capture after c2 continued it.
           turn("c3", "run_command",
                {{"command",
                  "for i in $(seq 300); do [ -s conts.txt ] && break; sleep 0.01; done; cat conts.txt"}}),
           Reply::sse({text("done"), finish("stop"), "[DONE]"}),
       });
  FrameClient client(tarn_test::core_binary(), core_options(tmp.path(), p, docker));
  ASSERT_EQ(client.handshake()["control"]["storage_ready"], true);
  const json run = run_to_its_end(client, tmp.path(), "watch it");
  const std::vector<std::string> answers = tool_answers(p);
  ASSERT_EQ(answers.size(), 3u) << run.dump();
  EXPECT_NE(answers[1].find("up"), std::string::npos) << answers[1];
  EXPECT_NE(answers[2].find("continued"), std::string::npos) << answers[2];
  client.close_stdin();
  EXPECT_EQ(client.wait_exit(60s), 0) << client.stderr_text();
}

}  // namespace
}  // namespace agent_processes_test
