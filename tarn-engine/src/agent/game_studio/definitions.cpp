/*
 * Lists the game tools offered to a model and decides which tool names belong to this subsystem.
 * definitions turns each row of a fixed table into a function tool with one common parameter
 * schema, then appends the browser snapshot and playtest tools, which bring schemas of their own.
 * is_game_tool works on the name alone and does not consult that list.
 */
#include <array>
#include <string_view>
#include <utility>

#include "tarn-engine/src/agent/game_playtest/playtest.hpp"
#include "tarn-engine/src/agent/game_studio/game_studio.hpp"

namespace tarn_engine::agent::game_studio {
namespace {

using nlohmann::json;

// Rows are offered in this order. The size has to follow the rows: one row too many fails to
// compile, while a size too large leaves trailing entries with an empty name and description that
// would be offered as tools.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> TOOLS = {{
    {"game_inspect_project",
     "Read the current native project revision, scenes, objects, variables and resources. Always inspect "
     "before editing. game_validate_project returns native behavior property names and types; inspect those "
     "before editing behaviors."},
    {"game_inspect_scene", "Read one scene's instances and events. Supply scene."},
    {"game_import_asset",
     "Copy an existing task-workspace image, audio or font into this game's durable assets. Supply path "
     "(relative workspace file) and license/attribution. No network URL or absolute path is accepted. The "
     "returned safe path can be used in add_image_resource(name,file), then "
     "set_sprite_resource(scene,object,resource)."},
    {"game_apply_operations",
     "Transactionally change the inspected base_revision through verified GDevelop APIs. Supply operations: "
     "add_scene(name), set_variable(scene,name,value), move_instance(scene,instance_id,x,y,angle?), "
     "add_instance(scene,object,x,y), add_object(scene,name,object_type: Sprite|TextObject::Text), "
     "add_behavior(scene,object,name,behavior_type), "
     "set_behavior_property(scene,object,behavior,property,value), "
     "set_sprite_resource(scene,object,resource), add_event(scene,event: native Standard event). No "
     "arbitrary "
     "source replacement. Preserve human edits; re-inspect conflicts."},
    {"game_validate_project",
     "Load and validate the current native project with the pinned engine. Returns "
     "metadata.scenes[].objects[].behaviors[].properties[] with exact editable native property names, types "
     "and values."},
    {"game_build_preview",
     "Build a real HTML5 game and run a sandboxed runtime loading smoke check. Returns build ID/revision. "
     "This "
     "check does not prove every game mechanic."},
    {"game_checkpoint", "Read the current revision ID so it can be restored later."},
    {"game_restore_checkpoint",
     "Create a new revision from the specified older revision; never delete history. Supply revision and "
     "base_revision."},
}};

// Shared by all eight table tools, so project_id alone is required. What a single tool needs
// besides, such as scene for game_inspect_scene or revision for game_restore_checkpoint, is told
// in its description; the schema accepts a call without it. Operations are likewise checked here
// just for being objects, at most 100 of them.
json parameters() {
  return {{"type", "object"},
          {"properties",
           {{"project_id", {{"type", "string"}}},
            {"base_revision", {{"type", "integer"}, {"minimum", 0}}},
            {"scene", {{"type", "string"}}},
            {"path", {{"type", "string"}}},
            {"license", {{"type", "string"}, {"maxLength", 1000}}},
            {"revision", {{"type", "integer"}, {"minimum", 1}}},
            {"summary", {{"type", "string"}}},
            {"operations", {{"type", "array"}, {"maxItems", 100}, {"items", {{"type", "object"}}}}}}},
          {"required", json::array({"project_id"})},
          {"additionalProperties", false}};
}

}  // namespace

json definitions() {
  json list = json::array();
  for (const auto& [name, description] : TOOLS)
    list.push_back(
        {{"type", "function"},
         {"function", {{"name", name}, {"description", description}, {"parameters", parameters()}}}});
  // These are the game-named versions, so the full list has ten tools; the web-named pair is not
  // part of it.
  for (auto& def : playtest::definitions()) list.push_back(std::move(def));
  return list;
}

// The prefix admits names that have no definition, so "game_foo" is true as well. The two web
// names need listing because they lack the prefix.
bool is_game_tool(std::string_view name) {
  return name.starts_with("game_") || name == "web_playtest" || name == "web_snapshot_browser_build";
}

}  // namespace tarn_engine::agent::game_studio
