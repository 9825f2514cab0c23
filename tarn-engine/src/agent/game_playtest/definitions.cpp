/*
 * Builds the JSON tool descriptions that tell a model how to call the snapshot and playtest tools.
 * Small helpers assemble closed JSON Schema objects, playtest_parameters combines them into one
 * schema per browser action, and definitions wraps the results as function tools. web_definitions
 * starts from that same list and swaps names and texts, so a schema change reaches both sets at
 * once.
 */
#include <string>

#include "tarn-engine/src/agent/game_playtest/playtest.hpp"

namespace tarn_engine::agent::game_studio::playtest {

namespace {

using nlohmann::json;

// execute_game_playtest compares against the snapshot name as its own literal, and is_game_tool
// lists both web names the same way, so renaming a tool here means changing those places too.
constexpr const char* SNAPSHOT_GAME = "game_snapshot_browser_build";
constexpr const char* PLAYTEST_GAME = "game_playtest";
constexpr const char* SNAPSHOT_WEB = "web_snapshot_browser_build";
constexpr const char* PLAYTEST_WEB = "web_playtest";

// The limits in this text are written by hand and repeat MAX_FILES, MAX_FILE_BYTES and
// MAX_TOTAL_BYTES; changing a constant does not change what the model is told.
constexpr const char* SNAPSHOT_GAME_TEXT =
    "Save a real immutable browser game from a clean relative output folder containing index.html. Static "
    "JS/Three.js/Phaser or compiled dist are supported; dependencies must be bundled locally, no "
    "CDN/network. "
    "Maximum 1000 files, 2 MB per file, 100 MB total. Returns project_id and build_id for game_playtest. "
    "Does "
    "not build source or claim QA.";
// The dashes of "1–8" and "1–5" are en dashes.
constexpr const char* PLAYTEST_GAME_TEXT =
    "Play the current saved browser game in a fresh isolated browser. Only typed viewport "
    "keyboard/pointer/wait/screenshot/observe actions. No URLs, JS, host paths or desktop control. "
    "1\u20138 screenshots required, max 160 actions, 60 seconds. Returns stored screenshot digests, runtime "
    "error receipts and untrusted page observations; completed means actions ran, not gameplay correctness. "
    "Use screenshot evidence and test each mechanic, replay after any source edit.";
constexpr const char* SNAPSHOT_WEB_TEXT =
    "Snapshot the current web app or game from a clean bundled browser output folder containing index.html. "
    "Returns immutable project_id/build_id. No build, no QA claim, no network or host paths.";
constexpr const char* PLAYTEST_WEB_TEXT =
    "Verify current web UI in installed isolated Electron (no Chromium download). Typed input, text, reload, "
    "assert_text, observe and screenshots only; no URLs or JS. For fields use standalone SelectAll, "
    "Backspace/Delete and Tab (Shift+Tab reverses focus). Batch related inputs/assertions together and "
    "inspect before/after screenshots. Include real user flow and desktop/narrow screenshots. Touch actions "
    "automatically emulate a fresh mobile device. Use touch down/move/up with a full list of 1\u20135 points "
    "{id:1..5,x,y}; up requires []. For requested multitouch, send two simultaneous points and assert a "
    "visible outcome, then release. For persistence insert data via UI, reload and assert it survived. "
    "Inspect returned errors and pixels; repair and recheck current sources before finish.";

json function(const char* name, const char* description, json parameters) {
  return {
      {"type", "function"},
      {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

// Closed by additionalProperties, so a misspelled or extra field fails the schema. A property left
// out of required would be optional; the callers here list all of theirs.
json object(json properties, json required) {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"properties", std::move(properties)},
          {"required", std::move(required)}};
}

json integer(std::int64_t minimum, std::int64_t maximum) {
  return {{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}

// Pins "type" to a single constant, which lets the oneOf list tell actions apart:
// {"type":"wait","duration_ms":200} fits the wait branch and no other. The caller still has to
// name "type" in required.
json action(const char* type, json properties, json required) {
  properties["type"] = {{"const", type}};
  return object(std::move(properties), std::move(required));
}

// maxLength counts characters, while check_root applies its limit of 160 to bytes, so a root with
// multibyte characters can satisfy the schema and still be refused there.
json snapshot_parameters() { return object({{"root", {{"type", "string"}, {"maxLength", 160}}}}, {"root"}); }

json playtest_parameters() {
  json one_of = json::array();
  // Has to stay the first branch, because its empty "items" is filled in later through one_of[0].
  one_of.push_back(
      action("key",
             {{"keys", {{"type", "array"}, {"minItems", 1}, {"maxItems", 4}, {"items", json::object()}}},
              {"duration_ms", integer(0, 5000)}},
             {"type", "keys", "duration_ms"}));
  one_of.push_back(action("pointer",
                          {{"phase", {{"enum", {"move", "down", "up", "click"}}}},
                           {"x", {{"type", "integer"}}},
                           {"y", {{"type", "integer"}}}},
                          {"type", "phase", "x", "y"}));
  one_of.push_back(action("wait", {{"duration_ms", integer(0, 5000)}}, {"type", "duration_ms"}));
  one_of.push_back(
      action("screenshot", {{"label", {{"type", "string"}, {"maxLength", 48}}}}, {"type", "label"}));
  one_of.push_back(action("observe", json::object(), {"type"}));
  one_of.push_back(action("reload", json::object(), {"type"}));
  // Two action types share this shape, so it goes through object with an enum; action could pin
  // just one of them.
  json text = object({{"type", {{"enum", {"text", "assert_text"}}}},
                      {"text", {{"type", "string"}, {"minLength", 1}, {"maxLength", 2000}}}},
                     {"type", "text"});
  one_of.push_back(std::move(text));
  json point = object({{"id", integer(1, 5)},
                       {"x", {{"type", "integer"}, {"minimum", 0}}},
                       {"y", {{"type", "integer"}, {"minimum", 0}}}},
                      {"id", "x", "y"});
  // There is no minItems, because an "up" phase is sent with an empty points list. The upper bound
  // of 5 matches the point ids 1 to 5.
  one_of.push_back(action("touch",
                          {{"phase", {{"enum", {"down", "move", "up"}}}},
                           {"points", {{"type", "array"}, {"maxItems", 5}, {"items", std::move(point)}}}},
                          {"type", "phase", "points"}));

  // With the letters and digits added below, the enum holds 12 + 26 + 10 = 48 names. Letters are
  // lowercase, so "a" is accepted and "A" is not; a key action may combine up to four names.
  json keys = json::array({"ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Enter", "Escape", "Space",
                           "Shift", "Tab", "Backspace", "Delete", "SelectAll"});
  for (char c = 'a'; c <= 'z'; ++c) keys.push_back(std::string(1, c));
  for (char c = '0'; c <= '9'; ++c) keys.push_back(std::string(1, c));
  one_of[0]["properties"]["keys"]["items"] = {{"type", "string"}, {"enum", std::move(keys)}};

  json viewport =
      object({{"width", integer(320, 1920)}, {"height", integer(240, 1200)}}, {"width", "height"});
  // The 1–8 screenshots rule stands in the description text and is not expressed in this schema,
  // whereas the 160 actions and 60 seconds appear in both.
  return object(
      {{"project_id", {{"type", "string"}}},
       {"build_id", {{"type", "string"}}},
       {"viewport", std::move(viewport)},
       {"timeout_ms", integer(1000, 60000)},
       {"actions",
        {{"type", "array"}, {"minItems", 1}, {"maxItems", 160}, {"items", {{"oneOf", std::move(one_of)}}}}}},
      {"project_id", "build_id", "viewport", "timeout_ms", "actions"});
}

}  // namespace

std::vector<json> definitions() {
  std::vector<json> out;
  out.push_back(function(SNAPSHOT_GAME, SNAPSHOT_GAME_TEXT, snapshot_parameters()));
  out.push_back(function(PLAYTEST_GAME, PLAYTEST_GAME_TEXT, playtest_parameters()));
  return out;
}

std::vector<json> web_definitions() {
  std::vector<json> out = definitions();
  for (json& def : out) {
    json& f = def["function"];
    // Read before the name is overwritten on the next line, since the description is chosen by the
    // same test. Parameters are left untouched.
    const bool snapshot = f["name"] == SNAPSHOT_GAME;
    f["name"] = snapshot ? SNAPSHOT_WEB : PLAYTEST_WEB;
    f["description"] = snapshot ? SNAPSHOT_WEB_TEXT : PLAYTEST_WEB_TEXT;
  }
  return out;
}

}  // namespace tarn_engine::agent::game_studio::playtest
