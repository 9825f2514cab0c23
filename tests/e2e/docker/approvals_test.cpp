// Hosts that the Docker egress proxy refused an agent's command, found in the
// proxy's log and put to the person, through the real binary on the suite's
// daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/temp_dir.hpp"

namespace approvals_test {
namespace {

using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;

class ApprovalsDockerE2e : public ::testing::Test {
 protected:
  // The socket comes first: if no daemon can be had, the fatal assertion leaves SetUp and
  // GoogleTest skips the test body.
  void SetUp() override {
    ASSERT_NO_THROW(socket_ = tarn_test::test_docker_socket());
    tarn_test::write_file(tmp_.path() / "ws" / "main.py", "print('hi')\n");
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
  }

  tarn_test::TempDir tmp_{"tarn-e2e-docker-approvals"};
  std::string socket_;
  Provider provider_;
};

// The command's tool answer is completed by the person's decisions, so the test has to answer the
// requests while the run is open and may wait for the run to settle only afterwards.
TEST_F(ApprovalsDockerE2e, RefusedHostsFromTheProxyLogAreAsked) {
  // Each fetch goes through the proxy the sandbox names in the environment.
  const std::string line =
      "for u in http://d1.test/ https://d2.test/ https://d3.test:8443/; do python -c \"import sys, "
      "urllib.request; urllib.request.urlopen(sys.argv[1], timeout=5)\" $u 2>/dev/null; done; echo tried";
  // The fetches' errors go to /dev/null and the closing echo succeeds, so the command exits with 0
  // although no fetch got through. The refusals therefore have to be learned from somewhere other
  // than its exit code or output.
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{answer({call("c1", "run_command", {{"command", line}}),
                                                 finish("tool_calls", 10, 1, 0)}),
                                         answer({say("Done."), finish("stop", 10, 1, 0)})});
  Core core(tmp_.path() / "data", provider_.server.base_url(), socket_);
  core.ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  core.ok("sandbox.configure", {{"local_runtime", "docker"}});
  const std::string ws =
      core.ok("workspace.open", {{"root_path", (tmp_.path() / "ws").string()}})["workspace_id"];
  // Network access is off and the policy is on_request with the user as reviewer, which is what
  // turns a refused host into a request instead of a plain failure.
  const json permissions = {{"approval_policy", "on_request"},
                            {"sandbox", "workspace_write"},
                            {"reviewer", "user"},
                            {"network", false}};
  const std::string task = core.ok("agent.start", {{"workspace_id", ws},
                                                   {"user_request", "fetch"},
                                                   {"client_command_id", "d1"},
                                                   {"permissions", permissions}})["task_id"];
  std::vector<std::string> destinations;
  // Takes the first open request, notes its destination and denies it, until three are collected.
  // An empty list means waiting 50 ms, so at most about 60 seconds are slept before the comparison
  // below fails on a short list.
  for (int i = 0; i < 1200 && destinations.size() < 3; ++i) {
    const json listed = core.ok("agent.requests", json::object())["requests"];
    if (listed.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    destinations.push_back(listed[0]["destination"]);
    core.ok("agent.answer_request", {{"request_id", listed[0]["request_id"]}, {"decision", "deny"}});
  }
  // The order is that of the shell loop. Hosts on the default ports are shown with their scheme,
  // while the one on 8443 is shown as host and port without it.
  EXPECT_EQ(destinations, (std::vector<std::string>{"http://d1.test", "https://d2.test", "d3.test:8443"}));
  json run = core.settled_run(task);
  EXPECT_NE(run["state"], "FAILED") << run.dump();
  const std::string declined =
      "Declined by the user. Do not try it again another way; continue without it, or say what you need.";
  // Three denials give three identical lines, followed by one line naming the hosts without scheme
  // or port, and then the command's own output, "tried".
  EXPECT_EQ(core.column("SELECT json_extract(item, '$.content') FROM conversation_items WHERE "
                        "json_extract(item, '$.call_id') = 'c1' AND json_extract(item, '$.role') = 'tool'"),
            "exit code 0\n" + declined + "\n" + declined + "\n" + declined +
                "\nThe command could not reach d1.test, d2.test, d3.test.\ntried\n");
  // A single operation shows that answering the requests did not start the command a second time.
  EXPECT_EQ(core.column("SELECT COUNT(*) FROM operations WHERE task_id = '" + task + "'"), "1");
}

}  // namespace
}  // namespace approvals_test
