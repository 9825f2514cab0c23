/*
 * Condenses a conversation into a short text of past actions, in the order they happened. A first
 * pass over the items finds the results of the tool calls and the agent's last words; a second
 * pass writes the lines, pairing a call with its result by call id. The finished text is then cut
 * from the front if it is too long. The pointers kept between the passes refer into the caller's
 * items, so nothing may change those meanwhile.
 */
#include "tarn-engine/src/agent/turns/work_log.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "domain/json/value.hpp"
#include "tarn-engine/src/agent/tools/call.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::agent {

using tarn_domain::api::AssistantItem;
using tarn_domain::api::ToolItem;

namespace {

constexpr std::string_view SPACE = " \t\n\r\f\v";

bool blank(std::string_view s) { return s.find_first_not_of(SPACE) == std::string_view::npos; }

using util::trim;
using util::trim_end;

// Bad JSON, a non-object, a missing key and a value that is not a string all give an empty string;
// the summary then just lacks that word.
std::string argument(std::string_view arguments, const char* key) {
  auto parsed = tarn_domain::json::read_value(arguments);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find(key);
  if (it == parsed->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Steps forward over UTF-8 continuation bytes (10xxxxxx), so a cut does not begin inside a
// character.
std::size_t char_start(std::string_view s, std::size_t at) {
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace

std::string first_line(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!blank(line)) {
      line = trim(line);
      if (line.size() <= 200) return std::string(line);
      // line[200] exists because the line is longer than 200 bytes. With a three-byte character at
      // bytes 199 to 201, cut steps back to 199 and the whole character is dropped.
      std::size_t cut = 200;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      return std::string(line.substr(0, cut)) + "…";
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return {};
}

std::string work_log(const std::vector<tarn_domain::api::ConversationItem>& items, std::size_t limit) {
  std::unordered_map<std::string, const ToolItem*> results;
  const AssistantItem* told = nullptr;
  for (const auto& item : items) {
    if (const auto* tool = std::get_if<ToolItem>(&item)) results.insert_or_assign(tool->call_id, tool);
    // Ends as the last non-blank assistant text, which the second pass leaves out of the log.
    if (const auto* a = std::get_if<AssistantItem>(&item); a && !blank(a->text)) told = a;
  }
  std::vector<std::string> lines;
  for (const auto& item : items) {
    const auto* a = std::get_if<AssistantItem>(&item);
    if (!a) continue;
    if (!blank(a->text) && a != told) lines.push_back("Said: " + first_line(a->text));
    for (const auto& call : a->tool_calls) {
      if (call.name == "update_todos" || call.name == "finish") continue;
      std::string summary;
      if (call.name == "browser_use")
        summary = std::string(trim_end(fmt::format("browser {} {}", argument(call.arguments, "action"),
                                                   argument(call.arguments, "url"))));
      else if (call.name == "chrome_tabs")
        summary = fmt::format("Chrome tabs {}", argument(call.arguments, "action"));
      else if (call.name == "computer_use")
        summary = fmt::format("computer {} in {}", argument(call.arguments, "action"),
                              argument(call.arguments, "app"));
      else if (call.name == "host_shell")
        summary = fmt::format("$ {} (on the user's computer)", argument(call.arguments, "command"));
      else
        summary = [&] {
          auto parsed = tools::Call::parse(call.name, call.arguments, true, true);
          return parsed ? parsed->summary() : call.name;
        }();
      std::string outcome;
      if (auto it = results.find(call.id); it == results.end())
        outcome = " -> no result";
      else if (it->second->ok)
        outcome = " -> " + first_line(it->second->content);
      else
        outcome = " -> failed: " + first_line(it->second->content);
      // first_line reduces a multi-line shell command to one line, since the cut below treats a
      // line break as the end of an entry.
      lines.push_back(std::string(trim_end("- " + first_line(summary) + outcome)));
    }
  }
  std::string log;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) log += '\n';
    log += lines[i];
  }
  if (log.size() <= limit) return log;
  // With 500 bytes and a limit of 200, start is 300, then moves past the next line break to a
  // whole entry. The notice line is not counted in the limit.
  std::size_t start = char_start(log, log.size() - limit);
  if (auto nl = log.find('\n', start); nl != std::string::npos) start = nl + 1;
  return "… (earlier actions not shown)\n" + log.substr(start);
}

}  // namespace tarn_engine::agent
