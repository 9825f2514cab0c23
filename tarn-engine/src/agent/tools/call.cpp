#include "tarn-engine/src/agent/tools/call.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "domain/json/value.hpp"
#include "tarn-engine/src/provider/text.hpp"

namespace tarn_engine::agent::tools {
namespace {

namespace json = tarn_domain::json;
using provider::text::is_blank;
using provider::text::trim;

constexpr std::array<std::string_view, 15> NAMES = {
    "list_files", "read_file",       "search", "edit_file",  "write_file",  "delete_file",  "run_command",
    "read_symbol", "find_references", "finish", "ask_user",   "web_search",  "web_read",     "github_repo",
    "update_todos",
};

template <class A>
std::expected<A, std::string> from(const nlohmann::json& value) {
  auto r = json::from_value<A>(value);
  if (!r) return std::unexpected(fmt::format("invalid arguments: {}", r.error().message));
  return std::move(*r);
}

// The call of a record that has no checks of its own.
template <class A>
std::expected<Call, std::string> plain(A a) {
  return Call{std::move(a)};
}

// Reads the record, then hands it to `next`.
template <class A, class F>
std::expected<Call, std::string> read(const nlohmann::json& value, F next) {
  auto r = from<A>(value);
  if (!r) return std::unexpected(std::move(r.error()));
  return next(std::move(*r));
}

std::expected<Call, std::string> check_todos(TodoArgs a) {
  if (a.todos.empty() || a.todos.size() > 20) return std::unexpected("invalid arguments: list one to twenty steps");
  std::size_t in_progress = 0;
  for (const auto& t : a.todos) {
    if (is_blank(t.text) || t.text.size() > 200)
      return std::unexpected("invalid arguments: each step needs a text of at most 200 bytes");
  }
  for (const auto& t : a.todos) in_progress += t.status == TodoStatus::in_progress ? 1 : 0;
  if (in_progress > 1) return std::unexpected("invalid arguments: at most one step can be in_progress");
  return Call{std::move(a)};
}

std::expected<Call, std::string> check_ask(AskArgs a) {
  if (a.questions.empty() || a.questions.size() > 4)
    return std::unexpected("invalid arguments: ask one to four questions");
  for (const auto& q : a.questions) {
    if (is_blank(q.question) || q.question.size() > 300)
      return std::unexpected("invalid arguments: each question needs a text of at most 300 bytes");
    bool options_ok = q.options.size() >= 2 && q.options.size() <= 5;
    for (const auto& o : q.options) options_ok = options_ok && !is_blank(o) && o.size() <= 120;
    if (!options_ok)
      return std::unexpected("invalid arguments: each question needs two to five options of at most 120 bytes");
  }
  return Call{std::move(a)};
}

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

std::string_view tool_name(Call::Tool tool) { return NAMES[static_cast<std::size_t>(tool)]; }

std::expected<std::string, std::string> QueryArgs::check() const {
  const std::string_view q = trim(query);
  if (q.empty() || q.size() > 400) return std::unexpected("invalid arguments: the query needs 1 to 400 bytes");
  return std::string(q);
}

std::expected<std::string, std::string> RepoArgs::check() const {
  std::string_view r = trim(repo);
  const std::string prefix = fmt::format("https://{}/", GITHUB_WEB_HOST);
  while (r.starts_with(prefix)) r.remove_prefix(prefix.size());
  while (r.ends_with('/')) r.remove_suffix(1);
  while (r.ends_with(".git")) r.remove_suffix(4);
  const auto slash = r.find('/');
  const auto refuse = [] {
    return std::unexpected(std::string("invalid arguments: repo must be \"owner/name\", e.g. vercel/next.js"));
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
  if (!trim(arguments).empty()) {
    auto parsed = json::read_value(arguments);
    if (!parsed) return std::unexpected("arguments are not valid JSON");
    value = std::move(*parsed);
  }
  std::size_t idx = 0;
  while (idx < NAMES.size() && NAMES[idx] != name) ++idx;
  const auto tool = static_cast<Tool>(idx);
  if (idx < NAMES.size() && !symbols && (tool == Tool::ReadSymbol || tool == Tool::FindReferences))
    idx = NAMES.size();
  if (idx == NAMES.size()) return std::unexpected(fmt::format("unknown tool {}", json::quoted_debug(name)));
  if (tool == Tool::RunCommand && !commands) return std::unexpected("run_command is disabled for this task");

  switch (tool) {
    case Tool::ListFiles: return read<ListArgs>(value, plain<ListArgs>);
    case Tool::ReadFile: return read<ReadArgs>(value, plain<ReadArgs>);
    case Tool::SearchFiles:
      return read<SearchArgs>(value, plain<SearchArgs>);
    case Tool::EditFile: return read<EditArgs>(value, plain<EditArgs>);
    case Tool::WriteFile: return read<WriteArgs>(value, plain<WriteArgs>);
    case Tool::DeleteFile: return read<PathArgs>(value, plain<PathArgs>);
    case Tool::RunCommand: return read<RunArgs>(value, plain<RunArgs>);
    case Tool::ReadSymbol:
      return read<SymbolArgs>(value, plain<SymbolArgs>);
    case Tool::FindReferences:
      return read<NameArgs>(value, plain<NameArgs>);
    case Tool::Finish: return read<FinishArgs>(value, plain<FinishArgs>);
    case Tool::AskUser: return read<AskArgs>(value, check_ask);
    case Tool::WebSearch:
      return read<QueryArgs>(value, [](QueryArgs a) -> std::expected<Call, std::string> {
        auto q = a.check();
        if (!q) return std::unexpected(std::move(q.error()));
        return Call{QueryArgs{std::move(*q)}};
      });
    case Tool::WebRead:
      // The page reader of the research helpers is not built: the web stays off.
      return std::unexpected(std::string(WEB_OFF));
    case Tool::GithubRepo:
      return read<RepoArgs>(value, [](RepoArgs a) -> std::expected<Call, std::string> {
        auto r = a.check();
        if (!r) return std::unexpected(std::move(r.error()));
        return Call{RepoArgs{std::move(*r)}};
      });
    case Tool::UpdateTodos: return read<TodoArgs>(value, check_todos);
  }
  return std::unexpected(fmt::format("unknown tool {}", json::quoted_debug(name)));
}

std::string Call::summary() const {
  struct Line {
    std::string operator()(const ListArgs& a) const { return fmt::format("list {}", a.path.empty() ? "." : a.path); }
    std::string operator()(const ReadArgs& a) const {
      if (a.start_line && a.end_line) return fmt::format("read {}:{}-{}", a.path, a.start_line->value, a.end_line->value);
      if (a.start_line) return fmt::format("read {}:{}-", a.path, a.start_line->value);
      return fmt::format("read {}", a.path);
    }
    std::string operator()(const SearchArgs& a) const {
      return a.path ? fmt::format("search /{}/ in {}", a.pattern, *a.path) : fmt::format("search /{}/", a.pattern);
    }
    std::string operator()(const EditArgs& a) const { return fmt::format("edit {}", a.path); }
    std::string operator()(const WriteArgs& a) const {
      return fmt::format("write {} ({} bytes)", a.path, a.content.size());
    }
    std::string operator()(const PathArgs& a) const { return fmt::format("delete {}", a.path); }
    std::string operator()(const RunArgs& a) const { return fmt::format("$ {}", a.command); }
    std::string operator()(const SymbolArgs& a) const {
      return a.path ? fmt::format("read symbol {} in {}", a.name, *a.path) : fmt::format("read symbol {}", a.name);
    }
    std::string operator()(const NameArgs& a) const { return fmt::format("references of {}", a.name); }
    std::string operator()(const FinishArgs&) const { return "finish"; }
    std::string operator()(const AskArgs& a) const { return fmt::format("ask {} question(s)", a.questions.size()); }
    std::string operator()(const QueryArgs& a) const { return fmt::format("search the web: {}", a.query); }
    std::string operator()(const ReadSourceArgs& a) const { return fmt::format("read public source: {}", a.url); }
    std::string operator()(const RepoArgs& a) const { return fmt::format("look up {}/{}", GITHUB_WEB_HOST, a.repo); }
    std::string operator()(const TodoArgs& a) const {
      std::size_t done = 0;
      for (const auto& t : a.todos) done += t.status == TodoStatus::done ? 1 : 0;
      return fmt::format("to-do list {}/{}", done, a.todos.size());
    }
  };
  return std::visit(Line{}, args);
}

}  // namespace tarn_engine::agent::tools
