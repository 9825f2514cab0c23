// Task terminals through the real tarn-core on the suite's Docker daemon: a
// real TTY (size, order, exit, a flood past the ring, a reader that stops),
// the open rules, input bounds, waits, close with its candidate, and no
// terminal container left after the session.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/e2e/docker/core_client.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace terminals_test {
namespace {

using namespace tarn_e2e;

class TerminalsE2e : public DockerE2e {};

// The TTY's size follows open and resize, raised to 2×2 and cut to 1000×500.
TEST_F(TerminalsE2e, SizeFollowsOpenAndResize) {
  Core core(data(), socket_);
  const std::string task = ready_task(core);
  const std::string term = core.open(task, 0, 0)["terminal_id"];
  std::uint64_t at = 0;
  struct Case {
    std::optional<std::pair<int, int>> resize;  // cols, rows
    std::string rows_cols;
  } cases[] = {
      {std::nullopt, "2 2"}, {{{5000, 900}}, "500 1000"}, {{{80, 24}}, "24 80"}, {{{1, 65535}}, "500 2"}};
  for (const auto& c : cases) {
    if (c.resize)
      core.ok("terminal.resize",
              {{"terminal_id", term}, {"cols", c.resize->first}, {"rows", c.resize->second}});
    core.type(term, "echo \"S:$(stty size):E\"\n");
    std::smatch m;
    core.until(term, at, "S:([0-9]+ [0-9]+):E", &m);
    EXPECT_EQ(m[1].str(), c.rows_cols);
  }
  EXPECT_EQ(core.ok("terminal.close", {{"terminal_id", term}})["candidate"], nullptr);
}

// Lines typed one input at a time come back in order, with offsets that
// follow on; after exit the rest comes, then closed at the end offset, and
// input fails.
TEST_F(TerminalsE2e, OrderThenExit) {
  Core core(data(), socket_);
  const std::string task = ready_task(core);
  const std::string term = core.open(task)["terminal_id"];
  constexpr int lines = 40;
  for (int i = 0; i < lines; ++i) core.type(term, fmt::format("echo N$(({}+1000))\n", i));
  std::uint64_t at = 0;
  const std::string out = core.until(term, at, "N1039\r?\n");
  std::size_t pos = 0;
  for (int i = 0; i < lines; ++i) {
    const auto found = out.find(fmt::format("N{}", 1000 + i), pos);
    ASSERT_NE(found, std::string::npos) << i << " missing or out of order in " << out;
    pos = found;
  }

  core.type(term, "echo bye; exit\n");
  std::string rest;
  Core::Read r;
  do {
    r = core.read(term, at, 5000);
    EXPECT_EQ(r.next, at + r.bytes.size());
    at = r.next;
    rest += r.bytes;
  } while (!r.closed);
  EXPECT_NE(rest.find("bye"), std::string::npos) << rest;
  // Whatever came just before the end is still there, then nothing.
  do {
    r = core.read(term, at);
    at = r.next;
  } while (!r.bytes.empty());
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.next, at);
  json refused = core.err("terminal.input", {{"terminal_id", term}, {"data", "echo again\n"}});
  EXPECT_EQ(refused["code"], "IO_ERROR");
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with("terminal input: ")) << refused.dump();
  EXPECT_EQ(core.ok("terminal.close", {{"terminal_id", term}})["candidate"], nullptr);
}

// 4 MiB of random data through base64: a read from 0 reports the gap and
// continues from the oldest byte held; the ring holds exactly 1 MiB.
TEST_F(TerminalsE2e, FloodKeepsTheNewestMiB) {
  Core core(data(), socket_);
  const std::string task = ready_task(core);
  const std::string term = core.open(task)["terminal_id"];
  core.type(term, "head -c 4194304 /dev/urandom | base64; echo FLOOD$((1+1)); exit\n");
  // A read past the end waits until the terminal ends.
  Core::Read r;
  const auto limit = Clock::now() + 120s;
  do {
    r = core.read(term, std::uint64_t(1) << 40, 25000);
  } while (!r.closed && Clock::now() < limit);
  ASSERT_TRUE(r.closed);
  r = core.read(term, 0);
  EXPECT_TRUE(r.gap);
  ASSERT_EQ(r.bytes.size(), 65536u);
  const std::uint64_t start = r.next - r.bytes.size();
  std::uint64_t at = r.next;
  std::string tail;
  while (true) {
    Core::Read n = core.read(term, at);
    EXPECT_FALSE(n.gap);
    if (n.bytes.empty()) break;
    tail = n.bytes;
    at = n.next;
  }
  EXPECT_EQ(at - start, 1'048'576u);
  EXPECT_GT(at, 4'194'304u * 4 / 3);
  EXPECT_NE(tail.find("FLOOD2"), std::string::npos);
  // A read inside the held bytes is no gap.
  EXPECT_FALSE(core.read(term, start).gap);
}

// A reader that stops does not stop the shell: it keeps writing (a counter
// in the workspace grows, seen from a second terminal) and the next read
// reports the gap.
TEST_F(TerminalsE2e, StoppedReaderDoesNotStopTheShell) {
  Core core(data(), socket_);
  const std::string task = ready_task(core);
  const std::string busy = core.open(task)["terminal_id"];
  core.type(busy, "i=0; while :; do i=$((i+1)); echo $i > /workspace/.count; yes | head -c 65536; done\n");
  const std::string look = core.open(task)["terminal_id"];
  // The counter, once the loop has written it.
  auto count = [&](std::uint64_t& at) -> long long {
    for (int tries = 0; tries < 100; ++tries) {
      core.type(look, "echo \"C:$(cat /workspace/.count 2>/dev/null):E\"\n");
      std::smatch m;
      core.until(look, at, "\nC:([0-9]*):E", &m);
      if (!m[1].str().empty()) return std::stoll(m[1].str());
    }
    ADD_FAILURE() << "the counter never appeared";
    return 0;
  };
  std::uint64_t at = 0;
  const auto first = count(at);
  // The reader of `busy` stays away until twenty more rounds have passed: they
  // are past the 1 MiB ring.
  std::uint64_t at2 = at;
  auto second = count(at2);
  for (int i = 0; i < 130 && second <= first + 20; ++i) {
    std::this_thread::sleep_for(1s);
    second = count(at2);
  }
  EXPECT_GT(second, first + 20);
  EXPECT_TRUE(core.read(busy, 0).gap);
  core.ok("terminal.close", {{"terminal_id", look}});
  core.ok("terminal.close", {{"terminal_id", busy}});
}

// Which opens are refused, and which terminals may write.
TEST_F(TerminalsE2e, OpenRules) {
  Core core(data(), socket_);
  const std::string task = ready_task(core);

  // Eight at most, those still registered after their shell ended included.
  std::vector<json> open;
  for (int i = 0; i < 8; ++i) open.push_back(core.open(task));
  EXPECT_EQ(open[0]["writable"], true);
  EXPECT_EQ(open[0]["note"], nullptr);
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(open[i]["writable"], false);
    EXPECT_EQ(open[i]["note"], "another terminal is writing to this task; files are read-only here");
  }
  json ninth = core.err("terminal.open", {{"task_id", task}, {"cols", 80}, {"rows", 24}});
  EXPECT_EQ(ninth["code"], "LIMIT_EXCEEDED");
  EXPECT_EQ(ninth["message"], "too many terminals open");
  EXPECT_EQ(ninth["retry_class"], "USER_ACTION");
  // The writable one ends but stays registered: a new one is still read-only.
  const std::string writer = open[0]["terminal_id"];
  core.type(writer, "exit\n");
  Core::Read r;
  do r = core.read(writer, std::uint64_t(1) << 40, 25000);
  while (!r.closed);
  core.ok("terminal.close", {{"terminal_id", open[1]["terminal_id"]}});
  json again = core.open(task);
  EXPECT_EQ(again["writable"], false);
  for (std::size_t i = 0; i < open.size(); ++i)
    if (i != 1) core.ok("terminal.close", {{"terminal_id", open[i]["terminal_id"]}});
  // Only read-only terminals left: the next is writable.
  json writable = core.open(task);
  EXPECT_EQ(writable["writable"], true);
  core.ok("terminal.close", {{"terminal_id", again["terminal_id"]}});
  core.ok("terminal.close", {{"terminal_id", writable["terminal_id"]}});

  const std::string failed = ready_task(core);
  sql(fmt::format("UPDATE tasks SET state = 'FAILED' WHERE id = '{}'", failed));
  const std::string completed = ready_task(core);
  sql(fmt::format("UPDATE tasks SET state = 'COMPLETED' WHERE id = '{}'", completed));
  const std::string unready = ready_task(core);
  sql(fmt::format("UPDATE sandbox_workspaces SET state = 'removed' WHERE task_id = '{}'", unready));
  const std::string old_epoch = ready_task(core);
  sql(fmt::format("UPDATE tasks SET attempt_epoch = attempt_epoch + 1 WHERE id = '{}'", old_epoch));
  const std::string gone = ready_task(core);
  ASSERT_TRUE(run(direct_->remove_volume(volume_of(gone))));

  struct Case {
    std::string what, task, code, message, retry;
  } cases[] = {
      {"unknown task", "task_nope", "NOT_FOUND", "unknown task", "NEVER"},
      {"completed", completed, "INVALID_TRANSITION", "the task has ended", "NEVER"},
      {"no ready row", unready, "RESOURCE_LOST", "the task has no sandbox workspace", "USER_ACTION"},
      {"earlier epoch's row", old_epoch, "RESOURCE_LOST", "the task has no sandbox workspace", "USER_ACTION"},
      {"volume gone", gone, "RESOURCE_LOST", "the sandbox workspace is gone", "USER_ACTION"},
  };
  for (const auto& c : cases) {
    json e = core.err("terminal.open", {{"task_id", c.task}, {"cols", 80}, {"rows", 24}});
    EXPECT_EQ(e["code"], c.code) << c.what << ": " << e.dump();
    EXPECT_EQ(e["message"], c.message) << c.what;
    EXPECT_EQ(e["retry_class"], c.retry) << c.what;
  }
  // A failed task goes on to its workspace and opens.
  json on_failed = core.open(failed);
  EXPECT_EQ(on_failed["writable"], true);
  core.ok("terminal.close", {{"terminal_id", on_failed["terminal_id"]}});
}

// With the local runtime chosen and Docker not running, open names what
// needs Docker.
TEST_F(TerminalsE2e, LocalRuntimeWithoutDocker) {
  FrameClient client(
      tarn_test::core_binary(),
      FrameClient::Options{.args = {"--data-dir", data().string()},
                           .env = {{"DOCKER_HOST", "unix://" + (tmp_ / "none.sock").string()}}});
  client.handshake();
  json ws = client.call("c0", "workspace.open", {{"root_path", (tmp_ / "ws").string()}}, 30s);
  json created = client.call("c01", "task.create",
                             {{"workspace_id", ws["body"]["workspace_id"]},
                              {"user_request", "work"},
                              {"client_command_id", "cc-local"}},
                             30s);
  ASSERT_EQ(created["ok"], true) << created.dump();
  const std::string task = created["body"]["task_id"];
  // A ready row as preparation would leave it.
  sql(fmt::format(
      "INSERT INTO sandbox_workspaces (volume, task_id, epoch, snapshot_id, image, image_digest, state, "
      "created_at_ms) SELECT 'tarn-ws-local', id, attempt_epoch, snapshot_id, 'alpine:3', 'sha256:0', "
      "'ready', 0 FROM tasks WHERE id = '{}'",
      task));
  json configured = client.call("c1", "sandbox.configure", {{"local_runtime", "macos"}}, 30s);
  ASSERT_EQ(configured["ok"], true) << configured.dump();
  json e = client.call("c2", "terminal.open", {{"task_id", task}, {"cols", 80}, {"rows", 24}}, 30s);
  ASSERT_EQ(e["ok"], false) << e.dump();
  EXPECT_EQ(e["error"]["code"], "SANDBOX_UNAVAILABLE");
  EXPECT_EQ(e["error"]["retry_class"], "USER_ACTION");
  EXPECT_EQ(
      e["error"]["message"],
      "The task\u2019s sandbox shell needs Docker, which isn\u2019t running on this Mac. The Terminal panel "
      "opens your own shell in this project.");
  client.close_stdin();
  EXPECT_EQ(client.wait_exit(60s), 0);
}

// Input bounds, reads that do not wait, reads that wake, and ids that are
// not known.
TEST_F(TerminalsE2e, InputAndWaits) {
  Core core(data(), socket_);
  const std::string task = ready_task(core);
  const std::string term = core.open(task)["terminal_id"];
  // A prompt the test can wait for: once it follows the last command's
  // output, the shell waits for input and nothing more comes.
  core.type(term, "PS1='READY:'\n");
  // 1,024 comment lines of 64 bytes: exactly 64 KiB.
  std::string exact;
  for (int i = 0; i < 1024; ++i) exact += "#" + std::string(62, 'x') + "\n";
  ASSERT_EQ(exact.size(), 65536u);
  core.type(term, exact);
  json over = core.err("terminal.input", {{"terminal_id", term}, {"data", exact + "#"}});
  EXPECT_EQ(over["code"], "INVALID_REQUEST");
  EXPECT_EQ(over["message"], "input is larger than 64 KiB");
  core.type(term, "echo MARK$((2+3))\n");
  std::uint64_t at = 0;
  const std::string out = core.until(term, at, "MARK5\r?\nREADY:");
  // Every accepted byte reached the shell; the refused one did not.
  EXPECT_EQ(out.find("x#"), std::string::npos);

  // Without wait_ms (or with null) a read at the end answers at once.
  for (bool with_null : {false, true}) {
    json b = {{"terminal_id", term}, {"offset", std::to_string(at)}};
    if (with_null) b["wait_ms"] = nullptr;
    const auto t0 = Clock::now();
    json r = core.ok("terminal.read", b);
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_EQ(r["data_base64"], "");
    EXPECT_EQ(r["next_offset"], std::to_string(at));
  }
  // A waiting read wakes on output.
  const std::string id = core.next_id();
  core.client().send(tarn_test::request(
      id, "terminal.read", {{"terminal_id", term}, {"offset", std::to_string(at)}, {"wait_ms", 20000}}));
  const auto t0 = Clock::now();
  core.type(term, "echo WOKE\n");
  std::optional<json> woke;
  while (!woke) {
    auto f = core.client().read(30s);
    ASSERT_TRUE(f);
    if ((*f).value("request_id", "") == id) woke = *f;
  }
  EXPECT_LT(Clock::now() - t0, 10s);
  ASSERT_EQ((*woke)["ok"], true) << woke->dump();
  EXPECT_FALSE(unbase64((*woke)["body"]["data_base64"]).empty());

  json bad = core.err("terminal.read", {{"terminal_id", term}, {"offset", "12a"}});
  EXPECT_EQ(bad["code"], "INVALID_REQUEST");
  EXPECT_EQ(bad["message"], "offset must be a decimal integer");
  for (const char* method : {"terminal.read", "terminal.input", "terminal.resize", "terminal.close"}) {
    json body = {{"terminal_id", "term_nope"}};
    if (std::string_view(method) == "terminal.read") body["offset"] = "0";
    if (std::string_view(method) == "terminal.input") body["data"] = "x";
    if (std::string_view(method) == "terminal.resize") body.update({{"cols", 1}, {"rows", 1}});
    json e = core.err(method, body);
    EXPECT_EQ(e["code"], "NOT_FOUND") << method;
    EXPECT_EQ(e["message"], "unknown terminal") << method;
  }
  core.ok("terminal.close", {{"terminal_id", term}});
}

// What a close answers, and that the session's end leaves no terminal
// container behind.
TEST_F(TerminalsE2e, CloseAndSessionEnd) {
  std::string bind_task;
  {
    Core core(data(), socket_);
    const std::string task = ready_task(core);
    const std::string snapshot =
        query(data(), fmt::format("SELECT snapshot_id FROM tasks WHERE id = '{}'", task));

    // Unchanged: null; the read-only one: null even though files changed.
    json quiet = core.open(task);
    EXPECT_EQ(core.ok("terminal.close", {{"terminal_id", quiet["terminal_id"]}})["candidate"], nullptr);
    json writer = core.open(task);
    json reader = core.open(task);
    ASSERT_EQ(writer["writable"], true);
    ASSERT_EQ(reader["writable"], false);
    std::uint64_t at = 0;
    core.type(writer["terminal_id"], "echo changed > a.txt; echo new > b.txt; echo DONE$((1))\n");
    core.until(writer["terminal_id"], at, "DONE1");
    EXPECT_EQ(core.ok("terminal.close", {{"terminal_id", reader["terminal_id"]}})["candidate"], nullptr);
    json made = core.ok("terminal.close", {{"terminal_id", writer["terminal_id"]}})["candidate"];
    ASSERT_TRUE(made.is_object()) << made.dump();
    EXPECT_EQ(made["summary"], "Terminal changes (not verified)");
    EXPECT_EQ(made["base_snapshot_id"], snapshot);
    EXPECT_EQ(made["file_count"], 2);
    json twice = core.err("terminal.close", {{"terminal_id", writer["terminal_id"]}});
    EXPECT_EQ(twice["code"], "NOT_FOUND");
    EXPECT_EQ(twice["message"], "unknown terminal");

    // A workspace bound to a folder is written directly: nothing to capture.
    bind_task = ready_task(core);
    sql(fmt::format("UPDATE sandbox_workspaces SET volume = 'bind:{}' WHERE task_id = '{}'",
                    (tmp_ / "ws").string(), bind_task));
    json bound = core.open(bind_task);
    ASSERT_EQ(bound["writable"], true);
    at = 0;
    core.type(bound["terminal_id"], "echo bound > c.txt; echo DONE$((2))\n");
    core.until(bound["terminal_id"], at, "DONE2");
    EXPECT_EQ(core.ok("terminal.close", {{"terminal_id", bound["terminal_id"]}})["candidate"], nullptr);

    // Left open for the session's end.
    core.open(task);
    core.open(task);
    EXPECT_EQ(terminal_containers().size(), 2u);
  }
  EXPECT_TRUE(terminal_containers().empty());
  (void)fs::remove(tmp_ / "ws" / "c.txt");
}

}  // namespace
}  // namespace terminals_test
