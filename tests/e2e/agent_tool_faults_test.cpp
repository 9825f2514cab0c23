// Faults around the agent's tool calls through the real binary: the data
// directory's disk filling up while the model answers, the core killed while
// a live run writes the person's own folder, and what a command leaves in the
// copy (a name no project file may have, a mode changed and changed back).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/temp_dir.hpp"

namespace agent_tool_faults_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;
using namespace std::chrono_literals;

// Waits (up to ~30 s) until the core's standard error holds `text`.
bool wait_for_stderr(Core& core, const std::string& text) {
  for (int i = 0; i < 600; ++i) {
    if (core.client.stderr_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string content_of(Core& core, const std::string& call_id) {
  return core.column(
      "SELECT json_extract(item, '$.content') FROM conversation_items WHERE json_extract(item, "
      "'$.role') = 'tool' AND json_extract(item, '$.call_id') = '" +
      call_id + "'");
}

class AgentToolFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "ws");
    tarn_test::write_file(tmp_ / "ws" / "app.py", "print('old')\n");
    docker_ = std::make_unique<tarn_test::FakeDocker>((tmp_ / "d.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
  }
  std::unique_ptr<Core> start_core(Provider& provider, const fs::path& data, Core::Env env = {}) {
    provider.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    auto core = std::make_unique<Core>(data, provider.server.base_url(), docker_->path(), std::move(env));
    core->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    return core;
  }
  std::string start_run(Core& core, const std::string& id, bool live) {
    core.ok("sandbox.configure", {{"local_runtime", "macos"}});
    std::string ws = core.ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    return core.ok("agent.start", {{"workspace_id", ws},
                                   {"user_request", "change it"},
                                   {"client_command_id", id},
                                   {"auto_apply", live}})["task_id"];
  }

  // A core whose runs may execute commands in the local sandbox, with a home
  // and shell of their own, and a run of `request` started on it.
  std::unique_ptr<Core> exec_core(Provider& provider) {
    fs::create_directories(tmp_ / "home");
    return start_core(provider, tmp_ / "data",
                      {{"HOME", (tmp_ / "home").string()}, {"SHELL", "/usr/bin/dash"}});
  }
  // `live`: the run works in the project folder itself.
  std::string start_exec_run(Core& core, const std::string& id, const std::string& request,
                             bool live = false) {
    core.ok("sandbox.configure", {{"local_runtime", "macos"}});
    const std::string ws = core.ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    json start = {
        {"workspace_id", ws}, {"user_request", request}, {"client_command_id", id}, {"allow_exec", true}};
    if (live) start["auto_apply"] = true;
    return core.ok("agent.start", start)["task_id"];
  }

  tarn_test::TempDir tmp_{"tarn-e2e-tool-faults"};
  std::unique_ptr<tarn_test::FakeDocker> docker_;
};

// The data directory on a small file system of its own, filled by the
// model's own background process: the work-log event of the call's result
// is the first write after that, and it fails. The run ends there (no
// further model call, nothing hangs) with the storage error, which is logged
// since even the run's final state cannot be stored; with room again the core
// stops cleanly and the next start marks the run interrupted.
TEST_F(AgentToolFaults, AFullDiskEndsTheRunWithItsErrorAndNothingHangs) {
  const fs::path data = tmp_ / "data";
  fs::create_directories(data);
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=48m"), 0)
      << "the test needs to mount a tmpfs: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};
  fs::create_directories(tmp_ / "home");
  const Core::Env shell = {{"HOME", (tmp_ / "home").string()}, {"SHELL", "/usr/bin/dash"}};

  Provider provider;
  // The task's copy folder is in the data directory: the process takes
  // everything the disk has left, then waits. The call yields well after the
  // disk is full, even on a loaded machine, so its result cannot be written.
  const json fill = {{"command", "dd if=/dev/zero of=filler bs=1M 2>/dev/null; echo full; exec sleep 60"},
                     {"yield_seconds", 5}};
  provider.server.on(
      "/chat/completions",
      std::vector<Reply>{answer({call("f1", "start_process", fill, 0), finish("tool_calls", 10, 1, 0)}),
                         answer({say("Not reached."), finish("stop", 10, 1, 0)})});
  std::string task;
  {
    auto core = start_core(provider, data, shell);
    core->ok("sandbox.configure", {{"local_runtime", "macos"}});
    std::string ws = core->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    task = core->ok("agent.start", {{"workspace_id", ws},
                                    {"user_request", "fill it"},
                                    {"client_command_id", "full1"},
                                    {"allow_exec", true}})["task_id"];
    ASSERT_TRUE(wait_for_stderr(*core, "was not recorded")) << core->client.stderr_text();
    const std::string log = core->client.stderr_text();
    EXPECT_NE(
        log.find("the final state FAILED of run " + task + " (database error: database or disk is full)"),
        std::string::npos)
        << log;
    EXPECT_EQ(provider.server.count("/chat/completions"), 1u);
    // The core still answers while the disk is full.
    core->ok("agent.get", {{"task_id", task}});
    for (const auto& entry : fs::recursive_directory_iterator(data))
      if (entry.path().filename() == "filler") fs::remove(entry.path());
    // The call's start was written; its result could not be. Read with room
    // again: opening the database beside the core may itself need to write.
    EXPECT_EQ(
        core->column(
            "SELECT json_extract(payload, '$.type') FROM events WHERE json_extract(payload, '$.call_id') "
            "= 'f1' ORDER BY seq"),
        "agent_tool_call");
  }  // stdin closed: the core must exit 0 promptly

  auto again = start_core(provider, data, shell);
  json run = again->ok("agent.get", {{"task_id", task}});
  EXPECT_EQ(run["state"], "INTERRUPTED") << run.dump();
  EXPECT_EQ(provider.server.count("/chat/completions"), 1u);
}

// A live run edits the person's folder itself. The core killed just before
// and just after the file is written leaves the file old or new, never
// anything between; the resumed run goes on from the folder as it is, and
// its changes hold the file exactly when it reached the folder.
TEST_F(AgentToolFaults, AKillDuringALiveEditLeavesTheFileOldOrNew) {
  struct Case {
    const char* point;
    const char* file;
    const char* changed;  // the run's changed files
  } cases[] = {
      {"live.file_writing", "print('old')\n", ""},
      {"live.file_written", "print('new')\n", "app.py"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    tarn_test::write_file(tmp_ / "ws" / "app.py", "print('old')\n");
    const fs::path data = tmp_ / ("data" + std::to_string(++n));
    Provider provider;
    provider.server.on(
        "/chat/completions",
        std::vector<Reply>{
            answer({call("e1", "edit_file",
                         {{"path", "app.py"}, {"old_string", "old"}, {"new_string", "new"}}, 0),
                    finish("tool_calls", 10, 1, 0)}),
            answer({call("e2", "read_file", {{"path", "app.py"}}, 0), finish("tool_calls", 10, 1, 0)}),
            answer({say("Done."), finish("stop", 10, 1, 0)}),
        });
    std::string task;
    {
      auto core = start_core(provider, data, {{"TARN_TEST_PAUSE_AT", c.point}});
      task = start_run(*core, "live" + std::to_string(n), true);
      ASSERT_TRUE(wait_for_stderr(*core, std::string("paused at ") + c.point)) << core->client.stderr_text();
      ASSERT_EQ(
          core->column("SELECT substr(volume, 1, 5) FROM sandbox_workspaces WHERE task_id = '" + task + "'"),
          "bind:");
      core->kill9();
    }
    EXPECT_EQ(tarn_test::read_file(tmp_ / "ws" / "app.py"), c.file);

    auto core = start_core(provider, data);
    json run = core->ok("agent.get", {{"task_id", task}});
    EXPECT_EQ(run["state"], "INTERRUPTED") << run.dump();
    core->ok("agent.resume", {{"task_id", task}});
    run = core->settled_run(task);
    EXPECT_NE(run["state"], "FAILED") << run.dump();
    EXPECT_TRUE(content_of(*core, "e1").starts_with("not completed: ")) << content_of(*core, "e1");
    // The model is shown the folder as it is, and the folder is not written again.
    const std::string line = std::string(c.file).substr(0, std::strlen(c.file) - 1);
    EXPECT_NE(content_of(*core, "e2").find(line), std::string::npos) << content_of(*core, "e2");
    EXPECT_EQ(tarn_test::read_file(tmp_ / "ws" / "app.py"), c.file);
    EXPECT_EQ(core->column(
                  "SELECT f.path FROM agent_runs r JOIN candidate_files f ON f.candidate_id = r.candidate_id "
                  "WHERE r.task_id = '" +
                  task + "' ORDER BY f.path"),
              c.changed)
        << run.dump();
  }
}

// A command of the run writes a name no project file may have, besides the
// model's real edit: the run still hands its edit over and its report names
// the file left behind.
TEST_F(AgentToolFaults, AnUnnamableFileStaysBehindAndTheEditIsHandedOver) {
  Provider provider;
  provider.server.on("/chat/completions",
                     std::vector<Reply>{
                         answer({call("c1", "run_command", {{"command", "printf x > 'odd\\name'"}}, 0),
                                 finish("tool_calls", 10, 1, 0)}),
                         answer({call("e1", "edit_file",
                                      {{"path", "app.py"}, {"old_string", "old"}, {"new_string", "new"}}, 0),
                                 finish("tool_calls", 10, 1, 0)}),
                         answer({say("Done."), finish("stop", 10, 1, 0)}),
                     });
  auto core = exec_core(provider);
  const std::string task = start_exec_run(*core, "odd1", "change it");
  json run = core->settled_run(task);
  EXPECT_NE(run["state"], "INTERRUPTED") << run.dump();
  ASSERT_TRUE(run["candidate_id"].is_string()) << run.dump();
  EXPECT_EQ(core->column("SELECT path FROM candidate_files WHERE candidate_id = '" +
                         run["candidate_id"].get<std::string>() + "'"),
            "app.py");
  const std::string report = run.value("report", "");
  EXPECT_NE(report.find("Left out (no project file may have these names): odd\\name\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("Changed files (1): app.py\n"), std::string::npos) << report;
}

// A command that changes a file's mode and changes it back leaves the tree as
// it was: the same paths, bytes and permission bits give the same digest, as
// each model call records it, whether a file came from the model's write or
// from the copy read back after a command.
TEST_F(AgentToolFaults, AModeChangedAndChangedBackKeepsTheTreeDigest) {
  Provider provider;
  provider.server.on("/chat/completions",
                     std::vector<Reply>{
                         answer({call("w1", "write_file", {{"path", "f"}, {"content", "x\n"}}, 0),
                                 finish("tool_calls", 10, 1, 0)}),
                         answer({call("c1", "run_command", {{"command", "chmod 755 f; chmod 644 f"}}, 0),
                                 finish("tool_calls", 10, 1, 0)}),
                         answer({say("Done."), finish("stop", 10, 1, 0)}),
                     });
  auto core = exec_core(provider);
  const std::string task = start_exec_run(*core, "mode1", "make f");
  json run = core->settled_run(task);
  EXPECT_NE(run["state"], "FAILED") << run.dump();
  EXPECT_EQ(content_of(*core, "c1").substr(0, 9), "exit code") << content_of(*core, "c1");
  // One per model call: the tree at the start, after the write, after the command.
  const std::string digests =
      core->column("SELECT source_digest FROM agent_efficiency_events WHERE task_id = '" + task +
                   "' AND kind = 'model_request_policy' ORDER BY id");
  ASSERT_EQ(digests.size(), 3 * 64 + 2) << digests;
  EXPECT_NE(digests.substr(0, 64), digests.substr(65, 64)) << "the write changed the tree";
  EXPECT_EQ(digests.substr(65, 64), digests.substr(130, 64)) << "the command left it as it was";
}

// Every entry under `root` with what it holds ("dir" for a folder, "-> x" for
// a link, "fifo" for a FIFO).
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "dir";
    else if (it->is_fifo())
      out[rel] = "fifo";
    else
      out[rel] = tarn_test::read_file(it->path());
  }
  return out;
}

// A command of the run leaves a link (or a folder) where the model then
// writes a file the run's tree does not hold, in its copy or, for a live run,
// in the project folder. The write is that call's error, the run goes on to
// its end, nothing is written through the link, and the folder and the run's
// recorded changes agree that nothing changed.
TEST_F(AgentToolFaults, AWriteOntoWhatACommandLeftIsTheCallsErrorAndTheRunGoesOn) {
  tarn_test::write_file(tmp_ / "outside.txt", "outside\n");
  fs::create_directories(tmp_ / "outside_dir");
  const std::string outside = (tmp_ / "outside.txt").string();
  const std::string outside_dir = (tmp_ / "outside_dir").string();
  struct Case {
    bool live;
    std::string command;
    std::string path;
    std::string answer;
    std::map<std::string, std::string> left;  // what the command left, besides app.py
  } cases[] = {
      {false,
       "ln -s " + outside + " abs_link",
       "abs_link",
       "abs_link: path leaves the workspace",
       {{"abs_link", "-> " + outside}}},
      {false, "ln -s app.py rel_link", "rel_link", "rel_link is a symlink", {{"rel_link", "-> app.py"}}},
      {false,
       "ln -s " + outside_dir + " ext",
       "ext/x.txt",
       "ext/x.txt: path leaves the workspace",
       {{"ext", "-> " + outside_dir}}},
      {false, "ln -s sub in && mkdir sub", "in/x.txt", "in is a symlink", {{"in", "-> sub"}, {"sub", "dir"}}},
      {false, "mkdir empty", "empty", "empty is a directory", {{"empty", "dir"}}},
      {false, "mkfifo d", "d/x.txt", "d is not a directory", {{"d", "fifo"}}},
      {true, "mkfifo d", "d/x.txt", "d is not a directory", {{"d", "fifo"}}},
      {true,
       "ln -s " + outside + " abs_link",
       "abs_link",
       "abs_link is a symlink",
       {{"abs_link", "-> " + outside}}},
      {true, "ln -s app.py rel_link", "rel_link", "rel_link is a symlink", {{"rel_link", "-> app.py"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE((c.live ? "live: " : "copy: ") + c.command);
    ++n;
    fs::remove_all(tmp_ / "ws");
    tarn_test::write_file(tmp_ / "ws" / "app.py", "print('old')\n");
    fs::remove_all(tmp_ / "data");
    Provider provider;
    provider.server.on(
        "/chat/completions",
        std::vector<Reply>{
            answer({call("c1", "run_command", {{"command", c.command}}, 0), finish("tool_calls", 10, 1, 0)}),
            answer({call("w1", "write_file", {{"path", c.path}, {"content", "written\n"}}, 0),
                    finish("tool_calls", 10, 1, 0)}),
            answer({say("Done."), finish("stop", 10, 1, 0)}),
        });
    auto core = exec_core(provider);
    const std::string task = start_exec_run(*core, "link" + std::to_string(n), "write it", c.live);
    json run = core->settled_run(task);
    EXPECT_NE(run["state"], "INTERRUPTED") << run.dump();
    EXPECT_NE(run["state"], "FAILED") << run.dump();
    EXPECT_EQ(provider.server.count("/chat/completions"), 3u);
    EXPECT_EQ(content_of(*core, "c1").substr(0, 11), "exit code 0") << content_of(*core, "c1");
    EXPECT_EQ(content_of(*core, "w1"), c.answer);
    EXPECT_EQ(core->column("SELECT json_extract(item, '$.ok') FROM conversation_items WHERE "
                           "json_extract(item, '$.call_id') = 'w1'"),
              "0");

    const std::string volume =
        core->column("SELECT volume FROM sandbox_workspaces WHERE task_id = '" + task + "'");
    ASSERT_TRUE(volume.starts_with(c.live ? "bind:" : "macos:")) << volume;
    auto expected = c.left;
    expected["app.py"] = "print('old')\n";
    EXPECT_EQ(tree_of(volume.substr(volume.find(':') + 1)), expected);
    EXPECT_EQ(tarn_test::read_file(tmp_ / "outside.txt"), "outside\n");
    EXPECT_TRUE(fs::is_empty(tmp_ / "outside_dir"));
    EXPECT_EQ(core->column("SELECT changes FROM agent_checkpoints WHERE task_id = '" + task + "'"), "[]");
    EXPECT_FALSE(run["candidate_id"].is_string()) << run.dump();
  }
}

// A background process of the run puts something at the path, or on its way,
// after write_file's check and before the write reaches the folder: at the
// turn's end in a copy, within the call in a live run, each held there until
// the process is done. A FIFO or a link is replaced by the file, never opened
// or written through. A folder, or something else than a folder on the way,
// keeps the write out: a live call answers that as its error; in a copy,
// whose writes go out after their calls were answered, the model is told
// before its next request. The run goes on, and a cancel ends it.
TEST_F(AgentToolFaults, WhatABackgroundProcessPutsInAWritesWayAfterItsCheck) {
  struct Case {
    bool live;
    std::string later;                        // what the background process does once let go
    std::string path;                         // what the model writes; its first level is what `later` makes
    std::string answer;                       // the write's error; none: it is written
    std::string told;                         // the notice the next request holds
    std::map<std::string, std::string> left;  // besides app.py
  } cases[] = {
      {false, "mkfifo x.txt", "x.txt", "", "", {{"x.txt", "written\n"}}},
      {true, "mkfifo x.txt", "x.txt", "", "", {{"x.txt", "written\n"}}},
      {false, "ln -s app.py x.txt", "x.txt", "", "", {{"x.txt", "written\n"}}},
      {true, "ln -s app.py x.txt", "x.txt", "", "", {{"x.txt", "written\n"}}},
      {false,
       "mkdir x.txt",
       "x.txt",
       "",
       "Your write of x.txt did not reach the workspace: x.txt is a directory.",
       {{"x.txt", "dir"}}},
      {true, "mkdir x.txt", "x.txt", "x.txt is a directory", "", {{"x.txt", "dir"}}},
      {false,
       "mkfifo d",
       "d/x.txt",
       "",
       "Your write of d/x.txt did not reach the workspace: d is not a directory.",
       {{"d", "fifo"}}},
      {true, "mkfifo d", "d/x.txt", "d is not a directory", "", {{"d", "fifo"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE((c.live ? "live: " : "copy: ") + c.later + " / " + c.path);
    ++n;
    fs::remove_all(tmp_ / "ws");
    tarn_test::write_file(tmp_ / "ws" / "app.py", "print('old')\n");
    fs::remove_all(tmp_ / "data");
    const fs::path gate = tmp_ / ("gate" + std::to_string(n));
    Provider provider;
    Reply last = answer({say("Done."), finish("stop", 10, 1, 0)});
    last.held = std::make_shared<std::atomic<bool>>(false);
    const std::string background =
        "while [ ! -e go ]; do sleep 0.01; done; rm go; " + c.later + "; exec sleep 60";
    provider.server.on(
        "/chat/completions",
        std::vector<Reply>{
            answer({call("p1", "start_process", {{"command", background}, {"yield_seconds", 0}}, 0),
                    finish("tool_calls", 10, 1, 0)}),
            answer({call("w1", "write_file", {{"path", c.path}, {"content", "written\n"}}, 0),
                    finish("tool_calls", 10, 1, 0)}),
            last,
        });
    // The copy's writes go out at the end of the write's turn, the second;
    // a live run's within the call, its first write.
    const std::string point = c.live ? "live.file_writing" : "agent.turn.calls_done";
    fs::create_directories(tmp_ / "home");
    auto core = start_core(provider, tmp_ / "data",
                           {{"HOME", (tmp_ / "home").string()},
                            {"SHELL", "/usr/bin/dash"},
                            {"TARN_TEST_PAUSE_AT", point + (c.live ? ":1" : ":2")},
                            {"TARN_TEST_PAUSE_UNTIL", gate.string()}});
    const std::string task = start_exec_run(*core, "later" + std::to_string(n), "write it", c.live);
    ASSERT_TRUE(wait_for_stderr(*core, "paused at " + point))
        << core->client.stderr_text() << core->ok("agent.get", {{"task_id", task}}).dump()
        << content_of(*core, "w1");
    const std::string volume =
        core->column("SELECT volume FROM sandbox_workspaces WHERE task_id = '" + task + "'");
    ASSERT_TRUE(volume.starts_with(c.live ? "bind:" : "macos:")) << volume;
    const fs::path folder = volume.substr(volume.find(':') + 1);
    const fs::path made = folder / c.path.substr(0, c.path.find('/'));
    tarn_test::write_file(folder / "go", "");
    ASSERT_TRUE(tarn_test::wait_until([&] {
      std::error_code ec;
      return fs::symlink_status(folder / "go", ec).type() == fs::file_type::not_found &&
             fs::symlink_status(made, ec).type() != fs::file_type::not_found;
    }));
    tarn_test::write_file(gate, "");

    // The write is out and the model asked again.
    const bool asked =
        tarn_test::wait_until([&] { return provider.server.count("/chat/completions") == 3; }, 30s);
    if (!asked) last.held->store(true);
    ASSERT_TRUE(asked) << core->ok("agent.get", {{"task_id", task}}).dump();
    auto expected = c.left;
    expected["app.py"] = "print('old')\n";
    // While the process runs, the sandbox holds its masks of every ".git" spelling there.
    auto left = tree_of(folder);
    std::erase_if(left, [](const auto& entry) {
      std::string name = entry.first;
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      return name == ".git";
    });
    EXPECT_EQ(left, expected);
    EXPECT_EQ(content_of(*core, "p1").find("Started p"), 0u) << content_of(*core, "p1");
    const std::string w1 = content_of(*core, "w1");
    if (c.answer.empty())
      EXPECT_TRUE(w1.starts_with("created " + c.path + " ")) << w1;
    else
      EXPECT_EQ(w1, c.answer);
    EXPECT_EQ(core->column("SELECT json_extract(item, '$.ok') FROM conversation_items WHERE "
                           "json_extract(item, '$.call_id') = 'w1'"),
              c.answer.empty() ? "1" : "0");
    const std::string request = provider.server.requests().back().body;
    if (c.told.empty())
      EXPECT_EQ(request.find("did not reach the workspace"), std::string::npos) << request;
    else
      EXPECT_NE(request.find(c.told), std::string::npos) << request;

    core->ok("task.cancel", {{"task_id", task}});
    const json run = core->settled_run(task);
    last.held->store(true);
    EXPECT_EQ(run["state"], "CANCELLED") << run.dump();
  }
}

// The core killed after the edit's temporary was written and before its
// rename leaves that temporary in the person's folder; the next open removes
// it and changes nothing else, the person's own look-alikes included.
TEST_F(AgentToolFaults, TheNextOpenRemovesATemporaryAKillLeftBehind) {
  const fs::path ws = tmp_ / "ws";
  tarn_test::write_file(ws / "notes" / ".tarn-tmp-mine", "my notes\n");
  fs::create_directories(ws / "kept" / ".tarn-tmp-w_00000000000000aa");
  tarn_test::write_file(ws / "kept" / ".tarn-tmp-w_00000000000000aa" / "inside.txt", "inside\n");
  tarn_test::write_file(tmp_ / "outside.txt", "outside\n");
  fs::create_symlink(tmp_ / "outside.txt", ws / ".tarn-tmp-w_00000000000000bb");
  const auto before = tree_of(ws);

  const fs::path data = tmp_ / "data";
  Provider provider;
  provider.server.on(
      "/chat/completions",
      std::vector<Reply>{answer(
          {call("e1", "edit_file", {{"path", "app.py"}, {"old_string", "old"}, {"new_string", "new"}}, 0),
           finish("tool_calls", 10, 1, 0)})});
  {
    auto core = start_core(provider, data, {{"TARN_TEST_PAUSE_AT", "workspace.temporary_written"}});
    start_run(*core, "tmp1", true);
    ASSERT_TRUE(wait_for_stderr(*core, "paused at workspace.temporary_written"))
        << core->client.stderr_text();
    core->kill9();
  }
  auto left = tree_of(ws);
  std::vector<std::string> added;
  for (const auto& [path, contents] : left)
    if (!before.contains(path)) added.push_back(path + ": " + contents);
  ASSERT_EQ(added.size(), 1u) << ::testing::PrintToString(added);
  EXPECT_TRUE(added[0].starts_with(".tarn-tmp-w_")) << added[0];
  EXPECT_TRUE(added[0].ends_with(": print('new')\n")) << added[0];

  auto core = start_core(provider, data);
  core->ok("workspace.open", {{"root_path", ws.string()}});
  EXPECT_EQ(tree_of(ws), before);
  EXPECT_EQ(tarn_test::read_file(tmp_ / "outside.txt"), "outside\n");
}

}  // namespace
}  // namespace agent_tool_faults_test
