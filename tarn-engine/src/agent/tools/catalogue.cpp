#include "tarn-engine/src/agent/tools/catalogue.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tarn_engine::agent::tools {
namespace {

using nlohmann::json;

json str(std::string_view description = {}) {
  json s = {{"type", "string"}};
  if (!description.empty()) s["description"] = description;
  return s;
}
json integer(unsigned minimum) { return {{"type", "integer"}, {"minimum", minimum}}; }
json integer(unsigned minimum, unsigned maximum) {
  return {{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}
json strings(std::string_view description, unsigned max_items, unsigned min_items = 0) {
  json a = {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", max_items}};
  if (min_items > 0) a["minItems"] = min_items;
  if (!description.empty()) a["description"] = description;
  return a;
}
json object_items(json properties, const std::vector<std::string_view>& required) {
  json req = json::array();
  for (auto r : required) req.push_back(r);
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(req)},
          {"additionalProperties", false}};
}

}  // namespace

json tool(std::string_view name, std::string_view description, json properties,
          const std::vector<std::string_view>& required) {
  json req = json::array();
  for (auto r : required) req.push_back(r);
  json parameters = {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(req)},
                     {"additionalProperties", false}};
  return {{"type", "function"},
          {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

json definitions(bool allow_exec, bool symbols) {
  json out = json::array();
  out.push_back(tool("list_files", "List the workspace's files under a directory, recursively.",
                     {{"path", str("Directory relative to the workspace root; empty for all files.")}}, {}));
  out.push_back(tool("read_file",
                     "Read a text file with line numbers. A file over 600 lines read without a range comes back as "
                     "its outline (definitions and their lines); then read the lines you need.",
                     {{"path", str()}, {"start_line", integer(1)}, {"end_line", integer(1)}}, {"path"}));
  // The search runs on RE2, so the description names its syntax.
  out.push_back(tool("search", "Search file contents with a regular expression (RE2 syntax).",
                     {{"pattern", str()}, {"path", str("A directory or file to search in.")}}, {"pattern"}));
  out.push_back(tool("edit_file",
                     "Replace text in an existing file: old_string must match exactly (including whitespace) and "
                     "occur once, unless replace_all is true.",
                     {{"path", str()}, {"old_string", str()}, {"new_string", str()}, {"replace_all", {{"type", "boolean"}}}},
                     {"path", "old_string", "new_string"}));
  out.push_back(tool("write_file", "Create a file or replace its whole content.",
                     {{"path", str()}, {"content", str()}}, {"path", "content"}));
  out.push_back(tool("delete_file", "Delete a file.", {{"path", str()}}, {"path"}));
  if (allow_exec) {
    out.push_back(tool("run_command",
                       "Run a shell command in the sandbox, from the workspace root. Each command starts a fresh "
                       "container: only the workspace persists, so files in /tmp, packages installed outside the "
                       "workspace and environment changes are gone afterwards; chain steps that depend on each other "
                       "in one command. There is no git: the app records your changes.",
                       {{"command", str()}, {"timeout_seconds", integer(1, 600)}}, {"command"}));
    out.push_back(tool("start_process",
                       "Start a command that keeps running in the background in the sandbox: a dev server, a "
                       "watcher, a long build. Later run_command calls reach it on localhost and share its "
                       "workspace. Returns its id (p1, p2, \u2026) and its output after yield_seconds (default 10), "
                       "or sooner if it ends. Stop it when you no longer need it; all stop when the run ends. For a "
                       "command that simply finishes, use run_command.",
                       {{"command", str()}, {"yield_seconds", integer(1, 30)}}, {"command"}));
    out.push_back(tool("read_process",
                       "Read the new output of a background process since you last read it, waiting up to "
                       "wait_seconds (default 5) for more or for it to end.",
                       {{"id", str()}, {"wait_seconds", integer(0, 60)}}, {"id"}));
    out.push_back(tool("stop_process", "Stop a background process and read its last output.", {{"id", str()}},
                       {"id"}));
  }
  if (symbols) {
    out.push_back(tool("read_symbol",
                       "Read the current task definition with documentation and its resolved references/call "
                       "neighborhood. If resolution is unavailable, results explicitly say HEURISTIC.",
                       {{"name", str("Name or qualified name, e.g. add or Point::new.")},
                        {"path", str("A file to look in.")}},
                       {"name"}));
    out.push_back(tool("find_references",
                       "Resolve references, callers and direct callees in the current task snapshot. Unavailable "
                       "resolution falls back to explicitly HEURISTIC syntax search.",
                       {{"name", str()}}, {"name"}));
  }
  json todo_status = {{"type", "string"}, {"enum", {"pending", "in_progress", "done"}}};
  out.push_back(tool(
      "update_todos",
      "Your to-do list for a task with three or more steps, shown live to the user. Send the whole list each time. "
      "Mark the step you start in_progress (only one at a time) and mark it done as soon as it is finished. Send "
      "each update in the same message as a step's call, never on its own: an update alone costs the user a full "
      "model turn. Never leave all the ticks for the end. Not for greetings or questions.",
      {{"todos",
        {{"type", "array"},
         {"minItems", 1},
         {"maxItems", 20},
         {"items", object_items({{"text", str("A short step, e.g. Add the storage module")}, {"status", todo_status}},
                                {"text", "status"})}}}},
      {"todos"}));
  out.push_back(tool("web_search",
                     "Search the web. Returns a short answer and the pages it came from (the user sees them as "
                     "sources). Don't search for what you already know.",
                     {{"query", str()}}, {"query"}));
  out.push_back(tool("web_read",
                     "Read a public HTTPS page as evidence. Returns its text with a source_id. "
                     "Text/HTML/Markdown/JSON only. Save useful evidence locally before asking file-only research "
                     "helpers to examine it. Respect truncation and retrieval failures; never claim unread pages "
                     "support a finding.",
                     {{"url", str("Without credentials, on port 443.")}}, {"url"}));
  out.push_back(tool("github_repo", "Look up a public GitHub repository's details (the user sees them as a card).",
                     {{"repo", str("owner/name, e.g. vercel/next.js")}}, {"repo"}));
  out.push_back(tool(
      "ask_user",
      "Ask the user what to build: short questions with concrete options (the user can also answer freely). The "
      "turn ends here; the answer comes as the next message.",
      {{"questions",
        {{"type", "array"},
         {"minItems", 1},
         {"maxItems", 4},
         {"items",
          object_items({{"question", str()},
                        {"options", strings("Short answers to pick from; put the one you recommend first.", 5, 2)}},
                       {"question", "options"})}}}},
      {"questions"}));
  out.push_back(tool(
      "finish", "Call when the task is done; the app then runs the project's tests and tells you if they fail.",
      {{"summary", str("The final answer, by the final-answer rules.")},
       {"outputs", strings("Project-relative paths of the actual deliverables. List documents, media or app entry "
                           "points, not every implementation file.",
                           20)},
       {"suggestions", strings("Specific useful next requests for this result, shown as buttons.", 3)}},
      {"summary"}));
  return out;
}

json update_goal_definition() {
  return tool("update_goal",
              "Record where the goal stands. complete: every requirement of the goal is met and you checked each one "
              "against real evidence (tests, the running app, the files); then call finish. blocked: the same "
              "blocker stopped you three turns in a row and you need the user; say what you need in note, then call "
              "finish. While the goal is open, the app starts the next turn toward it by itself after this one ends.",
              {{"status", {{"type", "string"}, {"enum", {"complete", "blocked"}}}},
               {"note", str("complete: one line on how you checked it. blocked: what you need from the user.")}},
              {"status"});
}

json name_project_definition() {
  return tool("name_project",
              "Give the app you are about to build a short name (two or three words, e.g. \"Habit Tracker\"). Call it "
              "once, before writing its first file: the chat becomes a project folder of that name in the user's "
              "projects folder, and you keep working in it.",
              {{"name", str("A short, human name for the app.")}}, {"name"});
}

std::string project_slug(std::string_view name) {
  const auto white = [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; };
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto len = static_cast<std::int32_t>(name.size());
  // Trim white space at both ends.
  std::int32_t begin = 0, end = len;
  while (begin < end) {
    std::int32_t i = begin;
    UChar32 c;
    U8_NEXT(s, i, end, c);
    if (c < 0 || !white(c)) break;
    begin = i;
  }
  while (end > begin) {
    std::int32_t i = end;
    UChar32 c;
    U8_PREV(s, begin, i, c);
    if (c < 0 || !white(c)) break;
    end = i;
  }
  std::string slug;
  std::size_t chars = 0;
  for (std::int32_t i = begin; i < end && chars < 40;) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, end, c);
    if (c < 0) continue;  // not UTF-8: dropped like any other symbol
    const auto type = u_charType(c);
    const bool alnum = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                       type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (alnum) {
      slug.append(name.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
      ++chars;
    } else if (white(c) || c == '-' || c == '_') {
      if (!slug.empty() && slug.back() != '-') {
        slug.push_back('-');
        ++chars;
      }
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.empty()) return "app";
  return slug;
}

}  // namespace tarn_engine::agent::tools
