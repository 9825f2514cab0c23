// What memory does inside a run's turn: the block of the opening message and
// the agent's "save_memory" calls, both recorded in the turn's record.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "domain/json/record.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/memory/items.hpp"
#include "tarn-engine/src/memory/memory.hpp"
#include "tarn-engine/src/memory/select.hpp"
#include "tarn-engine/src/memory/text.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::memory {

namespace api = tarn_domain::api;
namespace asio = boost::asio;
using error::EngineError;

namespace {

constexpr std::string_view SAVE_DESCRIPTION =
    "Remember a lasting fact or preference the user stated about themselves, their work or how they want you "
    "to "
    "work, for future chats. They see \"Memory updated\" and can delete it. Only what they said themselves; "
    "never "
    "task details, guesses, secrets or sensitive personal data. One short sentence without a subject "
    "(\"Prefers "
    "pnpm over npm.\"). To correct a saved memory pass its id as replaces; with empty text it is forgotten.";

struct Args {
  std::string text;
  std::optional<std::string> replaces;
};
TARN_JSON_RECORD(Args, TARN_FIELD(text), TARN_FIELD(replaces).optional().defaulted());

struct SavedAnswer {
  std::string saved;
  std::string shown_to_user;
};
TARN_JSON_RECORD(SavedAnswer, TARN_FIELD(saved), TARN_FIELD(shown_to_user));

constexpr std::string_view ALREADY_SAVED = R"({"already_saved":true})";
constexpr std::string_view FORGOTTEN = R"({"forgotten":true})";

// The label's position: any number of "m"/"M", then an optional "+" and
// decimal digits within 64 bits.
std::optional<std::uint64_t> label_number(std::string_view label) {
  while (!label.empty() && (label.front() == 'm' || label.front() == 'M')) label.remove_prefix(1);
  if (label.starts_with('+')) label.remove_prefix(1);
  if (label.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : label) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

nlohmann::json save_definition() {
  return {{"type", "function"},
          {"function",
           {{"name", "save_memory"},
            {"description", SAVE_DESCRIPTION},
            {"parameters",
             {{"type", "object"},
              {"properties",
               {{"text", {{"type", "string"}}},
                {"replaces", {{"type", "string"}, {"description", "a saved memory's id: m1, m2\u2026"}}}}},
              {"required", nlohmann::json::array({"text"})},
              {"additionalProperties", false}}}}}};
}

asio::awaitable<Result<std::string>> MemoryStore::memory_block(std::string task_id, std::string message,
                                                               bool reference, bool numbered) {
  if (!reference) co_return std::string();
  auto items_r = co_await memory_items();
  const auto items = CO_TRY(std::move(items_r));
  Selection chosen = select(items, message, TURN_BUDGET);
  if (chosen.chosen.empty()) co_return std::string();
  std::vector<std::string> ids;
  for (const api::Memory& m : chosen.chosen) ids.push_back(m.id);
  // A second block for the same turn replaces the list; "saved" and
  // "forgot" stay.
  TurnChange change = [ids = std::move(ids)](TurnRecord& record) { record.used = ids; };
  auto recorded = co_await edit_memory_record(engine_.storage(), task_id, std::move(change));
  CO_TRY(std::move(recorded));
  co_return block(chosen.chosen, chosen.omitted, numbered);
}

asio::awaitable<std::expected<std::string, std::string>> MemoryStore::memory_tool(std::string task_id,
                                                                                  std::string thread_id,
                                                                                  std::string arguments) {
  using Out = std::expected<std::string, std::string>;
  // 1.
  auto args = tarn_domain::json::from_text<Args>(arguments);
  if (!args) co_return Out(std::unexpect, "Invalid save_memory arguments");
  // 2. Labels resolve against the record as the call found it.
  auto record_r = co_await turn_record(engine_.storage(), task_id);
  if (!record_r) co_return Out(std::unexpect, std::move(record_r.error().message));
  const TurnRecord record = std::move(*record_r);
  // 3.
  std::optional<std::string> target;
  if (args->replaces && !util::trim_unicode(*args->replaces).empty()) {
    const std::string label(util::trim_unicode(*args->replaces));
    const auto n = label_number(label);
    if (!n || *n < 1 || *n > record.used.size())
      co_return Out(std::unexpect,
                    fmt::format("{} is not one of the saved memories listed in this chat", label));
    target = record.used[*n - 1];
  }
  // 4, 6. Forget.
  if (tidy(args->text).empty()) {
    if (!target) co_return Out(std::unexpect, "Give the memory's text, or its id in replaces to forget it");
    MemoryEdit forget = [id = *target](std::vector<api::Memory>& list) -> Result<std::vector<std::string>> {
      std::erase_if(list, [&](const api::Memory& m) { return m.id == id; });
      return std::vector<std::string>{};
    };
    auto forgotten = co_await edit_memories(std::move(forget));
    if (!forgotten) co_return Out(std::unexpect, std::move(forgotten.error().message));
    TurnChange count = [](TurnRecord& r) { ++r.forgot; };
    auto counted = co_await edit_memory_record(engine_.storage(), task_id, std::move(count));
    if (!counted) co_return Out(std::unexpect, std::move(counted.error().message));
    co_return Out(std::string(FORGOTTEN));
  }
  // 5.
  auto text = checked(args->text);
  if (!text) co_return Out(std::unexpect, std::move(text).error());
  // 7.
  const std::string now = std::to_string(util::now_ms());
  MemoryEdit save = [target, text = *text, now,
                     thread_id](std::vector<api::Memory>& list) -> Result<std::vector<std::string>> {
    if (target) {
      auto it = std::find_if(list.begin(), list.end(), [&](const api::Memory& m) { return m.id == *target; });
      if (it != list.end()) {
        it->text = text;
        it->updated_at_ms = now;
        return std::vector<std::string>{it->id};
      }
    }
    if (std::any_of(list.begin(), list.end(), [&](const api::Memory& m) { return same(m.text, text); }))
      return std::vector<std::string>{};
    if (list.size() >= MAX_MEMORIES)
      return std::unexpected(
          EngineError::invalid(fmt::format("Memory is full ({}). Tell the user they can delete memories in "
                                           "Settings \u203a Personalization \u203a "
                                           "Memories.",
                                           MAX_MEMORIES)));
    api::Memory added{util::new_id("mem"), text, api::MemorySource::chat, thread_id, now, now};
    list.push_back(std::move(added));
    return std::vector<std::string>{list.back().id};
  };
  auto saved_r = co_await edit_memories(std::move(save));
  if (!saved_r) co_return Out(std::unexpect, std::move(saved_r.error().message));
  // 8.
  if (saved_r->empty()) co_return Out(std::string(ALREADY_SAVED));
  // 9.
  TurnChange note = [id = saved_r->front()](TurnRecord& r) {
    if (std::find(r.saved.begin(), r.saved.end(), id) == r.saved.end()) r.saved.push_back(id);
  };
  auto noted = co_await edit_memory_record(engine_.storage(), task_id, std::move(note));
  if (!noted) co_return Out(std::unexpect, std::move(noted.error().message));
  co_return Out(tarn_domain::json::to_text(SavedAnswer{*text, "Memory updated"}));
}

}  // namespace tarn_engine::memory
