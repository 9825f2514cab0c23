/*
 * Keeps one row per client command id, holding a digest of the parameters and the result as
 * canonical JSON text. check compares a request's digest with the stored one and yields Fresh,
 * Replay or Conflict, while record inserts the row and then trims old ones. Both work on the
 * connection they are given, so their effect belongs to whatever transaction the caller has open
 * there. recheck runs the same check through Storage.
 */
#include "tarn-engine/src/commands/ledger.hpp"

#include <blake3.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstring>

#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::commands {

using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

// SQLite takes OFFSET only after a LIMIT, and -1 means no limit, so the inner query yields each
// row past the newest ones. With 10001 rows and an offset of 10000 it yields one id, the oldest.
constexpr std::string_view TRIM =
    "DELETE FROM command_ledger WHERE client_command_id IN (\n"
    "            SELECT client_command_id FROM command_ledger ORDER BY created_at_ms DESC LIMIT -1 OFFSET ?)";

}  // namespace

Result<void> validate_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_ID_BYTES)
    return std::unexpected(
        EngineError::invalid(fmt::format("client_command_id must be 1..={} bytes", MAX_ID_BYTES)));
  return ok();
}

Digest digest(const nlohmann::json& params) {
  const std::string text = tarn_domain::json::canonical_text(params);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  Digest out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Result<Lookup> check(storage::Connection& conn, std::string_view id, const Digest& digest) {
  auto st = TRY(conn.query("SELECT digest, result FROM command_ledger WHERE client_command_id = ?", id));
  if (!TRY(st.step())) return Fresh{};
  const auto row = st.row();
  const int digest_type = sqlite3_column_type(st.raw(), 0);
  // The types are tested before row.blob and row.text read the columns, as those reads would
  // convert other types instead of failing.
  if (digest_type != SQLITE_BLOB && digest_type != SQLITE_TEXT)
    return std::unexpected(error::database_error(false, "ledger digest is not bytes"));
  if (sqlite3_column_type(st.raw(), 1) != SQLITE_TEXT)
    return std::unexpected(error::database_error(false, "ledger result is not text"));
  const std::vector<std::uint8_t> stored = row.blob(0);
  // The size test comes first because memcmp would read past a stored digest shorter than 32
  // bytes.
  if (stored.size() != digest.size() || std::memcmp(stored.data(), digest.data(), digest.size()) != 0)
    return Conflict{};
  auto value = tarn_domain::json::read_value(row.text(1));
  if (!value) return std::unexpected(EngineError::corruption("ledger entry is unreadable"));
  return Replay{std::move(*value)};
}

EngineError conflict() {
  return {ErrorCode::CommandConflict, RetryClass::NEVER,
          "client_command_id was already used with a different request"};
}

Result<RecordOutcome> record(storage::Connection& conn, std::string_view id, const Digest& digest,
                             const nlohmann::json& result) {
  const std::string text = tarn_domain::json::canonical_text(result);
  auto inserted = conn.execute(
      "INSERT INTO command_ledger (client_command_id, digest, result, created_at_ms) VALUES (?, ?, ?, ?)", id,
      storage::Blob{std::span<const std::uint8_t>(digest)}, text, util::now_ms());
  if (!inserted) {
    // Only the primary key code means a twin; other constraint failures are returned as errors.
    if (inserted.error().code == SQLITE_CONSTRAINT_PRIMARYKEY) return RecordOutcome::Clash;
    return std::unexpected(EngineError(inserted.error()));
  }
  // Trimming after the insert counts the new row among those kept.
  TRY(conn.execute(TRIM, KEEP_ROWS));
  return RecordOutcome::Recorded;
}

boost::asio::awaitable<Result<Lookup>> recheck(const storage::Storage& storage, std::string id, Digest d) {
  auto look = [](storage::Connection& c, auto& id, auto& d) { return check(c, id, d); };
  co_return co_await storage.read(look, std::move(id), d);
}

}  // namespace tarn_engine::commands
