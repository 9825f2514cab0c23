/*
 * Answers questions about two language servers by testing one enum value, mostly as
 * "rust-analyzer, else TypeScript", so a value added to the enum takes the TypeScript answers
 * until these methods handle it. Files are matched by last path component, by suffix or by
 * Lang::from_path, without looking at their contents. server_for picks the server for a file, and
 * that server's in_view and is_config then sort the project's paths.
 */
#include "tarn-engine/src/semantics/server.hpp"

#include <nlohmann/json.hpp>

namespace tarn_engine::semantics {

using index::cst::Lang;
using nlohmann::json;

namespace {

// The result is a view into `path` and lives no longer than it does. "a/Cargo.toml" gives
// "Cargo.toml"; a path without a slash comes back whole.
std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Static storage, because languages() hands out spans over these arrays.
constexpr Lang RUST_LANGS[] = {Lang::Rust};
constexpr Lang TS_LANGS[] = {Lang::TypeScript, Lang::Tsx, Lang::JavaScript};

}  // namespace

std::optional<Server> Server::parse(std::string_view name) {
  if (name == "rust-analyzer") return Server(RustAnalyzer);
  if (name == "typescript-language-server") return Server(TypeScriptLanguageServer);
  return std::nullopt;
}

std::string_view Server::name() const {
  return value == RustAnalyzer ? "rust-analyzer" : "typescript-language-server";
}

std::string_view Server::image() const { return value == RustAnalyzer ? "tarn-lsp-rust:1" : "tarn-lsp-ts:1"; }

std::string_view Server::dockerfile() const {
  if (value == RustAnalyzer)
    return "FROM rust:1.98\n"
           "RUN rustup component add rust-analyzer rust-src && rust-analyzer --version\n";
  return "FROM node:24-alpine\n"
         "RUN npm install --global --no-audit --no-fund typescript@6.0.3 typescript-language-server@6.0.1 && "
         "typescript-language-server --version\n";
}

std::span<const Lang> Server::languages() const {
  if (value == RustAnalyzer) return RUST_LANGS;
  return TS_LANGS;
}

std::vector<std::string> Server::cmd() const {
  if (value == RustAnalyzer) return {"rust-analyzer"};
  return {"typescript-language-server", "--stdio"};
}

std::vector<std::string> Server::env() const {
  if (value == RustAnalyzer) return {"CARGO_NET_OFFLINE=true", "CARGO_HOME=/tmp/cargo"};
  return {};
}

// With build scripts and proc macros off, code they would generate is unknown to rust-analyzer.
// The "client" watcher makes it rely on didChangeWatchedFiles for changes on disk. The tsserver
// path is where the image's global npm install puts the typescript package, so the two must change
// together.
json Server::init_options() const {
  if (value == RustAnalyzer)
    return {{"cargo", {{"autoreload", true}, {"buildScripts", {{"enable", false}}}}},
            {"checkOnSave", false},
            {"files", {{"watcher", "client"}}},
            {"procMacro", {{"enable", false}}}};
  return {{"preferences", {{"includeCompletionsForModuleExports", false}}},
          {"tsserver", {{"path", "/usr/local/lib/node_modules/typescript/lib"}}}};
}

bool Server::is_config(std::string_view path) const {
  const std::string_view n = file_name(path);
  if (value == RustAnalyzer) return n == "Cargo.toml" || n == "Cargo.lock" || n == "rust-toolchain.toml";
  if (n == "package.json" || n == "jsconfig.json") return true;
  // Variants count too: "tsconfig.build.json" is configuration, "tsconfig" alone is not.
  return n.size() >= 8 && n.starts_with("tsconfig") && n.ends_with(".json");
}

bool Server::in_view(std::string_view path) const {
  if (is_config(path)) return true;
  if (auto lang = Lang::from_path(path)) {
    for (Lang l : languages())
      if (l == *lang) return true;
  }
  // Any JSON file is in the TypeScript view, so "data.json" is in view though is_config refuses
  // it.
  return value == TypeScriptLanguageServer && path.ends_with(".json");
}

std::string_view Server::language_id(std::string_view path) {
  const auto lang = Lang::from_path(path);
  if (!lang) return "typescript";
  switch (lang->value) {
    case Lang::Rust:
      return "rust";
    case Lang::Tsx:
      return "typescriptreact";
    case Lang::JavaScript:
      // Lang has one value for both kinds of JavaScript here, so the suffix decides.
      return path.ends_with(".jsx") ? "javascriptreact" : "javascript";
    default:
      return "typescript";
  }
}

std::optional<Server> server_for(std::string_view path) {
  const auto lang = Lang::from_path(path);
  if (!lang) return std::nullopt;
  // Keep these cases in step with RUST_LANGS and TS_LANGS, or a file's server would not have that
  // file's language in its view.
  switch (lang->value) {
    case Lang::Rust:
      return Server(Server::RustAnalyzer);
    case Lang::TypeScript:
    case Lang::Tsx:
    case Lang::JavaScript:
      return Server(Server::TypeScriptLanguageServer);
    default:
      return std::nullopt;
  }
}

}  // namespace tarn_engine::semantics
