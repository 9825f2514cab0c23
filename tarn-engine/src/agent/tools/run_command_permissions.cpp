/*
 * Chooses the sentence about network access, builds a `run_command` definition around it and puts
 * that definition into a finished tool list. The sentence is only text for the model; nothing here
 * opens or closes the network.
 */
#include "tarn-engine/src/agent/tools/run_command_permissions.hpp"

#include <fmt/format.h>

#include "tarn-engine/src/agent/tools/catalogue.hpp"

namespace tarn_engine::agent::tools {

using nlohmann::json;
using tarn_domain::api::SandboxLevel;

std::string_view network_line(const tarn_domain::api::RunPermissions& permissions, bool packages) {
  if (permissions.sandbox == SandboxLevel::full_access) return NETWORK_OPEN;
  // The network switch counts only together with workspace writes. At a level other than these two
  // it has no effect, and `packages` alone decides between the registries line and the closed one.
  if (permissions.sandbox == SandboxLevel::workspace_write && permissions.network) return NETWORK_OPEN;
  return packages ? NETWORK_REGISTRIES : NETWORK_CLOSED;
}

json run_command_with_permissions(std::string_view network_line) {
  const std::string description = fmt::format(
      "Run a shell command in the task's isolated sandbox (working directory is the workspace root); {}. "
      "Each "
      "command starts a fresh container: only the workspace persists, so files in /tmp, packages installed "
      "outside "
      "the workspace and environment changes are gone afterwards; chain steps that depend on each other in "
      "one "
      "command. There is no git: the app records your changes. Returns the exit code and the end of the "
      "output.",
      network_line);
  // nlohmann::json turns a braced list into an object only if each element is a pair that starts
  // with a string. The two plain strings under "enum" therefore stay an array, while the lists of
  // pairs around them become objects.
  json properties = {
      {"command", {{"type", "string"}}},
      {"timeout_seconds", {{"type", "integer"}, {"minimum", 1}, {"maximum", 600}}},
      {"sandbox_permissions",
       {{"type", "string"},
        {"enum", {"use_default", "require_escalated"}},
        {"description",
         "require_escalated: the command runs with internet access (and write access in a read-only chat) "
         "once the "
         "user approves; use it for what needs the internet (git clone, curl, downloads), with a "
         "justification. "
         "Default use_default."}}},
      {"justification",
       {{"type", "string"},
        {"description",
         "With require_escalated: one sentence the user reads, saying why the command needs it."}}},
      {"prefix_rule",
       {{"type", "array"},
        {"items", {{"type", "string"}}},
        {"maxItems", 8},
        {"description",
         "With require_escalated: the leading words of similar commands the user may allow for the chat, "
         "e.g. "
         "[\"git\", \"clone\"]."}}},
  };
  return tool("run_command", description, std::move(properties), {"command"});
}

void replace_run_command(json& list, std::string_view network_line) {
  if (!list.is_array()) return;
  for (auto& def : list) {
    // Each level's type is checked before it is used, so an entry of another shape is skipped;
    // `get_ref` would throw on a name that is not a string.
    if (!def.is_object()) continue;
    auto f = def.find("function");
    if (f == def.end() || !f->is_object()) continue;
    auto n = f->find("name");
    if (n == f->end() || !n->is_string() || n->get_ref<const std::string&>() != "run_command") continue;
    // The assignment destroys the object that `f` and `n` point into, so nothing may use them
    // afterwards. The entry keeps its position in the list.
    def = run_command_with_permissions(network_line);
    return;
  }
}

}  // namespace tarn_engine::agent::tools
