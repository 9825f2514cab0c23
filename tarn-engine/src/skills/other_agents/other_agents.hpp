// OtherAgents: the import from the home folders of two other coding agents,
// Claude Code (~/.claude, ~/.claude.json) and Codex (~/.codex). A scan only
// reads: it describes each instructions file, skill folder and MCP server it
// finds as an item that says whether and how it can be imported. "import.apply"
// scans afresh and imports the chosen items one by one, each with its own
// result. The file work of a scan runs as one job on the blocking pool with
// its own copy of what it needs.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "domain/api/imports.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::other_agents {

inline constexpr std::size_t PREVIEW_BYTES = 12'288;
inline constexpr std::size_t TEXT_LIMIT = 65'536;
inline constexpr std::size_t CLAUDE_JSON_LIMIT = 16 * 1024 * 1024;
inline constexpr std::size_t SKILL_FOLDERS = 100;

// What an item brings in, beside its description.
struct Found {
  struct Instructions {
    std::string text;
  };
  struct Skill {
    std::filesystem::path folder;
  };
  struct Plugin {
    std::string name, address;
  };
  struct LocalServer {
    std::string name, command;
    std::vector<std::string> args, env_names;
  };
  struct Nothing {};
  std::variant<Nothing, Instructions, Skill, Plugin, LocalServer> what;
};

struct ScanContext {
  std::filesystem::path home;
  std::string global_instructions;
  std::vector<std::string> user_skills;
  std::vector<std::string> host_names;  // the configured MCP servers'
  // Every connector's key and address ("" for none).
  std::vector<std::pair<std::string, std::string>> connectors;
};

using Scanned = std::vector<std::pair<tarn_domain::api::ImportItem, Found>>;
struct ScanResult {
  Scanned items;
  std::vector<tarn_domain::api::ImportSource> sources;
};

ScanResult scan_home(const ScanContext& context);
// The file's text when it is a regular file (not a link) of at most `limit`
// bytes holding UTF-8; otherwise nothing.
std::optional<std::string> read_text(const std::filesystem::path& path, std::size_t limit);
std::string tilde(const std::filesystem::path& home, const std::filesystem::path& path);
// At most 12,288 bytes whole; a longer text is cut on a character boundary and marked.
std::string shorten(std::string_view text);

class OtherAgents {
 public:
  explicit OtherAgents(Engine& engine) : engine_(engine) {}

  boost::asio::awaitable<Result<tarn_domain::api::ImportScanResponse>> import_scan();
  boost::asio::awaitable<Result<ScanResult>> import_scan_found();
  // The import home when the test profile set one, else HOME when it is absolute.
  Result<std::filesystem::path> import_home() const;
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::ImportResult>>> import_apply(
      tarn_domain::api::ImportApplyRequest request);

 private:
  boost::asio::awaitable<Result<std::string>> apply_one(tarn_domain::api::ImportItem item, Found found);

  Engine& engine_;
};

}  // namespace tarn_engine::other_agents
