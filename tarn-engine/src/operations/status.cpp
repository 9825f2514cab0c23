// Status texts, the status writer and the recording of a Docker result.

#include <fmt/format.h>

#include <array>

#include "domain/api/events.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::operations {

namespace asio = boost::asio;
using error::EngineError;
using error::ErrorCode;
using error::RetryClass;
using storage::Connection;
using tarn_domain::api::Event;

namespace {
using Codec = tarn_domain::json::Codec<OperationStatus>;
}  // namespace

std::string_view status_str(OperationStatus status) { return Codec::wire(status); }

// The index of the matching name is cast straight to the enum, so the codec's names must stand in
// the order of the enumerators, counted from 0: a match at index 2 gives the status whose value is
// 2.
OperationStatus parse_status(std::string_view text) {
  for (std::size_t i = 0; i < Codec::names.size(); ++i)
    if (Codec::names[i] == text) return static_cast<OperationStatus>(i);
  // Text that matches no name is no error here. The caller gets UNKNOWN_OUTCOME and cannot tell it
  // from a stored unknown outcome.
  return OperationStatus::UNKNOWN_OUTCOME;
}

// No request gives the default, 0 becomes 1 ms, and anything above MAX_TIMEOUT_MS is cut to it, so
// a request for 0 neither means "no limit" nor picks the default.
std::uint32_t effective_timeout(std::optional<std::uint32_t> requested) {
  if (!requested) return DEFAULT_TIMEOUT_MS;
  if (*requested == 0) return 1;
  return std::min(*requested, MAX_TIMEOUT_MS);
}

// Counts UTF-8 characters, not bytes, so the cut never splits one. For "aéb" and n = 2, i goes to
// 1 after "a" and to 3 after both bytes of "é", which returns the 3 bytes of "aé".
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < n) {
    ++i;
    // Past the continuation bytes of this character.
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

Operations::Operations(Engine& engine) : engine_(engine) {}

sandbox::Limits Operations::limits() const {
  // The copy to return is made before the lock is let go, so the caller holds a snapshot that
  // later changes do not touch.
  std::lock_guard lock(limits_mu_);
  return limits_;
}

asio::awaitable<Result<void>> Operations::set_status(std::string operation_id, OperationStatus status,
                                                     std::optional<std::string> locator) {
  auto write = [](Connection& c, auto& id, auto& status, auto& locator) -> Result<void> {
    // COALESCE keeps the stored locator when none is passed, so a plain status change does not
    // erase it.
    TRY(c.execute(
        "UPDATE operations SET status = ?, locator = COALESCE(?, locator), updated_at_ms = ? WHERE id = ?",
        status_str(status), locator, util::now_ms(), id));
    return ok();
  };
  co_return co_await engine_.storage().read(write, std::move(operation_id), status, std::move(locator));
}

// Stores the output bytes first, then writes the blob row, the operation row and the event in one
// transaction, and releases the command last. An error on the way returns early, before the
// release.
asio::awaitable<Result<void>> Operations::record_result(sandbox::Command& command, std::string operation_id,
                                                        std::string task_id, sandbox::CommandEnd end,
                                                        std::optional<std::string> note) {
  auto output_r = co_await command.output();
  if (!output_r) co_return std::unexpected(unavailable(std::move(output_r.error())));
  auto output = std::move(*output_r);
  // Taken now because the bytes are moved into the blob store further down.
  const std::uint64_t stored = output.bytes.size();
  // Without a count only `dropped` can mark the output as cut. With one, a total of 5000 against
  // 4096 stored bytes marks it too.
  const bool truncated = output.dropped || (output.counted && output.total && *output.total > stored);
  // A note from the caller wins over this one. The note also matters for the status below: with
  // it, a command without an exit code ends as RECONCILED instead of FAILED.
  if (!note && output.counted && !output.total)
    note = "output size could not be counted; it may be incomplete";
  OperationStatus status = OperationStatus::FAILED;
  // A missing exit code does not equal 0, so it never counts as success. Exit code 0 after a
  // timeout or a cancel stays FAILED.
  if (end.exit_code == 0 && !end.timed_out && !end.cancelled)
    status = OperationStatus::SUCCEEDED;
  else if (note && !end.exit_code)
    status = OperationStatus::RECONCILED;

  auto put = [](const blobs::BlobStore& blobs, const std::string& bytes) {
    return blobs.put(std::string_view(bytes));
  };
  // The content goes in before the transaction opens, so no row can name a digest whose bytes
  // failed to store.
  auto digest_r = co_await runtime::run_blocking(put, engine_.storage().blobs(), std::move(output.bytes));
  auto digest = CO_TRY(std::move(digest_r));

  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  struct Finished {
    std::string operation_id;
    std::string task_id;
    OperationStatus status;
    sandbox::CommandEnd end;
    bool truncated;
    std::optional<std::string> note;
    std::string digest;
    std::uint64_t stored;
  };
  Finished finished{std::move(operation_id), std::move(task_id), status, end, truncated,
                    std::move(note),         std::move(digest),  stored};
  auto write = [](Connection& c, const Finished& f) -> Result<void> {
    // The names bind by position, so they must keep the order of the members of Finished.
    const auto& [operation_id, task_id, status, end, truncated, note, digest, stored] = f;
    const std::int64_t now = util::now_ms();
    // Output with a digest already recorded reuses that row instead of failing the transaction.
    TRY(c.execute("INSERT OR IGNORE INTO blobs (digest, size, created_at_ms) VALUES (?, ?, ?)", digest,
                  static_cast<std::int64_t>(stored), now));
    TRY(c.execute(
        "UPDATE operations SET status = ?, exit_code = ?, oom_killed = ?, timed_out = ?, cancelled = ?, "
        "output_blob = ?, output_bytes = ?, output_truncated = ?, note = COALESCE(?, note), "
        "updated_at_ms = ? WHERE id = ?",
        status_str(status), end.exit_code, end.oom_killed, end.timed_out, end.cancelled, digest,
        static_cast<std::int64_t>(stored), truncated, note, now, operation_id));
    // Pushed on the transaction's own connection, so the event and the finished row are committed
    // together or not at all.
    TRY(events::push(
        c, Event::OperationFinished{.operation_id = operation_id, .task_id = task_id, .status = status}));
    return ok();
  };
  auto written = co_await tx.run(write, std::move(finished));
  CO_TRY(std::move(written));
  // Only a committed result lets the command go. The outcome of the release is ignored, since the
  // result is already on record.
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  (void)co_await command.release();
  co_return ok();
}

}  // namespace tarn_engine::operations
