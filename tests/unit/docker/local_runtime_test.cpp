// "sandbox.status" through the real binary against the suite's Docker daemon:
// each stored choice while the daemon runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace local_runtime_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Starts the real core binary with its Docker host set to the test daemon, then reads the sandbox
// status before anything is stored and after each stored choice. One process and one data
// directory serve every call, so the order counts: the first status has to come before any
// configure, since it shows what an empty store picks.
TEST(LocalRuntimeWithDocker, EachChoiceWhileTheDaemonRuns) {
  std::string socket;
  try {
    socket = tarn_test::test_docker_socket();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  tarn_test::TempDir data;
  tarn_test::FrameClient core(
      tarn_test::core_binary(),
      tarn_test::FrameClient::Options{
          .args = {"--data-dir", data.path().string(), "--scripted-provider", "http://127.0.0.1:9"},
          .env = {{"DOCKER_HOST", "unix://" + socket}},
          .unset_env = {}});
  core.handshake();
  int n = 0;
  auto ok = [&](std::string_view method, json body) {
    json r = core.call("r" + std::to_string(++n), method, std::move(body), 30s);
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r["body"];
  };
  json automatic = ok("sandbox.status", json::object());
  EXPECT_EQ(automatic["active"], "docker") << automatic.dump();
  EXPECT_EQ(automatic["available"], true);
  EXPECT_EQ(automatic["docker_available"], true);
  // Matched in pieces because the version and architecture depend on the daemon: "(API 1." takes
  // any 1.x version.
  EXPECT_NE(automatic["runtime"].get<std::string>().find("(API 1."), std::string::npos) << automatic.dump();
  EXPECT_NE(automatic["runtime"].get<std::string>().find(", linux/"), std::string::npos) << automatic.dump();

  json macos = ok("sandbox.configure", {{"local_runtime", "macos"}});
  EXPECT_EQ(macos["active"], "macos");
  EXPECT_EQ(macos["runtime"], "macOS sandbox");
  // The daemon still answers, so docker_available stays true although another runtime is active.
  EXPECT_EQ(macos["docker_available"], true) << macos.dump();

  json docker = ok("sandbox.configure", {{"local_runtime", "docker"}});
  EXPECT_EQ(docker["active"], "docker");
  EXPECT_EQ(docker["available"], true) << docker.dump();
  // End of input is what makes the core exit, so it has to come before the wait.
  core.close_stdin();
  EXPECT_EQ(core.wait_exit(), 0);
}

}  // namespace
}  // namespace local_runtime_test
