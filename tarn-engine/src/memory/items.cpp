/*
 * Turns the JSON text kept in `meta` rows into memories and turn records, and back again. A read
 * goes from key to row text to a lenient parser, so callers meet database errors but not bad JSON.
 * A change to a turn record runs select, parse, change and upsert inside one write transaction of
 * its own, while clearing a thread from the list works on the caller's connection and leaves the
 * commit to the caller. The transcript view joins both kinds of row: the turn record gives the
 * ids, the list gives the memories behind them.
 */
#include "tarn-engine/src/memory/items.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/storage/storage.hpp"

namespace tarn_engine::memory {

namespace api = tarn_domain::api;
using storage::Connection;

std::string turn_key(std::string_view task_id) { return fmt::format("memory_turn:{}", task_id); }

std::vector<api::Memory> parse_items(const std::optional<std::string>& text) {
  std::vector<api::Memory> out;
  if (!text) return out;
  // With exceptions turned off, malformed text gives a discarded value, which the array test below
  // rejects along with objects and scalars.
  const nlohmann::json list = nlohmann::json::parse(*text, nullptr, false);
  if (!list.is_array()) return out;
  for (const nlohmann::json& element : list) {
    // A bad element is dropped alone: a list of A, an unreadable element and B gives A and B.
    auto memory = tarn_domain::json::from_value<api::Memory>(element);
    if (memory) out.push_back(std::move(*memory));
  }
  return out;
}

TurnRecord parse_turn_record(const std::optional<std::string>& text) {
  if (!text) return {};
  auto record = tarn_domain::json::from_text<TurnRecord>(*text);
  return record ? std::move(*record) : TurnRecord{};
}

boost::asio::awaitable<Result<TurnRecord>> turn_record(const storage::Storage& storage, std::string task_id) {
  auto stored_r = co_await storage.meta(turn_key(task_id));
  co_return parse_turn_record(CO_TRY(std::move(stored_r)));
}

boost::asio::awaitable<Result<void>> edit_memory_record(const storage::Storage& storage, std::string task_id,
                                                        TurnChange change) {
  auto tx_r = co_await storage.write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto edit = [](Connection& c, const std::string& key, TurnChange& change) -> Result<void> {
    auto text = TRY(c.query_optional<std::string>("SELECT value FROM meta WHERE key = ?", key));
    TurnRecord record = parse_turn_record(text);
    change(record);
    TRY(c.execute(
        "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key, tarn_domain::json::to_text(record)));
    return ok();
  };
  // The key and the change travel as arguments because the lambda captures nothing.
  auto edited = co_await tx.run(edit, turn_key(task_id), std::move(change));
  // An error from the select or the upsert leaves here, before the commit.
  CO_TRY(std::move(edited));
  co_return co_await tx.commit();
}

boost::asio::awaitable<Result<api::TurnMemory>> turn_memory(const storage::Storage& storage,
                                                            std::string task_id) {
  auto stored_r = co_await storage.meta(turn_key(task_id));
  const TurnRecord record = parse_turn_record(CO_TRY(std::move(stored_r)));
  api::TurnMemory out;
  out.forgot = record.forgot;
  // A turn in which memory did nothing costs one read; the list is loaded only past this point.
  if (record.used.empty() && record.saved.empty() && record.forgot == 0) co_return out;
  auto list_r = co_await storage.meta(std::string(MEMORIES_KEY));
  const std::vector<api::Memory> memories = parse_items(CO_TRY(std::move(list_r)));
  // Keeps the order of the ids, not that of the stored list.
  auto pick = [&](const std::vector<std::string>& ids) {
    std::vector<api::Memory> picked;
    for (const std::string& id : ids) {
      auto it =
          std::find_if(memories.begin(), memories.end(), [&](const api::Memory& m) { return m.id == id; });
      if (it != memories.end()) picked.push_back(*it);
    }
    return picked;
  };
  out.used = pick(record.used);
  out.saved = pick(record.saved);
  co_return out;
}

Result<void> forget_chat_memory(Connection& c, std::string_view thread_id) {
  auto text = TRY(c.query_optional<std::string>("SELECT value FROM meta WHERE key = ?", MEMORIES_KEY));
  std::vector<api::Memory> memories = parse_items(text);
  bool changed = false;
  for (api::Memory& m : memories) {
    if (m.thread_id && *m.thread_id == thread_id) {
      m.thread_id.reset();
      changed = true;
    }
  }
  // A change implies that the row exists, since a missing row reads as an empty list; a plain
  // UPDATE is therefore enough below.
  if (!changed) return ok();
  TRY(c.execute("UPDATE meta SET value = ? WHERE key = ?", tarn_domain::json::to_text(memories),
                MEMORIES_KEY));
  return ok();
}

}  // namespace tarn_engine::memory
