// A run's model stream through the real binary, with the scripted provider on
// loopback: a stream kept open by comments alone ends at the run's deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/scripted_provider.hpp"

namespace {

using nlohmann::json;
using tarn_test::Reply;
using tarn_test::Step;
using namespace std::chrono_literals;
using namespace tarn_test::agent_e2e;

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AgentStream : public AgentE2e {
 protected:
  AgentStream() : AgentE2e("tarn-e2e-stream") {}

  std::string start(const std::string& command) {
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints({endpoint({"tools"}, 200000)}));
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    std::string ws = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    json started =
        core_->ok("agent.start", {{"workspace_id", ws}, {"user_request", "look"}, {"client_command_id", command}});
    return started["task_id"];
  }
};

TEST_F(AgentStream, CommentsAloneDoNotHoldARunPastItsDeadline) {
  // Headers, then a keep-alive comment every 50 ms for 30 s and no data.
  Reply alive;
  alive.headers = {{"content-type", "text/event-stream"}};
  for (int i = 0; i < 600; ++i) {
    alive.body.push_back(Step::send(": keep-alive\n\n"));
    alive.body.push_back(Step::sleep(50ms));
  }
  provider_.server.on("/chat/completions", alive);
  // A run started from here has 2 s.
  core_->sql(
      "CREATE TRIGGER short_deadline AFTER UPDATE OF deadline_at_ms ON tasks BEGIN UPDATE tasks SET deadline_at_ms = "
      "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER) + 2000 WHERE id = NEW.id; END");
  const std::string task = start("d1");
  json run = core_->settled_run(task);
  const std::int64_t ended = unix_ms();
  const std::int64_t deadline = std::stoll(column("SELECT deadline_at_ms FROM tasks WHERE id = '" + task + "'"));
  EXPECT_EQ(run["state"], "INTERRUPTED") << run.dump();
  EXPECT_EQ(run["reason"], "the run reached its deadline; resume to continue") << run.dump();
  EXPECT_LE(ended - deadline, 1000);
  // The deadline ended the call itself, not the next turn's check.
  EXPECT_EQ(provider_.server.count("/chat/completions"), 1u);
  EXPECT_EQ(column("SELECT outcome FROM model_calls WHERE task_id = '" + task + "'"),
            "ERROR: the run reached its deadline; resume to continue");
}

}  // namespace
