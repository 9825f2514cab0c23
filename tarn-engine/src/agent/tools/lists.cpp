#include "tarn-engine/src/agent/tools/lists.hpp"

#include <algorithm>
#include <array>

#include "tarn-engine/src/agent/game_studio/game_studio.hpp"
#include "tarn-engine/src/agent/lifecycle/thread_refs.hpp"
#include "tarn-engine/src/agent/research/research.hpp"
#include "tarn-engine/src/agent/research/workers.hpp"
#include "tarn-engine/src/agent/tools/catalogue.hpp"
#include "tarn-engine/src/agent/tools/connected.hpp"
#include "tarn-engine/src/agent/tools/run_command_permissions.hpp"
#include "tarn-engine/src/agent/tools/table.hpp"
#include "tarn-engine/src/host_operator/definitions.hpp"
#include "tarn-engine/src/memory/memory.hpp"
#include "tarn-engine/src/native/native.hpp"
#include "tarn-engine/src/schedules/schedules.hpp"
#include "tarn-engine/src/skills/builtin_skills.hpp"
#include "tarn-engine/src/skills/skill_file.hpp"

namespace tarn_engine::agent {

bool offers_tool(const nlohmann::json& list, std::string_view name) {
  if (!list.is_array()) return false;
  for (const auto& t : list) {
    if (!t.is_object()) continue;
    const auto f = t.find("function");
    if (f == t.end() || !f->is_object()) continue;
    const auto n = f->find("name");
    if (n != f->end() && n->is_string() && n->get_ref<const std::string&>() == name) return true;
  }
  return false;
}

}  // namespace tarn_engine::agent

namespace tarn_engine::agent::tools {
namespace {

using nlohmann::json;

const std::string* name_of(const json& def) {
  if (!def.is_object()) return nullptr;
  const auto f = def.find("function");
  if (f == def.end() || !f->is_object()) return nullptr;
  const auto n = f->find("name");
  if (n == f->end() || !n->is_string()) return nullptr;
  return &n->get_ref<const std::string&>();
}

template <class Keeps>
json keep(const json& list, Keeps keeps) {
  json out = json::array();
  for (const auto& def : list) {
    const std::string* n = name_of(def);
    if (n && keeps(std::string_view(*n))) out.push_back(def);
  }
  return out;
}

// The tools outside the catalogue that plan mode and side chats keep; the
// catalogue's rows say so of their own. Plan mode offers no "spawn_agent":
// a background worker it started would change files the plan only reads.
constexpr std::array<std::string_view, 4> PLAN_MODE_OTHERS = {"read_skill", "research", "read_thread",
                                                              "save_memory"};
constexpr std::array<std::string_view, 1> SIDE_CHAT_OTHERS = {"read_skill"};

bool plan_mode_keeps(std::string_view name) {
  if (const ToolRow* row = tool_row(name)) return row->plan_mode;
  return std::find(PLAN_MODE_OTHERS.begin(), PLAN_MODE_OTHERS.end(), name) != PLAN_MODE_OTHERS.end();
}

bool side_chat_keeps(std::string_view name) {
  if (const ToolRow* row = tool_row(name)) return row->side_chat;
  return std::find(SIDE_CHAT_OTHERS.begin(), SIDE_CHAT_OTHERS.end(), name) != SIDE_CHAT_OTHERS.end();
}

json answer_tool(std::string_view description) {
  return tool("answer", description, {{"answer", {{"type", "string"}}}}, {"answer"});
}

}  // namespace

json run_tool_list(const ListInputs& in) {
  // 1. The catalogue.
  json list = definitions(in.allow_exec, in.symbols);
  // 2. Reading skills, in every run.
  list.push_back(builtin_skills::definition());
  // 3. The desktop operator's five tools, when the application serves one.
  for (auto& def : host_operator::definitions()) list.push_back(std::move(def));
  // 4. The desktop engines the run selected.
  if (in.desktop_engines) list.push_back(tarn_engine::native::definition());
  // 5. The game tools, in a run of the games workbench.
  if (in.games)
    for (auto& def : game_studio::definitions()) list.push_back(std::move(def));
  // 6. Research helpers, or subagents with their wait and, where the chat
  // talks about recurring work, the schedule tool; never in a research run.
  if (in.research) {
    list.push_back(research::research_definition());
  } else {
    list.push_back(research::spawn_definition());
    list.push_back(workers::wait_definition());
    if (in.schedules) list.push_back(schedules::tool_definition());
  }
  // 7. Project naming.
  if (in.projects_dir) list.push_back(name_project_definition());
  // 8. Saving a skill, when the message calls the skill creator.
  if (in.skill_creator) list.push_back(user_skills::save_definition());
  // 9. Reading linked chats.
  if (in.chat_refs) list.push_back(thread_refs::definition());
  // 10. The goal tool: an active goal or a goal message.
  const std::string_view msg = in.user_request;
  if (in.goal_active || msg.starts_with("Goal: ") || msg.starts_with("Continue toward the goal. "))
    list.push_back(update_goal_definition());
  // 11. The command tool with permission requests replaces "run_command"
  // in place; permissions never add a command tool to a run without one.
  if (in.permissions) replace_run_command(list, in.network_line);
  // 12. The memory tool, when the run may save memories.
  if (in.memory_saving) list.push_back(memory::save_definition());
  // 13. The connected tools, directly or behind the catalogue tools.
  if (in.connected) join_connected(list, *in.connected);
  // 14. Plan mode keeps the tools that look and ask.
  if (msg.starts_with("Plan mode: ")) list = keep(list, plan_mode_keeps);
  // 15. A side chat keeps the tools that look.
  if (in.side_chat) list = keep(list, side_chat_keeps);
  return list;
}

}  // namespace tarn_engine::agent::tools

namespace tarn_engine::agent::workers {

nlohmann::json worker_tools() {
  auto list = tools::keep(tools::definitions(false, false), [](std::string_view name) {
    const tools::ToolRow* row = tools::tool_row(name);
    return row && row->worker;
  });
  list.push_back(tools::answer_tool("Say what you changed and stop."));
  return list;
}

}  // namespace tarn_engine::agent::workers

namespace tarn_engine::agent::research {

nlohmann::json helper_tools(bool web) {
  auto list = tools::keep(tools::definitions(false, false), [web](std::string_view name) {
    const tools::ToolRow* row = tools::tool_row(name);
    return row && (row->helpers == tools::Helpers::every || (web && row->helpers == tools::Helpers::web));
  });
  list.push_back(tools::answer_tool("Give your answer and stop."));
  return list;
}

}  // namespace tarn_engine::agent::research
