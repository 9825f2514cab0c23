// The agent's "run_command" through the real binary on the suite's Docker
// daemon: the command runs in the task's volume as a recorded operation, its
// output is the model's answer, and a file it wrote is the next read's and a
// change of the run; a command past the size limit is answered and the run
// goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/docker/socket_relay.hpp"
#include "tests/support/temp_dir.hpp"

namespace agent_command_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;

// A project on the Docker runtime of the suite's daemon, the provider on
// loopback and a key for it.
class AgentCommandE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_THROW(socket_ = tarn_test::test_docker_socket());
    tarn_test::write_file(tmp_.path() / "ws" / "notes.txt", "notes\n");
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
  }
  // A core on the test's data directory with the key stored (it lives only as
  // long as the process), on the suite's daemon or on `socket`.
  std::unique_ptr<Core> start_core(const std::string& socket = {}) {
    auto core =
        std::make_unique<Core>(data(), provider_.server.base_url(), socket.empty() ? socket_ : socket);
    core->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    return core;
  }
  // A started run on the Docker runtime with commands allowed; its task id.
  std::string start_run(Core& core, const std::string& id) {
    core.ok("sandbox.configure", {{"local_runtime", "docker"}});
    std::string ws =
        core.ok("workspace.open", {{"root_path", (tmp_.path() / "ws").string()}})["workspace_id"];
    return core.ok("agent.start", {{"workspace_id", ws},
                                   {"user_request", "build it"},
                                   {"client_command_id", id},
                                   {"allow_exec", true}})["task_id"];
  }
  fs::path data() const { return tmp_.path() / "data"; }

  tarn_test::TempDir tmp_{"tarn-e2e-command"};
  std::string socket_;
  Provider provider_;
};

TEST_F(AgentCommandE2e, ARunCommandAnswersItsOutputAndItsFileIsARunChange) {
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{
                          answer({call("c1", "run_command",
                                       {{"command", "echo built > out.txt; echo hello from the sandbox"}}, 0),
                                  finish("tool_calls", 10, 1, 0)}),
                          answer({call("c2", "read_file", {{"path", "out.txt"}}, 0),
                                  call("c3", "run_command", {{"command", std::string(70'000, ':')}}, 1),
                                  finish("tool_calls", 10, 1, 0)}),
                          answer({say("Done."), finish("stop", 10, 1, 0)}),
                      });
  auto owned = start_core();
  Core& core = *owned;
  const std::string task = start_run(core, "cmd1");
  json run = core.settled_run(task);
  EXPECT_NE(run["state"], "FAILED") << run.dump() << core.client.stderr_text();

  auto content_of = [&](const std::string& id) {
    return core.column(
        "SELECT json_extract(item, '$.content') FROM conversation_items WHERE "
        "json_extract(item, '$.call_id') = '" +
        id + "'");
  };
  EXPECT_EQ(content_of("c1"), "exit code 0\nhello from the sandbox\n");
  EXPECT_TRUE(content_of("c2").starts_with("out.txt (lines 1-1 of 1):")) << content_of("c2");
  EXPECT_NE(content_of("c2").find("built"), std::string::npos) << content_of("c2");
  // A command past the limit is answered, and the run goes on to its end.
  EXPECT_EQ(content_of("c3"), "command must be 1..=65536 bytes");
  EXPECT_EQ(run["turns"], 3) << run.dump();
  // One recorded operation, named by the agent's call.
  EXPECT_EQ(core.column("SELECT status FROM operations WHERE task_id = '" + task + "'"), "SUCCEEDED");
  EXPECT_TRUE(core.column("SELECT client_command_id FROM operations").starts_with("agent-op"))
      << core.column("SELECT client_command_id FROM operations");
  // The project itself is untouched; the file is the run's change.
  EXPECT_FALSE(fs::exists(tmp_.path() / "ws" / "out.txt"));
  const std::string changes =
      core.column("SELECT changes FROM agent_checkpoints WHERE task_id = '" + task + "'");
  EXPECT_NE(changes.find("out.txt"), std::string::npos) << changes;
}

// The core killed while the agent's command runs: after the restart the
// operation is settled by reconciliation and never run again, the run is
// INTERRUPTED, and "agent.resume" finishes it from its last checkpoint, which
// holds the edit the model made in the killed turn but nothing the command
// wrote.
TEST_F(AgentCommandE2e, AKilledCoreMidCommandIsSettledAndTheRunResumes) {
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{
          answer({call("k1", "write_file", {{"path", "edit.txt"}, {"content", "the model's\n"}}, 0),
                  call("k2", "run_command", {{"command", "echo started > started.txt; sleep 120"}}, 1),
                  finish("tool_calls", 10, 1, 0)}),
          answer({call("k3", "read_file", {{"path", "edit.txt"}}, 0), finish("tool_calls", 10, 1, 0)}),
          answer({say("Done after the restart."), finish("stop", 10, 1, 0)}),
      });
  const fs::path data = this->data();
  auto core = start_core();
  const std::string task = start_run(*core, "kill1");
  for (int i = 0; i < 600 && column_of(data, "SELECT status FROM operations") != "RUNNING"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(column_of(data, "SELECT status FROM operations"), "RUNNING");
  core->kill9();
  core.reset();
  const std::string where = " FROM agent_checkpoints WHERE task_id = '" + task + "'";
  EXPECT_EQ(column_of(data,
                      "SELECT json_group_array(json_extract(value, '$.path')) FROM agent_checkpoints, "
                      "json_each(changes) WHERE task_id = '" +
                          task + "'"),
            R"(["edit.txt"])");

  core = start_core();
  const std::string settled = column_of(data, "SELECT status FROM operations");
  EXPECT_NE(settled, "RUNNING");
  EXPECT_NE(settled, "SUCCEEDED");
  json run = core->ok("agent.get", {{"task_id", task}});
  EXPECT_EQ(run["state"], "INTERRUPTED") << run.dump();

  json resumed = core->ok("agent.resume", {{"task_id", task}});
  EXPECT_EQ(resumed["state"], "RUNNING") << resumed.dump();
  run = core->settled_run(task);
  EXPECT_EQ(run["state"], "UNVERIFIED") << run.dump();
  // One operation, settled once: the command was not started again.
  EXPECT_EQ(column_of(data, "SELECT count(*) FROM operations"), "1");
  EXPECT_EQ(column_of(data, "SELECT status FROM operations"), settled);
  EXPECT_EQ(
      column_of(data, "SELECT json_extract(item, '$.text') FROM conversation_items WHERE task_id = '" + task +
                          "' AND json_extract(item, '$.role') = 'assistant' ORDER BY seq DESC LIMIT 1"),
      "Done after the restart.");
  // The resumed model reads its own edit; the killed command's file is gone.
  auto content_of = [&](const std::string& id) {
    return column_of(data,
                     "SELECT json_extract(item, '$.content') FROM conversation_items WHERE "
                     "json_extract(item, '$.call_id') = '" +
                         id + "' AND json_extract(item, '$.role') = 'tool'");
  };
  EXPECT_TRUE(content_of("k2").starts_with("not completed: ")) << content_of("k2");
  EXPECT_EQ(
      column_of(data, "SELECT count(*) FROM conversation_items WHERE task_id = '" + task +
                          "' AND json_extract(item, '$.text') LIKE '%plus your saved changes (1 file,%'"),
      "1");
  EXPECT_NE(content_of("k3").find("the model's"), std::string::npos) << content_of("k3");
  const std::string changes = column_of(data, "SELECT changes" + where);
  EXPECT_NE(changes.find("edit.txt"), std::string::npos) << changes;
  EXPECT_EQ(changes.find("started.txt"), std::string::npos) << changes;
}

// The daemon gone while the agent's command runs: the run fails with the
// daemon's error, its checkpoint keeps the edit the model made before the
// command, and the next start settles the operation by reconciliation
// without running it again.
TEST_F(AgentCommandE2e, ADaemonStoppedMidCommandFailsTheRunAndKeepsTheEdits) {
  tarn_test::SocketRelay relay((tmp_.path() / "relay.sock").string(), socket_);
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{
          answer({call("d1", "write_file", {{"path", "edit.txt"}, {"content", "the model's\n"}}, 0),
                  call("d2", "run_command", {{"command", "echo late > late.txt; sleep 5"}}, 1),
                  finish("tool_calls", 10, 1, 0)}),
          answer({say("Not reached."), finish("stop", 10, 1, 0)}),
      });
  const fs::path data = this->data();
  std::string task;
  {
    auto core = start_core(relay.path());
    task = start_run(*core, "down1");
    for (int i = 0; i < 600 && column_of(data, "SELECT status FROM operations") != "RUNNING"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(column_of(data, "SELECT status FROM operations"), "RUNNING");
    relay.set_mode(tarn_test::SocketRelay::Mode::Down);
    json run = core->settled_run(task);
    EXPECT_EQ(run["state"], "FAILED") << run.dump();
    EXPECT_FALSE(run.value("reason", std::string()).empty()) << run.dump();
    EXPECT_EQ(provider_.server.count("/chat/completions"), 1u);
    EXPECT_EQ(column_of(data,
                        "SELECT json_group_array(json_extract(value, '$.path')) FROM agent_checkpoints, "
                        "json_each(changes) WHERE task_id = '" +
                            task + "'"),
              R"(["edit.txt"])");
    EXPECT_NE(column_of(data, "SELECT status FROM operations"), "SUCCEEDED");
    relay.set_mode(tarn_test::SocketRelay::Mode::Pass);
  }
  const std::string id = column_of(data, "SELECT id FROM operations");
  auto core = start_core(relay.path());
  EXPECT_EQ(column_of(data, "SELECT count(*) FROM operations"), "1");
  EXPECT_EQ(column_of(data, "SELECT id FROM operations"), id);
  const std::string settled = column_of(data, "SELECT status FROM operations");
  EXPECT_TRUE(settled == "RECONCILED" || settled == "SUCCEEDED" || settled == "FAILED") << settled;
  EXPECT_EQ(core->ok("agent.get", {{"task_id", task}})["state"], "FAILED");
}

}  // namespace
}  // namespace agent_command_test
