// Operations on the local (bubblewrap) runtime through the real binary: a
// task prepared into its copy folder, "operation.run" outcomes and their
// stored output, and a core killed mid-command, after which nothing of the
// command survives and the next start settles its row.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tarn-engine/src/storage/sqlite.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace local_runtime_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_engine::storage::Connection;
using tarn_engine::storage::OpenMode;
using tarn_test::FrameClient;
using namespace std::chrono_literals;

// Outside /tmp: the sandbox leaves /tmp writable.
constexpr const char* CONFINED_BASE = "/var/tmp/tarn-sandbox-tests";

struct Core {
  Core(const fs::path& data, const fs::path& home)
      : client(tarn_test::core_binary(),
               FrameClient::Options{.args = {"--data-dir", data.string(), "--smoke-no-docker",
                                             "--scripted-provider", "http://127.0.0.1:9"},
                                    // Login shells: keep this machine's profile out of the commands.
                                    .env = {{"HOME", home.string()}, {"SHELL", "/usr/bin/dash"}},
                                    .unset_env = {"DOCKER_HOST"}}) {
    json ack = client.handshake();
    EXPECT_EQ(ack["control"]["storage_ready"], true) << ack.dump();
  }
  ~Core() {
    if (killed) return;
    client.close_stdin();
    EXPECT_EQ(client.wait_exit(60s), 0) << client.stderr_text();
  }
  json call(std::string_view method, json body, std::chrono::milliseconds limit = 60s) {
    return client.call("r" + std::to_string(++n), method, std::move(body), limit);
  }
  json ok(std::string_view method, json body) {
    json r = call(method, std::move(body));
    EXPECT_EQ(r["ok"], true) << method << ": " << r.dump();
    return r["body"];
  }
  void kill9() {
    ::kill(client.pid(), SIGKILL);
    EXPECT_EQ(client.wait_exit(), 128 + SIGKILL);
    killed = true;
  }
  FrameClient client;
  int n = 0;
  bool killed = false;
};

// Pids whose command line holds `marker` (arguments joined by NUL bytes).
std::vector<int> processes_with(const std::string& marker) { return tarn_test::pids_with(marker); }

class LocalRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn_test::write_file(tmp_ / "ws" / "a.txt", "a\n");
    fs::create_directories(home());
    core_ = std::make_unique<Core>(data(), home());
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    workspace_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  }
  fs::path data() const { return tmp_ / "data"; }
  fs::path home() const { return tmp_ / "home"; }
  std::string ready_task() {
    json task = core_->ok("task.create", {{"workspace_id", workspace_},
                                          {"user_request", "work"},
                                          {"client_command_id", tarn_engine::util::new_id("cc")}});
    const std::string id = task["task_id"];
    json prepared = core_->ok("task.prepare", {{"task_id", id}});
    EXPECT_EQ(prepared["state"], "RUNNING") << prepared.dump();
    return id;
  }
  static json run_body(const std::string& task, const std::string& command,
                       std::optional<std::uint32_t> timeout = {}) {
    json b = {
        {"task_id", task}, {"command", command}, {"client_command_id", tarn_engine::util::new_id("cc")}};
    if (timeout) b["timeout_ms"] = *timeout;
    return b;
  }
  std::string column(const std::string& query) {
    auto c = Connection::open(data() / "tarn.db", OpenMode::ReadOnly);
    if (!c) return "";
    auto st = c->query(query);
    if (!st) return "";
    std::string out;
    for (;;) {
      auto has = st->step();
      if (!has || !*has) break;
      if (!out.empty()) out += "|";
      for (int i = 0; i < st->row().columns(); ++i)
        out += (i ? "," : "") + (st->row().is_null(i) ? std::string("NULL") : st->row().text(i));
    }
    return out;
  }

  tarn_test::TempDir tmp_{"tarn-e2e-local", CONFINED_BASE};
  std::unique_ptr<Core> core_;
  std::string workspace_;
};

TEST_F(LocalRuntime, OperationOutcomes) {
  const std::string task = ready_task();
  const fs::path copy =
      fs::path(column(fmt::format("SELECT substr(volume, 7) FROM sandbox_workspaces WHERE task_id = "
                                  "'{}' AND state = 'ready'",
                                  task)));
  ASSERT_TRUE(fs::exists(copy / "a.txt")) << copy;
  struct Case {
    std::string command;
    std::optional<std::uint32_t> timeout;
    std::string status;
    json exit_code;
    bool timed_out;
    std::string output;
  } cases[] = {
      {"cat a.txt; printf b > b.txt", {}, "SUCCEEDED", 0, false, "a\n"},
      {"echo out; echo err >&2; exit 3", {}, "FAILED", 3, false, "out\nerr\n"},
      {"true", {}, "SUCCEEDED", 0, false, ""},
      // Long enough for the sandbox to start on a loaded machine before the echo.
      {"echo before; sleep 30", 3000, "FAILED", nullptr, true, "before\n"},
      // The sandbox reports a shell's own signal death as 128 + n; only the engine's kill reads as none.
      {"kill -9 $$", {}, "FAILED", 137, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    json info = core_->ok("operation.run", run_body(task, c.command, c.timeout));
    EXPECT_EQ(info["status"], c.status) << info.dump();
    EXPECT_EQ(info.value("exit_code", json()), c.exit_code) << info.dump();
    EXPECT_EQ(info["timed_out"], c.timed_out);
    EXPECT_EQ(info["output_bytes"], std::to_string(c.output.size()));
    const std::string id = info["operation_id"];
    EXPECT_EQ(core_->ok("operation.output", {{"operation_id", id}, {"offset", "0"}, {"limit", 1000}})["text"],
              c.output);
    // Every outcome has its output blob, an empty one included, and the runtime's locator.
    EXPECT_EQ(column(fmt::format("SELECT o.locator, b.size FROM operations o JOIN blobs b ON b.digest = "
                                 "o.output_blob WHERE o.id = '{}'",
                                 id)),
              fmt::format("macos,{}", c.output.size()));
    EXPECT_EQ(core_->ok("operation.get", {{"operation_id", id}}), info);
  }
  EXPECT_EQ(tarn_test::read_file(copy / "b.txt"), "b");
  // Each finished operation was announced.
  EXPECT_EQ(
      column("SELECT COUNT(*) FROM events WHERE json_extract(payload, '$.type') = 'operation_finished'"),
      "5");
  // No scratch folder outlives its command; the task's package cache stays.
  for (const auto& entry : fs::directory_iterator(data() / "macos-sandbox"))
    EXPECT_TRUE(entry.path().filename() == "workspaces" || entry.path().filename() == "caches")
        << entry.path();
}

// The package caches the tools read from the environment are the task's:
// what one command put there the next finds, until the task is cleaned up.
TEST_F(LocalRuntime, ATasksCommandsShareItsPackageCache) {
  const std::string task = ready_task();
  const std::string fill =
      "for d in \"$npm_config_cache\" \"$PIP_CACHE_DIR\" \"$CARGO_HOME\"; do mkdir -p \"$d\" && echo kept > "
      "\"$d/probe\" || exit 1; done";
  EXPECT_EQ(core_->ok("operation.run", run_body(task, fill))["status"], "SUCCEEDED");
  json second =
      core_->ok("operation.run", run_body(task,
                                          "cat \"$npm_config_cache/probe\" \"$PIP_CACHE_DIR/probe\" "
                                          "\"$CARGO_HOME/probe\""));
  EXPECT_EQ(second["status"], "SUCCEEDED") << second.dump();
  EXPECT_EQ(core_->ok("operation.output",
                      {{"operation_id", second["operation_id"]}, {"offset", "0"}, {"limit", 1000}})["text"],
            "kept\nkept\nkept\n");
  const fs::path cache = data() / "macos-sandbox" / "caches" / task;
  EXPECT_TRUE(fs::exists(cache / "npm" / "probe"));

  // Another task has a cache of its own.
  const std::string other = ready_task();
  json elsewhere = core_->ok("operation.run", run_body(other, "test ! -e \"$npm_config_cache/probe\""));
  EXPECT_EQ(elsewhere["status"], "SUCCEEDED") << elsewhere.dump();

  core_->ok("task.cancel", {{"task_id", task}});
  core_->ok("sandbox.cleanup", json::object());
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(fs::exists(data() / "macos-sandbox" / "caches" / other));
}

// Scratch folders of commands killed with an earlier engine are removed by
// the clean-up and at the next open; a running command's own is spared.
TEST_F(LocalRuntime, LeftoverScratchFoldersAreRemoved) {
  const std::string task = ready_task();
  const fs::path base = data() / "macos-sandbox";
  const auto leftover = [&](const std::string& id) {
    tarn_test::write_file(base / ("macsb-" + id) / "tmp" / "left", "x");
    return base / ("macsb-" + id);
  };
  const fs::path go = tmp_ / "go";
  core_->client.send(tarn_test::request(
      "long", "operation.run",
      run_body(task, fmt::format("touch \"$TMPDIR/running\"; while [ ! -e {} ]; do sleep 0.05; done",
                                 go.string()))));
  fs::path live;
  for (int i = 0; i < 2400 && live.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(base))
      if (fs::exists(e.path() / "tmp" / "running")) live = e.path();
    if (live.empty()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_FALSE(live.empty());
  const fs::path stale = leftover("00000000000000aa");
  core_->ok("sandbox.cleanup", json::object());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live / "tmp" / "running"));

  tarn_test::write_file(go, "");
  std::optional<json> answer;
  while ((answer = core_->client.read(60s)) && answer->value("request_id", "") != "long") {
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["body"]["status"], "SUCCEEDED") << answer->dump();
  EXPECT_FALSE(fs::exists(live));

  const fs::path before_open = leftover("00000000000000bb");
  core_.reset();
  core_ = std::make_unique<Core>(data(), home());
  EXPECT_FALSE(fs::exists(before_open));
}

TEST_F(LocalRuntime, AKilledCoreLeavesNothingRunningAndItsRowIsSettled) {
  const std::string task = ready_task();
  const std::string marker = "98765" + std::to_string(::getpid());
  // The whole argument, so that another run's longer marker does not match.
  const std::string sleeper = std::string("sleep") + '\0' + marker + '\0';
  // A command with a descendant that left the group: both end with the core.
  const std::string command = fmt::format("setsid sleep {0} & sleep {0}", marker);
  core_->client.send(tarn_test::request("long", "operation.run", run_body(task, command)));
  // A login shell can take seconds to start on a loaded machine. The count
  // kept is the one that ended the wait: while setsid forks and execs, a
  // second look can see one process fewer.
  std::size_t running = 0;
  for (int i = 0; i < 2400 && (running = processes_with(sleeper).size()) < 2; ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_EQ(running, 2u);
  EXPECT_EQ(column("SELECT status, locator FROM operations"), "RUNNING,macos");
  core_->kill9();
  core_.reset();
  for (int i = 0; i < 200 && !processes_with(sleeper).empty(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(processes_with(sleeper).empty());

  core_ = std::make_unique<Core>(data(), home());
  EXPECT_EQ(column("SELECT status, note FROM operations"),
            "RECONCILED,the app stopped while the command ran in the macOS sandbox; it was not re-run");
}

// The copy leaves the project's secret files out, and a command in it
// cannot read them at the project's own path either: it sees the copy, and
// the project's folder empty.
TEST_F(LocalRuntime, ACommandInTheCopyCannotReadTheProjectsSecretsByTheirRealPath) {
  const fs::path root = tmp_ / "ws";
  tarn_test::write_file(root / ".aws" / "credentials", "aws-secret\n");
  tarn_test::write_file(root / ".netrc", "netrc-secret\n");
  tarn_test::write_file(root / ".ssh" / "id_rsa", "ssh-secret\n");
  const std::string task = ready_task();
  const std::string command = fmt::format(
      "cat '{0}/.aws/credentials' '{0}/.netrc' '{0}/.ssh/id_rsa' '{0}/a.txt' 2>/dev/null; "
      "ls -A '{0}'; cat a.txt",
      root.string());
  json info = core_->ok("operation.run", run_body(task, command));
  const std::string id = info["operation_id"];
  const std::string out =
      core_->ok("operation.output", {{"operation_id", id}, {"offset", "0"}, {"limit", 10000}})["text"];
  EXPECT_EQ(out, "a\n") << info.dump();
}

// A file named as no project file may be (a backslash in it) stays out of the
// capture and is named in its answer; the other changes are handed over.
TEST_F(LocalRuntime, ACaptureLeavesOutAnUnnamableFileAndHandsOverTheRest) {
  const std::string task = ready_task();
  json ran = core_->ok("operation.run", run_body(task,
                                                 "printf x > 'odd\\name'; echo b > a.txt; mkdir -p d; "
                                                 "printf y > 'd/also\\odd'"));
  ASSERT_EQ(ran["status"], "SUCCEEDED") << ran.dump();
  json r = core_->call("task.capture", {{"task_id", task}, {"summary", "from the copy"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["body"]["skipped_paths"], json({"d/also\\odd", "odd\\name"})) << r.dump();
  EXPECT_EQ(r["body"]["file_count"], 1) << r.dump();
  const std::string candidate = r["body"]["candidate_id"];
  EXPECT_EQ(column("SELECT path FROM candidate_files WHERE candidate_id = '" + candidate + "'"), "a.txt");
}

// Nothing a command writes becomes ".git", in any ASCII case, file or
// folder: the capture leaves each out, so its apply writes none of them.
TEST_F(LocalRuntime, ACaptureNeverHandsOverAGitEntry) {
  const std::string task = ready_task();
  json ran = core_->ok(
      "operation.run",
      run_body(task,
               "printf 'gitdir: evil\\n' > .git; mkdir -p evil sub deep/er .GIT sub2/.git/hooks; "
               "printf '[core]\\n' > evil/config; printf 'gitdir: ..\\n' > sub/.Git; "
               "printf x > deep/er/.gIT; printf x > .GIT/config; printf x > sub2/.git/hooks/pre-commit; "
               "echo b > b.txt"));
  ASSERT_EQ(ran["status"], "SUCCEEDED") << ran.dump();
  json r = core_->call("task.capture", {{"task_id", task}, {"summary", "from the copy"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  const std::string candidate = r["body"]["candidate_id"];
  EXPECT_EQ(column("SELECT path FROM candidate_files WHERE candidate_id = '" + candidate + "' ORDER BY path"),
            "b.txt|evil/config");
  core_->ok("candidate.apply", {{"candidate_id", candidate}, {"client_command_id", "apply-git-entries"}});
  const fs::path root = tmp_ / "ws";
  EXPECT_TRUE(fs::exists(root / "b.txt"));
  for (const char* p : {".git", "sub/.Git", "deep/er/.gIT", ".GIT", "sub2/.git"})
    EXPECT_FALSE(fs::exists(root / p)) << p;
}

}  // namespace
}  // namespace local_runtime_test
