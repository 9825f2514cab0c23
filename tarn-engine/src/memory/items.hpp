// The saved memories and the per-turn memory records as the `meta` table keeps
// them: "memories" holds the JSON list of Memory records, "memory_turn:{task}"
// one TurnRecord. Readers never fail on stored text that does not read: it
// counts as empty.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/memory.hpp"
#include "domain/api/transcript.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::storage {
class Connection;
class Storage;
}  // namespace tarn_engine::storage

namespace tarn_engine::memory {

inline constexpr std::string_view MEMORIES_KEY = "memories";

// What memory did in one turn (one task).
struct TurnRecord {
  std::vector<std::string> used;
  std::vector<std::string> saved;
  std::uint32_t forgot = 0;

  bool operator==(const TurnRecord&) const = default;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(TurnRecord, TARN_FIELD(used).defaulted(), TARN_FIELD(saved).defaulted(),
                                  TARN_FIELD(forgot).defaulted());

std::string turn_key(std::string_view task_id);

// The memories of the stored list text; none, text that is not a JSON array,
// and elements that do not read as a Memory give nothing.
std::vector<tarn_domain::api::Memory> parse_items(const std::optional<std::string>& text);
// The stored record text read; absent or unreadable text is the empty record.
TurnRecord parse_turn_record(const std::optional<std::string>& text);

// The stored record of the turn (empty when absent or unreadable), read
// outside any transaction.
boost::asio::awaitable<Result<TurnRecord>> turn_record(const storage::Storage& storage, std::string task_id);

// One read-modify-write of the turn's record in its own write transaction,
// so the prompt block, the memory tool and the learner never overwrite each
// other's changes. The record is written back, with all three keys, even
// when the change leaves it as it was.
using TurnChange = std::move_only_function<void(TurnRecord&)>;
boost::asio::awaitable<Result<void>> edit_memory_record(const storage::Storage& storage, std::string task_id,
                                                        TurnChange change);

// The turn's memory as the transcript shows it: the records of the ids the
// turn record lists (ids of memories gone since are left out).
boost::asio::awaitable<Result<tarn_domain::api::TurnMemory>> turn_memory(const storage::Storage& storage,
                                                                         std::string task_id);

// Inside the caller's write transaction: every saved memory that names the
// thread loses its thread_id; the list is written back only when one changed.
Result<void> forget_chat_memory(storage::Connection& c, std::string_view thread_id);

}  // namespace tarn_engine::memory
