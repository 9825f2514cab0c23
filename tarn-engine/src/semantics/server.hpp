// The fixed catalogue of the language servers the engine runs in containers:
// name, image and its Dockerfile, command line, environment, initialization
// options, the LSP language id of a file, and which project files belong in a
// server's view and which of them are configuration. Pure data.
#pragma once
#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/index/cst.hpp"

namespace tarn_engine::semantics {

class Server {
 public:
  enum Value : std::uint8_t { RustAnalyzer, TypeScriptLanguageServer };
  Value value = RustAnalyzer;

  constexpr Server() = default;
  constexpr Server(Value v) : value(v) {}  // NOLINT: a Server is its value
  constexpr auto operator<=>(const Server&) const = default;

  // Both, in catalogue order (rust-analyzer first).
  static constexpr std::array<Value, 2> ALL = {RustAnalyzer, TypeScriptLanguageServer};

  // Exact names only: no case folding, no trimming.
  static std::optional<Server> parse(std::string_view name);
  std::string_view name() const;
  std::string_view image() const;
  std::string_view dockerfile() const;
  std::span<const index::cst::Lang> languages() const;
  std::vector<std::string> cmd() const;
  std::vector<std::string> env() const;
  nlohmann::json init_options() const;
  bool is_config(std::string_view path) const;
  bool in_view(std::string_view path) const;
  // The document's "languageId"; the same for every server.
  static std::string_view language_id(std::string_view path);
};

// The server that answers for a file's language; none for Python and
// unknown languages.
std::optional<Server> server_for(std::string_view path);

}  // namespace tarn_engine::semantics
