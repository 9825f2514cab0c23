// What the browser playtest tools' runs through the binary share: a games
// run's scripted sources and build command, a playtest script, the model
// replies of several calls, and a fixture that starts cores on the local
// runtime's copies or on a Docker daemon, reads tool results and model
// requests, and gets a run to its snapshot before scripting the rest.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/chromium_worker.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarn_test::agent_playtest {

using nlohmann::json;
using namespace tarn_test::agent_e2e;

inline const std::string PAGE =
    "<!doctype html><html><head><title>Dots</title></head><body><canvas id=c width=320 height=240></canvas>"
    "<img src=\"sprite.png\"><script src=\"app.js\"></script></body></html>";
inline const std::string SCRIPT =
    "const g=document.getElementById('c').getContext('2d');let x=10;"
    "function draw(){g.fillStyle='#fff';g.fillRect(0,0,320,240);g.fillStyle='#c00';g.fillRect(x,100,20,20);}"
    "addEventListener('keydown',e=>{if(e.key==='ArrowRight'){x+=40;draw();}});draw();";
// The build: the sources copied into dist/ (a build output, which the file
// tools may not write) beside a 1x1 PNG.
inline std::string build_command(const std::string& folder = "dist") {
  return "mkdir -p " + folder + " && cp src/index.html src/app.js " + folder +
         "/ && echo "
         "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg== | "
         "base64 -d > " +
         folder + "/sprite.png";
}
inline const std::string BUILD_COMMAND = build_command();

inline json play_args(const std::string& project, const std::string& build) {
  return {{"project_id", project},
          {"build_id", build},
          {"viewport", {{"width", 1280}, {"height", 720}}},
          {"timeout_ms", 20000},
          {"actions",
           {{{"type", "wait"}, {"duration_ms", 50}},
            {{"type", "screenshot"}, {"label", "start"}},
            {{"type", "key"}, {"keys", {"ArrowRight"}}, {"duration_ms", 50}},
            {{"type", "screenshot"}, {"label", "moved"}}}}};
}

// Several tool calls in one model message.
inline Reply calls(const std::vector<std::tuple<std::string, std::string, json>>& list) {
  std::vector<std::string> payloads;
  int i = 0;
  for (const auto& [id, name, args] : list) payloads.push_back(call(id, name, args, i++));
  payloads.push_back(finish("tool_calls", 10, 1, 0));
  return answer(std::move(payloads));
}
inline Reply done(const std::string& text = "Done.") { return answer({say(text), finish("stop", 10, 1, 0)}); }

inline std::vector<std::string> tool_names(const json& body) {
  std::vector<std::string> out;
  for (const auto& t : body.value("tools", json::array())) out.push_back(t["function"]["name"]);
  return out;
}
inline bool has(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

class PlaytestRun : public ::testing::Test {
 protected:
  // The local runtime's "macos" copies with a stand-in Docker socket, or
  // "docker" on the daemon at `socket`.
  void use_runtime(std::string runtime, std::string socket = {}) {
    runtime_ = std::move(runtime);
    socket_ = std::move(socket);
  }
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "home");
    docker_ = std::make_unique<tarn_test::FakeDocker>((tmp_ / "d.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
  }
  std::unique_ptr<Core> start_core(Provider& provider, Core::Env env = {}) {
    provider.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    env.emplace_back("HOME", (tmp_ / "home").string());
    env.emplace_back("SHELL", "/usr/bin/dash");
    // A hundred polls must outlast the worker starting Chromium on a loaded machine.
    env.emplace_back("TARN_TEST_GAME_POLL_MS", "300");
    auto core = std::make_unique<Core>(tmp_ / "data", provider.server.base_url(),
                                       socket_.empty() ? docker_->path() : socket_, std::move(env));
    core->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core->ok("sandbox.configure", {{"local_runtime", runtime_}});
    return core;
  }
  // A workspace folder holding `files`.
  std::string workspace(Core& core, const std::string& name,
                        const std::map<std::string, std::string>& files = {}) {
    std::filesystem::create_directories(tmp_ / name);
    for (const auto& [path, bytes] : files) tarn_test::write_file(tmp_ / name / path, bytes);
    return core.ok("workspace.open", {{"root_path", (tmp_ / name).string()}})["workspace_id"];
  }
  std::string start(Core& core, const std::string& ws, const std::string& request,
                    json extra = json::object()) {
    json body = {{"workspace_id", ws},
                 {"user_request", request},
                 {"client_command_id", tarn_engine::util::new_id("cc")},
                 {"allow_exec", true}};
    body.update(extra);
    return core.ok("agent.start", body)["task_id"];
  }
  // The stored result of one tool call: {"ok", "content"}.
  static json result_of(Core& core, const std::string& call_id) {
    const std::string item = core.column(
        "SELECT item FROM conversation_items WHERE json_extract(item, '$.role') = 'tool' AND "
        "json_extract(item, '$.call_id') = '" +
        call_id + "'");
    if (item.empty()) return nullptr;
    return json::parse(item);
  }
  // The model requests whose text holds `marker`, in order.
  static std::vector<json> requests_with(Provider& provider, const std::string& marker) {
    std::vector<json> out;
    for (const auto& r : provider.server.requests())
      if (r.target == "/chat/completions" && r.body.find(marker) != std::string::npos)
        out.push_back(json::parse(r.body));
    return out;
  }
  static std::size_t images_in(const json& body) {
    const std::string text = body.dump();
    std::size_t n = 0;
    for (auto at = text.find("data:image/png;base64,"); at != std::string::npos;
         at = text.find("data:image/png;base64,", at + 1))
      ++n;
    return n;
  }
  // Starts a games run that builds dist/ and snapshots it, and holds its
  // third model call; once the snapshot is answered, the run goes on with
  // `rest`, made for the build. Returns (task, project, build).
  std::tuple<std::string, std::string, std::string> built_run(
      Core& core, Provider& provider, const std::string& request,
      const std::function<std::vector<Reply>(const std::string&, const std::string&)>& rest,
      const std::string& folder = "dist") {
    auto held = std::make_shared<std::atomic<bool>>(false);
    Reply hold = calls({{"h1", "list_files", json::object()}});
    hold.held = held;
    provider.server.on(
        "/chat/completions",
        std::vector<Reply>{calls({{"w1", "write_file", {{"path", "src/index.html"}, {"content", PAGE}}},
                                  {"w2", "write_file", {{"path", "src/app.js"}, {"content", SCRIPT}}},
                                  {"w3", "run_command", {{"command", build_command(folder)}}}}),
                           calls({{"s1", "web_snapshot_browser_build", {{"root", folder}}}}), hold});
    const std::string ws = workspace(core, "mine");
    const std::string task = start(core, ws, request, {{"workbench", "games"}});
    EXPECT_TRUE(tarn_test::wait_until([&] { return provider.server.count("/chat/completions") >= 3; }));
    const json snap = result_of(core, "s1");
    EXPECT_EQ(snap["ok"], true) << snap.dump();
    if (snap["ok"] != true) return {task, "", ""};
    const json built = json::parse(snap["content"].get<std::string>());
    provider.server.on("/chat/completions", rest(built["project_id"], built["build_id"]));
    held->store(true);
    return {task, built["project_id"], built["build_id"]};
  }
  std::string playtest_jobs(Core& core) {
    return core.column(
        "SELECT command_id || ' ' || state FROM game_jobs WHERE kind = 'playtest' ORDER BY id");
  }
  tarn_test::PlaytestWorker worker(Core& core) {
    return tarn_test::PlaytestWorker(
        [&core](std::string_view m, json p) { return core.call(m, std::move(p)); });
  }

  tarn_test::TempDir tmp_{"tarn-e2e-playtest"};
  std::unique_ptr<tarn_test::FakeDocker> docker_;
  std::string runtime_ = "macos";
  std::string socket_;
};

}  // namespace tarn_test::agent_playtest
