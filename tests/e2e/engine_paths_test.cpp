// Hostile paths through the real binary: request text holding a NUL byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::TempDir;

std::unique_ptr<FrameClient> start(const fs::path& data) {
  auto core = std::make_unique<FrameClient>(std::vector<std::string>{"--data-dir", data.string()});
  core->handshake();
  return core;
}

json answer(FrameClient& core, std::string_view method, json body) {
  static int n = 0;
  return core.call("r" + std::to_string(n++), method, std::move(body));
}

json error_body(std::string code, std::string message, std::string retry = "NEVER") {
  return {{"code", std::move(code)}, {"message", std::move(message)}, {"retry_class", std::move(retry)}};
}

void stop(FrameClient& core) {
  core.close_stdin();
  EXPECT_EQ(core.wait_exit(), 0);
}

}  // namespace

TEST(EnginePathsE2E, TextWithANulByteNamesNoPath) {
  TempDir tmp("tarn-e2e-nul");
  fs::create_directories(tmp / "W");
  auto core = start(tmp / "data");
  using namespace std::string_literals;

  // Cut at the NUL, the text would name W and register it.
  const json opened =
      answer(*core, "workspace.open", {{"root_path", (tmp / "W").string() + "\0/../../etc"s}});
  EXPECT_EQ(opened["error"], error_body("IO_ERROR", "workspace root: path contains NUL")) << opened.dump();
  EXPECT_EQ(answer(*core, "workspace.list", nullptr)["body"], (json{{"workspaces", json::array()}}));

  // Cut at the NUL, the text would name D and create it.
  const json backup = answer(*core, "storage.backup", {{"dest_dir", (tmp / "D").string() + "\0/x"s}});
  EXPECT_EQ(backup["error"], error_body("IO_ERROR", "creating backup directory: path contains NUL"))
      << backup.dump();
  EXPECT_FALSE(fs::exists(tmp / "D"));

  const json listed = answer(*core, "workspace.open", {{"root_path", (tmp / "W").string()}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  const json inside = answer(*core, "workspace.list_dir",
                             {{"workspace_id", listed["body"]["workspace_id"]}, {"path", "a\0b"s}});
  EXPECT_EQ(inside["error"], error_body("PATH_REJECTED", "path contains NUL"));
  stop(*core);
}
