// The memory store and the memory methods.
#include "tarn-engine/src/memory/memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/memory/items.hpp"
#include "tarn-engine/src/memory/text.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::memory {

namespace api = tarn_domain::api;
namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;

namespace {

// One statement serves both the first write of a key and every later one, so the writer need not
// know whether the row exists.
constexpr std::string_view UPSERT =
    "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// An absent row and an unreadable one both give the type's defaults. Database errors do not come
// this way: the callers return them before reading the text.
template <class T>
T read_or_default(const std::optional<std::string>& text) {
  if (!text) return T{};
  auto read = tarn_domain::json::from_text<T>(*text);
  return read ? std::move(*read) : T{};
}

}  // namespace

std::string chat_key(std::string_view thread_id) { return fmt::format("chat_memory:{}", thread_id); }

// Tidying comes first, so the checks judge the very text that will be stored, and surrounding
// clutter does not count towards the limit.
std::expected<std::string, std::string> checked(std::string_view text) {
  std::string tidied = tidy(text);
  if (tidied.empty()) return std::unexpected("a memory needs some text");
  // Exactly 300 characters pass and 301 are refused; the count is of characters, not bytes.
  if (char_count(tidied) > MAX_TEXT)
    return std::unexpected(
        fmt::format("a memory is limited to {} characters; keep it to one short sentence", MAX_TEXT));
  if (looks_secret(tidied))
    return std::unexpected("that looks like a password, key or token; Vireo does not keep secrets in memory");
  return tidied;
}

// "-5" gives -5 and "+5" gives 5, while "5x", "+" and empty text give 0.
std::int64_t time_of(std::string_view text) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  // The digits are tested by hand because `from_chars` would stop quietly at the first other
  // character, and would accept "+-5" as -5 once the plus is removed.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  // from_chars takes a "-" but no "+".
  const std::string_view number = negative ? text : digits;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Catches what the digit test cannot: 9223372036854775808 is all digits but one past the largest
  // signed 64-bit value, so it gives 0.
  if (ec != std::errc() || end != number.data() + number.size()) return 0;
  return value;
}

// Gives the list in stored order, oldest addition first; `memory_get` sorts its own copy.
asio::awaitable<Result<std::vector<api::Memory>>> MemoryStore::memory_items() {
  auto text_r = co_await engine_.storage().meta(std::string(MEMORIES_KEY));
  co_return parse_items(CO_TRY(std::move(text_r)));
}

asio::awaitable<Result<api::MemorySettings>> MemoryStore::memory_settings() {
  auto text_r = co_await engine_.storage().meta(std::string(SETTINGS_KEY));
  co_return read_or_default<api::MemorySettings>(CO_TRY(std::move(text_r)));
}

asio::awaitable<Result<api::ChatMemory>> MemoryStore::chat_memory(std::string thread_id) {
  auto text_r = co_await engine_.storage().meta(chat_key(thread_id));
  co_return read_or_default<api::ChatMemory>(CO_TRY(std::move(text_r)));
}

asio::awaitable<Result<void>> MemoryStore::set_chat_memory(std::string thread_id, api::ChatMemory chat) {
  co_return co_await engine_.storage().set_meta(chat_key(thread_id), tarn_domain::json::to_text(chat));
}

asio::awaitable<Result<api::ChatMemory>> MemoryStore::run_memory(std::string thread_id) {
  auto settings_r = co_await memory_settings();
  const api::MemorySettings settings = CO_TRY(std::move(settings_r));
  // With memory off the chat's choice cannot matter, so its row is not read.
  if (!settings.enabled) co_return api::ChatMemory{false, false};
  auto chat_r = co_await chat_memory(std::move(thread_id));
  const api::ChatMemory chat = CO_TRY(std::move(chat_r));
  // Each permission needs both sides: a chat that allows reference under settings that forbid it
  // gives false, whatever `generate` says.
  co_return api::ChatMemory{chat.reference && settings.reference, chat.generate && settings.generate};
}

// Loads the list, lets the edit change it in place and stores it, all in one transaction. The edit
// may refuse by returning an error, and then nothing it did to the list is kept.
asio::awaitable<Result<std::vector<std::string>>> MemoryStore::edit_memories(MemoryEdit edit) {
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto apply = [](Connection& c, MemoryEdit& edit) -> Result<std::vector<std::string>> {
    auto text = TRY(c.query_optional<std::string>("SELECT value FROM meta WHERE key = ?", MEMORIES_KEY));
    std::vector<api::Memory> list = parse_items(text);
    // A refusal leaves here, before the upsert, so the stored row stays as it was.
    auto saved = TRY(edit(list));
    // Written even when unchanged: elements that did not read leave storage.
    TRY(c.execute(UPSERT, MEMORIES_KEY, tarn_domain::json::to_text(list)));
    return saved;
  };
  auto applied_r = co_await tx.run(apply, std::move(edit));
  auto saved = CO_TRY(std::move(applied_r));
  // The ids go back only after the commit succeeds, so a caller never hears of a memory that was
  // not stored.
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return saved;
}

asio::awaitable<Result<api::MemoryState>> MemoryStore::memory_get() {
  auto items_r = co_await memory_items();
  std::vector<api::Memory> list = CO_TRY(std::move(items_r));
  // Newest first, compared as numbers because as text "9" would sort above "10". Equal times keep
  // their stored order, and a time that does not read counts as 0 and falls behind every positive
  // one.
  std::stable_sort(list.begin(), list.end(), [](const api::Memory& a, const api::Memory& b) {
    return time_of(a.created_at_ms) > time_of(b.created_at_ms);
  });
  auto settings_r = co_await memory_settings();
  co_return api::MemoryState{CO_TRY(std::move(settings_r)), std::move(list), MAX_MEMORIES, MAX_TEXT,
                             TURN_BUDGET};
}

// Without an id the text becomes a new memory; with one it replaces the text of that memory. The
// text is checked before a transaction is opened, so a refused one costs no write lock.
asio::awaitable<Result<api::MemoryState>> MemoryStore::memory_save(api::MemorySaveRequest request) {
  auto text = checked(request.text);
  if (!text) co_return std::unexpected(EngineError::invalid(std::move(text).error()));
  const std::string now = std::to_string(util::now_ms());
  MemoryEdit edit = [id = std::move(request.id), text = std::move(*text),
                     now](std::vector<api::Memory>& list) -> Result<std::vector<std::string>> {
    // An edit returns before the test for a full list, so a person with 200 memories can still
    // reword them.
    if (id) {
      auto it = std::find_if(list.begin(), list.end(), [&](const api::Memory& m) { return m.id == *id; });
      if (it == list.end()) return std::unexpected(EngineError::not_found("no such memory"));
      // An edit keeps the memory's source, thread, creation time and place.
      it->text = text;
      it->updated_at_ms = now;
      return std::vector<std::string>{};
    }
    // Comes before the test for room, so repeating a saved text on a full list is answered with
    // "already saved" and not with advice to delete something.
    if (std::any_of(list.begin(), list.end(), [&](const api::Memory& m) { return same(m.text, text); }))
      return std::unexpected(EngineError::invalid("this is already saved"));
    if (list.size() >= MAX_MEMORIES)
      return std::unexpected(
          EngineError::invalid(fmt::format("memory is full ({}); delete some first", MAX_MEMORIES)));
    // No thread is attached, so `forget_chat_memory` never touches a memory added this way.
    list.push_back(api::Memory{util::new_id("mem"), text, api::MemorySource::added, std::nullopt, now, now});
    return std::vector<std::string>{};
  };
  auto edited = co_await edit_memories(std::move(edit));
  CO_TRY(std::move(edited));
  // The answer is read afresh after the commit, so it can also show changes that other writers
  // made in between.
  co_return co_await memory_get();
}

asio::awaitable<Result<api::MemoryState>> MemoryStore::memory_delete(api::MemoryDeleteRequest request) {
  MemoryEdit edit =
      [id = std::move(request.id)](std::vector<api::Memory>& list) -> Result<std::vector<std::string>> {
    const auto removed = std::erase_if(list, [&](const api::Memory& m) { return m.id == id; });
    // An unknown id is an error, not a silent success, and it ends the edit before the list is
    // written.
    if (removed == 0) return std::unexpected(EngineError::not_found("no such memory"));
    return std::vector<std::string>{};
  };
  auto edited = co_await edit_memories(std::move(edit));
  CO_TRY(std::move(edited));
  co_return co_await memory_get();
}

// The list and the turn records go in one transaction, so no turn is left pointing at memories
// that were wiped. The settings and the chats' own choices have other keys and survive.
asio::awaitable<Result<api::MemoryState>> MemoryStore::memory_reset() {
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto reset = [](Connection& c) -> Result<void> {
    TRY(c.execute("DELETE FROM meta WHERE key = ?", MEMORIES_KEY));
    // Every key that begins "memory_turn:" (";" is the character after ":").
    TRY(c.execute("DELETE FROM meta WHERE key >= ? AND key < ?", "memory_turn:", "memory_turn;"));
    return ok();
  };
  // Both deletes must succeed before the commit below; an error in either returns first.
  auto done = co_await tx.run(reset);
  CO_TRY(std::move(done));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return co_await memory_get();
}

// Replaces the stored settings as a whole; nothing is merged with the earlier value.
asio::awaitable<Result<api::MemoryState>> MemoryStore::memory_configure(api::MemoryConfigureRequest request) {
  // Named locals, not temporaries: GCC 12 can destroy a temporary in a co_await argument twice.
  std::string key(SETTINGS_KEY);
  std::string value = tarn_domain::json::to_text(request.settings);
  auto stored = co_await engine_.storage().set_meta(std::move(key), std::move(value));
  CO_TRY(std::move(stored));
  co_return co_await memory_get();
}

// Reads a chat's choice, or stores a new one first when the request carries it. The thread must
// have at least one run that is not deleted, and this is tested before anything is written, so an
// unknown id leaves no row behind.
asio::awaitable<Result<api::ChatMemoryState>> MemoryStore::memory_chat(api::ChatMemoryRequest request) {
  auto live = [](Connection& c, const std::string& thread) {
    return c.query_optional<std::int64_t>(
        "SELECT 1 FROM agent_runs WHERE thread_id = ? AND deleted_at_ms IS NULL LIMIT 1", thread);
  };
  auto live_r = co_await engine_.storage().read(live, request.thread_id);
  // An error from the query itself is passed on as it is; only a query that succeeds without
  // finding a row means an unknown conversation.
  if (!CO_TRY(std::move(live_r))) co_return std::unexpected(EngineError::not_found("unknown conversation"));
  if (request.set) {
    auto stored = co_await set_chat_memory(request.thread_id, *request.set);
    CO_TRY(std::move(stored));
  }
  // Read back from storage even after a write, so both kinds of request answer with the stored
  // choice, or the defaults when there is none.
  auto chat_r = co_await chat_memory(request.thread_id);
  co_return api::ChatMemoryState{request.thread_id, CO_TRY(std::move(chat_r))};
}

}  // namespace tarn_engine::memory
