// tarn-demo: one agent run of the engine, end to end, on a sample project.
//   tarn-demo build/bin/tarn-core DIR
// It writes a small Python package with a bug under DIR/sample (a git
// repository), starts a scripted model provider on loopback and tarn-core on
// DIR/data, and runs one agent in the local sandbox: it reads the code, runs
// the tests (they fail), edits the file, runs them again (they pass) and
// finishes (the finish call ends the run). The streamed answer, the tool
// calls with the first lines of their results, the engine's own checks and
// the state changes are printed as they arrive; then the run's changes are
// applied to the project and shown as its git diff, and the engine's log is
// left in DIR/tarn-core.log.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/frame_client.hpp"
#include "tests/support/provider_thread.hpp"
#include "tests/support/scripted_provider.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using tarn_test::Step;

constexpr const char* MODEL = "anthropic/claude-sonnet-5.5";
constexpr const char* MARKER = ".tarn-demo";

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

int sh(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The sample project: `add` subtracts, and its test says so.
void make_project(const fs::path& root) {
  if (fs::exists(root)) {
    if (!fs::exists(root / MARKER))
      throw std::runtime_error(root.string() +
                               " exists and was not made by this demo; choose another folder");
    fs::remove_all(root);
  }
  write(root / MARKER, "");
  write(root / ".gitignore", std::string(MARKER) + "\n__pycache__/\n");
  write(root / "calc" / "__init__.py", "");
  write(root / "calc" / "ops.py",
        "def add(a, b):\n"
        "    \"\"\"The sum of a and b.\"\"\"\n"
        "    return a - b\n");
  write(root / "tests" / "__init__.py", "");
  write(root / "tests" / "test_ops.py",
        "import unittest\n\n"
        "from calc.ops import add\n\n\n"
        "class AddTest(unittest.TestCase):\n"
        "    def test_adds(self):\n"
        "        self.assertEqual(add(2, 3), 5)\n");
  const std::string git = "git -C " + quoted(root) + " -c user.name=demo -c user.email=demo@localhost ";
  if (sh(git + "init -q") != 0 || sh(git + "add -A") != 0 || sh(git + "commit -q -m 'The calculator'") != 0)
    throw std::runtime_error("git could not make the sample repository");
}

// Stream payloads of the chat-completions form.
std::string text_delta(const std::string& t) {
  return json({{"model", MODEL}, {"choices", json::array({{{"index", 0}, {"delta", {{"content", t}}}}})}})
      .dump();
}
std::string tool_call(const std::string& id, const std::string& name, const json& args, int index) {
  json tc = {{"index", index},
             {"id", id},
             {"type", "function"},
             {"function", {{"name", name}, {"arguments", args.dump()}}}};
  return json({{"choices", json::array({{{"index", 0}, {"delta", {{"tool_calls", json::array({tc})}}}}})}})
      .dump();
}
std::string end_of(const std::string& reason, int prompt, int completion, double cost) {
  return json({{"choices",
                json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", reason}}})},
               {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"cost", cost}}}})
      .dump();
}

// One model answer: words streamed a few at a time, then the tool calls.
Reply answer(const std::string& words, const std::vector<std::pair<std::string, json>>& calls, int turn) {
  Reply r;
  r.headers = {{"content-type", "text/event-stream"}};
  auto send = [&r](const std::string& payload) { r.body.push_back(Step::send("data: " + payload + "\n\n")); };
  std::string piece;
  for (char c : words) {
    piece += c;
    if (c == ' ' && piece.size() > 12) {
      send(text_delta(piece));
      r.body.push_back(Step::sleep(std::chrono::milliseconds(30)));
      piece.clear();
    }
  }
  if (!piece.empty()) send(text_delta(piece));
  int index = 0;
  for (const auto& [name, args] : calls) {
    send(tool_call("call_" + std::to_string(turn) + "_" + std::to_string(index), name, args, index));
    ++index;
  }
  send(end_of(calls.empty() ? "stop" : "tool_calls", 900 + 150 * turn, 60, 0.0021));
  send("[DONE]");
  return r;
}

std::vector<Reply> script() {
  // -B: the fix keeps ops.py's size, and it lands within a second of the
  // copy's fill, so a bytecode cache written by the first run would still
  // match the source's stamp (seconds and size) and hide the fix.
  const std::string tests = "python3 -B -m unittest -q";
  return {
      answer("I'll look at the project first. ",
             {{"list_files", {{"path", ""}}}, {"read_file", {{"path", "calc/ops.py"}}}}, 1),
      answer("Let me run the tests to see what fails. ", {{"run_command", {{"command", tests}}}}, 2),
      answer("`add` subtracts instead of adding. I'll find its uses and fix it. ",
             {{"search", {{"pattern", "add\\("}}},
              {"edit_file",
               {{"path", "calc/ops.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}}}},
             3),
      answer("Now the tests again. ", {{"run_command", {{"command", tests}}}}, 4),
      answer("The tests pass. ",
             {{"finish", {{"summary", "Fixed `add` in calc/ops.py: it subtracted b from a."}}}}, 5),
  };
}

using Provider = tarn_test::ProviderThread;

class Core {
 public:
  Core(const std::string& binary, const fs::path& data, const std::string& provider)
      : client_(binary, tarn_test::FrameClient::Options{
                            .args = {"--data-dir", data.string(), "--scripted-provider", provider}}) {
    json ack = client_.handshake("tarn-demo");
    if (ack["control"]["storage_ready"] != true)
      throw std::runtime_error("tarn-core is not ready: " + ack.dump());
  }
  json ok(const std::string& method, json body) {
    json r = client_.call("d" + std::to_string(++n_), method, std::move(body), std::chrono::seconds(60));
    if (r["ok"] != true) throw std::runtime_error(method + " failed: " + r.dump());
    return r["body"];
  }
  int stop() {
    client_.send(tarn_test::shutdown("demo done"));
    client_.close_stdin();
    return client_.wait_exit();
  }
  std::string log() { return client_.stderr_text(); }

 private:
  tarn_test::FrameClient client_;
  int n_ = 0;
};

// The first lines of a tool's result, indented under it, and how many more.
std::string result_lines(const std::string& summary) {
  constexpr std::size_t SHOWN = 4;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= summary.size()) {
    const std::size_t end = std::min(summary.find('\n', start), summary.size());
    lines.push_back(summary.substr(start, end - start));
    start = end + 1;
  }
  while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  // A long line (a command's output) is cut at a character's start.
  auto cut = [](std::string line) {
    constexpr std::size_t WIDTH = 160;
    if (line.size() <= WIDTH) return line;
    std::size_t end = WIDTH;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    return line.substr(0, end) + "…";
  };
  std::string out = cut(lines.front());
  for (std::size_t i = 1; i < lines.size() && i < SHOWN; ++i) out += "\n       " + cut(lines[i]);
  if (lines.size() > SHOWN) out += "\n       (" + std::to_string(lines.size() - SHOWN) + " more lines)";
  return out;
}

// Prints the events of one run readably, as they arrive. A tool's result
// event carries its first line only; the whole result is in the run's
// transcript once the run has gone on past it (the next tool call, the next
// model answer, a change of the run), so a result waits for that, and what
// came after it waits behind it.
class Shower {
 public:
  // The items of the run's transcript ("agent.transcript").
  using Transcript = std::function<json()>;
  explicit Shower(Transcript transcript) : transcript_(std::move(transcript)) {}

  // True once the run has stopped working.
  bool show(const json& ev) {
    const std::string type = ev.value("type", "");
    if (type == "agent_tool_call" || type == "agent_delta" || type == "agent_text" ||
        type == "agent_run_changed")
      release();
    if (!held_.empty() || type == "agent_tool_result")
      held_.push_back(ev);
    else
      print(ev, nullptr);
    if (type != "agent_run_changed") return false;
    const std::string state = ev["run"].value("state", "");
    return state != "RUNNING" && state != "VERIFYING";
  }
  void finish() {
    release();
    flush_commands();
    if (mid_line_) std::cout << "\n";
    mid_line_ = false;
  }

 private:
  void release() {
    if (held_.empty()) return;
    const json items = transcript_();
    for (const json& ev : held_) print(ev, &items);
    held_.clear();
  }
  void print(const json& ev, const json* items) {
    const std::string type = ev.value("type", "");
    if (type == "check_recorded") {
      show_check(ev["check"]);
      return;
    }
    // An operation's end is shown once it is known whose command it was: the
    // engine's own checks record theirs right after it.
    flush_commands();
    if (type == "operation_finished") {
      commands_.push_back(ev);
    } else if (type == "agent_delta" && ev.value("kind", "") == "text") {
      if (!mid_line_) std::cout << "  agent: ";
      std::cout << ev.value("text", "") << std::flush;
      mid_line_ = true;
    } else if (type == "agent_tool_call") {
      line("  -> " + ev.value("name", "") + ": " + ev.value("summary", ""));
    } else if (type == "agent_tool_result") {
      std::string text = ev.value("summary", "");
      if (items && items->is_array())
        for (const json& item : *items)
          if (item.value("role", "") == "tool" && item.value("call_id", "") == ev.value("call_id", ""))
            text = item.value("content", text);
      line(std::string("     ") + (ev.value("ok", false) ? "ok: " : "failed: ") + result_lines(text));
    } else if (type == "task_state_changed") {
      line("  [task " + ev.value("state", "") + "]");
    } else if (type == "candidate_created") {
      line("  [changes kept as candidate " + ev["candidate"].value("candidate_id", "") + "]");
    } else if (type == "agent_run_changed") {
      const std::string state = ev["run"].value("state", "");
      // VERIFYING is still the run's work: the engine checks the result.
      if (state != last_state_ && state != "RUNNING") line("  [run " + state + "]");
      last_state_ = state;
    }
  }
  void line(const std::string& text) {
    if (mid_line_) std::cout << "\n";
    mid_line_ = false;
    std::cout << text << "\n";
  }
  void show_check(const json& check) {
    const std::string op = check.value("operation_id", "");
    std::erase_if(commands_, [&op](const json& c) { return c.value("operation_id", "") == op; });
    std::string text = "  [" + check.value("kind", "") + " check " + check.value("outcome", "") + ": " +
                       check.value("command", "");
    if (const auto t = check.find("tests"); t != check.end() && t->is_object())
      text += "; " + std::to_string(t->value("passed", 0)) + " passed, " +
              std::to_string(t->value("failed", 0)) + " failed";
    line(text + "]");
  }
  void flush_commands() {
    for (const json& c : commands_) line("  [command " + c.value("status", "") + "]");
    commands_.clear();
  }

  Transcript transcript_;
  std::vector<json> held_;
  std::vector<json> commands_;
  bool mid_line_ = false;
  std::string last_state_;
};

// "6750 tokens in, 300 out, cost $0.0105".
std::string usage_text(const json& usage) {
  std::string out =
      usage.value("input_tokens", "0") + " tokens in, " + usage.value("output_tokens", "0") + " out";
  if (const auto cost = usage.find("cost_usd"); cost != usage.end() && cost->is_number())
    out += fmt::format(", cost ${:.4f}", cost->get<double>());
  return out;
}

int demo(const std::string& binary, const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path project = fs::absolute(dir / "sample");
  make_project(project);
  std::cout << "sample project: " << project.string() << " (calc/ops.py: add() subtracts)\n";

  Provider provider;
  provider.server.on("/models/" + std::string(MODEL) + "/endpoints",
                     Reply::json(200, json({{"data",
                                             {{"endpoints", json::array({{{"supported_parameters", {"tools"}},
                                                                          {"context_length", 200000}}})}}}})
                                          .dump()));
  provider.server.on("/chat/completions", script());
  std::cout << "scripted model provider: " << provider.server.base_url() << "\n";

  Core core(binary, fs::absolute(dir / "data"), provider.server.base_url());
  std::cout << "tarn-core on " << fs::absolute(dir / "data").string() << "\n\n";
  core.ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-demo-scripted"}});
  // The local sandbox (bubblewrap): no Docker needed for the demo.
  core.ok("sandbox.configure", {{"local_runtime", "macos"}});
  const std::string workspace = core.ok("workspace.open", {{"root_path", project.string()}})["workspace_id"];
  const std::string after = core.ok("events.list", {{"after_seq", "0"}, {"limit", 1}})["latest_seq"];

  const std::string request = "The test suite fails: fix the bug.";
  std::cout << "you: " << request << "\n";
  const std::string task =
      core.ok("agent.start", {{"workspace_id", workspace},
                              {"user_request", request},
                              {"client_command_id", "demo-" + std::to_string(::time(nullptr))}})["task_id"];
  std::string seq = after;
  Shower shower([&core, &task] { return core.ok("agent.transcript", {{"task_id", task}})["items"]; });
  bool ended = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!ended) {
    if (std::chrono::steady_clock::now() > give_up)
      throw std::runtime_error("the run did not end in 3 minutes");
    json page = core.ok("events.list", {{"after_seq", seq}, {"limit", 200}, {"wait_ms", 1000}});
    for (const auto& rec : page["events"]) {
      seq = rec["seq"];
      const json& ev = rec["event"];
      ended = shower.show(ev) || ended;
    }
  }
  shower.finish();

  json run = core.ok("agent.get", {{"task_id", task}});
  std::cout << "\nrun " << run["state"].get<std::string>() << " after " << run["turns"] << " turns; "
            << usage_text(run["usage"]) << "\n";
  if (!run["candidate_id"].is_string()) throw std::runtime_error("the run left no changes: " + run.dump());
  const std::string candidate = run["candidate_id"];
  json diff = core.ok("candidate.diff", {{"candidate_id", candidate}});
  std::cout << "changed files:";
  for (const auto& f : diff["files"])
    std::cout << " " << f["path"].get<std::string>() << " (" << f["change"].get<std::string>() << ")";
  std::cout << "\n";
  json applied =
      core.ok("candidate.apply", {{"candidate_id", candidate}, {"client_command_id", "apply-" + candidate}});
  std::cout << "applied to the project: " << applied["applied_paths"].dump() << "\n\n";
  std::cout.flush();
  if (sh("git -C " + quoted(project) + " --no-pager diff") != 0) throw std::runtime_error("git diff failed");
  const int code = core.stop();
  const fs::path log = fs::absolute(dir / "tarn-core.log");
  write(log, core.log());
  std::cout << "\nthe engine's log (its standard error): " << log.string() << "\n"
            << "its data directory: " << fs::absolute(dir / "data").string() << "\n";
  if (code != 0) {
    std::cerr << "tarn-core exited with " << code << "; its log:\n" << core.log();
    return 1;
  }
  return run["state"] == "FAILED" ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TARN_CORE DIR\n", argv[0]);
    return 2;
  }
  try {
    return demo(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo: %s\n", e.what());
    return 1;
  }
}
