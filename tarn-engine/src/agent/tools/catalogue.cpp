/*
 * Holds the table of built-in tools and answers look-ups on it. Each row joins a tool's name,
 * where it is offered, the schema shown to the model, the reader that turns JSON into its record
 * and the summary for the work log. Call::parse and Call::summary reach a row through tool_row, by
 * name or by enumerator, while definitions() walks the table to build the list sent to the model.
 * The static_asserts after the table prove at compile time what those look-ups take for granted.
 * The rest is two definitions kept outside the table and the making of a folder name from a
 * project's name.
 */
#include "tarn-engine/src/agent/tools/catalogue.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "tarn-engine/src/agent/tools/table.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/util/text.hpp"
#include "tarn-engine/src/web/research_sources.hpp"

namespace tarn_engine::agent::tools {
namespace {

using nlohmann::json;

json str(std::string_view description = {}) {
  json s = {{"type", "string"}};
  // An absent description leaves the key out of the schema instead of sending an empty text.
  if (!description.empty()) s["description"] = description;
  return s;
}
// Bounds given here only tell the model what to send. What a call is held to is decided by its
// row's reader, so a limit that must hold needs a check there as well.
json integer(unsigned minimum) { return {{"type", "integer"}, {"minimum", minimum}}; }
json integer(unsigned minimum, unsigned maximum) {
  return {{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}
json strings(std::string_view description, unsigned max_items, unsigned min_items = 0) {
  json a = {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", max_items}};
  // A minimum of 0 is what a schema without minItems already means, so the key is left out.
  if (min_items > 0) a["minItems"] = min_items;
  if (!description.empty()) a["description"] = description;
  return a;
}
json object_items(json properties, const std::vector<std::string_view>& required) {
  // Starts as an array and not as a default json, which is null: with nothing required the schema
  // must still say [] here.
  json req = json::array();
  for (auto r : required) req.push_back(r);
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(req)},
          {"additionalProperties", false}};
}

}  // namespace

// Wraps a tool in the function-calling form, with its parameters as a closed object:
// additionalProperties is false, so the model is told to send no other fields. `required` may be
// empty, as for list_files, and then goes out as []. Every name in it should also be a key of
// `properties`; nothing here compares the two.
json tool(std::string_view name, std::string_view description, json properties,
          const std::vector<std::string_view>& required) {
  json req = json::array();
  for (auto r : required) req.push_back(r);
  json parameters = {{"type", "object"},
                     {"properties", std::move(properties)},
                     {"required", std::move(req)},
                     {"additionalProperties", false}};
  return {
      {"type", "function"},
      {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

namespace {

using provider::text::is_blank;
using T = Call::Tool;

// Fills a record from parsed JSON by the codec its TARN_JSON_RECORD declares, and puts "invalid
// arguments: " before the codec's message. The checks below write that prefix themselves, so it
// must not be added again around them.
template <class A>
std::expected<A, std::string> read(const json& value) {
  auto r = tarn_domain::json::from_value<A>(value);
  if (!r) return std::unexpected(fmt::format("invalid arguments: {}", r.error().message));
  return std::move(*r);
}

// Reads the record, then hands it to its check.
template <class A, std::expected<A, std::string> (*Check)(A)>
std::expected<A, std::string> checked(const json& value) {
  // Check is a template argument, not a parameter, so each pairing is a function of the JSON
  // alone, the same shape as read<A>, and fits the same place in a row.
  auto r = read<A>(value);
  if (!r) return r;
  return Check(std::move(*r));
}

// Takes the list by value and hands it back unchanged when it passes. Lengths are in bytes, so 200
// allows only 100 characters of two bytes each. No step in progress is fine, as in a list that is
// all pending or all done; two are refused.
std::expected<TodoArgs, std::string> check_todos(TodoArgs a) {
  if (a.todos.empty() || a.todos.size() > 20)
    return std::unexpected("invalid arguments: list one to twenty steps");
  std::size_t in_progress = 0;
  for (const auto& t : a.todos) {
    if (is_blank(t.text) || t.text.size() > 200)
      return std::unexpected("invalid arguments: each step needs a text of at most 200 bytes");
  }
  // Counted in a second pass, so a bad text anywhere in the list is reported before a wrong number
  // of steps in progress.
  for (const auto& t : a.todos) in_progress += t.status == TodoStatus::in_progress ? 1 : 0;
  if (in_progress > 1) return std::unexpected("invalid arguments: at most one step can be in_progress");
  return a;
}

// Stops at the first question that fails, and its message does not say which one. The numbers
// repeated in the messages must be changed along with the conditions.
std::expected<AskArgs, std::string> check_ask(AskArgs a) {
  if (a.questions.empty() || a.questions.size() > 4)
    return std::unexpected("invalid arguments: ask one to four questions");
  for (const auto& q : a.questions) {
    if (is_blank(q.question) || q.question.size() > 300)
      return std::unexpected("invalid arguments: each question needs a text of at most 300 bytes");
    // One flag gathers the number of options, blank ones and long ones, since a single message
    // covers all three. One option or six fail at once; with three options, one of 121 bytes is
    // enough to fail the question.
    bool options_ok = q.options.size() >= 2 && q.options.size() <= 5;
    for (const auto& o : q.options) options_ok = options_ok && !is_blank(o) && o.size() <= 120;
    if (!options_ok)
      return std::unexpected(
          "invalid arguments: each question needs two to five options of at most 120 bytes");
  }
  return a;
}

// Returns a record with the trimmed query in place of the one received, so the tool and the log
// line both see "rust" for "  rust  ".
std::expected<QueryArgs, std::string> check_query(QueryArgs a) {
  auto q = a.check();
  if (!q) return std::unexpected(std::move(q.error()));
  return QueryArgs{std::move(*q)};
}

// Stores the short "owner/name" that RepoArgs::check returns. The row's summary puts the host in
// front of it, which would show the host twice if a full address were kept.
std::expected<RepoArgs, std::string> check_repo(RepoArgs a) {
  auto r = a.check();
  if (!r) return std::unexpected(std::move(r.error()));
  return RepoArgs{std::move(*r)};
}

// The built-in tools in catalogue order. A new tool is its row here (with
// every fact of it), its record (with its enumerator) in call.hpp and its
// case of `run_builtin` in execute.cpp.
constexpr ToolRow ROWS[] = {
    {.name = "list_files",
     .plan_mode = true,
     .side_chat = true,
     .worker = true,
     .helpers = Helpers::every,
     .definition = [](std::string_view name) {
       // Nothing is required: ListArgs defaults its path to empty, which means the root and is
       // shown as "." in the summary.
       return tool(name, "List the workspace's files under a directory, recursively.",
                   {{"path", str("Directory relative to the workspace root; empty for all files.")}}, {});
     },
     .reads = Reads<ListArgs>{T::ListFiles, read<ListArgs>,
                              [](const ListArgs& a) { return fmt::format("list {}", a.path.empty() ? "." : a.path); }}},
    {.name = "read_file",
     .plan_mode = true,
     .side_chat = true,
     .worker = true,
     .helpers = Helpers::every,
     .folds_repeats = true,
     .definition = [](std::string_view name) {
       return tool(name,
                   "Read a text file with line numbers. A file over 600 lines read without a range comes back as "
                   "its outline (definitions and their lines); then read the lines you need.",
                   {{"path", str()}, {"start_line", integer(1)}, {"end_line", integer(1)}}, {"path"});
     },
     .reads = Reads<ReadArgs>{T::ReadFile, read<ReadArgs>,
                              [](const ReadArgs& a) {
                                if (a.start_line && a.end_line)
                                  return fmt::format("read {}:{}-{}", a.path, a.start_line->value, a.end_line->value);
                                if (a.start_line) return fmt::format("read {}:{}-", a.path, a.start_line->value);
                                return fmt::format("read {}", a.path);
                              }}},
    {.name = "search",
     .plan_mode = true,
     .side_chat = true,
     .worker = true,
     .helpers = Helpers::every,
     // The search runs on RE2, so the description names its syntax.
     .definition = [](std::string_view name) {
       return tool(name, "Search file contents with a regular expression (RE2 syntax).",
                   {{"pattern", str()}, {"path", str("A directory or file to search in.")}}, {"pattern"});
     },
     .reads = Reads<SearchArgs>{T::SearchFiles, read<SearchArgs>,
                                [](const SearchArgs& a) {
                                  return a.path ? fmt::format("search /{}/ in {}", a.pattern, *a.path)
                                                : fmt::format("search /{}/", a.pattern);
                                }}},
    {.name = "edit_file",
     .changes_files = true,
     .worker = true,
     .definition = [](std::string_view name) {
       return tool(name,
                   "Replace text in an existing file: old_string must match exactly (including whitespace) and "
                   "occur once, unless replace_all is true.",
                   {{"path", str()}, {"old_string", str()}, {"new_string", str()}, {"replace_all", {{"type", "boolean"}}}},
                   {"path", "old_string", "new_string"});
     },
     .reads = Reads<EditArgs>{T::EditFile, read<EditArgs>,
                              [](const EditArgs& a) { return fmt::format("edit {}", a.path); }}},
    {.name = "write_file",
     .changes_files = true,
     .worker = true,
     .definition = [](std::string_view name) {
       return tool(name, "Create a file or replace its whole content.", {{"path", str()}, {"content", str()}},
                   {"path", "content"});
     },
     .reads = Reads<WriteArgs>{T::WriteFile, read<WriteArgs>,
                               [](const WriteArgs& a) {
                                 // Counts bytes, not characters: a content of "é" in UTF-8 is
                                 // logged as 2 bytes.
                                 return fmt::format("write {} ({} bytes)", a.path, a.content.size());
                               }}},
    {.name = "delete_file",
     .changes_files = true,
     .worker = true,
     .definition = [](std::string_view name) { return tool(name, "Delete a file.", {{"path", str()}}, {"path"}); },
     .reads = Reads<PathArgs>{T::DeleteFile, read<PathArgs>,
                              [](const PathArgs& a) { return fmt::format("delete {}", a.path); }}},
    {.name = "run_command",
     .offer = Offer::commands,
     .changes_files = true,
     .folds_repeats = true,
     .definition = [](std::string_view name) {
       // The model is offered only command and timeout_seconds. RunArgs also reads
       // sandbox_permissions, justification and prefix_rule, so those names are taken even though
       // this schema does not list them.
       return tool(name,
                   "Run a shell command in the sandbox, from the workspace root. Each command starts a fresh "
                   "container: only the workspace persists, so files in /tmp, packages installed outside the "
                   "workspace and environment changes are gone afterwards; chain steps that depend on each other "
                   "in one command. There is no git: the app records your changes.",
                   {{"command", str()}, {"timeout_seconds", integer(1, 600)}}, {"command"});
     },
     .reads = Reads<RunArgs>{T::RunCommand, read<RunArgs>,
                             [](const RunArgs& a) { return fmt::format("$ {}", a.command); }}},
    {.name = "start_process",
     .offer = Offer::commands,
     .definition = [](std::string_view name) {
       // This row and the next two set no `reads`, because no record of Call::Args belongs to
       // them. Call::parse therefore makes no Call from their names, though definitions() still
       // offers them when commands are allowed.
       return tool(name,
                   "Start a command that keeps running in the background in the sandbox: a dev server, a "
                   "watcher, a long build. Later run_command calls reach it on localhost and share its "
                   "workspace. Returns its id (p1, p2, \u2026) and its output after yield_seconds (default 10), "
                   "or sooner if it ends. Stop it when you no longer need it; all stop when the run ends. For a "
                   "command that simply finishes, use run_command.",
                   {{"command", str()}, {"yield_seconds", integer(1, 30)}}, {"command"});
     }},
    {.name = "read_process",
     .offer = Offer::commands,
     .definition = [](std::string_view name) {
       // The minimum of 0 lets the model look at the output without waiting; yield_seconds of
       // start_process begins at 1.
       return tool(name,
                   "Read the new output of a background process since you last read it, waiting up to "
                   "wait_seconds (default 5) for more or for it to end.",
                   {{"id", str()}, {"wait_seconds", integer(0, 60)}}, {"id"});
     }},
    {.name = "stop_process",
     .offer = Offer::commands,
     .definition = [](std::string_view name) {
       return tool(name, "Stop a background process and read its last output.", {{"id", str()}}, {"id"});
     }},
    {.name = "read_symbol",
     .offer = Offer::symbols,
     .plan_mode = true,
     .side_chat = true,
     .folds_repeats = true,
     .definition = [](std::string_view name) {
       return tool(name,
                   "Read the current task definition with documentation and its resolved references/call "
                   "neighborhood. If resolution is unavailable, results explicitly say HEURISTIC.",
                   {{"name", str("Name or qualified name, e.g. add or Point::new.")},
                    {"path", str("A file to look in.")}},
                   {"name"});
     },
     .reads = Reads<SymbolArgs>{T::ReadSymbol, read<SymbolArgs>,
                                [](const SymbolArgs& a) {
                                  return a.path ? fmt::format("read symbol {} in {}", a.name, *a.path)
                                                : fmt::format("read symbol {}", a.name);
                                }}},
    {.name = "find_references",
     .offer = Offer::symbols,
     .plan_mode = true,
     .side_chat = true,
     .folds_repeats = true,
     .definition = [](std::string_view name) {
       return tool(name,
                   "Resolve references, callers and direct callees in the current task snapshot. Unavailable "
                   "resolution falls back to explicitly HEURISTIC syntax search.",
                   {{"name", str()}}, {"name"});
     },
     .reads = Reads<NameArgs>{T::FindReferences, read<NameArgs>,
                              [](const NameArgs& a) { return fmt::format("references of {}", a.name); }}},
    {.name = "update_todos",
     .plan_mode = true,
     .definition = [](std::string_view name) {
       json todo_status = {{"type", "string"}, {"enum", {"pending", "in_progress", "done"}}};
       // The limits of 1 and 20 steps repeat those of check_todos and must change with them. The
       // 200 bytes per step are not in the schema, so the model learns of them from a refusal.
       return tool(
           name,
           "Your to-do list for a task with three or more steps, shown live to the user. Send the whole list each "
           "time. Mark the step you start in_progress (only one at a time) and mark it done as soon as it is "
           "finished. Send each update in the same message as a step's call, never on its own: an update alone "
           "costs the user a full model turn. Never leave all the ticks for the end. Not for greetings or "
           "questions.",
           {{"todos",
             {{"type", "array"},
              {"minItems", 1},
              {"maxItems", 20},
              {"items", object_items({{"text", str("A short step, e.g. Add the storage module")},
                                      {"status", todo_status}},
                                     {"text", "status"})}}}},
           {"todos"});
     },
     .reads = Reads<TodoArgs>{T::UpdateTodos, checked<TodoArgs, check_todos>,
                              [](const TodoArgs& a) {
                                // Only finished steps count: of five steps with two done and one
                                // in progress the line reads "to-do list 2/5".
                                std::size_t done = 0;
                                for (const auto& t : a.todos) done += t.status == TodoStatus::done ? 1 : 0;
                                return fmt::format("to-do list {}/{}", done, a.todos.size());
                              }}},
    {.name = "web_search",
     .plan_mode = true,
     .side_chat = true,
     .helpers = Helpers::web,
     .web = true,
     .definition = [](std::string_view name) {
       return tool(name,
                   "Search the web. Returns a short answer and the pages it came from (the user sees them as "
                   "sources). Don't search for what you already know.",
                   {{"query", str()}}, {"query"});
     },
     .reads = Reads<QueryArgs>{T::WebSearch, checked<QueryArgs, check_query>,
                               [](const QueryArgs& a) { return fmt::format("search the web: {}", a.query); }}},
    {.name = "web_read",
     .plan_mode = true,
     .side_chat = true,
     .helpers = Helpers::web,
     .web = true,
     .definition = [](std::string_view name) {
       return tool(name,
                   "Read a public HTTPS page as evidence. Returns its text with a source_id. "
                   "Text/HTML/Markdown/JSON only. Save useful evidence locally before asking file-only research "
                   "helpers to examine it. Respect truncation and retrieval failures; never claim unread pages "
                   "support a finding.",
                   {{"url", str("Without credentials, on port 443.")}}, {"url"});
     },
     .reads = Reads<ReadSourceArgs>{T::WebRead,
                                    [](const json& arguments) -> std::expected<ReadSourceArgs, std::string> {
                                      // The research reader takes text, so the parsed value is
                                      // written out again for it. Its refusals pass through as
                                      // they are, without the prefix that read<A> adds, and only
                                      // the url is carried over into this tool's record.
                                      auto read = research_sources::ReadSourceArgs::parse(arguments.dump());
                                      if (!read) return std::unexpected(std::move(read.error()));
                                      return ReadSourceArgs{std::move(read->url)};
                                    },
                                    [](const ReadSourceArgs& a) {
                                      return fmt::format("read public source: {}", a.url);
                                    }}},
    {.name = "github_repo",
     .plan_mode = true,
     .side_chat = true,
     .web = true,
     .definition = [](std::string_view name) {
       return tool(name, "Look up a public GitHub repository's details (the user sees them as a card).",
                   {{"repo", str("owner/name, e.g. vercel/next.js")}}, {"repo"});
     },
     .reads = Reads<RepoArgs>{T::GithubRepo, checked<RepoArgs, check_repo>,
                              [](const RepoArgs& a) { return fmt::format("look up {}/{}", GITHUB_WEB_HOST, a.repo); }}},
    {.name = "ask_user",
     .plan_mode = true,
     .side_chat = true,
     .definition = [](std::string_view name) {
       // One to four questions with two to five options each, the same numbers as in check_ask;
       // change both together. The byte limits of 300 and 120 stand only in the check.
       return tool(
           name,
           "Ask the user what to build: short questions with concrete options (the user can also answer freely). "
           "The turn ends here; the answer comes as the next message.",
           {{"questions",
             {{"type", "array"},
              {"minItems", 1},
              {"maxItems", 4},
              {"items",
               object_items(
                   {{"question", str()},
                    {"options", strings("Short answers to pick from; put the one you recommend first.", 5, 2)}},
                   {"question", "options"})}}}},
           {"questions"});
     },
     .reads = Reads<AskArgs>{T::AskUser, checked<AskArgs, check_ask>,
                             [](const AskArgs& a) { return fmt::format("ask {} question(s)", a.questions.size()); }}},
    {.name = "finish",
     .plan_mode = true,
     .side_chat = true,
     .definition = [](std::string_view name) {
       // The limits of 20 outputs and 3 suggestions are in the schema alone, as this row reads its
       // record without a further check. Code that uses the lists must not count on them.
       return tool(
           name, "Call when the task is done; the app then runs the project's tests and tells you if they fail.",
           {{"summary", str("The final answer, by the final-answer rules.")},
            {"outputs", strings("Project-relative paths of the actual deliverables. List documents, media or app "
                                "entry points, not every implementation file.",
                                20)},
            {"suggestions", strings("Specific useful next requests for this result, shown as buttons.", 3)}},
           {"summary"});
     },
     .reads = Reads<FinishArgs>{T::Finish, read<FinishArgs>,
                                [](const FinishArgs&) { return std::string("finish"); }}},
};

// Alternatives of a row's `reads` below this index are the readers of the records, in the order of
// Call::Args; a row whose index is not below it reads no record.
constexpr std::size_t RECORDS = std::variant_size_v<Call::Args>;

// tool_row(name) returns the first match, so a second row of the same name could not be reached,
// and definitions() calls `definition` without testing for null. Each pair of rows is compared
// once.
constexpr bool names_unique_and_defined() {
  for (std::size_t i = 0; i < std::size(ROWS); ++i) {
    if (ROWS[i].name.empty() || ROWS[i].definition == nullptr) return false;
    for (std::size_t j = i + 1; j < std::size(ROWS); ++j)
      if (ROWS[i].name == ROWS[j].name) return false;
  }
  return true;
}
static_assert(names_unique_and_defined(), "every row has its own name and a definition");

// The sub-agents' lists are cut from the catalogue without commands or
// symbols, and a research helper only looks.
constexpr bool sub_agent_facts_hold() {
  for (const auto& row : ROWS) {
    // Workers and research helpers are both sub-agents; a row that is for neither passes every
    // test below, whatever its other facts.
    const bool sub_agent = row.worker || row.helpers != Helpers::none;
    if (sub_agent && row.offer != Offer::always) return false;
    if (row.helpers != Helpers::none && row.changes_files) return false;
    // Helpers::every is for tools that work on files and Helpers::web for tools that use the web,
    // so the value has to agree with the `web` flag. A web tool for no helper, as github_repo is,
    // passes.
    if (row.helpers == Helpers::every && row.web) return false;
    if (row.helpers == Helpers::web && !row.web) return false;
    if (row.worker && row.web) return false;
  }
  return true;
}
static_assert(sub_agent_facts_hold(), "the tools a sub-agent is offered are ones it can be given");

// Counts the rows of each record and skips those that read none. A count of 0 would leave ROW_OF
// pointing at row 0, the wrong tool, and with a count of 2 the later row would hide the earlier
// one.
constexpr bool each_record_read_once() {
  std::array<int, RECORDS> rows{};
  for (const auto& row : ROWS)
    if (row.reads.index() < RECORDS) ++rows[row.reads.index()];
  for (const int n : rows)
    if (n != 1) return false;
  return true;
}
static_assert(each_record_read_once(), "each record of Call::Args is read by exactly one row");

// Call::tool() casts the variant's index straight to the enumerator, so both lists need the same
// order: ReadSymbol is 7 and SymbolArgs stands at index 7. Moving one without the other stops the
// build here.
constexpr bool enumerators_match_records() {
  for (const auto& row : ROWS) {
    const bool ok = std::visit(
        [&](const auto& r) {
          // A row without a record has no `tool` member to compare, and passes.
          if constexpr (requires { r.tool; })
            return static_cast<std::size_t>(r.tool) == row.reads.index();
          else
            return true;
        },
        row.reads);
    if (!ok) return false;
  }
  return true;
}
static_assert(enumerators_match_records(), "a row's Call::Tool is its record's index in Call::Args");

// Row of each record, by its index in `Call::Args`.
constexpr auto ROW_OF = [] {
  // Row numbers and record indexes differ, hence the map: the three process rows take places 7 to
  // 9, so ReadSymbol, index 7, is found in row 10, and Finish, index 9, in row 17. The zeros set
  // at first are all overwritten, as each record has its row.
  std::array<std::size_t, RECORDS> at{};
  for (std::size_t i = 0; i < std::size(ROWS); ++i)
    if (ROWS[i].reads.index() < RECORDS) at[ROWS[i].reads.index()] = i;
  return at;
}();

}  // namespace

// The span points into the constant table, so it and pointers to its rows stay valid for the whole
// run.
std::span<const ToolRow> tool_rows() { return ROWS; }

// Compares names exactly, case included, and returns null for an unknown one; Call::parse turns
// that into its "unknown tool" message. A walk over so few rows needs no index.
const ToolRow* tool_row(std::string_view name) {
  for (const auto& row : ROWS)
    if (row.name == name) return &row;
  return nullptr;
}

// Has no failure result: `tool` must be one of the declared enumerators, since its number is used
// as an array index unchecked.
const ToolRow& tool_row(Call::Tool tool) { return ROWS[ROW_OF[static_cast<std::size_t>(tool)]]; }

// Keeps the table's order, so moving a row changes what the model is sent. With both switches off,
// the four command rows and the two symbol rows drop out and 12 of the 18 remain. Call::parse
// refuses by the same switches, so both must be given the same values. The plan_mode, side_chat
// and helper facts are not looked at here.
json definitions(bool allow_exec, bool symbols) {
  json out = json::array();
  for (const ToolRow& row : tool_rows()) {
    const bool offered = row.offer == Offer::always || (row.offer == Offer::commands && allow_exec) ||
                         (row.offer == Offer::symbols && symbols);
    // The name is handed in from the row, so the name offered and the name looked up cannot drift
    // apart.
    if (offered) out.push_back(row.definition(row.name));
  }
  return out;
}

// Has no row in the table: definitions() does not include it and Call::parse answers its name as
// unknown, so whoever offers it must also handle the call. Only status is required; a note may be
// missing even for blocked.
json update_goal_definition() {
  return tool(
      "update_goal",
      "Record where the goal stands. complete: every requirement of the goal is met and you checked each one "
      "against real evidence (tests, the running app, the files); then call finish. blocked: the same "
      "blocker stopped you three turns in a row and you need the user; say what you need in note, then call "
      "finish. While the goal is open, the app starts the next turn toward it by itself after this one ends.",
      {{"status", {{"type", "string"}, {"enum", {"complete", "blocked"}}}},
       {"note", str("complete: one line on how you checked it. blocked: what you need from the user.")}},
      {"status"});
}

// Stands outside the table like update_goal, and its calls need their own handling too. The name
// it asks for is free text; project_slug is what makes a folder name of such a text.
json name_project_definition() {
  return tool(
      "name_project",
      "Give the app you are about to build a short name (two or three words, e.g. \"Habit Tracker\"). Call "
      "it "
      "once, before writing its first file: the chat becomes a project folder of that name in the user's "
      "projects folder, and you keep working in it.",
      {{"name", str("A short, human name for the app.")}}, {"name"});
}

// Keeps letters and numbers of any script with their case, turns each run of spaces, '-' and '_'
// into one '-', and drops the rest. "My Café_App!" gives "My-Café-App", and "A & B" gives "A-B",
// because the second space finds a hyphen already there. Two names can give the same slug, and
// nothing here looks for that.
std::string project_slug(std::string_view name) {
  // Without white space at either end.
  const std::string_view trimmed = util::trim_unicode(name);
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  // Offsets are counted from the start of `name`, not of the trimmed part, so they serve both
  // U8_NEXT and substr. This needs trim_unicode to return a view into `name`, and a name whose
  // length fits in 32 bits.
  const auto begin = static_cast<std::int32_t>(trimmed.data() - name.data());
  const auto end = static_cast<std::int32_t>(begin + trimmed.size());
  std::string slug;
  std::size_t chars = 0;
  // The limit of 40 counts the code points kept, hyphens included and dropped symbols not. In
  // bytes the slug can be up to four times that, 160.
  for (std::int32_t i = begin; i < end && chars < 40;) {
    // U8_NEXT moves `i` past the whole code point, so its start is saved for the copy below.
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, end, c);
    // U8_NEXT moves on for an ill-formed sequence as well, so skipping it cannot stall the loop.
    if (c < 0) continue;  // not UTF-8: dropped like any other symbol
    const auto type = u_charType(c);
    // Wider than ASCII: "é", "中" and "²" are all kept. An accent sent as a separate combining mark
    // is not alphabetic and falls away, so "e" followed by U+0301 leaves a plain "e".
    const bool alnum = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                       type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (alnum) {
      slug.append(name.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
      ++chars;
    } else if (util::unicode_space(static_cast<char32_t>(c)) || c == '-' || c == '_') {
      // The first test keeps a hyphen from opening the slug, the second keeps two from standing
      // together. One at the end, where the name or the limit stopped the loop, is taken off
      // afterwards.
      if (!slug.empty() && slug.back() != '-') {
        slug.push_back('-');
        ++chars;
      }
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // A name with nothing to keep, such as "!!!" or an empty one, still gets a usable folder name,
  // so the result is at no time empty.
  if (slug.empty()) return "app";
  return slug;
}

}  // namespace tarn_engine::agent::tools
