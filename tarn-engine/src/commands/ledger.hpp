// The command ledger: makes mutating requests repeat-safe. The client names
// each such request with a command id; the first result is recorded under the
// id with a digest of the request, a repeat of the same request answers that
// result again, and the same id with another request is a conflict.
//
// Calling order: validate_id, digest, check (inside the final write
// transaction where possible), then on Fresh do the work and record as the
// last write of that transaction. A caller that checks earlier on a pooled
// connection can meet a concurrent twin at record (RecordOutcome::Clash): it
// rolls its transaction back and answers from the ledger with recheck.
#pragma once
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/json/record.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::storage {
class Connection;
class Storage;
}  // namespace tarn_engine::storage

namespace tarn_engine::commands {

inline constexpr std::size_t MAX_ID_BYTES = 128;
// Rows kept, newest by created_at_ms; older ids count as new again.
inline constexpr std::int64_t KEEP_ROWS = 10000;

// BLAKE3 of the canonical compact text of the request's parameters.
using Digest = std::array<std::uint8_t, 32>;

struct Fresh {};
struct Replay {
  nlohmann::json result;
};
struct Conflict {};
using Lookup = std::variant<Fresh, Replay, Conflict>;

enum class RecordOutcome { Recorded, Clash };

// INVALID_REQUEST "client_command_id must be 1..=128 bytes" unless 1..=128 bytes of UTF-8.
Result<void> validate_id(std::string_view id);

Digest digest(const nlohmann::json& params);

// CORRUPTION "ledger entry is unreadable" when a matching row's result is not JSON.
Result<Lookup> check(storage::Connection& conn, std::string_view id, const Digest& digest);

// COMMAND_CONFLICT "client_command_id was already used with a different request".
error::EngineError conflict();

// What a lookup means to an operation answering T: the stored answer of a
// repeat, nothing for a fresh id, COMMAND_CONFLICT for another request under
// the id, CORRUPTION "ledger entry is unreadable" when the answer is not a T.
template <class T>
Result<std::optional<T>> replayed(const Lookup& found) {
  if (std::holds_alternative<Conflict>(found)) return std::unexpected(conflict());
  const auto* replay = std::get_if<Replay>(&found);
  if (!replay) return std::optional<T>{};
  auto stored = tarn_domain::json::from_value<T>(replay->result);
  if (!stored) return std::unexpected(error::EngineError::corruption("ledger entry is unreadable"));
  return std::optional<T>(std::move(*stored));
}

// Inserts the row and trims the ledger to KEEP_ROWS, on the connection of the
// caller's final write transaction. An id that already has a row is a Clash,
// not a failure; the insert then changed nothing and the caller rolls back.
Result<RecordOutcome> record(storage::Connection& conn, std::string_view id, const Digest& digest,
                             const nlohmann::json& result);

// After a Clash: looks the id up again on a pooled connection. The twin that
// won has committed, so this is Replay or Conflict.
boost::asio::awaitable<Result<Lookup>> recheck(const storage::Storage& storage, std::string id,
                                               Digest digest);

}  // namespace tarn_engine::commands
