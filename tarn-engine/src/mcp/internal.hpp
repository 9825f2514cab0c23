// What the registry, the sessions and the calls share inside the module.
#pragma once
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/storage/columns.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::mcp {

// Seconds in their shortest decimal form: 600, 30, 0.5.
std::string seconds_text(std::chrono::milliseconds d);
// Work an unwinding frame leaves behind, run on by itself on the engine's
// executor: a container's removal, a session's drop.
void remove_later(Engine& engine, std::string container);
void drop_later(Engine& engine, std::string key);

// A server's definition as `mcp_servers` holds it.
struct ServerRow {
  std::string image;
  std::string command;
};
TARN_ROW(ServerRow, image, command);

// The stored command; one that does not read as an array of strings is empty.
std::vector<std::string> parse_command(std::string_view text);
// The digest of the first listed tool named `name`, as the registry would
// store it; none when no listed tool has the name.
std::optional<std::string> live_digest(const std::vector<nlohmann::json>& tools, std::string_view name);

}  // namespace tarn_engine::mcp
