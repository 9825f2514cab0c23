// The MCP servers two other coding agents define: Claude Code's .claude.json
// (JSON) and Codex's config.toml (the part of TOML such files use, read by
// `Reader`). The readers never fail: what they cannot understand gives fewer
// servers. No secret value is kept: environment variables and headers are
// reduced to their names and a flag.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarn_engine::other_agents {

inline constexpr std::size_t MAX_SERVERS = 50;

struct Server {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env_names;
  std::optional<std::string> url;
  std::optional<std::string> program;
  std::optional<std::string> command;
  std::optional<std::string> transport;
  bool has_secrets = false;
  bool disabled = false;

  bool operator==(const Server&) const = default;
};

struct Toml;
using TomlArray = std::vector<Toml>;
using TomlTable = std::vector<std::pair<std::string, Toml>>;
struct Toml {
  struct Other {
    bool operator==(const Other&) const = default;
  };
  std::variant<std::string, TomlArray, TomlTable, bool, Other> value;

  bool operator==(const Toml&) const = default;
};

// A cursor over TOML text; a failed read gives nothing and leaves the
// position wherever reading stopped.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<std::vector<std::string>> key();
  std::optional<Toml> value(int depth);
  std::optional<std::string> string();

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }
  // Spaces, tabs and carriage returns.
  void skip_blank();
  // Also newlines and comments.
  void skip_space_and_comments();
  void skip_line();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The first word of a command, by its last path component.
std::string program(std::string_view command);

std::vector<Server> claude_servers(std::string_view text);
std::vector<Server> codex_servers(std::string_view text);

}  // namespace tarn_engine::other_agents
