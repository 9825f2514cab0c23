// The event log: the table `events`, appended to inside the writer's own
// transaction and read by "events.list". The log keeps the newest 10,000
// sequence numbers; answers hold at most 1024 events and, when they hold more
// than one, at most 1 MiB of payload text.
//
//   auto tx = ...co_await storage.write_tx()...;
//   auto change = [](storage::Connection& c, const std::string& value) -> Result<std::int64_t> {
//     TRY(c.execute("UPDATE ... SET value = ?", value));
//     return events::push(c, Event::PreferencesChanged{...});
//   };
//   ... co_await tx.run(change, value); co_await tx.commit();  // the commit wakes the readers
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "domain/api/events.hpp"
#include "domain/protocol/envelope.hpp"
#include "tarn-engine/src/events/notifier.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::events {

using tarn_domain::api::Event;
using tarn_domain::api::EventsListRequest;
using tarn_domain::api::EventsListResponse;

inline constexpr std::int64_t RETAINED_SEQS = 10'000;
inline constexpr std::uint32_t DEFAULT_LIMIT = 256;
inline constexpr std::uint32_t MAX_LIMIT = 1024;
inline constexpr std::uint32_t MAX_WAIT_MS = 30'000;
// Payload text an answer of more than one event may hold.
inline constexpr std::size_t ANSWER_BYTES = 1'048'576;
// The largest payload that still fits one response frame with its record,
// the answer's other members and the envelope around it. A larger stored
// event is passed over (see list).
inline constexpr std::size_t LARGEST_ANSWERED_PAYLOAD = tarn_domain::protocol::MAX_FRAME_BYTES - 65'536;

// Appends `event` on `conn` (normally inside the caller's write transaction),
// drops the sequence numbers older than the newest 10,000 and returns the new
// sequence number. Never commits, rolls back or wakes readers.
Result<std::int64_t> push(storage::Connection& conn, const Event& event);

// The same on an open transaction, for coroutine callers.
boost::asio::awaitable<Result<std::int64_t>> push(storage::Transaction& tx, Event event);

// "after_seq" of "events.list": an optional "+" and one or more digits, at
// most 9223372036854775807.
Result<std::int64_t> parse_after_seq(std::string_view text);

// One read of the log after `after_seq`, without waiting. A stored event too
// large for a response frame cannot reach the client: when it is the first
// in range it is left out and its sequence number put in `*passed_over` (the
// caller then reports a gap); later events still come back.
boost::asio::awaitable<Result<EventsListResponse>> list(const storage::Storage& storage, std::string epoch,
                                                        std::int64_t after_seq, std::uint32_t limit,
                                                        std::int64_t* passed_over = nullptr);

// "events.list": reads after the request's position and, while there is
// nothing to answer, waits for a wake-up of `notifier` until the deadline
// fixed at the start (the lesser of "wait_ms" and 30 s). Each pass registers
// before it queries, so no wake-up falls between its queries and its wait.
// `between_query_and_wait` runs at exactly that point of every pass that goes
// on to wait (tests use it to land an append there).
boost::asio::awaitable<Result<EventsListResponse>> list_waiting(
    const storage::Storage& storage, std::string epoch, Notifier& notifier, EventsListRequest request,
    CancellationToken token, std::function<void()> between_query_and_wait = {});

}  // namespace tarn_engine::events
