// Chats and scheduled tasks: whether a run is offered the schedule tool (its
// chat talks about recurring work or already has a task), and
// "automations.draft", a model's suggestion of the one task a chat most
// likely wants. Both read only; the person's words are the text before a
// heartbeat's app note.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "domain/api/conversation.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/git/git.hpp"
#include "tarn-engine/src/git/message.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/schedules/schedules.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/text/pattern.hpp"

namespace tarn_engine::schedules {
namespace {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using error::EngineError;
using nlohmann::json;
using storage::Connection;

// This prefix and the note's opening must match the text heartbeat_message writes, character for
// character. If they drift apart, wants_schedules stops recognising heartbeat turns by their
// prefix, and before_note leaves the app's own words about scheduling in what counts as the
// person's.
constexpr std::string_view HEARTBEAT_PREFIX = "Scheduled task: ";
constexpr std::string_view APP_NOTE = "\n\n---\nApp note: ";
// Row limits for the two queries: wants_schedules looks back over 20 runs for schedule words,
// while a draft shows the model just the newest 4.
constexpr int OFFER_RUNS = 20;
constexpr int DRAFT_RUNS = 4;
constexpr std::size_t REQUEST_BYTES = 2'000;
constexpr std::size_t ANSWER_BYTES = 3'000;

// The tool name at the end must equal the one in draft_tool and the one automation_draft passes to
// write_with_model.
constexpr std::string_view DRAFT_SYSTEM =
    "You suggest one scheduled task for a chat in Vireo, a coding app. Read the chat and propose the "
    "recurring "
    "work the person most likely wants repeated: a short name (two to five words); a prompt that says "
    "exactly "
    "what each run should do (as a heartbeat it runs as a new turn in this same chat and sees its history); "
    "and "
    "a schedule. Prefer a heartbeat in this chat every 30 minutes for watching something (a build, a pull "
    "request, a deploy, errors) and a weekday or daily time for reports and summaries. Answer only by "
    "calling "
    "propose_scheduled_task.";

// Compiled once, on the first call, and shared afterwards. The result is dereferenced unchecked,
// so SCHEDULE_WORDS must always be a valid pattern.
const text::Pattern& words() {
  static const text::Pattern pattern = *text::Pattern::compile(SCHEDULE_WORDS);
  return pattern;
}

// Without a note, find gives npos and substr keeps the whole request. The view points into the
// caller's text, which must outlive it.
std::string_view before_note(std::string_view request) { return request.substr(0, request.find(APP_NOTE)); }

// The requests of the chat's newest runs that are not deleted, newest first.
Result<std::vector<std::string>> newest_requests(Connection& c, const std::string& thread_id) {
  auto st = TRY(c.query(
      "SELECT t.user_request FROM agent_runs a JOIN tasks t ON t.id=a.task_id WHERE a.thread_id=? AND "
      "a.deleted_at_ms IS NULL ORDER BY a.created_at_ms DESC LIMIT ?",
      thread_id, OFFER_RUNS));
  std::vector<std::string> out;
  while (TRY(st.step())) out.push_back(st.row().text(0));
  return out;
}

struct DraftChat {
  std::vector<std::string> requests;  // oldest first
  std::optional<std::string> answer;  // the newest run's newest assistant item
};

// Reads the newest DRAFT_RUNS requests and one answer. COALESCE lets a run without a thread id
// match by its task id, so the id passed in may be either. A chat with no runs left comes back
// with empty requests and no error; automation_draft turns that into "not found".
Result<DraftChat> draft_chat(Connection& c, const std::string& thread_id) {
  auto st = TRY(c.query(
      "SELECT a.task_id,t.user_request FROM agent_runs a JOIN tasks t ON t.id=a.task_id WHERE "
      "COALESCE(a.thread_id,a.task_id)=? AND a.deleted_at_ms IS NULL ORDER BY a.created_at_ms DESC LIMIT ?",
      thread_id, DRAFT_RUNS));
  DraftChat chat;
  std::string newest_task;
  while (TRY(st.step())) {
    // Rows arrive newest first, so the first task id belongs to the newest run.
    if (newest_task.empty()) newest_task = st.row().text(0);
    chat.requests.push_back(st.row().text(1));
  }
  if (newest_task.empty()) return chat;
  // The query needs descending order for LIMIT to keep the newest runs; the model reads them
  // oldest first.
  std::reverse(chat.requests.begin(), chat.requests.end());
  // The 19 characters compared are exactly {"role":"assistant", so an item matches only if it is
  // stored with the role as its first key and no spaces. Only the newest run's task is searched:
  // if it has no assistant item yet, the answer stays empty.
  chat.answer = TRY(c.query_optional<std::string>(
      "SELECT item FROM conversation_items WHERE task_id=? AND substr(item,1,19)='{\"role\":\"assistant\"' "
      "ORDER BY seq DESC LIMIT 1",
      newest_task));
  return chat;
}

std::string draft_input(const DraftChat& chat) {
  std::string input = "The chat, oldest turn first:\n";
  // Cutting the note first keeps a heartbeat's name and prompt but drops the app's instructions,
  // and leaves the byte limit to the request itself.
  for (const std::string& request : chat.requests)
    input += fmt::format("\nThe person: {}\n", git::truncate(before_note(request), REQUEST_BYTES));
  if (chat.answer) {
    auto item = tarn_domain::json::from_text<api::ConversationItem>(*chat.answer);
    // An item that doesn't parse, or parses as another kind, is left out; the draft then rests on
    // the requests alone.
    if (item && std::holds_alternative<api::AssistantItem>(*item))
      input += fmt::format("The agent's latest answer: {}\n",
                           git::truncate(std::get<api::AssistantItem>(*item).text, ANSWER_BYTES));
  }
  return input;
}

}  // namespace

bool about_schedules(std::string_view request) { return words().found(before_note(request)); }

// Checks run from cheapest to dearest and stop at the first yes, so storage is read only when the
// request itself decides nothing. The strings are taken by value because the coroutine still needs
// them after it suspends.
asio::awaitable<Result<bool>> wants_schedules(Engine& engine, std::string thread_id, std::string request) {
  // 1-2. A heartbeat turn, or schedule words in this request.
  if (request.size() >= HEARTBEAT_PREFIX.size() && request.starts_with(HEARTBEAT_PREFIX)) co_return true;
  if (about_schedules(request)) co_return true;
  // 3. A task of this chat, whatever its kind or state.
  auto extras_r = co_await automation_extras(engine);
  for (const auto& [id, extra] : CO_TRY(std::move(extras_r)))
    if (extra.thread_id == thread_id) co_return true;
  // 4. Schedule words in one of the chat's recent requests.
  auto read = [](Connection& c, const std::string& thread) { return newest_requests(c, thread); };
  // thread_id may be moved only now, as the loop above still compares against it.
  auto requests_r = co_await engine.storage().read(read, std::move(thread_id));
  const auto requests = CO_TRY(std::move(requests_r));
  // about_schedules cuts the note from each request, so an earlier heartbeat doesn't count merely
  // because of the app's wording.
  co_return std::any_of(requests.begin(), requests.end(), [](const auto& r) { return about_schedules(r); });
}

// Only name, prompt and kind are required, because the timing fields depend on the kind: an
// interval goes in every_minutes, a set time in days and time. The schema puts no range on the
// numbers; the answer goes through proposal before it is used.
json draft_tool() {
  const json text = {{"type", "string"}};
  return {{"type", "function"},
          {"function",
           {{"name", "propose_scheduled_task"},
            {"description", "The scheduled task to suggest."},
            {"parameters",
             {{"type", "object"},
              {"properties",
               {{"name", text},
                {"prompt", text},
                {"kind", {{"type", "string"}, {"enum", {"heartbeat", "cron"}}}},
                {"every_minutes", {{"type", "integer"}}},
                {"days", {{"type", "array"}, {"items", {{"type", "integer"}}}}},
                {"time", text}}},
              {"required", {"name", "prompt", "kind"}},
              {"additionalProperties", false}}}}}};
}

// Nothing is saved here: the result is a suggestion for the person to fill in or change. A failed
// read or model call is passed on as it is, while an answer that proposal rejects becomes an
// invalid error carrying its message.
asio::awaitable<Result<api::AutomationDraft>> automation_draft(Engine& engine, std::string thread_id) {
  // 1-3. The chat's newest runs, and the text the model reads.
  auto read = [](Connection& c, const std::string& thread) { return draft_chat(c, thread); };
  auto chat_r = co_await engine.storage().read(read, std::move(thread_id));
  auto chat = CO_TRY(std::move(chat_r));
  if (chat.requests.empty())
    co_return std::unexpected(EngineError::not_found("This chat is no longer available"));
  std::string input = draft_input(chat);
  // 4. The model's one call.
  json tools = json::array({draft_tool()});
  auto writing = engine.git().write_with_model(DRAFT_SYSTEM, std::move(input), std::move(tools),
                                               "propose_scheduled_task");
  auto written_r = co_await std::move(writing);
  auto written = CO_TRY(std::move(written_r));
  // 5-6. Its arguments, under the schedule tool's rules.
  auto proposed = proposal(written);
  if (auto* message = std::get_if<std::string>(&proposed))
    co_return std::unexpected(
        EngineError::invalid(fmt::format("Couldn't suggest a task ({}). Fill it in yourself.", *message)));
  Proposal& p = std::get<Proposal>(proposed);
  api::AutomationDraft draft{.name = std::move(p.name),
                             .prompt = std::move(p.prompt),
                             .kind = p.kind,
                             .interval_minutes = p.every_minutes,
                             .weekdays = std::move(p.days)};
  // Reads characters 0-1 and 3-4, so "09:30" gives hour 9 and minute 30. Without a time, as with
  // an interval, neither field is assigned.
  if (p.time) {
    draft.hour = static_cast<std::uint32_t>(std::stoul(p.time->substr(0, 2)));
    draft.minute = static_cast<std::uint32_t>(std::stoul(p.time->substr(3, 2)));
  }
  co_return draft;
}

}  // namespace tarn_engine::schedules
