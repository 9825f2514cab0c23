#include "tarn-engine/src/events/events.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::events {

namespace api = tarn_domain::api;
using error::EngineError;
using storage::Connection;

namespace {

std::string payload_of(const Event& event) {
  std::string text;
  // A cost that is not finite would be written as null, which no reader of
  // the run record takes.
  if (const auto* changed = std::get_if<Event::AgentRunChanged>(&event.kinds());
      changed && !std::isfinite(changed->run.usage.cost_usd)) {
    Event fixed = event;
    auto& run = std::get<Event::AgentRunChanged>(fixed.kinds()).run;
    run.usage.cost_usd = api::finite_usd(run.usage.cost_usd);
    text = tarn_domain::json::to_text(fixed);
  } else {
    text = tarn_domain::json::to_text(event);
  }
  // Invalid bytes can only stand inside strings (everything structural is
  // ASCII), so the lossy text stays JSON; a payload the reader refuses would
  // fail every later read of the log.
  if (!tarn_domain::json::valid_utf8(text)) text = tarn_domain::json::lossy_utf8(text);
  return text;
}

struct Bounds {
  std::int64_t oldest = 0;
  std::int64_t latest = 0;
};

}  // namespace

Result<std::int64_t> push(Connection& conn, const Event& event) {
  std::string payload;
  try {
    payload = payload_of(event);
  } catch (const std::exception&) {
    return std::unexpected(EngineError(tarn_domain::protocol::ErrorCode::MalformedPayload,
                                       error::RetryClass::NEVER, "event does not serialize"));
  }
  TRY(conn.execute("INSERT INTO events (event_id, at_ms, payload) VALUES (?, ?, ?)", util::new_id("ev"),
                   util::now_ms(), payload));
  // Whoever ends this connection's transaction wakes the readers once it commits.
  conn.note_events_pushed();
  const std::int64_t seq = conn.last_insert_rowid();
  // On every append, whatever the size of the log: the bound is on sequence
  // numbers, so rows older than the newest 10,000 numbers go.
  TRY(conn.execute("DELETE FROM events WHERE seq <= ?", seq - RETAINED_SEQS));
  return seq;
}

boost::asio::awaitable<Result<std::int64_t>> push(storage::Transaction& tx, Event event) {
  auto append = [](Connection& c, auto& event) { return push(c, event); };
  co_return co_await tx.run(append, std::move(event));
}

Result<std::int64_t> parse_after_seq(std::string_view text) {
  auto fail = [] {
    return std::unexpected(EngineError::invalid("after_seq is not a valid sequence number"));
  };
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fail();
  constexpr std::uint64_t MAX = static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail();
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (MAX - digit) / 10) return fail();
    value = value * 10 + digit;
  }
  return static_cast<std::int64_t>(value);
}

boost::asio::awaitable<Result<EventsListResponse>> list(const storage::Storage& storage, std::string epoch,
                                                        std::int64_t after_seq, std::uint32_t limit,
                                                        std::int64_t* passed_over) {
  struct Page {
    Bounds bounds;
    std::vector<api::EventRecord> records;
    std::int64_t passed_over = 0;
  };
  auto bounds_query = [](Connection& c) -> Result<Bounds> {
    auto st = TRY(c.query("SELECT MIN(seq), MAX(seq) FROM events"));
    Bounds b;
    if (TRY(st.step())) {
      b.oldest = st.row().opt_i64(0).value_or(0);
      b.latest = st.row().opt_i64(1).value_or(0);
    }
    return b;
  };
  auto rows_query = [after_seq, limit](Connection& c, const Bounds& bounds, bool gap) -> Result<Page> {
    auto st =
        TRY(c.query("SELECT seq, event_id, at_ms, payload FROM events WHERE seq > ? ORDER BY seq LIMIT ?",
                    gap ? std::int64_t{0} : after_seq, static_cast<std::int64_t>(limit)));
    Page page;
    page.bounds = bounds;
    std::size_t total = 0;
    while (TRY(st.step())) {
      const auto row = st.row();
      const std::int64_t seq = row.i64(0);
      if (row.is_null(3)) return std::unexpected(EngineError::corruption("stored event is unreadable"));
      const std::string payload = row.text(3);
      if (payload.size() > LARGEST_ANSWERED_PAYLOAD && page.records.empty()) {
        page.passed_over = seq;
        continue;
      }
      total += payload.size();
      if (total > ANSWER_BYTES && !page.records.empty()) break;
      auto event = tarn_domain::json::from_text<Event>(payload);
      if (!event) return std::unexpected(EngineError::corruption("stored event is unreadable"));
      page.records.push_back(api::EventRecord{.event_id = row.text(1),
                                              .seq = std::to_string(seq),
                                              .at_unix_ms = std::to_string(row.i64(2)),
                                              .event = std::move(*event)});
    }
    return page;
  };
  auto gap_of = [after_seq](const Bounds& b) {
    // after_seq may be as large as INT64_MAX: compare without adding to it.
    return (b.oldest > 0 && after_seq < b.oldest - 1) || after_seq > b.latest;
  };
  // Bounds and rows come from one read snapshot: a commit landing between two
  // separate reads would answer events newer than the latest_seq beside them.
  // The read is left open on purpose: the pool rolls it back when the
  // connection goes back, which ends a read-only transaction cleanly.
  auto snapshot_query = [](Connection& c, const auto& bounds_query, const auto& rows_query,
                           const auto& gap_of) -> Result<Page> {
    TRY(c.exec_script("BEGIN"));
    const Bounds bounds = TRY(bounds_query(c));
    return rows_query(c, bounds, gap_of(bounds));
  };
  auto page_r = co_await storage.read(snapshot_query, bounds_query, rows_query, gap_of);
  auto page = CO_TRY(std::move(page_r));
  EventsListResponse answer;
  answer.epoch = std::move(epoch);
  answer.oldest_seq = std::to_string(page.bounds.oldest);
  answer.latest_seq = std::to_string(page.bounds.latest);
  answer.gap = gap_of(page.bounds);
  answer.events = std::move(page.records);
  if (passed_over) *passed_over = page.passed_over;
  co_return answer;
}

boost::asio::awaitable<Result<EventsListResponse>> list_waiting(
    const storage::Storage& storage, std::string epoch, Notifier& notifier, EventsListRequest request,
    CancellationToken token, std::function<void()> between_query_and_wait) {
  std::int64_t position = CO_TRY(parse_after_seq(request.after_seq));
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::min(request.wait_ms.value_or(0), MAX_WAIT_MS));
  const std::uint32_t limit = std::clamp(request.limit.value_or(DEFAULT_LIMIT), 1u, MAX_LIMIT);
  // Set once an event too large to answer was stepped over: the reader has
  // then missed an event, which the answer says as a gap.
  bool missed = false;
  for (;;) {
    auto registration = notifier.register_waiter();
    std::int64_t passed_over = 0;
    auto pass = list(storage, epoch, position, limit, &passed_over);
    auto pass_r = co_await std::move(pass);
    auto answer = CO_TRY(std::move(pass_r));
    if (passed_over != 0) {
      missed = true;
      if (answer.events.empty() && !answer.gap) {
        // Nothing after it yet: go on from there, so that a reader is not
        // answered the same empty gap again and again.
        position = passed_over;
        continue;
      }
    }
    if (!answer.events.empty() || answer.gap) {
      answer.gap = answer.gap || missed;
      co_return answer;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      answer.gap = missed;
      co_return answer;
    }
    if (between_query_and_wait) between_query_and_wait();
    auto waiting = notifier.wait(std::move(registration), deadline, token);
    const auto end = co_await std::move(waiting);
    if (end == Notifier::WaitEnd::Cancelled) co_return std::unexpected(EngineError::cancelled());
  }
}

}  // namespace tarn_engine::events
