// The built-in tools as the model sees them: the one shape of a function
// tool definition, the catalogue of the built-in tools, the goal and
// project-naming tools offered to some runs, and the folder name a chosen
// project name becomes. Definitions are plain values built anew on each call;
// every object is held sorted by key, so a catalogue always serialises to the
// same bytes.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_engine::agent::tools {

// {"type": "function", "function": {"name", "description", "parameters":
// {"type": "object", "properties", "required", "additionalProperties": false}}}.
nlohmann::json tool(std::string_view name, std::string_view description, nlohmann::json properties,
                    const std::vector<std::string_view>& required);

// The built-in tools in catalogue order (the rows of the tool table): the file
// tools, with `allow_exec` the command and process tools, with `symbols` the
// two symbol tools, then the plan, web, question and finish tools (12, 14, 16
// or 18 in all).
nlohmann::json definitions(bool allow_exec, bool symbols);

nlohmann::json update_goal_definition();
nlohmann::json name_project_definition();

// The folder name of a project: letters and digits of any script kept as
// they are, runs of white space, "-" and "_" as one "-", everything else
// dropped, at most 40 characters, never empty ("app").
std::string project_slug(std::string_view name);

}  // namespace tarn_engine::agent::tools
