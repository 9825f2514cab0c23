// The tool lists the model is offered: a run's list, built once per run
// context from the catalogue and the tools of other subsystems in a fixed
// order and then cut down for plan-mode messages and side chats, and the
// lists of the two kinds of sub-agent. Also `offers_tool`, the one test of
// whether a list holds a tool.
#pragma once
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_engine::agent::tools {

// What decides a run's list; all known when its context is built.
struct ListInputs {
  bool allow_exec = false;
  bool symbols = false;          // the run's context mode is sce
  bool desktop_engines = false;  // the run selected desktop engines
  bool games = false;            // the run's workbench is "games"
  bool research = false;         // the run options' research switch
  bool schedules = false;        // the schedules service wants the tool
  bool projects_dir = false;     // the run options name a projects folder
  bool skill_creator = false;    // the message links the user skill "skill-creator"
  bool chat_refs = false;        // the message references other chats
  bool goal_active = false;      // the run's goal is active
  bool permissions = false;      // the run carries RunPermissions
  std::string network_line;      // with permissions: network_line() of them and the run's registry access
  bool memory_saving = false;    // memory saving is on for the run
  bool side_chat = false;        // the run options' side_of is set
  std::string user_request;      // the run's request text
  // Definitions of its MCP servers and connectors (none: no such tools),
  // gathered once for the run and shared, never changed: compared by
  // identity, as every copy of the run's context holds the same list.
  std::shared_ptr<const std::vector<nlohmann::json>> connected;
  bool operator==(const ListInputs&) const = default;
};

nlohmann::json run_tool_list(const ListInputs& in);

}  // namespace tarn_engine::agent::tools

namespace tarn_engine::agent {
// The list holds a function tool of exactly this name (a list that is not an
// array holds none).
bool offers_tool(const nlohmann::json& list, std::string_view name);
}  // namespace tarn_engine::agent

namespace tarn_engine::agent::workers {
// A background worker's tools: the six file tools and "answer".
nlohmann::json worker_tools();
}  // namespace tarn_engine::agent::workers

namespace tarn_engine::agent::research {
// A research helper's tools: listing, reading and searching, the two web
// tools when `web` allows them, and "answer".
nlohmann::json helper_tools(bool web);
}  // namespace tarn_engine::agent::research
