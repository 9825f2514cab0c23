// The desktop engines through the real binary: "native.status" lists the
// catalogue with what is installed under the test root, and "agent.start"
// checks a run's chosen engines before it writes anything, then offers the
// model "run_engine".
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::write_file;
using namespace tarn_test::agent_e2e;

const fs::path BLENDER = "Applications/Blender.app/Contents/MacOS/Blender";
const fs::path XCODEBUILD = "Applications/Xcode.app/Contents/Developer/usr/bin/xcodebuild";
fs::path unity_in(const std::string& version) {
  return fs::path("Applications/Unity/Hub/Editor") / version / "Unity.app/Contents/MacOS/Unity";
}
fs::path unreal_in(const std::string& version) {
  return fs::path("Users/Shared/Epic Games") / version /
         "Engine/Binaries/Mac/UnrealEditor.app/Contents/MacOS/UnrealEditor";
}

json catalogue(bool blender, bool unity, bool unreal, bool xcode) {
  return {{"tools",
           {{{"id", "blender"},
             {"name", "Blender"},
             {"description", "3D scenes, materials, animation and assets"},
             {"installed", blender}},
            {{"id", "unity"},
             {"name", "Unity"},
             {"description", "Game projects, C# tooling and builds"},
             {"installed", unity}},
            {{"id", "unreal"},
             {"name", "Unreal Engine"},
             {"description", "Game projects and editor Python workflows"},
             {"installed", unreal}},
            {{"id", "xcode"},
             {"name", "Xcode"},
             {"description", "iOS projects, simulator builds and tests"},
             {"installed", xcode}}}}};
}

class NativeE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "ws");
    write_file(tmp_ / "ws" / "main.py", "print('hi')\n");
    docker_ = std::make_unique<tarn_test::FakeDocker>((tmp_ / "d.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    provider_.server.on("/chat/completions", answer({say("Done."), finish(10, 1, 0)}));
  }
  // A core whose engines are looked for under `root` (none: no test root).
  std::unique_ptr<Core> start_core(const std::optional<fs::path>& root) {
    Env env;
    if (root) env.emplace_back("TARN_TEST_NATIVE_ROOT", root->string());
    auto core = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(), env);
    core->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core->ok("sandbox.configure", {{"local_runtime", "macos"}});
    return core;
  }
  void program(const fs::path& relative) { write_file(root_ / relative, "#!/bin/sh\n"); }

  tarn_test::TempDir tmp_{"tarn-e2e-native"};
  fs::path root_ = tmp_ / "root";
  Provider provider_;
  std::unique_ptr<tarn_test::FakeDocker> docker_;
};

TEST_F(NativeE2e, StatusListsTheCatalogueWithWhatIsInstalled) {
  {
    // Without the test root nothing is installed on this system.
    program(BLENDER);
    auto core = start_core(std::nullopt);
    EXPECT_EQ(core->ok("native.status", json::object()), catalogue(false, false, false, false));
    EXPECT_EQ(core->call("native.status", {{"x", 1}})["error"]["message"],
              "native.status takes no parameters");

    // A second core on the same data directory has no storage.
    tarn_test::FrameClient second(tarn_test::core_binary(),
                                  {.args = {"--data-dir", (tmp_ / "data").string()}});
    (void)second.handshake();
    EXPECT_EQ(second.call("s1", "native.status", nullptr)["error"]["code"], "STORAGE_UNAVAILABLE");
    second.close_stdin();
    second.wait_exit();
  }
  // Unity in a version folder, a version folder without Unreal's program,
  // and xcodebuild as a folder.
  program(unity_in("2022.3.9f1"));
  fs::create_directories(root_ / "Users/Shared/Epic Games/5.4/Engine");
  fs::create_directories(root_ / XCODEBUILD);
  auto core = start_core(root_);
  EXPECT_EQ(core->ok("native.status", nullptr), catalogue(true, true, false, false));
  // Seen at the next call, without a restart.
  program(unreal_in("5.4"));
  fs::remove(root_ / XCODEBUILD);
  program(XCODEBUILD);
  EXPECT_EQ(core->ok("native.status", nullptr), catalogue(true, true, true, true));
}

TEST_F(NativeE2e, AStartChecksTheChosenEnginesBeforeWritingAnything) {
  program(BLENDER);
  program(unity_in("6000.0.23f1"));
  program(unreal_in("5.4"));
  auto core = start_core(root_);
  const std::string ws = core->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  const auto start = [&](const json& tools) {
    return core->call("agent.start", {{"workspace_id", ws},
                                      {"user_request", "render it"},
                                      {"client_command_id", "cc-" + tools.dump()},
                                      {"creative_tools", tools}});
  };
  struct Case {
    json tools;
    std::string message;
  } refusals[] = {
      // The count is checked first: five unknown names fail on it.
      {{"a", "b", "c", "d", "e"}, "Choose at most four local engines"},
      {{"blender", "blender", "unity", "unreal", "unreal"}, "Choose at most four local engines"},
      {{"blender", "xcode"}, "xcode is not installed on this Mac"},
      {{"Blender"}, "Blender is not installed on this Mac"},
      {{"maya"}, "maya is not installed on this Mac"},
  };
  for (const auto& c : refusals) {
    json r = start(c.tools);
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"]["code"], "INVALID_REQUEST") << c.tools;
    EXPECT_EQ(r["error"]["retry_class"], "NEVER") << c.tools;
    EXPECT_EQ(r["error"]["message"], c.message) << c.tools;
  }
  EXPECT_EQ(core->column("SELECT COUNT(*) FROM tasks"), "0");
  EXPECT_EQ(core->column("SELECT COUNT(*) FROM agent_runs"), "0");

  // Four installed ones (duplicates not looked at) start a run offered the engine tool.
  program(XCODEBUILD);
  json started = start({"blender", "unity", "unreal", "xcode"});
  ASSERT_EQ(started["ok"], true) << started.dump();
  json run = core->settled_run(started["body"]["task_id"]);
  json tool, names = json::array();
  for (const auto& r : provider_.server.requests()) {
    if (r.target.find("/chat/completions") == std::string::npos) continue;
    const json request = json::parse(r.body);
    for (const auto& t : request["tools"]) {
      names.push_back(t["function"]["name"]);
      if (t["function"]["name"] == "run_engine") tool = t;
    }
  }
  ASSERT_TRUE(tool.is_object()) << names.dump() << run.dump();
  EXPECT_EQ(tool["function"]["parameters"]["required"], json({"engine", "action"}));
  EXPECT_EQ(tool["function"]["parameters"]["properties"]["engine"]["enum"],
            json({"blender", "unity", "unreal", "xcode"}));
  EXPECT_EQ(tool["function"]["parameters"]["additionalProperties"], false);
}

}  // namespace
