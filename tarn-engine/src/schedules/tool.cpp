// "schedule_task": the agent views its chat's scheduled tasks, proposes one
// (never saved here: the person confirms a card), or removes its chat's
// heartbeat. Every failure is an answer the model reads; the run goes on.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "domain/json/describe.hpp"
#include "domain/json/value.hpp"
#include "tarn-engine/src/schedules/schedules.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::schedules {
namespace {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using nlohmann::json;

// Answers one call of the schedule tool. schedule_tool parses the argument text, fetches the
// automation list from the store and, by mode, passes both to view, propose or remove. Of these,
// remove alone asks the store for a change; propose has the arguments checked and completed by
// `proposal` and returns the result with a note. Arguments of a wrong type mostly count as
// missing, and each broken rule comes back as a ToolAnswer with `ok` false and a message.
constexpr std::size_t MAX_NAME_CHARS = 100;
// Both length limits are also written out in the error texts of `proposal`, which have to change
// along with them.
constexpr std::size_t MAX_PROMPT_CHARS = 8'000;
// The smallest and largest interval in minutes, shared by the schema in tool_definition and the
// check in `proposal`, so what is announced and what is accepted stay the same.
constexpr std::uint32_t MIN_EVERY = 5;
constexpr std::uint32_t MAX_EVERY = 1'440;
// DESCRIPTION states this default in words as well.
constexpr std::uint32_t DEFAULT_EVERY = 30;

constexpr std::string_view DESCRIPTION =
    "Recurring work for the person (\"check the build every 30 minutes\", \"each weekday morning, summarize "
    "new "
    "issues\"). Default to a heartbeat: each run is a turn in this chat, every 30 minutes unless asked "
    "otherwise. A cron task (kind cron, days and time) starts a new chat each run. propose saves nothing: "
    "the "
    "person confirms a card under your message, so propose once, say what you proposed, never claim it is "
    "scheduled; pass id to change a task. view lists this chat's tasks; delete removes this chat's heartbeat "
    "once its job is done. Describe schedules in words. \"Don't notify me\": notify failed_runs_only.";

// Code points; a stray continuation byte is not one.
std::size_t chars(std::string_view s) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 and they are
  // skipped. "günlük" is 8 bytes and counts as 6.
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The pointer leads into `args` and is good only while `args` lives unchanged. Arguments that are
// not an object behave as if every key were missing.
const json* member(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A value of another type reads as missing, so a name given as the number 5 is answered with "name
// the task".
std::optional<std::string> string_member(const json& args, const char* key) {
  const json* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A decimal unsigned 32-bit number, a leading "+" allowed, nothing else.
std::optional<std::uint32_t> decimal(std::string_view s) {
  // from_chars does not take a plus sign, so one is removed here. A second one, as in "++5", fails
  // the digit test below.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone can still be too large: 4294967296 is out of range for 32 bits and gives nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A JSON number written without fraction or exponent and not negative
// (2.0 and 2e0 are not whole).
bool whole(const json& v) {
  // Unsigned values are accepted first, so the signed read never meets a number above the int64
  // range.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::string no_such_task(std::string_view id) {
  return fmt::format("no scheduled task has the id {}; use view", id);
}

// Bytes that are not valid UTF-8 are replaced in the output; the default handler would throw on
// them.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

ToolAnswer view(const std::vector<api::AutomationInfo>& all, std::string_view thread_id) {
  json mine = json::array();
  for (const api::AutomationInfo& info : all) {
    // An automation without a chat has an empty thread_id, which equals no id, so it falls among
    // the others.
    if (info.schedule.thread_id != thread_id) continue;
    mine.push_back({{"id", info.id},
                    {"name", info.spec.name},
                    {"prompt", info.spec.request.user_request},
                    {"schedule", summary(info.spec, info.schedule)},
                    {"on", info.spec.enabled}});
  }
  // With 5 automations listed and 2 in this chat, other_tasks is 3. The other tasks are counted
  // but not described.
  const std::size_t others = all.size() - mine.size();
  return {true, compact(json{{"this_chat", std::move(mine)}, {"other_tasks", others}})};
}

ToolAnswer propose(const std::vector<api::AutomationInfo>& all, const json& args) {
  auto read = proposal(args);
  if (auto* message = std::get_if<std::string>(&read)) return {false, std::move(*message)};
  Proposal& p = std::get<Proposal>(read);
  // The arguments are checked first, so a broken rule is reported before an unknown id. The id is
  // looked up in the whole list.
  if (p.id && std::none_of(all.begin(), all.end(), [&](const auto& info) { return info.id == *p.id; }))
    return {false, no_such_task(*p.id)};
  std::string note = fmt::format(
      "Proposed \u201c{}\u201d, {}. Nothing is scheduled yet: the person confirms or cancels it in the card "
      "under "
      "your message. Tell them in one sentence what you proposed; do not propose it again.",
      p.name, proposal_summary(p));
  // `proposed` carries the completed record, so defaults such as the 30-minute interval are
  // visible in the answer.
  return {true, compact(json{{"proposed", to_json(p)}, {"note", std::move(note)}})};
}

// `store`, `all` and `thread_id` are borrowed across the removal. schedule_tool awaits this
// directly, which keeps its list and strings alive until the end.
asio::awaitable<ToolAnswer> remove(Store& store, const std::vector<api::AutomationInfo>& all,
                                   std::string_view thread_id, const json& args) {
  const std::string id = string_member(args, "id").value_or("");
  const auto found = std::find_if(all.begin(), all.end(), [&](const auto& info) { return info.id == id; });
  // A missing id is looked up as an empty string and gets the same answer as an unknown one.
  if (found == all.end()) co_return ToolAnswer{false, no_such_task(id)};
  if (found->schedule.thread_id != thread_id)
    co_return ToolAnswer{
        false,
        "only a heartbeat of this chat can be removed here; the person deletes other tasks in Automations"};
  auto removed = co_await store.automation_remove(id);
  if (!removed) co_return ToolAnswer{false, std::move(removed.error().message)};
  // `found` points into the caller's list, which the removal does not touch, so the name can still
  // be read here.
  co_return ToolAnswer{true,
                       fmt::format("Removed the heartbeat \u201c{}\u201d from this chat.", found->spec.name)};
}

}  // namespace

json to_json(const Proposal& p) {
  json out = {{"name", p.name},
              {"prompt", p.prompt},
              {"kind", tarn_domain::json::to_value(p.kind)},
              {"notify", tarn_domain::json::to_value(p.notify)}};
  if (p.id) out["id"] = *p.id;
  if (p.every_minutes) out["every_minutes"] = *p.every_minutes;
  if (p.days) out["days"] = *p.days;
  if (p.time) out["time"] = *p.time;
  return out;
}

json tool_definition() {
  json properties = {
      {"mode", {{"type", "string"}, {"enum", {"view", "propose", "delete"}}}},
      {"id", {{"type", "string"}, {"description", "A task id from view."}}},
      {"name", {{"type", "string"}, {"description", "Two to five words."}}},
      {"prompt", {{"type", "string"}, {"description", "What each run does."}}},
      {"kind", {{"type", "string"}, {"enum", {"heartbeat", "cron"}}}},
      {"every_minutes", {{"type", "integer"}, {"minimum", MIN_EVERY}, {"maximum", MAX_EVERY}}},
      {"days",
       {{"type", "array"},
        {"items", {{"type", "integer"}, {"minimum", 0}, {"maximum", 6}}},
        {"description", "0 is Monday; all days when left out."}}},
      {"time", {{"type", "string"}, {"description", "HH:MM, the person's time."}}},
      {"notify", {{"type", "string"}, {"enum", {"all", "failed_runs_only"}}}},
  };
  // Only `mode` is required, since view needs nothing else. The name and prompt that propose needs
  // are demanded by `proposal`, which checks the values itself and does not rely on the schema.
  return {{"type", "function"},
          {"function",
           {{"name", "schedule_task"},
            {"description", DESCRIPTION},
            {"parameters",
             {{"type", "object"},
              {"properties", std::move(properties)},
              {"required", {"mode"}},
              {"additionalProperties", false}}}}}};
}

// Returns the text of the first broken rule, or a proposal in one of two shapes: an interval with
// neither days nor time, or days and time both set with no interval.
std::variant<Proposal, std::string> proposal(const json& args) {
  Proposal p;
  // 1-2. The name and what each run does.
  const std::string name(util::trim_unicode(string_member(args, "name").value_or("")));
  if (name.empty()) return std::string("name the task");
  if (chars(name) > MAX_NAME_CHARS) return std::string("the name is longer than 100 characters");
  const std::string prompt(util::trim_unicode(string_member(args, "prompt").value_or("")));
  if (prompt.empty()) return std::string("say what each run should do in prompt");
  if (chars(prompt) > MAX_PROMPT_CHARS) return std::string("the prompt is longer than 8,000 characters");
  p.name = name;
  p.prompt = prompt;
  // 3. The kind; a heartbeat unless said.
  if (auto kind = string_member(args, "kind")) {
    if (*kind == "cron")
      p.kind = api::AutomationKind::cron;
    else if (*kind != "heartbeat")
      return fmt::format("kind must be heartbeat or cron, not {}", *kind);
  }
  // 4. The time of day.
  if (auto time = string_member(args, "time"); time && !util::trim_unicode(*time).empty()) {
    const std::string_view t = util::trim_unicode(*time);
    // The split is at the first colon. "09:00:00" leaves "00:00" as the minutes, which is no
    // number and is refused.
    const auto colon = t.find(':');
    const auto hour = colon == std::string_view::npos ? std::nullopt : decimal(t.substr(0, colon));
    const auto minute = colon == std::string_view::npos ? std::nullopt : decimal(t.substr(colon + 1));
    if (!hour || !minute) return std::string("time is HH:MM");
    if (*hour > 23 || *minute > 59) return std::string("time is HH:MM, 00:00 to 23:59");
    // "9:5" becomes "09:05". proposal_summary counts on this five-character form.
    p.time = fmt::format("{:02}:{:02}", *hour, *minute);
  }
  // 5. The weekdays: whole numbers 0 to 6, each once.
  if (const json* days = member(args, "days"); days && days->is_array()) {
    // The values stay 64-bit until the range check is done. Narrowed earlier, 4294967296 would
    // turn into 0 and pass for Monday.
    std::vector<std::uint64_t> taken;
    for (const json& d : *days)
      if (whole(d)) taken.push_back(d.get<std::uint64_t>());
    std::sort(taken.begin(), taken.end());
    taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
    // The size comparison catches both repeats and skipped values: [2, 0, 2] leaves two days out
    // of three entries, and [1, 1.5] one out of two. The emptiness test has to come first because
    // back() needs an element.
    if (taken.empty() || taken.back() > 6 || taken.size() < days->size())
      return std::string("days are 0 (Monday) to 6 (Sunday)");
    p.days = std::vector<std::uint32_t>(taken.begin(), taken.end());
  }
  // 6. An interval, or a time of day.
  if (const json* every = member(args, "every_minutes"); every && whole(*every)) {
    // Clamping before the cast keeps a huge number out of range. 4294967301 would otherwise wrap
    // to 5 and be accepted.
    const auto m = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(every->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
    if (m < MIN_EVERY || m > MAX_EVERY) return fmt::format("every_minutes is {} to {}", MIN_EVERY, MAX_EVERY);
    p.every_minutes = m;
    // An interval wins over days and time given with it. They have been checked by then, so a
    // malformed time is still refused even beside a valid interval.
    p.days.reset();
    p.time.reset();
  } else if (!p.days && !p.time) {
    // Neither an interval nor a time of day was given. A cron task has no default for this, while
    // a heartbeat falls back to the default interval.
    if (p.kind == api::AutomationKind::cron)
      return std::string("a cron task needs a time (and days, or it runs daily)");
    p.every_minutes = DEFAULT_EVERY;
  } else {
    // Whichever half is missing is filled in: a time alone runs on all seven days, and days alone
    // run at 09:00.
    if (!p.days) p.days = std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6};
    if (!p.time) p.time = "09:00";
  }
  // 7-8. Whom to tell, and the task it changes.
  if (string_member(args, "notify") == "failed_runs_only") p.notify = api::AutomationNotify::failed_runs_only;
  // A blank id counts as none, so the proposal is for a new task. Whether the id exists is tested
  // in propose, which has the list.
  if (auto id = string_member(args, "id"); id && !util::trim_unicode(*id).empty())
    p.id = std::string(util::trim_unicode(*id));
  return p;
}

std::string proposal_summary(const Proposal& p) {
  // This definition exists just to be put into words by `summary` and is never stored. 9:00 stands
  // unless the proposal has a readable time.
  api::AutomationSpec spec{.name = p.name, .timezone = "UTC", .hour = 9, .minute = 0, .enabled = true};
  spec.request.user_request = p.prompt;
  spec.request.client_command_id = "proposal";
  // The length test comes before the cuts at 0 and 3, because substr throws when its start lies
  // past the end. A time of another length leaves 9:00 in place.
  if (p.time && p.time->size() == 5) {
    const auto hour = decimal(std::string_view(*p.time).substr(0, 2));
    const auto minute = decimal(std::string_view(*p.time).substr(3, 2));
    if (hour && minute) {
      spec.hour = *hour;
      spec.minute = *minute;
    }
  }
  spec.weekdays = p.days.value_or(std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6});
  // Without every_minutes the interval stays empty, and the wording is left to the weekdays and
  // time in `spec`.
  const api::AutomationSchedule schedule{.interval_minutes = p.every_minutes};
  return fmt::format("{} {}", summary(spec, schedule),
                     p.kind == api::AutomationKind::heartbeat ? "in this chat" : "in a new chat each run");
}

asio::awaitable<ToolAnswer> schedule_tool(Store& store, std::string thread_id, std::string arguments) {
  // 1. Text that is not JSON finds nothing below.
  const std::string_view text = util::trim(arguments).empty() ? std::string_view("{}") : arguments;
  auto read = tarn_domain::json::read_value(text);
  // Unreadable text becomes a JSON null, in which no key is found. The mode is then empty and the
  // call ends in the last answer below, not in a parse error.
  const json args = read ? std::move(*read) : json();
  // 2. Every automation, joined with its extras.
  auto listed = co_await store.automations_list();
  // The list is fetched before the mode is looked at, so a store failure is reported even when the
  // mode is wrong too.
  if (!listed) co_return ToolAnswer{false, std::move(listed.error().message)};
  // 3. The mode.
  const std::string mode = string_member(args, "mode").value_or("");
  if (mode == "view") co_return view(*listed, thread_id);
  if (mode == "propose") co_return propose(*listed, args);
  if (mode == "delete") co_return co_await remove(store, *listed, thread_id, args);
  co_return ToolAnswer{false, fmt::format("mode must be view, propose or delete, not {}",
                                          tarn_domain::json::quoted_debug(mode))};
}

}  // namespace tarn_engine::schedules
