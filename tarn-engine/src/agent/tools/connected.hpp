// Connected tools: the approved tools of a run's sandbox MCP servers,
// configured MCP servers and connectors. Few of them are offered directly;
// many are kept in a catalogue behind "search_connected_tools" and
// "invoke_connected_tool". Pure.
#pragma once
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_engine::agent::tools {

inline constexpr std::size_t DIRECT_CONNECTED = 24;
inline constexpr std::size_t PROVIDER_TOOL_LIMIT = 128;
inline constexpr std::string_view SEARCH_TOOL = "search_connected_tools";
inline constexpr std::string_view INVOKE_TOOL = "invoke_connected_tool";

// The connected definitions joined to a run's list: appended when at most 24
// and the list stays within 128, otherwise the two catalogue tools in their
// place.
void join_connected(nlohmann::json& list, const std::vector<nlohmann::json>& connected);
// Whether the list keeps the connected tools behind the catalogue tools.
bool catalogued(const nlohmann::json& list);

// The answer of a search: the result text, or a message for the model.
std::expected<std::string, std::string> search(const std::vector<nlohmann::json>& catalogue,
                                               std::string_view arguments);

struct Invocation {
  std::string name;
  nlohmann::json arguments;
};
// The invocation of a catalogued tool, or a message for the model.
std::expected<Invocation, std::string> invocation(const std::vector<nlohmann::json>& catalogue,
                                                  std::string_view arguments);

}  // namespace tarn_engine::agent::tools
