// Call: one built-in tool call of the model, read from its name and its
// arguments text into a typed argument record, with every limit that is
// checked before a tool runs, and its one-line work-log summary. Pure: no
// input or output, no state. A refusal is a message for the model, never an
// engine error.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_engine::agent::tools {

// A line number as the model gives it: a non-negative 64-bit integer whose
// reader names itself "usize" in its messages.
struct LineNo {
  std::uint64_t value = 0;
  bool operator==(const LineNo&) const = default;
};

}  // namespace tarn_engine::agent::tools

namespace tarn_domain::json {

template <>
struct Codec<tarn_engine::agent::tools::LineNo> {
  using LineNo = tarn_engine::agent::tools::LineNo;
  static constexpr std::string_view name() { return "usize"; }
  static bool from_value(const nlohmann::json& v, LineNo& out, std::string& err) {
    if (v.is_number_unsigned()) {
      out.value = v.get<std::uint64_t>();
      return true;
    }
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if (i >= 0) {
        out.value = static_cast<std::uint64_t>(i);
        return true;
      }
      err = invalid_value(found_signed(i), name());
      return false;
    }
    if (v.is_number_float()) {
      err = invalid_type(found_float(v.get<double>()), name());
      return false;
    }
    err = invalid_type(describe(v), name());
    return false;
  }
  // Tool arguments are read from parsed values only; the other readers go
  // through the same rule.
  static bool from_text(TextReader& r, LineNo& out) {
    nlohmann::json v;
    if (!parse_value(r, v)) return false;
    std::string err;
    if (!from_value(v, out, err)) return r.fail_message(std::move(err));
    return true;
  }
  static bool from_content(const Content& c, LineNo& out, std::string& err) {
    return from_value(content_to_value(c), out, err);
  }
  static void to_text(std::string& out, const LineNo& v) { write_u64(out, v.value); }
  static nlohmann::json to_value(const LineNo& v) { return nlohmann::json(v.value); }
};

}  // namespace tarn_domain::json

namespace tarn_engine::agent::tools {

struct ListArgs {
  std::string path;
};
TARN_JSON_RECORD(ListArgs, TARN_FIELD(path).defaulted());

struct ReadArgs {
  std::string path;
  std::optional<LineNo> start_line;
  std::optional<LineNo> end_line;
};
TARN_JSON_RECORD(ReadArgs, TARN_FIELD(path), TARN_FIELD(start_line).optional().defaulted(),
                 TARN_FIELD(end_line).optional().defaulted());

struct SearchArgs {
  std::string pattern;
  std::optional<std::string> path;
};
TARN_JSON_RECORD(SearchArgs, TARN_FIELD(pattern), TARN_FIELD(path).optional().defaulted());

struct EditArgs {
  std::string path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};
TARN_JSON_RECORD(EditArgs, TARN_FIELD(path), TARN_FIELD(old_string), TARN_FIELD(new_string),
                 TARN_FIELD(replace_all).defaulted());

struct WriteArgs {
  std::string path;
  std::string content;
};
TARN_JSON_RECORD(WriteArgs, TARN_FIELD(path), TARN_FIELD(content));

struct PathArgs {
  std::string path;
};
TARN_JSON_RECORD(PathArgs, TARN_FIELD(path));

struct RunArgs {
  std::string command;
  std::optional<std::uint32_t> timeout_seconds;
  std::optional<std::string> sandbox_permissions;
  std::optional<std::string> justification;
  std::optional<std::vector<std::string>> prefix_rule;
};
TARN_JSON_RECORD(RunArgs, TARN_FIELD(command), TARN_FIELD(timeout_seconds).optional().defaulted(),
                 TARN_FIELD(sandbox_permissions).optional().defaulted(),
                 TARN_FIELD(justification).optional().defaulted(),
                 TARN_FIELD(prefix_rule).optional().defaulted());

struct SymbolArgs {
  std::string name;
  std::optional<std::string> path;
};
TARN_JSON_RECORD(SymbolArgs, TARN_FIELD(name), TARN_FIELD(path).optional().defaulted());

struct NameArgs {
  std::string name;
};
TARN_JSON_RECORD(NameArgs, TARN_FIELD(name));

struct FinishArgs {
  std::string summary;
  std::vector<std::string> outputs;
  std::vector<std::string> suggestions;
};
TARN_JSON_RECORD(FinishArgs, TARN_FIELD(summary), TARN_FIELD(outputs).defaulted(),
                 TARN_FIELD(suggestions).defaulted());

struct AskQuestion {
  std::string question;
  std::vector<std::string> options;
};
TARN_JSON_RECORD(AskQuestion, TARN_FIELD(question), TARN_FIELD(options));

struct AskArgs {
  std::vector<AskQuestion> questions;
};
TARN_JSON_RECORD(AskArgs, TARN_FIELD(questions));

struct QueryArgs {
  std::string query;
  // The query to use (trimmed, 1 to 400 bytes) or the message for the model.
  std::expected<std::string, std::string> check() const;
};
TARN_JSON_RECORD(QueryArgs, TARN_FIELD(query));

// The address a web_read call names; the source reader checks it when it reads.
struct ReadSourceArgs {
  std::string url;
};

struct RepoArgs {
  std::string repo;
  // "owner/name" from the forms a person writes, or the message.
  std::expected<std::string, std::string> check() const;
};
TARN_JSON_RECORD(RepoArgs, TARN_FIELD(repo));

enum class TodoStatus : std::uint8_t { pending, in_progress, done };
TARN_JSON_ENUM(TodoStatus, "pending", "in_progress", "done");

struct TodoItem {
  std::string text;
  TodoStatus status = TodoStatus::pending;
};
TARN_JSON_RECORD(TodoItem, TARN_FIELD(text), TARN_FIELD(status));

struct TodoArgs {
  std::vector<TodoItem> todos;
};
TARN_JSON_RECORD(TodoArgs, TARN_FIELD(todos));

// GitHub's public web host, in repository addresses and their summaries.
inline constexpr std::string_view GITHUB_WEB_HOST = "github.com";
// What web look-ups answer while the web is off.
inline constexpr std::string_view WEB_OFF = "The web is off for this run: work from the project's files.";

// One variant per built-in tool, the enumerator and the record at the same
// index; each argument record belongs to one tool only. A tool's row in
// catalogue.cpp names both, and the build fails where they disagree.
struct Call {
  enum class Tool : std::uint8_t {
    ListFiles,
    ReadFile,
    SearchFiles,
    EditFile,
    WriteFile,
    DeleteFile,
    RunCommand,
    ReadSymbol,
    FindReferences,
    Finish,
    AskUser,
    WebSearch,
    WebRead,
    GithubRepo,
    UpdateTodos,
  };
  using Args =
      std::variant<ListArgs, ReadArgs, SearchArgs, EditArgs, WriteArgs, PathArgs, RunArgs, SymbolArgs,
                   NameArgs, FinishArgs, AskArgs, QueryArgs, ReadSourceArgs, RepoArgs, TodoArgs>;
  Args args;

  Tool tool() const { return static_cast<Tool>(args.index()); }
  template <class A>
  const A& as() const {
    return std::get<A>(args);
  }

  // `commands` and `symbols` are the run's own switches: without them
  // "run_command" is disabled and the symbol tools are unknown names.
  static std::expected<Call, std::string> parse(std::string_view name, std::string_view arguments,
                                                bool commands, bool symbols);
  // The line that stands for the call in the work log; uncut.
  std::string summary() const;
};

// What `Call::parse` answers for a name it does not know: the JSON check
// first, then "unknown tool {}" with the quoted name.
std::string unknown_tool(std::string_view name, std::string_view arguments);

// A built-in tool's name in the catalogue.
std::string_view tool_name(Call::Tool tool);

}  // namespace tarn_engine::agent::tools

namespace tarn_engine::agent {

// The work-log line of a "chrome_tabs" call, while it runs and once
// `finished`: what it does to how many tabs, from its arguments text.
std::string tabs_summary(std::string_view arguments, bool finished);

}  // namespace tarn_engine::agent
