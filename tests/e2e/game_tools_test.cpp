// The agent's game tools through the binary: a games-workbench run driven by
// scripted tool calls over its game projects, with the test as the desktop
// application's game worker (tests/support/game_worker.hpp). What is offered,
// the refusals, inspect and import answers, the job tools waiting for the
// worker, a cancelled run and a killed core. Import paths and command ids are
// checked against b3sum.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/game_worker.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace game_tools_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::game_params;
using tarn_test::GameWorker;
using tarn_test::gdevelop_document;
using tarn_test::PINNED;
using tarn_test::write_file;
using namespace tarn_test::agent_e2e;

// The eight PNG signature bytes come first and `fill` pads the rest, so two files of equal size
// and fill are byte-identical and share a digest, while another fill gives another digest. A size
// below 8 would cut the signature itself.
std::string png(std::size_t size, char fill = 'p') {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size, fill);
  return bytes;
}

// The tool prints 64 hex digits and a newline, and the cut keeps just the digits. The path goes
// into the shell command unquoted, so it must hold no spaces or shell characters.
std::string b3sum_of(const fs::path& file) {
  const std::string out = tarn_test::shell_output("b3sum --no-names " + file.string());
  return out.substr(0, 64);
}

// One scripted tool call, its arguments as the model wrote them.
struct ToolCall {
  // Comes back as the `call_id` of the stored tool item, which is how `answer_of` finds the
  // answer. Ids must therefore differ within one run.
  std::string id;
  std::string name;
  // Kept as text rather than as a JSON value, so that a test can send what a parsed object cannot
  // hold, such as the same key twice.
  std::string arguments;
};

// Packs the calls into a single streamed delta, numbered by `index` in the order given, each with
// its arguments in one piece. The finish reason is not part of it: `start_run` sends that as the
// next chunk.
std::string calls_chunk(const std::vector<ToolCall>& calls) {
  json list = json::array();
  for (std::size_t i = 0; i < calls.size(); ++i)
    list.push_back({{"index", i},
                    {"id", calls[i].id},
                    {"type", "function"},
                    {"function", {{"name", calls[i].name}, {"arguments", calls[i].arguments}}}});
  // The extra pair of braces makes "choices" an array holding one object.
  return json({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", list}}}}}}}).dump();
}

// A scene whose compact JSON text is exactly `bytes` long: 250 instances,
// 300 events, and a variable padded to the size.
json scene_of(const std::string& name, std::size_t bytes) {
  // Both counts lie past what a reduced scene keeps: 250 instances against the first 100, and
  // about 16 KB of event text against 8,000 bytes. The reduction is then visible in both members.
  json instances = json::array(), events = json::array();
  for (int i = 0; i < 250; ++i) instances.push_back({{"id", "i" + std::to_string(i)}, {"x", i}});
  for (int i = 0; i < 300; ++i) events.push_back({{"type", "BuiltinCommonInstructions::Standard"}, {"n", i}});
  json scene = {{"name", name},
                {"objects", json::array()},
                {"instances", instances},
                {"events", events},
                {"variables", {{{"name", "pad"}, {"value", ""}}}}};
  // Measured while the pad is still empty. Each ASCII 'v' adds exactly one byte to the JSON text,
  // so a pad of `bytes - base` characters lands on the wanted size.
  const std::size_t base = scene.dump().size();
  // The subtraction below is unsigned and would wrap for a target smaller than the unpadded scene,
  // so callers must ask for more than that.
  EXPECT_LT(base, bytes);
  scene["variables"][0]["value"] = std::string(bytes - base, 'v');
  EXPECT_EQ(scene.dump().size(), bytes);
  return scene;
}

// Each test gets a scripted model provider, a fake Docker socket and one core over a fresh data
// directory. Tests script the model's calls with `start_run`, play the worker through `worker()`,
// and then read the outcome back from the core's database.
class GameToolsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "ws" / "art");
    fs::create_directories(tmp_ / "other");
    write_file(tmp_ / "ws" / "main.py", "print('hi')\n");
    // The same 300 bytes as again.png under another name, with the extension in capitals. The
    // import test expects both to land on one stored path ending in ".png".
    write_file(tmp_ / "ws" / "art" / "Logo.PNG", png(300));
    write_file(tmp_ / "ws" / "art" / "again.png", png(300));
    write_file(tmp_ / "ws" / "art" / "empty.png", "");
    // One byte over 2 MiB (2,097,152), while largest.png is exactly 2 MiB and must still be
    // accepted. The other fill keeps its content distinct from the small images.
    write_file(tmp_ / "ws" / "art" / "big.png", png(2'097'153));
    write_file(tmp_ / "ws" / "art" / "largest.png", png(2'097'152, 'q'));
    // Starts with a real PNG signature but has no extension, so its refusal as an unsupported file
    // can only come from the name.
    write_file(tmp_ / "ws" / "art" / "README", png(50));
    // Beside the workspace, where "../x" would lead outside the task's tree.
    write_file(tmp_ / "x", png(40));
    docker_ = std::make_unique<tarn_test::FakeDocker>((tmp_ / "d.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    start_core();
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    // Runs are started in `ws_` only. This second workspace exists to own a project that such a
    // run must not reach.
    other_ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "other").string()}})["workspace_id"];
  }
  // Ends the core while the provider, the Docker socket and the temporary directory it uses still
  // exist.
  void TearDown() override { core_.reset(); }
  // Job polls of a quarter second: a worker on a loaded machine has 25 s.
  void start_core() {
    // Opens the same data directory each time, so a call after `kill9` carries on from what the
    // dead core had committed. The credential and the sandbox choice are set again on every start.
    core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(),
                                   Env{{"TARN_TEST_GAME_POLL_MS", "250"}});
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
  }

  GameWorker worker() {
    // The lambda looks up `core_` at each call instead of holding one core, so a worker made
    // before a restart goes on talking to the new process.
    return GameWorker([this](std::string_view m, json p) { return core_->call(m, std::move(p)); });
  }
  // A project of `ws` at revision 1 holding `snapshot`.
  std::string saved_project(const std::string& ws, const std::string& name, const json& snapshot) {
    // The command id is built from the name, so two projects made in one test need different
    // names.
    return tarn_test::saved_game([this](std::string_view m, json p) { return core_->call(m, std::move(p)); },
                                 ws, name, "create-" + name, snapshot);
  }
  // Starts a run whose turns make `calls` and whose last one ends.
  std::string start_run(const std::vector<ToolCall>& calls, json request = json::object()) {
    // One reply per model turn, in order: the turns with calls, then a closing "Done.". With no
    // calls the closing reply is the only one.
    std::vector<tarn_test::Reply> replies;
    // A message carries at most 16 calls: one turn per 16.
    for (std::size_t at = 0; at < calls.size(); at += 16) {
      // `std::min` stops the last turn at the end of the list: 37 calls would give turns of 16, 16
      // and 5. Turns count from 1 where a command id is derived, so a lone call belongs to turn 1.
      const std::vector<ToolCall> turn(calls.begin() + at, calls.begin() + std::min(calls.size(), at + 16));
      replies.push_back(answer({calls_chunk(turn), finish("tool_calls", 10, 1, 0)}));
    }
    replies.push_back(answer({say("Done."), finish(10, 1, 0)}));
    // Set before `agent.start`, because the run may ask the model as soon as it exists.
    provider_.server.on("/chat/completions", replies);
    request["workspace_id"] = ws_;
    // The defaults go by whether the key is there, not by its value. A request with "workbench"
    // set to null therefore keeps the null and runs outside the games workbench.
    if (!request.contains("user_request")) request["user_request"] = "Make the game";
    if (!request.contains("workbench")) request["workbench"] = "games";
    // The counter gives every start its own command id, so a second run in the same test is a new
    // command and not a repeat of the first.
    request["client_command_id"] = "cc-" + std::to_string(++runs_);
    request["packages"] = false;
    return core_->ok("agent.start", request)["task_id"];
  }
  // The run's answer to one call: its text and ok mark.
  std::pair<std::string, bool> answer_of(const std::string& task, const std::string& call) {
    // Reads the stored conversation rather than a live event, so the answer can be checked after
    // the run has settled. SQLite's `json_extract` gives 1 for a JSON true, hence the comparison
    // with "1".
    const std::string where = "FROM conversation_items WHERE task_id = '" + task +
                              "' AND json_extract(item, '$.role') = 'tool' AND json_extract(item, "
                              "'$.call_id') = '" +
                              call + "'";
    return {core_->column("SELECT json_extract(item, '$.content') " + where),
            core_->column("SELECT json_extract(item, '$.ok') " + where) == "1"};
  }
  // Taken before a run starts, this count is the `earlier` that makes `offered_tools` pick that
  // run's first model call.
  std::size_t model_calls() const { return provider_.server.count("/chat/completions"); }
  // The tools offered by the model call that came after `earlier` others.
  json offered_tools(std::size_t earlier) {
    // The decrement sits behind `&&`, so only chat requests use up the count. With `earlier` at 2
    // the first two chat requests are passed over and the third one's tools are returned.
    for (const auto& r : provider_.server.requests())
      if (r.target.find("/chat/completions") != std::string::npos && earlier-- == 0)
        return json::parse(r.body)["tools"];
    return nullptr;
  }
  std::string command_id(const std::string& task, int turn, const std::string& call) {
    // The digest covers the text "task:turn:call", for example the task id followed by ":1:v1".
    // The file must hold exactly that text, since a trailing newline would change the digest.
    write_file(tmp_ / "command", task + ":" + std::to_string(turn) + ":" + call);
    return "game-agent-" + b3sum_of(tmp_ / "command");
  }
  // The first job a worker can claim, once the run has submitted it.
  json claim_when_submitted(GameWorker& w) {
    json job;
    // A claim answers null while nothing is queued, so polling it is harmless. The first claim
    // that succeeds also takes the lease, which leaves `w` as the job's worker.
    EXPECT_TRUE(tarn_test::wait_until([&] { return !(job = w.claim()).is_null(); }));
    return job;
  }

  tarn_test::TempDir tmp_{"tarn-e2e-game-tools"};
  Provider provider_;
  std::unique_ptr<tarn_test::FakeDocker> docker_;
  std::unique_ptr<Core> core_;
  std::string ws_, other_ws_;
  int runs_ = 0;
};

TEST_F(GameToolsE2e, OnlyAGamesRunIsOfferedTheToolsAndOnlyAnOfferedToolIsRun) {
  const std::string project = saved_project(ws_, "Offered", gdevelop_document());
  // With no calls scripted the run only gives its closing answer, and `offered_tools(0)` below
  // reads the tools of its first model call.
  const std::string task = start_run({});
  EXPECT_EQ(core_->settled_run(task)["state"], "UNVERIFIED");
  const json tools = offered_tools(0);
  ASSERT_TRUE(tools.is_array());
  // Step 5's place: after reading skills and before the subagent tools.
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["function"]["name"]);
  const auto skill = std::find(names.begin(), names.end(), "read_skill");
  const auto spawn = std::find(names.begin(), names.end(), "spawn_agent");
  ASSERT_NE(skill, names.end());
  // The eight game tools, then the game set of the playtest tools.
  ASSERT_EQ(spawn - skill, 11) << json(names).dump();
  json games = json::array();
  for (auto i = skill - names.begin() + 1; i < spawn - names.begin(); ++i) games.push_back(tools[i]);
  const fs::path golden = tarn_test::source_dir() / "tests/fixtures/tools/game_tools.json";
  // Compared as text, so a change in wording, key or order shows up. `dump` writes no final
  // newline, so the fixture must not have one either.
  EXPECT_EQ(games.dump(), tarn_test::read_file(golden));
  // Every schema compiles under Ajv's strict mode, as offered.
  write_file(tmp_ / "offered.json", games.dump());
  const fs::path ajv = tarn_test::source_dir() / "third_party/ajv-dist/dist/ajv7.bundle.js";
  ASSERT_TRUE(fs::exists(ajv)) << "run scripts/setup: Ajv's bundle is missing";
  // Error output is folded into the captured text, so a schema that fails to compile shows its
  // reason in the failed comparison.
  EXPECT_EQ(tarn_test::shell_output(
                "node " + (tarn_test::source_dir() / "tests/support/schema/compile_tools.js").string() + " " +
                ajv.string() + " " + (tmp_ / "offered.json").string() + " 2>&1"),
            "compiled 10\n");

  // Outside the workbench, and in plan mode, the name is unknown to the frame:
  // the game tools never see the call.
  struct Case {
    json request;
  } cases[] = {{{{"workbench", nullptr}}}, {{{"user_request", "Plan mode: make the game"}}}};
  // The scripted model calls the tool although it was not offered. That shows the refusal does not
  // depend on the model keeping to its list.
  for (const auto& c : cases) {
    const std::size_t earlier = model_calls();
    const std::string run =
        start_run({{"g1", "game_inspect_project", json{{"project_id", project}}.dump()}}, c.request);
    EXPECT_NE(core_->settled_run(run)["state"], "RUNNING") << c.request;
    for (const auto& t : offered_tools(earlier))
      EXPECT_FALSE(t["function"]["name"].get<std::string>().starts_with("game_")) << c.request;
    EXPECT_EQ(answer_of(run, "g1"),
              std::make_pair(std::string("unknown tool \"game_inspect_project\""), false))
        << c.request;
  }
}

TEST_F(GameToolsE2e, RefusalsInspectionAndImportsThroughScriptedCalls) {
  // A small project, one whose summary is too long, one without scenes, and one of another workspace.
  json objects = json::array();
  // 150 objects lie past the cut at 100, and "animations" is the fourth key, which the summary
  // must drop.
  for (int i = 0; i < 150; ++i)
    objects.push_back({{"name", "o" + std::to_string(i)},
                       {"type", "Sprite"},
                       {"behaviors", json::array()},
                       {"animations", json::array()}});
  const json small_scene = {{"name", "Level"},
                            {"objects", objects},
                            {"variables", {{{"name", "score"}, {"value", 0}}}},
                            {"instances", {{{"x", 1}}, {{"x", 2}}, {{"x", 3}}}},
                            {"events", json::array({json::object()})}};
  const json small_doc = gdevelop_document(
      {{"layouts", {small_scene, {{"name", "Menu"}}}}, {"resources", {{"resources", json::array()}}}});
  const std::string small = saved_project(ws_, "Small", small_doc);
  // 32 KiB is the largest scene answered whole. The second scene is one byte longer and must come
  // back reduced.
  const json exact = scene_of("Exact", 32'768), over = scene_of("Over", 32'769);
  // A project summary keeps each scene's variables, so these 20,000 bytes add to the padded
  // variables of the two scenes before it and push the whole past what is answered in full.
  const json vars = {{"name", "Vars"}, {"variables", std::string(20'000, 'w')}};
  const std::string wide = saved_project(ws_, "Wide", gdevelop_document({{"layouts", {exact, over, vars}}}));
  const std::string theirs = saved_project(other_ws_, "Theirs", gdevelop_document());
  // Never saved: no document, so no "layouts" (its create job stays queued, last).
  const std::string bare = core_->ok(
      "game.create", game_params({{"workspace_id", ws_}, {"name", "Bare"}, {"command_id", "create-bare"}},
                                 {{"template", "arena"}}))["value"]["project_id"];

  // Adds the project id to the other arguments and returns the text a model would send.
  const auto args = [](const std::string& project, json more = json::object()) {
    more["project_id"] = project;
    return more.dump();
  };
  const std::string INVALID = "Invalid Rari Ruduza arguments.",
                    OTHER = "This game belongs to another workspace.";
  const std::string BASE = "Inspect the project and supply base_revision.";
  struct Case {
    ToolCall call;
    std::string text;  // empty: checked below
    bool ok = false;
  };
  // The calls run in this order and some later cases lean on earlier ones: the project inspection
  // must see the finished imports, and "again" must find the bytes "logo" stored. The repeated key
  // is written as raw text because a JSON object cannot hold it, and 4294967296 is one past the
  // largest unsigned 32-bit number.
  std::vector<Case> cases = {
      {{"unknown-key", "game_checkpoint", args(small, {{"scene_id", "x"}})}, INVALID},
      {{"repeated-key", "game_checkpoint",
        R"({"project_id":")" + small + R"(","project_id":")" + small + "\"}"},
       INVALID},
      {{"too-big", "game_validate_project", args(small, {{"base_revision", 4294967296}})}, INVALID},
      {{"negative", "game_validate_project", args(small, {{"base_revision", -1}})}, INVALID},
      // The frame takes only an object of arguments: a positional form is refused before any game request.
      {{"positional", "game_checkpoint", json::array({small}).dump()},
       "arguments must be a JSON object; not executed"},
      {{"no-scene", "game_inspect_scene", args(small)}, "Choose an existing scene."},
      {{"unknown-scene", "game_inspect_scene", args(small, {{"scene", "Nowhere"}})},
       "Choose an existing scene."},
      {{"no-path", "game_import_asset", args(small)}, "Choose a relative workspace asset path."},
      {{"apply-no-base", "game_apply_operations",
        args(small, {{"operations", json::array({json::object()})}})},
       BASE},
      {{"apply-no-ops", "game_apply_operations", args(small, {{"base_revision", 1}})}, "Supply operations."},
      {{"restore-no-base", "game_restore_checkpoint", args(small, {{"revision", 1}})}, BASE},
      {{"restore-no-revision", "game_restore_checkpoint", args(small, {{"base_revision", 1}})},
       "Choose a saved revision."},
      // Imports: only the task's own tree is read.
      {{"etc-passwd", "game_import_asset", args(small, {{"path", "/etc/passwd"}})},
       "The asset is not in this task workspace."},
      {{"outside", "game_import_asset", args(small, {{"path", "../x"}})},
       "The asset is not in this task workspace."},
      {{"url", "game_import_asset", args(small, {{"path", "https://example.com/a.png"}})},
       "The asset is not in this task workspace."},
      {{"empty", "game_import_asset", args(small, {{"path", "art/empty.png"}})},
       "Assets must be smaller than 2 MB."},
      {{"big", "game_import_asset", args(small, {{"path", "art/big.png"}})},
       "Assets must be smaller than 2 MB."},
      {{"readme", "game_import_asset", args(small, {{"path", "art/README"}})},
       "Choose a supported image, audio or font file."},
      {{"logo", "game_import_asset", args(small, {{"path", "art/Logo.PNG"}})}, "", true},
      {{"largest", "game_import_asset", args(small, {{"path", "art/largest.png"}})}, "", true},
      {{"again", "game_import_asset", args(small, {{"path", "art/again.png"}, {"license", "CC0 by Ann"}})},
       "",
       true},
      {{"inspect-small", "game_inspect_project", args(small)}, "", true},
      {{"inspect-wide", "game_inspect_project", args(wide)}, "", true},
      {{"inspect-bare", "game_inspect_project", args(bare)},
       json{{"id", bare},
            {"revision", 0},
            {"scenes", json::array()},
            {"resources", nullptr},
            {"assets", json::array()}}
           .dump(),
       true},
      {{"scene-exact", "game_inspect_scene", args(wide, {{"scene", "Exact"}})}, exact.dump(), true},
      {{"scene-over", "game_inspect_scene", args(wide, {{"scene", "Over"}})}, "", true},
  };
  // Another workspace's project is refused by every tool before it does anything.
  for (const char* tool :
       {"game_inspect_project", "game_inspect_scene", "game_import_asset", "game_apply_operations",
        "game_validate_project", "game_build_preview", "game_checkpoint", "game_restore_checkpoint"})
    cases.push_back({{std::string("theirs-") + tool, tool,
                      args(theirs, {{"scene", "Scene"},
                                    {"path", "art/Logo.PNG"},
                                    {"base_revision", 1},
                                    {"revision", 1},
                                    {"operations", json::array({json::object()})}})},
                     OTHER});
  std::vector<ToolCall> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  const std::string task = start_run(calls);
  // The run goes on past every refusal to its closing answer.
  EXPECT_EQ(core_->settled_run(task)["state"], "UNVERIFIED");

  // Kept by call id, since the cases with an empty expected text are examined one by one after the
  // loop.
  std::map<std::string, std::pair<std::string, bool>> answers;
  for (const auto& c : cases) {
    answers[c.call.id] = answer_of(task, c.call.id);
    const auto& [text, ok] = answers[c.call.id];
    if (!c.text.empty()) {
      EXPECT_TRUE(text == c.text) << c.call.id << ": " << text.substr(0, 300);
    }
    EXPECT_EQ(ok, c.ok) << c.call.id << ": " << text.substr(0, 300);
  }

  // Imports are named by their bytes: the same bytes land on the same path.
  const std::string stored =
      "assets/import-" + b3sum_of(tmp_ / "ws" / "art" / "Logo.PNG").substr(0, 20) + ".png";
  EXPECT_EQ(json::parse(answers["logo"].first)["path"], stored);
  EXPECT_EQ(json::parse(answers["again"].first)["path"], stored);
  // One row serves both imports and keeps what the first one said: its provenance names Logo.PNG,
  // and the licence "CC0 by Ann" sent with the second call does not replace the default.
  EXPECT_EQ(
      core_->column("SELECT path || ' ' || media_type || ' ' || size || ' ' || provenance || ' ' || license "
                    "FROM game_assets WHERE project_id = '" +
                    small + "' AND size = 300"),
      stored +
          " image/png 300 Task workspace asset: art/Logo.PNG User-provided; verify permission before "
          "sharing");
  // Nothing else was stored for any project.
  EXPECT_EQ(core_->column("SELECT count(*) FROM game_assets"), "2");
  EXPECT_EQ(json::parse(answers["largest"].first)["size"], 2'097'152);
  // The refused apply, validate, build, checkpoint and restore calls must not have queued a job
  // before they were turned down.
  EXPECT_EQ(core_->column("SELECT count(*) FROM game_jobs WHERE kind <> 'create'"), "0");

  // The small project whole, its objects cut at 100 and reduced to three keys.
  json kept = json::array();
  for (int i = 0; i < 100; ++i)
    kept.push_back({{"name", "o" + std::to_string(i)}, {"type", "Sprite"}, {"behaviors", json::array()}});
  // "Menu" holds nothing but a name, so its other members appear as null and not as empty lists or
  // zero counts. The assets are taken from `game.get`, because the inspection ran after the
  // imports.
  const json summary = {
      {"id", small},
      {"revision", 1},
      {"scenes",
       {{{"name", "Level"},
         {"objects", kept},
         {"variables", small_scene["variables"]},
         {"instance_count", 3},
         {"event_count", 1}},
        {{"name", "Menu"},
         {"objects", nullptr},
         {"variables", nullptr},
         {"instance_count", nullptr},
         {"event_count", nullptr}}}},
      {"resources", {{"resources", json::array()}}},
      {"assets", core_->ok("game.get", game_params({{"project_id", small}}))["value"]["assets"]}};
  EXPECT_TRUE(answers["inspect-small"].first == summary.dump())
      << answers["inspect-small"].first.substr(0, 300);
  // Three large scenes do not fit: their names, and where to look.
  EXPECT_EQ(answers["inspect-wide"].first.substr(0, 300),
            json({{"id", wide},
                  {"revision", 1},
                  {"scene_names", {"Exact", "Over", "Vars"}},
                  {"truncated", true},
                  {"next", "Use game_inspect_scene for the selected scene."}})
                .dump());
  // One byte over: the first 100 instances in order, and 8,000 bytes of events with a note.
  const json reduced = json::parse(answers["scene-over"].first);
  // The 300 events make 16,391 bytes of JSON, so the note after the first 8,000 must speak of
  // 8,391 more.
  const std::string events = over["events"].dump();
  EXPECT_EQ(
      reduced.value("events_excerpt", ""),
      events.substr(0, 8000) + "\n… [" + std::to_string(events.size() - 8000) + " more bytes not shown]");
  json first = json::array();
  for (int i = 0; i < 100; ++i) first.push_back(over["instances"][i]);
  // "objects" is gone, the instances are cut and the events have become an excerpt, while the
  // variables stay whole. The excerpt is copied from the answer because its text was checked just
  // above.
  EXPECT_TRUE(reduced == json({{"name", "Over"},
                               {"instances", first},
                               {"variables", over["variables"]},
                               {"events_excerpt", reduced["events_excerpt"]},
                               {"truncated", true}}))
      << answers["scene-over"].first.substr(0, 300);

  // The work log shows every game call alike, and its result line cut to 300 bytes.
  const std::string line =
      "SELECT json_extract(payload, '$.summary') FROM events WHERE json_extract(payload, "
      "'$.call_id') = 'inspect-small' AND json_extract(payload, '$.type') = ";
  EXPECT_EQ(core_->column(line + "'agent_tool_call'"), "Working on the saved game project");
  const std::string& whole = answers["inspect-small"].first;
  EXPECT_EQ(core_->column(line + "'agent_tool_result'"),
            whole.substr(0, 300) + "\n… [" + std::to_string(whole.size() - 300) + " more bytes not shown]");
}

TEST_F(GameToolsE2e, JobToolsAnswerWhatTheWorkerReports) {
  const std::string project = saved_project(ws_, "Jobs", gdevelop_document());
  // Both calls sit in one model message, yet the test meets their jobs one after the other: the
  // build is claimed after the validation has been completed.
  const std::string task = start_run({{"v1", "game_validate_project", json{{"project_id", project}}.dump()},
                                      {"b1", "game_build_preview", json{{"project_id", project}}.dump()}});
  GameWorker w = worker();
  // The validation, planned on the current revision under the call's command id.
  json job = claim_when_submitted(w);
  EXPECT_EQ(job["kind"], "validate");
  EXPECT_EQ(job["base_revision"], 1);
  // The call gave neither a base revision nor a summary. The job uses the project's head, 1, and
  // takes the tool's name as its summary.
  EXPECT_EQ(job["request"], (json{{"kind", "validate"}, {"summary", "game_validate_project"}}));
  EXPECT_EQ(core_->column("SELECT command_id FROM game_jobs WHERE id = '" + w.job_id() + "'"),
            command_id(task, 1, "v1"));
  const std::string validated = w.job_id();
  ASSERT_EQ(w.complete({{"ok", true}, {"metadata", {{"scenes", json::array()}}}})["ok"], true);
  // The build fails.
  job = claim_when_submitted(w);
  EXPECT_EQ(job["kind"], "build");
  EXPECT_EQ(job["request"], (json{{"kind", "build"}, {"summary", "game_build_preview"}}));
  const std::string built = w.job_id();
  ASSERT_EQ(w.complete({{"ok", false}, {"message", "The preview did not load."}})["ok"], true);
  EXPECT_NE(core_->settled_run(task)["state"], "RUNNING");

  const json jobs = core_->ok("game.jobs", game_params({{"project_id", project}}))["value"]["jobs"];
  const auto listed = [&](const std::string& id) {
    // Returns the job's listed JSON as text, or an empty string for an unknown id. The comparisons
    // below therefore require the tool's answer to equal what `game.jobs` shows, byte for byte.
    for (const auto& j : jobs)
      if (j["id"] == id) return j.dump();
    return std::string();
  };
  EXPECT_EQ(answer_of(task, "v1"), std::make_pair(listed(validated), true));
  EXPECT_EQ(json::parse(answer_of(task, "v1").first)["state"], "SUCCEEDED");
  // A failed job makes the call not ok, but the model still receives the whole job with the
  // worker's message.
  EXPECT_EQ(answer_of(task, "b1"), std::make_pair(listed(built), false));
  EXPECT_EQ(json::parse(answer_of(task, "b1").first)["result"]["message"], "The preview did not load.");
}

// The tool waits for its own job, however many newer ones the project has.
TEST_F(GameToolsE2e, AWaitingToolFindsItsJobBehindAHundredNewerOnes) {
  const std::string project = saved_project(ws_, "Busy", gdevelop_document());
  const std::string task = start_run({{"v1", "game_validate_project", json{{"project_id", project}}.dump()}});
  GameWorker w = worker();
  EXPECT_EQ(claim_when_submitted(w)["kind"], "validate");
  // Submitted after the run's own job was claimed, so that job is older than all hundred and would
  // fall outside a search limited to the newest ones.
  for (int i = 0; i < 100; ++i)
    core_->ok("game.submit", game_params({{"project_id", project},
                                          {"base_revision", 1},
                                          {"command_id", "later-" + std::to_string(i)}},
                                         {{"kind", "validate"}}));
  ASSERT_EQ(w.complete({{"ok", true}})["ok"], true);
  EXPECT_NE(core_->settled_run(task)["state"], "RUNNING");
  const auto [text, ok] = answer_of(task, "v1");
  EXPECT_TRUE(ok) << text.substr(0, 300);
  EXPECT_EQ(json::parse(text)["id"], w.job_id());
  EXPECT_EQ(json::parse(text)["state"], "SUCCEEDED");
}

TEST_F(GameToolsE2e, CancellingTheRunCancelsTheJobItWaitsFor) {
  const std::string project = saved_project(ws_, "Cancel", gdevelop_document());
  const std::string task = start_run({{"v1", "game_validate_project", json{{"project_id", project}}.dump()}});
  GameWorker w = worker();
  claim_when_submitted(w);
  // Cancelled after the claim, so the job is running under a lease. It can only be asked to stop,
  // which is why the last check finds CANCELLING and not CANCELLED.
  core_->ok("task.cancel", {{"task_id", task}});
  EXPECT_NE(core_->settled_run(task)["state"], "RUNNING");
  EXPECT_EQ(answer_of(task, "v1"), std::make_pair(std::string("Cancelled; saved game retained."), false));
  EXPECT_EQ(core_->column("SELECT count(*) FROM game_job_events WHERE job_id = '" + w.job_id() +
                          "' AND summary = 'Cancellation requested'"),
            "1");
  // The worker hears of it at its next heartbeat.
  EXPECT_FALSE(w.heartbeat());
  EXPECT_EQ(core_->column("SELECT state FROM game_jobs WHERE id = '" + w.job_id() + "'"), "CANCELLING");
}

TEST_F(GameToolsE2e, AJobSubmittedBeforeACrashIsTheOnlyOneForItsCall) {
  const std::string project = saved_project(ws_, "Crash", gdevelop_document());
  const std::string task = start_run({{"v1", "game_validate_project", json{{"project_id", project}}.dump()}});
  // Worked out from the task id, the turn and the call alone, so the test can watch for the job
  // without claiming it.
  const std::string command = command_id(task, 1, "v1");
  const std::string jobs = "SELECT count(*) FROM game_jobs WHERE command_id = '" + command + "'";
  // The job row must be committed before the kill, or there would be nothing to outlive the core.
  ASSERT_TRUE(tarn_test::wait_until([&] { return core_->column(jobs) == "1"; }));
  core_->kill9();
  start_core();

  // The job outlived the core; the worker completes it.
  GameWorker w = worker();
  EXPECT_EQ(w.claim()["kind"], "validate");
  // Completed before the run is resumed. The repeated call must then find its finished job under
  // the same command id instead of submitting a second one.
  ASSERT_EQ(w.complete({{"ok", true}})["ok"], true);
  EXPECT_EQ(core_->ok("agent.resume", {{"task_id", task}})["state"], "RUNNING");
  EXPECT_NE(core_->settled_run(task)["state"], "RUNNING");
  EXPECT_EQ(core_->column(jobs), "1");
  EXPECT_EQ(core_->column("SELECT state FROM game_jobs WHERE command_id = '" + command + "'"), "SUCCEEDED");
  EXPECT_EQ(core_->column("SELECT count(*) FROM game_jobs WHERE kind <> 'create'"), "1");
}

}  // namespace
}  // namespace game_tools_test
