// The memory learner: after a run, one small model call on the person's own
// words of the turn, when local checks say they may state something lasting
// about the person; what it answers is checked and saved as "learned".
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "domain/api/events.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/credentials/model_access.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/memory/items.hpp"
#include "tarn-engine/src/memory/memory.hpp"
#include "tarn-engine/src/memory/text.hpp"
#include "tarn-engine/src/permissions/requests.hpp"
#include "tarn-engine/src/runtime/log.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/deadline.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::memory {

namespace api = tarn_domain::api;
namespace asio = boost::asio;
using error::EngineError;
using error::ErrorCode;
using error::RetryClass;
using nlohmann::json;

namespace {

constexpr std::string_view LEARN_MODEL = "deepseek/deepseek-v4.1-flash-1017";
constexpr std::uint32_t LEARN_MAX_TOKENS = 600;
constexpr std::chrono::seconds LEARN_WAIT{45};
// Matches the limit named in the prompt and in the tool's schema; `statements` enforces it on what
// the model really sends.
constexpr std::size_t TAKEN_PER_ANSWER = 3;
// Counted in bytes over the list of saved memories, unlike the next limit, which is handed to
// `clip_chars` for the person's message.
constexpr std::size_t SHOWN_BYTES = 1500;
constexpr std::size_t MESSAGE_CHARS = 2000;

constexpr std::string_view SYSTEM =
    "You keep Vireo's memory of the person who uses it. Read their message and decide whether it states "
    "something "
    "lasting about them that would help in future, unrelated chats: who they are, their work, the tools, "
    "languages "
    "and conventions they use, or how they want answers. Save only what they said about themselves, plainly, "
    "as a "
    "lasting fact or preference. Never save one-off task details, questions, guesses, things about other "
    "people, "
    "passwords, keys, tokens, health, money or other sensitive personal data. Write each memory as one short "
    "sentence without a subject, in the language of their message, as \"Prefers pnpm over npm.\" Call "
    "save_memories once, with at most 3 memories, or with an empty list when nothing qualifies (the usual "
    "case). "
    "Never repeat what is already saved.";

// The wait is worked out on the first call and kept for the life of the process, so a test has to
// set its override before the first learner reaches the model call.
std::chrono::milliseconds learn_wait() {
  static const std::chrono::milliseconds wait =
      permissions::test_wait_or("TARN_TEST_LEARN_WAIT_MS", LEARN_WAIT);
  return wait;
}

std::string_view kind_name(provider::ProviderError::Kind kind) {
  using K = provider::ProviderError::Kind;
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new kind; the return after the switch serves values outside the list.
  switch (kind) {
    case K::Unauthorized:
      return "Unauthorized";
    case K::PaymentRequired:
      return "PaymentRequired";
    case K::DailyLimit:
      return "DailyLimit";
    case K::ModelUnavailable:
      return "ModelUnavailable";
    case K::ModelMismatch:
      return "ModelMismatch";
    case K::Retryable:
      return "Retryable";
    case K::Refused:
      return "Refused";
    case K::Incomplete:
      return "Incomplete";
    case K::Cancelled:
      return "Cancelled";
  }
  return "Unknown";
}

// One line for the log. A Retryable error with the detail "timeout" reads "Retryable(timeout)",
// and without a detail just "Retryable"; a mismatch shows both model names instead of the detail.
std::string diagnostic(const provider::ProviderError& e) {
  if (e.kind == provider::ProviderError::Kind::ModelMismatch)
    return fmt::format("{} (expected {}, reported {})", kind_name(e.kind), e.expected, e.reported);
  if (e.detail.empty()) return std::string(kind_name(e.kind));
  return fmt::format("{}({})", kind_name(e.kind), e.detail);
}

// Oldest first, within the byte budget; the walk ends at the first memory
// that does not fit.
std::string already_saved(const std::vector<api::Memory>& memories) {
  std::string list;
  for (const api::Memory& m : memories) {
    // The dash, space and newline count only once they are in the list: at 1490 bytes a 10-byte
    // text still fits and leaves 1503.
    if (list.size() + m.text.size() > SHOWN_BYTES) break;
    list += "- " + m.text + "\n";
  }
  return list.empty() ? "(nothing)\n" : list;
}

// The checked texts of the first "save_memories" call, at most three.
std::vector<std::string> statements(const provider::Completion& answer) {
  std::vector<std::string> out;
  auto call = std::find_if(answer.tool_calls.begin(), answer.tool_calls.end(),
                           [](const api::AgentToolCallItem& c) { return c.name == "save_memories"; });
  if (call == answer.tool_calls.end()) return out;
  // The arguments arrive as a string holding JSON. Text that does not parse ends like a missing
  // call, with no statements, because the model's output is not bound to follow the schema.
  const json args = json::parse(call->arguments, nullptr, false);
  if (!args.is_object()) return out;
  auto list = args.find("memories");
  if (list == args.end() || !list->is_array()) return out;
  for (const json& item : *list) {
    // The limit counts accepted texts, not elements: of four strings whose second is refused, the
    // first, third and fourth are taken.
    if (out.size() == TAKEN_PER_ANSWER) break;
    if (!item.is_string()) continue;
    // The same check that a memory typed by the person goes through; here the reason for a refusal
    // is dropped and the next item is tried.
    auto text = checked(item.get_ref<const std::string&>());
    if (text) out.push_back(std::move(*text));
  }
  return out;
}

// The parameters are values and a shared pointer because the coroutine outlives the call that
// started it; its frame keeps the engine alive while it waits.
asio::awaitable<void> learner(std::shared_ptr<Engine> engine, std::string task_id, std::string thread_id,
                              bool learn_flag) {
  try {
    // The task id is copied, not moved, since the log line below still needs it.
    auto learning = engine->memory().learn(task_id, std::move(thread_id), learn_flag);
    auto learned = co_await std::move(learning);
    if (!learned)
      util::log_line(fmt::format("memory: nothing learned from {}: {}", task_id, learned.error().message));
  } catch (...) {
    // The detached completion token ignores an exception, so one that left this coroutine would
    // vanish without a trace.
    handle_panic(std::current_exception());
  }
}

}  // namespace

// The function name must stay the one that `statements` searches for, and "memories" the key it
// reads; a change to either alone would make every answer look empty.
json learn_tool() {
  json fn = {
      {"name", "save_memories"},
      {"description", "Save what is worth remembering about the person, or nothing."},
      {"parameters",
       {{"type", "object"},
        {"properties", {{"memories", {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", 3}}}}},
        {"required", json::array({"memories"})},
        {"additionalProperties", false}}}};
  return json::array({json{{"type", "function"}, {"function", std::move(fn)}}});
}

void MemoryStore::start_learner(std::string task_id, std::string thread_id, bool learn_flag) {
  // Nothing keeps a handle: the engine's executor stops with the process,
  // which abandons a learner still waiting for its model.
  asio::co_spawn(engine_.executor(),
                 learner(engine_.shared_from_this(), std::move(task_id), std::move(thread_id), learn_flag),
                 asio::detached);
}

// The gates run before the model is paid for: the flag, the switches, the turn's record, the
// message, then the room in the list. A closed gate returns success, so `learner` logs only real
// failures.
asio::awaitable<Result<void>> MemoryStore::learn(std::string task_id, std::string thread_id,
                                                 bool learn_flag) {
  // 1.
  if (!learn_flag) co_return ok();
  // 2. The switches again, as they are now.
  auto settings_r = co_await memory_settings();
  const api::MemorySettings settings = CO_TRY(std::move(settings_r));
  if (!settings.enabled || !settings.generate) co_return ok();
  auto chat_r = co_await chat_memory(thread_id);
  if (!CO_TRY(std::move(chat_r)).generate) co_return ok();
  // 3. The agent's own memory tool acted in this turn.
  auto record_r = co_await turn_record(engine_.storage(), task_id);
  const TurnRecord record = CO_TRY(std::move(record_r));
  // Ids in `used` do not count here: a turn that was merely shown memories can still be learned
  // from.
  if (!record.saved.empty() || record.forgot != 0) co_return ok();
  // 4-6.
  auto task_r = co_await engine_.tasks().get_task(task_id);
  const auto task = CO_TRY(std::move(task_r));
  const auto own = own_words(task.info.user_request);
  // Only the person's own part of the request is judged, and without one, or when it does not look
  // worth it, no model call is made.
  if (!own || !worth_learning(*own)) co_return ok();
  // 7, 8.
  auto items_r = co_await memory_items();
  const auto items = CO_TRY(std::move(items_r));
  // A full list could take nothing, so the call is spared; the edit below repeats this test
  // against the list as it is by then.
  if (items.size() >= MAX_MEMORIES) co_return ok();
  // The tags mark where the person's words begin and end, apart from the list of saved memories
  // above them.
  const std::string user = fmt::format("Already saved:\n{}\nTheir message:\n<message>\n{}\n</message>",
                                       already_saved(items), clip_chars(*own, MESSAGE_CHARS));
  // 10.
  auto access_r = co_await engine_.credentials().model_access();
  auto access = CO_TRY(std::move(access_r));
  // 11, 12. Its own cancellation, which only the time limit triggers.
  std::vector<json> messages;
  messages.push_back({{"role", "system"}, {"content", SYSTEM}});
  messages.push_back({{"role", "user"}, {"content", user}});
  provider::ChatOptions options;
  options.max_tokens = LEARN_MAX_TOKENS;
  // The deadline is a point in time, not a duration: started at 1,000 ms with the default wait of
  // 45 s, it falls at 46,000 ms. The object stays in scope across the await below, which runs on
  // its token.
  const agent::DeadlineCancel limit(engine_.executor(), CancellationToken(),
                                    util::now_ms() + learn_wait().count());
  // The callback ignores the streamed pieces, because only the finished answer with its tool calls
  // matters.
  auto call = access.client.stream_chat(std::move(messages), access.secret, std::string(LEARN_MODEL),
                                        learn_tool(), options, limit.token(), [](bool, std::string_view) {});
  auto answer = co_await std::move(call);
  // Tested before the answer's own error, so that a call cut off by the limit is reported as too
  // slow and not as cancelled. An answer that comes in once the limit has expired is dropped too.
  if (limit.expired())
    co_return std::unexpected(
        EngineError(ErrorCode::ProviderFailed, RetryClass::NEVER, "the learning call took too long"));
  if (!answer)
    co_return std::unexpected(EngineError(ErrorCode::ProviderFailed, RetryClass::NEVER,
                                          "the learning call failed: " + diagnostic(answer.error())));
  // 13.
  std::vector<std::string> texts = statements(*answer);
  if (texts.empty()) co_return ok();
  // 14. Checked again inside the transaction: another writer may have saved
  // the same, or filled the list, since the model saw it.
  const std::string now = std::to_string(util::now_ms());
  // The edit owns copies of the time and the thread id and takes over the texts, as it runs inside
  // the transaction and not in this coroutine.
  MemoryEdit save = [texts = std::move(texts), now,
                     thread_id](std::vector<api::Memory>& list) -> Result<std::vector<std::string>> {
    std::vector<std::string> ids;
    for (const std::string& text : texts) {
      // Passes over the text instead of failing, since an error would abandon the whole edit. With
      // 199 memories stored and three new texts, the first is saved and the other two are left
      // out.
      if (list.size() >= MAX_MEMORIES) continue;
      // The list grows during the loop, so a text that repeats an earlier one from the same answer
      // is caught as well.
      if (std::any_of(list.begin(), list.end(), [&](const api::Memory& m) { return same(m.text, text); }))
        continue;
      list.push_back(api::Memory{util::new_id("mem"), text, api::MemorySource::learned, thread_id, now, now});
      ids.push_back(list.back().id);
    }
    return ids;
  };
  auto saved_r = co_await edit_memories(std::move(save));
  std::vector<std::string> ids = CO_TRY(std::move(saved_r));
  // 15.
  if (ids.empty()) co_return ok();
  // Appends, so ids that are already in the turn's record stay.
  TurnChange note = [ids](TurnRecord& r) { r.saved.insert(r.saved.end(), ids.begin(), ids.end()); };
  // Runs after the list is committed, so the record names only ids that were really stored. A
  // failure here skips the event but leaves the memories saved.
  auto noted = co_await edit_memory_record(engine_.storage(), task_id, std::move(note));
  CO_TRY(std::move(noted));
  // 16. On its own connection, after both commits.
  api::Event event{api::Event::AgentToolResult{task_id, "memory_learned", true, "Memory updated"}};
  auto emitted = co_await engine_.emit(std::move(event));
  CO_TRY(std::move(emitted));
  co_return ok();
}

}  // namespace tarn_engine::memory
