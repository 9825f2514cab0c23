// What sandbox clean-up must spare beyond terminals, operations and
// background processes: the containers and volumes of language-server views
// and sandbox MCP sessions. Each answers for its own subsystem.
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

}  // namespace tarn_engine::operations
