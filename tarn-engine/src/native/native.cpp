/*
 * Tells which of the catalogue's desktop engines are installed, checks a selection against that,
 * and builds the JSON description of the run_engine tool. The listing and the check both go
 * through executable, which asks the platform locator, so they share one test of what counts as
 * installed. The tool's definition stands apart: it looks nothing up, so it names the same engines
 * whatever is installed.
 */
#include "tarn-engine/src/native/native.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tarn-engine/src/platform/native_locator.hpp"
#include "tarn-engine/src/runtime/error.hpp"

namespace tarn_engine::native {

std::optional<std::filesystem::path> executable(std::string_view id) {
  return platform::NativeLocator::system().executable(id);
}

std::vector<tarn_domain::api::NativeToolInfo> status() {
  std::vector<tarn_domain::api::NativeToolInfo> out;
  for (const auto& e : CATALOGUE)
    out.push_back(
        {std::string(e.id), std::string(e.name), std::string(e.description), executable(e.id).has_value()});
  return out;
}

// An empty selection passes. Repeats are not merged: "blender" twice passes when it is installed,
// while five times is refused for the count. The first id without a program ends the check, so the
// message names that one alone.
Result<void> validate(const std::vector<std::string>& selection) {
  // The count is checked before any engine is looked for.
  if (selection.size() > 4)
    return std::unexpected(error::EngineError::invalid("Choose at most four local engines"));
  for (const auto& id : selection)
    if (!executable(id))
      return std::unexpected(error::EngineError::invalid(fmt::format("{} is not installed on this Mac", id)));
  return {};
}

nlohmann::json definition() {
  using nlohmann::json;
  const auto text = [](std::string_view description) {
    return json{{"type", "string"}, {"description", description}};
  };
  // The engine names are written out here, not taken from CATALOGUE, so a change to the
  // catalogue's ids has to be made here as well.
  json properties = {
      {"engine", {{"type", "string"}, {"enum", {"blender", "unity", "unreal", "xcode"}}}},
      {"action", {{"type", "string"}, {"enum", {"inspect", "destinations", "build", "test", "run_script"}}}},
      {"path", text("Project-relative Python script for Blender, or .uproject/.xcodeproj/.xcworkspace")},
      {"script", text("Project-relative Python script for Unreal")},
      {"scheme", text("Xcode scheme")},
      {"destination", text("Simulator UUID returned by Xcode destinations; required for test")},
      {"output", text("Optional project-relative generated asset to register in Library")},
  };
  // The JSON library turns a braced list into an object when each item is a pair starting with a
  // string, otherwise into an array: {"engine", "action"} stays an array of two names. That a test
  // needs a destination is said only in that field's text; the schema itself requires just engine
  // and action.
  return json{{"type", "function"},
              {"function",
               {{"name", "run_engine"},
                {"description",
                 "Use a desktop engine the user explicitly selected. Runs on this Mac in the current "
                 "project. Blender: "
                 "generate a project-relative Python script then run it. Unity: generate "
                 "Assets/Editor/TarnBuild.cs with "
                 "static TarnBuild.Run(), then build. Unreal: supply a .uproject and project-relative Python "
                 "script. Xcode: "
                 "inspect, build or test an .xcodeproj/.xcworkspace with a named scheme. Native engine "
                 "results are recorded "
                 "and project file changes are captured."},
                {"parameters",
                 {{"type", "object"},
                  {"required", {"engine", "action"}},
                  {"additionalProperties", false},
                  {"properties", std::move(properties)}}}}}};
}

}  // namespace tarn_engine::native
