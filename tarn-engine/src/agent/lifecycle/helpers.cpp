// The small rules of a run start and of a run's end that need no engine: the
// final-state table, the model id check, the external tool limit, the text
// helpers and the two project probes.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::agent {

using error::EngineError;
using tarn_domain::api::Toolchain;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

// Cancellation is tested first, so a cancelled run is CANCELLED even when its outcome was
// Verified. Only SUCCEEDED carries no reason text.
std::pair<AgentRunState, std::optional<std::string>> final_state(const Result<Ending>& outcome,
                                                                 bool cancelled) {
  if (cancelled) return {AgentRunState::CANCELLED, "cancelled"};
  if (outcome) {
    switch (outcome->kind) {
      case Ending::Kind::Verified:
        return {AgentRunState::SUCCEEDED, std::nullopt};
      case Ending::Kind::Unverified:
        return {AgentRunState::UNVERIFIED, outcome->reason};
      case Ending::Kind::Failed:
        return {AgentRunState::FAILED, outcome->reason};
      case Ending::Kind::Paused:
        return {AgentRunState::INTERRUPTED, outcome->reason};
    }
  }
  // Reached when the outcome holds an error. A Cancelled code counts as a cancellation even
  // without the flag, an error to be retried after backoff leaves the run INTERRUPTED and
  // resumable, and the rest fail it.
  const EngineError& e = outcome.error();
  if (e.code == ErrorCode::Cancelled) return {AgentRunState::CANCELLED, "cancelled"};
  if (e.retry_class == RetryClass::AFTER_BACKOFF)
    return {AgentRunState::INTERRUPTED,
            fmt::format("{} — the work so far is kept; resume to continue", e.message)};
  return {AgentRunState::FAILED, e.message};
}

Result<void> validate_model_id(std::string_view id) {
  const bool chars = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '_';
  });
  // A single dot is allowed but ".." is not: "a/b-1.5" passes and "a/../b" does not. An empty id
  // needs its own test, since all_of is true for it.
  if (id.empty() || id.size() > 128 || !chars || id.find("..") != std::string_view::npos)
    return std::unexpected(EngineError::invalid("model_id has unexpected characters"));
  return ok();
}

Result<void> external_tool_limit(std::size_t count) {
  if (count <= MAX_EXTERNAL_TOOLS) return ok();
  return std::unexpected(EngineError(
      ErrorCode::LimitExceeded, RetryClass::USER_ACTION,
      fmt::format("{} MCP and plugin tools are approved for this run; at most {} can be catalogued", count,
                  MAX_EXTERNAL_TOOLS)));
}

namespace {
// True for the second and later bytes of a UTF-8 character, which have the form 10xxxxxx: in "é"
// (C3 A9) it is false for C3 and true for A9.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A first line cut to 200 bytes, saying how much was left out.
std::string first_line_cut(std::string_view line) {
  constexpr std::size_t LIMIT = 200;
  if (line.size() <= LIMIT) return std::string(line);
  // The cut steps back to the start of a character, so none is split. If a three-byte character
  // fills bytes 199 to 201, the cut falls to 199 and the whole character is left out.
  std::size_t cut = LIMIT;
  while (cut > 0 && continuation(line[cut])) --cut;
  return fmt::format("{}\n… [{} more bytes not shown]", line.substr(0, cut), line.size() - cut);
}
}  // namespace

// Here the start moves forward to a character boundary, so at most `bytes` bytes of the text
// remain. The leading "… " comes on top of that limit.
std::string keep_end(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  std::size_t start = text.size() - bytes;
  while (start < text.size() && continuation(text[start])) ++start;
  return fmt::format("… {}", text.substr(start));
}

std::string load_error(std::string_view output) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos <= output.size();) {
    auto nl = output.find('\n', pos);
    std::string_view line =
        output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  constexpr std::array<std::string_view, 8> MARKERS = {"cannot import name",   "ModuleNotFoundError",
                                                       "ImproperlyConfigured", "Cannot find module",
                                                       "ERR_MODULE_NOT_FOUND", "could not find `Cargo.toml`",
                                                       "ImportError",          "errors during collection"};
  // Markers are the outer loop, so their order decides and not the order of the lines: a "cannot
  // import name" line wins over an earlier one that only says ModuleNotFoundError. The "Failed to
  // import test module" line is passed over because it names the test module, not the cause.
  for (auto marker : MARKERS)
    for (auto line : lines)
      if (line.find(marker) != std::string_view::npos &&
          line.find("Failed to import test module") == std::string_view::npos) {
        return first_line_cut(util::trim(line));
      }
  return "its modules fail to import";
}

// Gives an empty string unless the first item is the user's. A line over 200 bytes comes back with
// a second line that counts the bytes left out.
std::string self_first_line(const std::vector<tarn_domain::api::ConversationItem>& items) {
  if (items.empty()) return {};
  const auto* user = std::get_if<tarn_domain::api::UserItem>(&items.front());
  if (!user) return {};
  std::string_view line = user->text;
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return first_line_cut(line);
}

// A folder that could not be listed is not called empty. One that was listed counts as empty when
// it has no entries or only names that start with a dot, such as ".git".
bool is_empty_project(const ProjectTop& top) {
  if (!top.listed) return false;
  return std::all_of(top.entries.begin(), top.entries.end(),
                     [](const std::string& name) { return !name.empty() && name.front() == '.'; });
}

bool is_plain_web(const std::vector<std::string>& entries) {
  bool web = false;
  for (const auto& name : entries) {
    if (name.size() < 3) continue;
    // One Python file rules out plain web wherever it stands in the list, so the loop goes on
    // after a web file is found.
    if (name.ends_with(".py")) return false;
    for (std::string_view ext : {".html", ".js", ".mjs", ".ts", ".tsx", ".jsx"})
      if (name.ends_with(ext)) web = true;
  }
  return web;
}

// The order of the tests is the rule. package.json means node unless setup.py or pyproject.toml is
// there too; then Cargo.toml means rust, and after that the top-level names decide. With
// package.json, setup.py and main.py the answer is python, which is also the fallback for a folder
// that could not be listed.
Toolchain detect_toolchain(const ProjectTop& top, bool empty, bool build_profile,
                           const std::function<bool(std::string_view)>& exists) {
  if (empty) return Toolchain::node;
  if (build_profile && !exists("package.json") && !exists("Cargo.toml") && !exists("pyproject.toml") &&
      !exists("requirements.txt"))
    return Toolchain::node;
  const bool python_marked = exists("setup.py") || exists("pyproject.toml");
  if (exists("package.json") && !python_marked) return Toolchain::node;
  if (exists("Cargo.toml")) return Toolchain::rust;
  return is_plain_web(top.listed ? top.entries : std::vector<std::string>{}) ? Toolchain::node
                                                                             : Toolchain::python;
}

}  // namespace tarn_engine::agent
