// What the worktree tests share: repositories made with Debian's git under a
// HOME of their own, and a core over frames on a data directory beside them.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/git/shell.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarn_test::worktrees_e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using tarn_test::quoted;

// Runs a core process beside git repositories, with a HOME, a data directory and projects that all
// live under one temporary directory, so git and the core see the same configuration. A test
// builds repositories with committed(), calls start(), then talks through ok() or err(), which
// check the reply's ok flag and hand back its body or its error. core_ is null before start() and
// again after stop() or pause_at(), so a request needs a start() first, while the files under tmp_
// outlive every restart within a test.
class WorktreeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tmp_ / "home/.gitconfig",
               "[user]\n\tname = Test Person\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n"
               "[commit]\n\tgpgsign = false\n[advice]\n\tdetachedHead = false\n");
  }
  void TearDown() override {
    // Read before stop(), which destroys the client that holds the text.
    if (HasFailure() && core_)
      std::fprintf(stderr, "core's standard error:\n%s\n", core_->stderr_text().c_str());
    stop();
  }
  // Standard input is closed first, as the wait would otherwise have nothing to end it. With no
  // core it does nothing, so TearDown() can follow a test that already stopped or killed its own.
  void stop() {
    if (core_) {
      core_->close_stdin();
      core_->wait_exit();
      core_.reset();
    }
  }

  std::pair<std::string, int> run(const fs::path& dir, const std::string& cmd) {
    return tarn_test::run_with_home(tmp_ / "home", dir, cmd);
  }
  // A failing command marks the test failed but still returns its output. Use run() where a
  // non-zero exit is the expected answer.
  std::string sh(const fs::path& dir, const std::string& cmd) {
    auto [out, rc] = run(dir, cmd);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    return out;
  }
  // A repository with one commit of a.txt, b.txt and c.txt.
  fs::path committed(const std::string& name) {
    fs::path dir = tmp_ / name;
    fs::create_directories(dir);
    sh(dir, "git init -q");
    write_file(dir / "a.txt", "a\n");
    write_file(dir / "b.txt", "b\n");
    write_file(dir / "c.txt", "c\n");
    sh(dir, "git add -A && git commit -q -m init");
    return dir;
  }

  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    FrameClient::Options options;
    options.args = {"--data-dir", data().string(), KNOBS_PROFILE};
    // GIT_DIR names a path the fixture never creates: a git child that inherited it would look
    // there and not in the repository it was started for.
    options.env = {{"HOME", (tmp_ / "home").string()},
                   {"GIT_CONFIG_NOSYSTEM", "1"},
                   {"GIT_DIR", (tmp_ / "nowhere").string()}};
    for (auto& e : env) options.env.push_back(std::move(e));
    options.unset_env = {"TARN_TEST_PAUSE_AT"};
    core_ = std::make_unique<FrameClient>(core_binary(), std::move(options));
    core_->handshake();
  }
  fs::path data() const { return tmp_ / "data"; }
  json call(std::string_view method, json body, std::chrono::milliseconds timeout = 60s) {
    // The counter runs on across restarts, so ids r1, r2 and so on never repeat within a test.
    return core_->call("r" + std::to_string(++n_), method, std::move(body), timeout);
  }
  json ok(std::string_view method, json body = json::object()) {
    json r = call(method, body);
    EXPECT_EQ(r["ok"], true) << method << " " << body.dump() << " -> " << r.dump();
    return r["body"];
  }
  json err(std::string_view method, json body) {
    json r = call(method, body);
    EXPECT_EQ(r["ok"], false) << method << " " << body.dump() << " -> " << r.dump();
    return r["error"];
  }
  std::string open(const fs::path& root) {
    return ok("workspace.open", {{"root_path", root.string()}})["workspace_id"].get<std::string>();
  }
  json create(const std::string& ws, const std::string& start = "working_tree", json extra = json::object()) {
    json body = {{"workspace_id", ws}, {"start", start}};
    // Merged last, so a key repeated in extra replaces the one set here.
    body.update(extra);
    return ok("worktree.create", body);
  }
  // Sends a request and waits until the core stops at the pause point.
  void pause_at(const std::string& point, std::string_view method, json body) {
    core_->send(request("paused", method, std::move(body)));
    const auto until = std::chrono::steady_clock::now() + 30s;
    const std::string line = "paused at " + point;
    while (core_->stderr_text().find(line) == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    // SIGKILL lets no handler or destructor run, so the disk keeps just what was written before
    // the pause. The core must have been started with TARN_TEST_PAUSE_AT set to the same point,
    // and the test must call start() before its next request.
    ASSERT_NE(core_->stderr_text().find(line), std::string::npos) << core_->stderr_text();
    ::kill(core_->pid(), SIGKILL);
    core_->wait_exit();
    core_.reset();
  }
  std::string file(const fs::path& p) { return read_file(p); }

  TempDir tmp_{"tarn-e2e-wt"};
  std::unique_ptr<FrameClient> core_;
  int n_ = 0;
};

}  // namespace tarn_test::worktrees_e2e
