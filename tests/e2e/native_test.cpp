// The desktop engines through the real binary: "native.status" lists the
// catalogue with what is installed (under the test root, else at the Linux
// places), and "agent.start"
// checks a run's chosen engines before it writes anything, then offers the
// model "run_engine".
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace native_test {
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
  std::unique_ptr<Core> start_core(const std::optional<fs::path>& root, Env env = {}) {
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
  // Without the test root the Linux places are looked at: Blender on PATH (an
  // executable file in an absolute folder), the Unity editor where Unity Hub
  // puts it under HOME; the macOS places under the root are not.
  const fs::path bin = tmp_ / "bin", home = tmp_ / "home";
  const std::string system_path = "/usr/local/sbin:/usr/sbin:/sbin";
  write_file(bin / "blender", "#!/bin/sh\n");
  write_file(home / "Unity/Hub/Editor/2022.3.9f1/Editor/Unity", "#!/bin/sh\n");
  fs::create_directories(home / "Unity/Hub/Editor/6000.0.1f1/Editor/Unity");
  {
    fs::permissions(bin / "blender", fs::perms::owner_exec | fs::perms::owner_read);
    auto core =
        start_core(std::nullopt, {{"PATH", bin.string() + ":" + system_path}, {"HOME", home.string()}});
    EXPECT_EQ(core->ok("native.status", json::object()), catalogue(true, true, false, false));
  }
  {
    // Not executable: not found.
    fs::permissions(bin / "blender", fs::perms::owner_read);
    auto core = start_core(std::nullopt, {{"PATH", bin.string() + ":" + system_path}});
    EXPECT_EQ(core->ok("native.status", json::object())["tools"][0]["installed"], false);
  }
  fs::permissions(bin / "blender", fs::perms::owner_exec | fs::perms::owner_read);
  {
    program(BLENDER);
    // The core starts in tmp_, where "bin" names the folder with the program.
    const fs::path was = fs::current_path();
    fs::current_path(tmp_.path());
    auto core = start_core(std::nullopt, {{"PATH", "bin:" + system_path}});
    fs::current_path(was);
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

// "run_engine" in live runs, on script fakes of the engines (each logs its
// arguments and environment, then runs the "Python" script it was given as
// a shell script): the argument table and the order of its checks, the
// refusals before a start, a change and a generated file recorded, the
// output tails and a time limit that kills the engine's process group.
class RunEngineE2e : public NativeE2e {
 protected:
  void SetUp() override {
    NativeE2e::SetUp();
    // The environment as the engine passed it, before the shell adds to it.
    const std::string fake =
        "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$PWD\" \"$@\" > " + (tmp_ / "argv").string() +
        "\n{ printf '%s\\n' \"$@\"; echo; } >> " + (tmp_ / "calls").string() + "\ncat /proc/$$/environ > " +
        (tmp_ / "env").string() +
        "\nfor a; do last=\"$a\"; done\ncase \"$last\" in /*.py) exec sh \"$last\";; esac\n";
    for (const fs::path& p : {BLENDER, XCODEBUILD, unity_in("6000.0.23f1"), unreal_in("5.4")}) {
      write_file(root_ / p, fake);
      fs::permissions(root_ / p, fs::perms::owner_all);
    }
    write_file(tmp_ / "ws" / "scene.py",
               "echo rendered; echo note >&2; echo made > out.txt; mkdir -p outdir\n");
    write_file(tmp_ / "ws" / "fail.py", "echo broken >&2; exit 1\n");
    write_file(tmp_ / "ws" / "flood.py",
               "awk 'BEGIN { for (i = 0; i < 68266; i++) printf \"\\342\\202\\254\" }'\n");
    write_file(tmp_ / "ws" / "hold.py", "echo started; sleep 60 & sleep 60\n");
    write_file(tmp_ / "ws" / "Game.uproject", "{}");
    fs::create_directories(tmp_ / "ws" / "App.xcodeproj");
  }
  // Runs one call per turn through a live run that chose `chosen`; each call's answer by id.
  std::map<std::string, std::string> run_calls(const std::vector<std::pair<std::string, std::string>>& calls,
                                               const json& chosen, Env env = {}, bool live = true,
                                               bool exec = true, std::function<void()> meanwhile = {}) {
    start_calls(calls, chosen, std::move(env), live, exec);
    if (meanwhile) meanwhile();
    // A real engine may take a while on a loaded machine: up to four minutes.
    for (int i = 0; i < 12; ++i) {
      run_ = core_->settled_run(task_);
      if (run_["state"] != "RUNNING" && run_["state"] != "VERIFYING") break;
    }
    std::map<std::string, std::string> out;
    for (const auto& [id, args] : calls)
      out[id] = core_->column(
          "SELECT json_extract(item, '$.content') FROM conversation_items WHERE "
          "json_extract(item, '$.role') = 'tool' AND json_extract(item, '$.call_id') = '" +
          id + "'");
    return out;
  }
  // Starts the core and the run that makes the calls.
  void start_calls(const std::vector<std::pair<std::string, std::string>>& calls, const json& chosen, Env env,
                   bool live, bool exec) {
    std::vector<tarn_test::Reply> replies;
    int n = 0;
    for (const auto& [id, args] : calls) {
      nlohmann::json tc = {{"index", 0},
                           {"id", id},
                           {"type", "function"},
                           {"function", {{"name", "run_engine"}, {"arguments", args}}}};
      replies.push_back(
          answer({json({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {tc}}}}}}}}).dump(),
                  finish("tool_calls", 10, 1, 0)}));
      ++n;
    }
    replies.push_back(answer({say("Done."), finish(10, 1, 0)}));
    provider_.server.on("/chat/completions", replies);
    env.emplace_back("TARN_TEST_NATIVE_ROOT", root_.string());
    env.emplace_back("TARN_HOST_OPERATOR_TOKEN", "operator-secret");
    env.emplace_back("TARN_HOST_OPERATOR_URL", "http://127.0.0.1:9/");
    env.emplace_back("TARN_NATIVE_PROBE", "kept");
    core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(), env);
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    const std::string ws =
        core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    task_ = core_->ok("agent.start", {{"workspace_id", ws},
                                      {"user_request", "render it"},
                                      {"client_command_id", "cc-engine"},
                                      {"allow_exec", exec},
                                      {"auto_apply", live},
                                      {"creative_tools", chosen}})["task_id"];
  }
  std::string argv() { return tarn_test::read_file(tmp_ / "argv"); }

  std::unique_ptr<Core> core_;
  std::string task_;
  json run_;
};

TEST_F(RunEngineE2e, ArgumentsChecksAndWhatTheEngineChanged) {
  const std::string ws = fs::canonical(tmp_ / "ws").string();
  write_file(tmp_ / "ws" / "tarnbuild.py",
             "mkdir -p Assets/Editor; echo 'class TarnBuild {}' > Assets/Editor/TarnBuild.cs\n");
  write_file(tmp_ / "ws" / "late.py", "echo late > late.txt; mkdir -p outdir\n");
  // Sparse files: one byte over the largest registered output, and exactly it.
  write_file(tmp_ / "ws" / "huge.py", "truncate -s 67108865 huge.bin; truncate -s 67108864 edge.bin\n");
  fs::create_directories(tmp_ / "ws" / "Dir.uproject");
  const auto blender = [&](const std::string& script) {
    return "--background\n--factory-startup\n--python-exit-code\n1\n--python\n" + ws + "/" + script + "\n";
  };
  const std::string xcode_build_tail = "-derivedDataPath\n" + ws + "/.tarn-build\n";
  struct Case {
    std::string id;
    json args;
    std::string answer;  // the whole answer, or its start when `argv` is set
    std::string argv;    // when the engine started: its arguments
  } cases[] = {
      {"pair",
       {{"engine", "blender"}, {"action", "build"}},
       "This action is not supported by this engine",
       ""},
      {"pair-xcode",
       {{"engine", "xcode"}, {"action", "run_script"}, {"path", "App.xcodeproj"}},
       "This action is not supported by this engine",
       ""},
      {"upper",
       {{"engine", "blender"}, {"action", "run_script"}, {"path", "scene.PY"}},
       "Blender requires a Python script",
       ""},
      {"missing",
       {{"engine", "blender"}, {"action", "run_script"}, {"path", "none.py"}},
       "Choose a file inside this project",
       ""},
      {"escape", {{"engine", "blender"}, {"action", "run_script"}, {"path", "../x.py"}}, "", ""},
      {"unity", {{"engine", "unity"}, {"action", "build"}}, "Choose a file inside this project", ""},
      // Both suffixes come before either file is looked up; then the project, then the script.
      {"unreal-suffix",
       {{"engine", "unreal"}, {"action", "run_script"}, {"path", "Gone.uproject"}, {"script", "s.txt"}},
       "Unreal requires a .uproject and a Python script",
       ""},
      {"unreal-project",
       {{"engine", "unreal"}, {"action", "run_script"}, {"path", "Dir.uproject"}, {"script", "gone.py"}},
       "Dir.uproject is not a regular file",
       ""},
      {"unreal-script",
       {{"engine", "unreal"}, {"action", "run_script"}, {"path", "Game.uproject"}, {"script", "gone.py"}},
       "Choose a file inside this project",
       ""},
      {"xcode-path",
       {{"engine", "xcode"}, {"action", "inspect"}, {"path", "App.xcproj"}},
       "Choose an Xcode project or workspace",
       ""},
      // The container is resolved before the scheme is looked at.
      {"xcode-gone",
       {{"engine", "xcode"}, {"action", "build"}, {"path", "Gone.xcodeproj"}},
       "Choose a file inside this project",
       ""},
      {"scheme",
       {{"engine", "xcode"},
        {"action", "destinations"},
        {"path", "App.xcodeproj"},
        {"scheme", std::string(121, 's')}},
       "Choose an Xcode scheme",
       ""},
      {"scheme-first",
       {{"engine", "xcode"}, {"action", "test"}, {"path", "App.xcodeproj"}, {"destination", "x"}},
       "Choose an Xcode scheme",
       ""},
      {"uuid",
       {{"engine", "xcode"},
        {"action", "build"},
        {"path", "App.xcodeproj"},
        {"scheme", "App"},
        {"destination", "0123abcd-EF45-6789-abcd-ef012345678g"}},
       "Choose a valid simulator UUID",
       ""},
      {"test",
       {{"engine", "xcode"}, {"action", "test"}, {"path", "App.xcodeproj"}, {"scheme", "App"}},
       "Inspect destinations first, then select a simulator UUID for tests",
       ""},
      // Arguments that do not read as the tool's record.
      {"no-action", {{"engine", "blender"}}, "Invalid engine arguments", ""},
      {"unknown-key",
       {{"engine", "blender"}, {"action", "run_script"}, {"path", "scene.py"}, {"speed", "1"}},
       "Invalid engine arguments",
       ""},
      {"not-text",
       {{"engine", "blender"}, {"action", "run_script"}, {"path", 7}},
       "Invalid engine arguments",
       ""},
      {"inspect",
       {{"engine", "xcode"}, {"action", "inspect"}, {"path", "App.xcodeproj"}},
       "xcode completed\n",
       "-project\n" + ws + "/App.xcodeproj\n-list\n-json\n"},
      // The destinations action does not look at the destination.
      {"destinations",
       {{"engine", "xcode"},
        {"action", "destinations"},
        {"path", "App.xcworkspace"},
        {"scheme", std::string(120, 's')},
        {"destination", "not-a-uuid"}},
       "xcode completed\n",
       "-workspace\n" + ws + "/App.xcworkspace\n-scheme\n" + std::string(120, 's') + "\n-showdestinations\n"},
      {"build",
       {{"engine", "xcode"}, {"action", "build"}, {"path", "App.xcodeproj"}, {"scheme", "App"}},
       "xcode completed\n",
       "-project\n" + ws + "/App.xcodeproj\n-scheme\nApp\n-destination\ngeneric/platform=iOS Simulator\n" +
           xcode_build_tail + "build\nCODE_SIGNING_ALLOWED=NO\n"},
      {"xtest",
       {{"engine", "xcode"},
        {"action", "test"},
        {"path", "App.xcodeproj"},
        {"scheme", "App"},
        {"destination", "0123abcd-EF45-6789-abcd-ef0123456789"}},
       "xcode completed\n",
       "-project\n" + ws +
           "/App.xcodeproj\n-scheme\nApp\n-destination\nplatform=iOS Simulator,id="
           "0123abcd-EF45-6789-abcd-ef0123456789\n" +
           xcode_build_tail + "test\nCODE_SIGNING_ALLOWED=NO\n"},
      {"unreal",
       {{"engine", "unreal"}, {"action", "run_script"}, {"path", "Game.uproject"}, {"script", "scene.py"}},
       "unreal completed\n",
       ws + "/Game.uproject\n-unattended\n-NullRHI\n-nosplash\n-ExecutePythonScript=" + ws + "/scene.py\n"},
      {"tarnbuild",
       {{"engine", "blender"}, {"action", "run_script"}, {"path", "tarnbuild.py"}},
       "blender completed\n",
       blender("tarnbuild.py")},
      {"unity-build",
       {{"engine", "unity"}, {"action", "build"}},
       "unity completed\n",
       "-batchmode\n-quit\n-projectPath\n" + ws + "\n-executeMethod\nTarnBuild.Run\n-logFile\n-\n"},
      {"fail",
       {{"engine", "blender"}, {"action", "run_script"}, {"path", "fail.py"}},
       "blender failed or stopped\n\nbroken\n",
       blender("fail.py")},
      {"scene",
       {{"engine", "blender"}, {"action", "run_script"}, {"path", "scene.py"}, {"output", "out.txt"}},
       "blender completed\nrendered\n\nnote\n",
       blender("scene.py")},
      {"gone-output",
       {{"engine", "blender"}, {"action", "run_script"}, {"path", "scene.py"}, {"output", "nothing.bin"}},
       "blender completed\nrendered\n\nnote\n",
       blender("scene.py")},
      {"huge-output",
       {{"engine", "blender"}, {"action", "run_script"}, {"path", "huge.py"}, {"output", "huge.bin"}},
       "blender completed\n\n",
       blender("huge.py")},
      {"edge-output",
       {{"engine", "blender"}, {"action", "run_script"}, {"path", "huge.py"}, {"output", "edge.bin"}},
       "blender completed\n\n",
       blender("huge.py")},
      {"folder-output",
       {{"engine", "blender"}, {"action", "run_script"}, {"path", "late.py"}, {"output", "outdir"}},
       "outdir is not a regular file",
       blender("late.py")},
  };
  fs::create_directories(tmp_ / "ws" / "App.xcworkspace");
  std::vector<std::pair<std::string, std::string>> calls;
  std::string started;
  for (const auto& c : cases) {
    calls.emplace_back(c.id, c.args.dump());
    if (!c.argv.empty()) started += c.argv + "\n";
  }
  const auto answers = run_calls(calls, {"blender", "unity", "unreal", "xcode"});
  for (const auto& c : cases) {
    if (c.id == "escape") {
      EXPECT_FALSE(answers.at(c.id).empty()) << c.id;
      continue;
    }
    if (c.argv.empty() || c.answer.ends_with("not a regular file")) {
      EXPECT_EQ(answers.at(c.id), c.answer) << c.id;
      continue;
    }
    EXPECT_EQ(answers.at(c.id).substr(0, c.answer.size()), c.answer) << c.id << ": " << answers.at(c.id);
  }
  // Every start's arguments, in order; the last one's program and folder.
  EXPECT_EQ(tarn_test::read_file(tmp_ / "calls"), started);
  EXPECT_EQ(argv(), (root_ / BLENDER).string() + "\n" + ws + "\n" + blender("late.py"));
  // The engine's files are changes of the run, those of the call that failed on
  // its output included; a generated file of 64 MiB is an artifact of the task
  // (too large for a change), one byte more is neither.
  EXPECT_EQ(tarn_test::read_file(tmp_ / "ws" / "out.txt"), "made\n");
  const std::string changes =
      core_->column("SELECT changes FROM agent_checkpoints WHERE task_id = '" + task_ + "'");
  for (const char* path : {"out.txt", "late.txt", "Assets/Editor/TarnBuild.cs"})
    EXPECT_NE(changes.find(path), std::string::npos) << path << ": " << changes;
  json artifacts = core_->ok("artifacts.list", {{"task_id", task_}});
  std::map<std::string, json> by_path;
  for (const auto& a : artifacts["artifacts"]) by_path[a["path"]] = a;
  EXPECT_TRUE(by_path.contains("out.txt")) << artifacts.dump();
  EXPECT_EQ(by_path["edge.bin"]["size"], "67108864") << artifacts.dump();
  EXPECT_FALSE(by_path.contains("huge.bin")) << artifacts.dump();
  // The child has the engine's environment without the operator's, else the same.
  std::string expected;
  {
    std::istringstream core_env(
        tarn_test::read_file("/proc/" + std::to_string(core_->client.pid()) + "/environ"));
    for (std::string entry; std::getline(core_env, entry, '\0');)
      if (!entry.starts_with("TARN_HOST_OPERATOR_TOKEN=") && !entry.starts_with("TARN_HOST_OPERATOR_URL="))
        expected += entry + '\0';
  }
  const std::string env = tarn_test::read_file(tmp_ / "env");
  EXPECT_NE(env.find(std::string("TARN_NATIVE_PROBE=kept") + '\0'), std::string::npos);
  EXPECT_EQ(env.find("TARN_HOST_OPERATOR"), std::string::npos) << env;
  EXPECT_EQ(env, expected);
}

TEST_F(RunEngineE2e, OutputTailsAndTheTimeLimitKillTheGroup) {
  // A grandchild in a session of its own, out of reach of the group kill,
  // keeps standard output open after the engine has ended.
  write_file(tmp_ / "ws" / "escaped.py",
             "echo shown; echo said >&2; setsid sleep 60 2>/dev/null & echo $! > '" +
                 (tmp_ / "escaped.pid").string() + "'\n");
  const auto started = std::chrono::steady_clock::now();
  const auto answers =
      run_calls({{"flood", R"({"engine":"blender","action":"run_script","path":"flood.py"})"},
                 {"hold", R"({"engine":"blender","action":"run_script","path":"hold.py"})"},
                 {"escaped", R"({"engine":"blender","action":"run_script","path":"escaped.py"})"}},
                {"blender"}, {{"TARN_TEST_NATIVE_LIMIT_MS", "1500"}});
  std::istringstream escaped_pid(tarn_test::read_file(tmp_ / "escaped.pid"));
  int escaped = 0;
  escaped_pid >> escaped;
  if (escaped > 0) ::kill(escaped, SIGKILL);
  // 204,798 bytes of a three-byte character: the kept 65,536 begin inside one.
  std::string euros;
  for (int i = 0; i < 21845; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(answers.at("flood"), "blender completed\n\xEF\xBF\xBD" + euros + "\n");
  // The work log's line is the answer cut once, counting what the answer itself leaves out.
  std::string line;
  const json page = core_->ok("events.list", {{"after_seq", "0"}, {"limit", 1000}});
  for (const auto& e : page["events"])
    if (e["event"]["type"] == "agent_tool_result" && e["event"]["call_id"] == "flood")
      line = e["event"]["summary"];
  const std::string& flood = answers.at("flood");
  EXPECT_EQ(line, flood.substr(0, 300) + "\n\xE2\x80\xA6 [" + std::to_string(flood.size() - 300) +
                      " more bytes not shown]");
  // The limit stops the engine and its background child (which holds the
  // pipes): the answer comes without waiting for either.
  EXPECT_EQ(answers.at("hold"), "blender failed or stopped\nstarted\n\n");
  // The held stream is given up after its wait and counts as empty; the other is read whole.
  EXPECT_EQ(answers.at("escaped"), "blender completed\n\nsaid\n");
  EXPECT_GT(escaped, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
  EXPECT_EQ(run_["state"], "SUCCEEDED") << run_.dump();
}

// Refusals of the run as a whole: an installed engine the run did not
// choose, commands not allowed, a run that does not edit the project folder,
// an engine removed after the start.
TEST_F(RunEngineE2e, RunsThatMayNotDriveTheEngine) {
  const std::string NOT_SELECTED = "This engine was not selected for this task. Ask the user to enable it.";
  const std::string call = R"({"engine":"blender","action":"run_script","path":"scene.py"})";
  struct Case {
    bool live, exec, remove;
    json chosen;
    std::string answer;
  } cases[] = {
      {true, true, false, {"unity", "xcode"}, NOT_SELECTED},
      {true, false, false, {"blender"}, NOT_SELECTED},
      {false, true, false, {"blender"}, "Native engines need a local project with automatic apply enabled"},
      {true, true, true, {"blender"}, "The selected engine is no longer installed"},
  };
  int i = 0;
  for (const auto& c : cases) {
    core_.reset();
    fs::remove_all(tmp_ / "data");
    fs::remove(tmp_ / "argv");
    const std::string id = "c" + std::to_string(i++);
    if (c.remove) {
      // Gone once the run has started: the fake removes the program at its first look.
      write_file(tmp_ / "ws" / "remove.py", "rm -f '" + (root_ / BLENDER).string() + "'\n");
    }
    const auto answers =
        c.remove ? run_calls({{"rm", R"({"engine":"blender","action":"run_script","path":"remove.py"})"},
                              {id, call}},
                             c.chosen, {}, c.live, c.exec)
                 : run_calls({{id, call}}, c.chosen, {}, c.live, c.exec);
    EXPECT_EQ(answers.at(id), c.answer) << id;
    EXPECT_FALSE(fs::exists(tmp_ / "ws" / "out.txt")) << id;
    fs::remove(tmp_ / "ws" / "remove.py");
  }
}

// A run cancelled while its engine runs: the engine and its background
// child are killed, the call still ends, and what the engine changed by then
// is kept as the run's change.
TEST_F(RunEngineE2e, ACancelledRunKillsTheEngineAndKeepsItsChanges) {
  const fs::path pids = tmp_ / "pids";
  write_file(tmp_ / "ws" / "long.py", "echo half > half.txt; sleep 60 & echo $$ $! > '" + pids.string() +
                                          ".tmp'; mv '" + pids.string() + ".tmp' '" + pids.string() +
                                          "'; sleep 60\n");
  const auto answers = run_calls({{"long", R"({"engine":"blender","action":"run_script","path":"long.py"})"}},
                                 {"blender"}, {}, true, true, [&] {
                                   for (int i = 0; i < 600 && !fs::exists(pids); ++i)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                   ASSERT_TRUE(fs::exists(pids));
                                   core_->ok("task.cancel", {{"task_id", task_}});
                                 });
  EXPECT_EQ(answers.at("long"), "blender failed or stopped\n\n");
  int shell = 0, background = 0;
  std::istringstream(tarn_test::read_file(pids)) >> shell >> background;
  ASSERT_GT(background, 0);
  for (int pid : {shell, background}) {
    // Reaped or at most a zombie of an ended parent: signal 0 fails once it is gone.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << pid;
  }
  const std::string changes =
      core_->column("SELECT changes FROM agent_checkpoints WHERE task_id = '" + task_ + "'");
  EXPECT_NE(changes.find("half.txt"), std::string::npos) << changes << run_.dump();
}

// A killed core takes the engine it started with it, and the engine's
// background child: nothing else would stop a desktop engine left running.
TEST_F(RunEngineE2e, AKilledCoreStopsTheEngine) {
  const fs::path pids = tmp_ / "pids";
  write_file(tmp_ / "ws" / "long.py", "sleep 60 & echo $$ $! > '" + pids.string() + ".tmp'; mv '" +
                                          pids.string() + ".tmp' '" + pids.string() + "'; sleep 60\n");
  start_calls({{"long", R"({"engine":"blender","action":"run_script","path":"long.py"})"}}, {"blender"}, {},
              true, true);
  for (int i = 0; i < 600 && !fs::exists(pids); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(pids));
  core_->kill9();
  int shell = 0, background = 0;
  std::istringstream(tarn_test::read_file(pids)) >> shell >> background;
  ASSERT_GT(background, 0);
  for (int pid : {shell, background})
    EXPECT_TRUE(tarn_test::ends_within(pid, std::chrono::seconds(10))) << pid;
  for (int pid : {shell, background})
    if (!tarn_test::ends_within(pid, std::chrono::milliseconds(0))) ::kill(pid, SIGKILL);
}

// The installed Blender's program on the search path, or nothing.
fs::path installed_blender() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / "blender";
    std::error_code ec;
    if (!dir.empty() && fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// The real Blender (scripts/setup installs Debian's), linked in at its Mac
// place: it runs the agent's script headless in the project folder, the
// scene it saves is a change of the run and an artifact, and a script that
// raises fails the call with Blender's own report.
TEST_F(RunEngineE2e, TheRealBlenderRunsTheAgentsScript) {
  const fs::path blender = installed_blender();
  if (blender.empty()) GTEST_SKIP() << "Blender is not installed here (scripts/setup installs it)";
  fs::remove(root_ / BLENDER);
  fs::create_symlink(blender, root_ / BLENDER);
  write_file(tmp_ / "ws" / "make.py",
             "import os\n"
             "import bpy\n"
             "bpy.ops.mesh.primitive_cube_add(size=2, location=(0, 0, 3))\n"
             "bpy.ops.wm.save_as_mainfile(filepath=os.path.join(os.getcwd(), 'stack.blend'))\n"
             "print('objects', len(bpy.data.objects))\n");
  write_file(tmp_ / "ws" / "broken.py", "import bpy\nraise RuntimeError('no such material')\n");
  const auto answers = run_calls(
      {{"make", R"({"engine":"blender","action":"run_script","path":"make.py","output":"stack.blend"})"},
       {"broken", R"({"engine":"blender","action":"run_script","path":"broken.py"})"},
       {"frames", R"({"engine":"blender","action":"run_script","path":"make.py","frames":"1-10"})"}},
      {"blender"});
  const std::string& made = answers.at("make");
  EXPECT_TRUE(made.starts_with("blender completed\nBlender 3.") ||
              made.starts_with("blender completed\nBlender 4."))
      << made;
  // The factory scene's cube, camera and light, and the one the script added.
  EXPECT_NE(made.find("\nobjects 4\n"), std::string::npos) << made;
  EXPECT_EQ(tarn_test::read_file(tmp_ / "ws" / "stack.blend").substr(0, 7), "BLENDER");
  const std::string changes =
      core_->column("SELECT changes FROM agent_checkpoints WHERE task_id = '" + task_ + "'");
  EXPECT_NE(changes.find("stack.blend"), std::string::npos) << changes;
  json artifacts = core_->ok("artifacts.list", {{"task_id", task_}});
  ASSERT_EQ(artifacts["artifacts"].size(), 1u) << artifacts.dump();
  EXPECT_EQ(artifacts["artifacts"][0]["path"], "stack.blend");
  EXPECT_EQ(artifacts["artifacts"][0]["size"], std::to_string(fs::file_size(tmp_ / "ws" / "stack.blend")));

  const std::string& broken = answers.at("broken");
  EXPECT_TRUE(broken.starts_with("blender failed or stopped\n")) << broken;
  EXPECT_NE(broken.find("RuntimeError: no such material"), std::string::npos) << broken;
  EXPECT_EQ(answers.at("frames"), "Invalid engine arguments");
}

}  // namespace
}  // namespace native_test
