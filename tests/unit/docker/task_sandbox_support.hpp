// A real tarn-core on the suite's Docker daemon with one project folder, for
// the task sandbox tests: frames through the binary, the database read
// directly, and the docker command line to look into (or edit) volumes.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarn_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Output and exit status of a shell command.
inline std::pair<std::string, int> shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"", -1};
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // The output is read to its end first, since closing the pipe early could break a command that
  // is still writing. A command ended by a signal reads -1, as does one that could not be started.
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The stream is a temporary, closed at the end of its statement, so the text is written before the
// mode is set. Setting the mode explicitly keeps the umask out of it.
inline void put_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

class TaskSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      socket_ = test_docker_socket();
    } catch (const std::exception& e) {
      // This leaves SetUp() with core_ still null. The test's body is then skipped, but TearDown()
      // runs all the same.
      FAIL() << e.what();
    }
    ws_dir_ = tmp_.path() / "ws";
    put_file(ws_dir_ / "README.md", "# project\n");
    put_file(ws_dir_ / "src/main.py", "print('hi')\n");
    put_file(ws_dir_ / "bin/run.sh", "#!/bin/sh\necho run\n", fs::perms(0755));
    // The length is given because the text starts with a zero byte and would otherwise be empty:
    // four bytes and the seven of " binary" make 11.
    put_file(ws_dir_ / "data/blob.bin", std::string("\x00\x01\xff\xfe binary", 11));
    start();
    workspace_ = ok("workspace.open", {{"root_path", ws_dir_.string()}})["workspace_id"];
  }

  void TearDown() override {
    // There is no core after a failed SetUp() or a kill. A live one is stopped first, so it no
    // longer works on the volumes removed below.
    if (core_) stop();
    // The volumes this test's tasks got, by name.
    for (const auto& id : tasks_) {
      // The filter matches part of a name, so one look-up finds the volumes of all the task's
      // epochs, "-e1" and "-e2" alike.
      auto [names, _] = docker("volume ls -q --filter name=tarn-ws-" + id);
      std::string line;
      std::istringstream in(names);
      while (std::getline(in, line))
        if (!line.empty()) docker("volume rm -f " + line);
    }
  }

  // An empty docker_host means the suite's daemon. A pause point inherited from the caller's
  // environment is unset, so the core pauses only where a test asks for it in env.
  void start(std::vector<std::pair<std::string, std::string>> env = {}, std::string docker_host = "") {
    env.emplace_back("DOCKER_HOST", docker_host.empty() ? "unix://" + socket_ : docker_host);
    core_ = std::make_unique<FrameClient>(
        core_binary(), FrameClient::Options{.args = {"--data-dir", data().string(), "--scripted-provider",
                                                     "http://127.0.0.1:9"},
                                            .env = std::move(env),
                                            .unset_env = {"TARN_TEST_PAUSE_AT"}});
    json ack = core_->handshake();
    ASSERT_EQ(ack["control"]["storage_ready"], true) << ack.dump();
  }
  void stop() {
    // The end of its input is what tells the core to finish. The data folder stays, so a following
    // start() opens the same database.
    core_->close_stdin();
    EXPECT_EQ(core_->wait_exit(), 0) << core_->stderr_text();
    core_.reset();
  }
  // Waits for the core to stop at its pause point and kills it.
  void kill_when_paused() {
    // On a timeout the assertion leaves this method only, with the core still alive for TearDown()
    // to stop.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (core_->stderr_text().find("[tarn-core] paused at") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << core_->stderr_text();
      std::this_thread::sleep_for(10ms);
    }
    ::kill(core_->pid(), SIGKILL);
    // A death by signal is reported the way a shell does it: 128 and 9 make 137.
    EXPECT_EQ(core_->wait_exit(), 128 + SIGKILL);
    core_.reset();
  }

  fs::path data() const { return tmp_.path() / "data"; }

  json call(std::string_view method, json body, std::chrono::milliseconds limit = 60s) {
    return core_->call("r" + std::to_string(++n_), method, std::move(body), limit);
  }
  // A wrong answer is recorded but does not end the test. The body is then whatever the answer
  // held, null if it had none.
  json ok(std::string_view method, json body) {
    json r = call(method, body);
    EXPECT_EQ(r["ok"], true) << method << " " << body.dump() << " -> " << r.dump();
    return r["body"];
  }
  json err(std::string_view method, json body) {
    json r = call(method, body);
    EXPECT_EQ(r["ok"], false) << method << " " << body.dump() << " -> " << r.dump();
    return r["error"];
  }

  std::string new_task() {
    json made = ok("task.create", {{"workspace_id", workspace_},
                                   {"user_request", "work"},
                                   {"client_command_id", "c" + std::to_string(++n_)}});
    std::string id = made["task_id"];
    // Remembered so that TearDown() can find the task's volumes.
    tasks_.push_back(id);
    return id;
  }
  // A new task, prepared and running.
  std::string running_task() {
    const std::string task = new_task();
    EXPECT_EQ(ok("task.prepare", {{"task_id", task}})["state"], "RUNNING");
    return task;
  }
  // The task's volume changed by a plain container, as an outside edit.
  void edit(const std::string& task, const std::string& script) {
    // The script stands between single quotes and must hold none itself. Only the first attempt's
    // volume is reached.
    auto [out, rc] = docker("run --rm -v tarn-ws-" + task + "-e1:/w -w /w alpine:3 sh -c '" + script + "'");
    ASSERT_EQ(rc, 0) << out;
  }

  // The task_state_changed states of one task, in order.
  std::vector<std::string> states_of(const std::string& task) {
    std::vector<std::string> out;
    // One page of the events of all tasks is read, so a test has to stay below 1,024 events in
    // total.
    json listed = ok("events.list", {{"after_seq", "0"}, {"limit", 1024}});
    for (const auto& e : listed["events"])
      if (e["event"]["type"] == "task_state_changed" && e["event"]["task_id"] == task)
        out.push_back(e["event"]["state"]);
    return out;
  }

  // Rows of a query on the database, each column as text (NULL as "NULL").
  std::vector<std::vector<std::string>> rows(const std::string& query) {
    std::vector<std::vector<std::string>> out;
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open((data() / "tarn.db").c_str(), &h), SQLITE_OK);
    // The running core has the same database open. Waiting up to five seconds for its lock avoids
    // a busy error at once.
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, query.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    // A failed prepare leaves the statement null and gives no rows. Callers that take [0][0] need
    // a query that surely has a row, such as a COUNT.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // SQLite keeps this text only until the next step, so it is copied into the row.
        auto* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(std::move(row));
    }
    // The statement goes first, because sqlite3_close refuses while one is still open.
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }
  void sql(const std::string& statement) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((data() / "tarn.db").c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(h, statement.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "") << " in " << statement;
    // SQLite allocates the message and the caller frees it; freeing null does nothing.
    sqlite3_free(message);
    sqlite3_close(h);
  }

  std::pair<std::string, int> docker(const std::string& args) {
    // The socket is named outright, so this works even when the core was started with another host
    // or is not running.
    return shell("docker -H unix://" + socket_ + " " + args + " 2>&1");
  }

  // Path -> (mode bits, b3sum digest) of every file in a volume, copied out
  // with tar by a plain container of the test image.
  std::map<std::string, std::pair<unsigned, std::string>> volume_files(const std::string& volume) {
    fs::path out = tmp_.path() / ("out-" + std::to_string(++n_));
    fs::create_directories(out);
    const std::string holder = "tarn-test-copy-" + std::to_string(::getpid()) + "-" + std::to_string(n_);
    // The container is created but never started, which is enough to copy from it. A volume that
    // does not exist would be created empty here and give an empty map.
    auto [made, made_rc] = docker("create --name " + holder + " -v " + volume + ":/w alpine:3 true");
    EXPECT_EQ(made_rc, 0) << made;
    auto [text, code] = docker("cp " + holder + ":/w - | tar -x -C " + out.string());
    EXPECT_EQ(code, 0) << text;
    docker("rm -f " + holder);
    // The archive carries the folder itself, so the files lie under "w". Paths are taken relative
    // to it and match the snapshot's, such as "bin/run.sh".
    out /= "w";
    std::map<std::string, std::pair<unsigned, std::string>> files;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      if (!e.is_regular_file()) continue;
      struct stat s {};
      ::stat(e.path().c_str(), &s);
      // The tool prints 64 hex digits and a newline, which the cut below drops.
      auto [sum, rc] = shell("b3sum --no-names '" + e.path().string() + "'");
      EXPECT_EQ(rc, 0);
      files[fs::relative(e.path(), out).string()] = {s.st_mode & 0777u, sum.substr(0, 64)};
    }
    return files;
  }

  // Declared first and so destroyed last, after the core that has its data inside.
  TempDir tmp_{"tarn-task-sandbox"};
  std::string socket_;
  fs::path ws_dir_;
  std::string workspace_;
  // Null between stop() or a kill and the next start(); call() needs it set.
  std::unique_ptr<FrameClient> core_;
  std::vector<std::string> tasks_;
  // One counter serves request ids, command ids and the names of copies. SetUp() uses "r1", so the
  // first new_task() sends command "c2" in request "r3".
  int n_ = 0;
};

}  // namespace tarn_test
