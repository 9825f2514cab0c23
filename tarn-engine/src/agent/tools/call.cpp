/*
 * Turns a tool name and arguments text from the model into a typed Call, or into a refusal the
 * model can read. Call::parse reads the JSON, finds the tool's row in the catalogue table and lets
 * that row's reader fill the record; summary() goes back through the same row for the log line.
 * The checks of QueryArgs and RepoArgs are called by the catalogue's readers, so they run inside
 * parse. Nothing is kept between calls.
 */
#include "tarn-engine/src/agent/tools/call.hpp"

#include <fmt/format.h>

#include <cstring>

#include "domain/json/value.hpp"
#include "tarn-engine/src/agent/tools/table.hpp"
#include "tarn-engine/src/provider/text.hpp"

namespace tarn_engine::agent::tools {
namespace {

namespace json = tarn_domain::json;
using provider::text::trim;

// Accepts 1 to 100 bytes of ASCII letters, digits, '-', '.' and '_', but not "." or "..", which
// are path steps in an address. A '/' fails here too, and RepoArgs::check relies on that.
bool repo_part_ok(std::string_view s) {
  if (s.empty() || s.size() > 100 || s == "." || s == "..") return false;
  for (const char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string unknown_tool(std::string_view name, std::string_view arguments) {
  if (!trim(arguments).empty() && !json::read_value(arguments)) return "arguments are not valid JSON";
  return fmt::format("unknown tool {}", json::quoted_debug(name));
}

std::string_view tool_name(Call::Tool tool) { return tool_row(tool).name; }

std::expected<std::string, std::string> QueryArgs::check() const {
  const std::string_view q = trim(query);
  if (q.empty() || q.size() > 400)
    return std::unexpected("invalid arguments: the query needs 1 to 400 bytes");
  return std::string(q);
}

std::expected<std::string, std::string> RepoArgs::check() const {
  std::string_view r = trim(repo);
  const std::string prefix = fmt::format("https://{}/", GITHUB_WEB_HOST);
  while (r.starts_with(prefix)) r.remove_prefix(prefix.size());
  while (r.ends_with('/')) r.remove_suffix(1);
  while (r.ends_with(".git")) r.remove_suffix(4);
  // Splits at the first slash; a further one stays in the name and is refused there, as "b/c" is
  // in "a/b/c".
  const auto slash = r.find('/');
  const auto refuse = [] {
    return std::unexpected(
        std::string("invalid arguments: repo must be \"owner/name\", e.g. vercel/next.js"));
  };
  if (slash == std::string_view::npos) return refuse();
  const std::string_view owner = r.substr(0, slash);
  const std::string_view name = r.substr(slash + 1);
  if (!repo_part_ok(owner) || !repo_part_ok(name)) return refuse();
  return fmt::format("{}/{}", owner, name);
}

std::expected<Call, std::string> Call::parse(std::string_view name, std::string_view arguments, bool commands,
                                             bool symbols) {
  // Broken JSON is told first, whatever the name.
  nlohmann::json value = nlohmann::json::object();
  // Blank arguments stand for an empty object, so a tool with no required field, such as
  // list_files, can be called without them.
  if (!trim(arguments).empty()) {
    auto parsed = json::read_value(arguments);
    if (!parsed) return std::unexpected("arguments are not valid JSON");
    value = std::move(*parsed);
  }
  // A family's tool is no call, and without symbols the symbol tools are
  // names the run does not know; without commands the command tool is known
  // but refused.
  const ToolRow* row = tool_row(name);
  if (!row || std::holds_alternative<Family>(row->reads) || (row->offer == Offer::symbols && !symbols))
    return std::unexpected(fmt::format("unknown tool {}", json::quoted_debug(name)));
  if (row->offer == Offer::commands && !commands)
    return std::unexpected(fmt::format("{} is disabled for this task", row->name));
  return std::visit(
      [&](const auto& reads) -> std::expected<Call, std::string> {
        if constexpr (requires { reads.parse; }) {
          auto args = reads.parse(value);
          if (!args) return std::unexpected(std::move(args.error()));
          // The record's type picks the variant's alternative, and tool() is derived from that
          // index, so no tool is stored that could disagree with the record.
          return Call{std::move(*args)};
        } else {
          return std::unexpected(fmt::format("unknown tool {}", json::quoted_debug(name)));
        }
      },
      row->reads);
}

// The row found by tool() holds this record's type, which is why std::get cannot throw here; the
// catalogue's static_asserts keep the two in step.
std::string Call::summary() const {
  return std::visit(
      [this](const auto& reads) -> std::string {
        if constexpr (requires { reads.summary; })
          return reads.summary(std::get<typename std::decay_t<decltype(reads)>::Args>(args));
        else
          return {};
      },
      tool_row(tool()).reads);
}

}  // namespace tarn_engine::agent::tools

namespace tarn_engine::agent {

std::string tabs_summary(std::string_view arguments, bool finished) {
  auto read = tarn_domain::json::read_value(arguments);
  // Unreadable arguments become null, fail is_object() and end in the general wording. `action` is
  // a view into `args`, which must therefore outlive the comparisons below.
  const nlohmann::json args = read ? std::move(*read) : nlohmann::json(nullptr);
  std::size_t count = 0;
  std::string_view action;
  if (args.is_object()) {
    if (auto tabs = args.find("tabs"); tabs != args.end() && tabs->is_array()) count = tabs->size();
    if (auto a = args.find("action"); a != args.end() && a->is_string())
      action = a->get_ref<const std::string&>();
  }
  const std::string tabs = count == 1 ? std::string("1 tab") : fmt::format("{} tabs", count);
  if (action == "list") return finished ? "Looked at your Chrome tabs" : "Looking at your Chrome tabs";
  if (action == "read") return finished ? "Read a Chrome tab" : "Reading a Chrome tab";
  if (action == "group")
    return finished ? fmt::format("Grouped {} in Chrome", tabs)
                    : fmt::format("Grouping {} in Chrome (awaiting approval)", tabs);
  if (action == "ungroup")
    return finished ? fmt::format("Ungrouped {} in Chrome", tabs)
                    : fmt::format("Ungrouping {} in Chrome (awaiting approval)", tabs);
  if (action == "close")
    return finished ? fmt::format("Closed {} in Chrome", tabs)
                    : fmt::format("Closing {} in Chrome (awaiting approval)", tabs);
  return finished ? "Used your Chrome tabs" : "Using your Chrome tabs";
}

}  // namespace tarn_engine::agent
