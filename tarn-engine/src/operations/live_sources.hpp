// What sandbox clean-up must spare beyond terminals and operations: the
// containers and volumes of language-server views, background processes and
// sandbox MCP sessions. Each answers for its own subsystem.
#pragma once
#include <set>
#include <string>

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::operations {

// Stand-in until language-server views run in containers: none are.
std::set<std::string> live_lsp_resources(Engine& engine);
// Stand-in until sandbox MCP sessions are built: none run.
std::set<std::string> live_mcp_containers(Engine& engine);
// Stand-ins until the background process registry is built (no process can
// start yet): no containers, nothing registered.
std::set<std::string> live_process_containers(Engine& engine);
bool background_processes_registered(Engine& engine);

}  // namespace tarn_engine::operations
