// The browser snapshot's volume route through the real binary on the suite's
// Docker daemon: a games run builds dist/ in its task volume (a folder the
// volume's whole capture leaves out, so it is read on its own), snapshots it,
// has the playtest worker play it in Chromium and sees the screenshots in its
// next model request only.
#include "tests/support/agent_playtest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/docker/socket_relay.hpp"

namespace agent_playtest_test {
namespace {

using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;
using namespace tarn_test::agent_playtest;

class AgentPlaytestDocker : public PlaytestRun {
 protected:
  void SetUp() override {
    PlaytestRun::SetUp();
    std::string socket;
    ASSERT_NO_THROW(socket = tarn_test::test_docker_socket());
    use_runtime("docker", socket);
  }
};

TEST_F(AgentPlaytestDocker, SnapshotTheVolumeAndPlayIt) {
  Provider provider;
  auto core = start_core(provider);
  const auto [task, project, build] = built_run(
      *core, provider, "make the dots game",
      [](auto p, auto b) {
        return std::vector<Reply>{calls({{"p1", "web_playtest", play_args(p, b)}}),
                                  calls({{"l2", "list_files", json::object()}}), done()};
      },
      "dist");
  ASSERT_FALSE(build.empty()) << core->client.stderr_text();
  // The volume's whole build folder and nothing beside it.
  const std::string manifest = core->column("SELECT manifest FROM game_builds WHERE id = '" + build + "'");
  for (const char* path : {"\"index.html\"", "\"app.js\"", "\"sprite.png\""})
    EXPECT_NE(manifest.find(path), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("src/"), std::string::npos) << manifest;

  auto w = worker(*core);
  ASSERT_TRUE(tarn_test::wait_until([&] { return playtest_jobs(*core).ends_with(" QUEUED"); }));
  EXPECT_EQ(w.claim_and_play()["kind"], "playtest");
  ASSERT_EQ(w.complete()["ok"], true);
  core->settled_run(task);
  const json played = result_of(*core, "p1");
  ASSERT_EQ(played["ok"], true) << played.dump().substr(0, 600);
  EXPECT_EQ(json::parse(played["content"].get<std::string>())["state"], "SUCCEEDED");
  const auto seen = requests_with(provider, "make the dots game");
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(images_in(seen[3]), 0u);
  EXPECT_EQ(images_in(seen[4]), 2u);
  for (std::size_t k = 5; k < seen.size(); ++k) EXPECT_EQ(images_in(seen[k]), 0u) << k;
}

// A link or a special file in the build folder of a volume is refused as
// the folder route refuses it, never left out of a build that then passes;
// a hard-linked file is read as the folder route reads it.
TEST_F(AgentPlaytestDocker, LinksAndSpecialFilesInTheVolumesBuildFolder) {
  Provider provider;
  auto core = start_core(provider);
  const std::string refused = "Symlinks and special files cannot enter browser snapshots.";
  const std::string make =
      "mkdir -p dist/linked dist/piped dist/hard && for d in linked piped hard; do cp src/index.html "
      "dist/$d/; "
      "done && ln -s /etc/passwd dist/linked/app.js && mkfifo dist/piped/app.js && "
      "ln dist/hard/index.html dist/hard/again.html";
  provider.server.on(
      "/chat/completions",
      std::vector<Reply>{calls({{"w1", "write_file", {{"path", "src/index.html"}, {"content", PAGE}}},
                                {"l1", "run_command", {{"command", make}}}}),
                         calls({{"s1", "web_snapshot_browser_build", {{"root", "dist/linked"}}},
                                {"s2", "web_snapshot_browser_build", {{"root", "dist/piped"}}},
                                {"s3", "web_snapshot_browser_build", {{"root", "dist/hard"}}}}),
                         done("Still here.")});
  const std::string ws = workspace(*core, "mine");
  const std::string task = start(*core, ws, "make the arena", {{"workbench", "games"}});
  core->settled_run(task);
  ASSERT_EQ(result_of(*core, "l1")["ok"], true) << result_of(*core, "l1").dump();
  for (const char* id : {"s1", "s2"}) {
    SCOPED_TRACE(id);
    const json r = result_of(*core, id);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["content"], refused);
  }
  // A second name of a file is that file, as the folder route reads it.
  const json hard = result_of(*core, "s3");
  ASSERT_EQ(hard["ok"], true) << hard.dump();
  const std::string build = json::parse(hard["content"].get<std::string>())["build_id"];
  const std::string manifest = core->column("SELECT manifest FROM game_builds WHERE id = '" + build + "'");
  for (const char* path : {"\"index.html\"", "\"again.html\""})
    EXPECT_NE(manifest.find(path), std::string::npos) << manifest;
  EXPECT_EQ(core->column("SELECT COUNT(*) FROM game_builds"), "1");
}

}  // namespace
}  // namespace agent_playtest_test
