// The event log on a real database: appends with retention, the gap rules,
// the limit and byte cuts, unreadable and oversized payloads, and the waiting
// read with its wake-ups, deadline and cancellation.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "domain/json/writer.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace log_test {
namespace {

namespace asio = boost::asio;
namespace events = tarn_engine::events;
namespace api = tarn_domain::api;
using api::Event;
using tarn_domain::protocol::ErrorCode;
using tarn_engine::CancellationToken;
using tarn_engine::Result;
using tarn_engine::storage::Connection;
using tarn_engine::storage::Storage;
using namespace std::chrono_literals;

using tarn_test::run_to_end;

// Task and turn are fixed, so a test controls the size of the stored payload through the text
// alone.
Event text_event(std::string text) {
  return Event::AgentText{.task_id = "task_1", .turn = 1, .text = std::move(text)};
}

// Each test gets a fresh database in its own temporary directory. The helpers drive io until their
// coroutine ends, so a test body reads as plain sequential code. Background work spawned on io
// advances only while a helper runs it. None of the helpers calls the notifier, so a waiting
// reader has to be woken by the test itself.
class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = run_to_end(io, Storage::open(dir.path() / "data"));
    ASSERT_TRUE(s) << s.error().message;
    storage = *s;
  }

  // Appends `n` events in one write transaction and commits.
  void append(
      int n, const std::function<Event(int)>& make = [](int i) { return text_event(std::to_string(i)); }) {
    // The coroutine uses the captures of this lambda, so the closure has to outlive it. It does,
    // because body is a named local and run_to_end finishes before append returns.
    auto body = [&]() -> asio::awaitable<Result<std::int64_t>> {
      auto tx_r = co_await storage->write_tx();
      auto tx = CO_TRY(std::move(tx_r));
      std::vector<Event> batch;
      for (int i = 0; i < n; ++i) batch.push_back(make(i));
      // The job captures nothing. The batch is moved in as an argument, so the job holds no
      // reference to the coroutine's locals.
      auto work = [](Connection& c, const std::vector<Event>& batch) -> Result<std::int64_t> {
        std::int64_t last = 0;
        for (const auto& e : batch) last = TRY(events::push(c, e));
        return last;
      };
      auto last_r = co_await tx.run(work, std::move(batch));
      auto last = CO_TRY(std::move(last_r));
      // Without the commit the whole batch would be dropped, as RolledBackTransactionLeavesNoEvent
      // shows.
      auto done = co_await tx.commit();
      CO_TRY(std::move(done));
      co_return last;
    };
    auto r = run_to_end(io, body());
    ASSERT_TRUE(r) << r.error().message;
  }

  // The direct read: it answers from the log as it stands, without waiting, and takes the position
  // as a number.
  Result<api::EventsListResponse> list(std::int64_t after, std::uint32_t limit = 256) {
    return run_to_end(io, events::list(*storage, "ep_test", after, limit));
  }

  // The request form of the read: the position is text, limit and wait_ms may be absent, and the
  // hook runs after the queries but before the wait starts.
  Result<api::EventsListResponse> wait_list(api::EventsListRequest request,
                                            const CancellationToken& token = {},
                                            std::function<void()> hook = {}) {
    return run_to_end(
        io, events::list_waiting(*storage, "ep_test", notifier, std::move(request), token, std::move(hook)));
  }

  // Runs raw SQL on the connection that storage->read hands out. UnreadablePayloadIsCorruption
  // uses it to insert a row that push would not produce.
  void exec(std::string sql) {
    auto job = [](Connection& c, const std::string& sql) { return c.execute(sql); };
    auto r = run_to_end(io, storage->read(job, std::move(sql)));
    ASSERT_TRUE(r) << r.error().message;
  }

  // Counts the rows still stored, which after retention is less than the highest sequence number.
  std::int64_t count() {
    auto job = [](Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM events"); };
    return *run_to_end(io, storage->read(std::move(job)));
  }

  // Members are destroyed in reverse order, so the fixture lets go of storage before the directory
  // and the io_context go away. Keep them in this order.
  asio::io_context io;
  tarn_test::TempDir dir;
  std::shared_ptr<Storage> storage;
  events::Notifier notifier;
};

// An empty log reports "0" for both ends, and a reader at 0 is up to date, so there is no gap.
TEST_F(EventLog, EmptyLogAnswersAtOnce) {
  auto r = list(0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->events.empty());
  EXPECT_FALSE(r->gap);
  EXPECT_EQ(r->oldest_seq, "0");
  EXPECT_EQ(r->latest_seq, "0");
  EXPECT_EQ(tarn_domain::json::write_value(tarn_domain::json::to_value(*r)),
            R"({"epoch":"ep_test","events":[],"gap":false,"latest_seq":"0","oldest_seq":"0"})");

  // Ahead of an empty log: a gap, answered without waiting.
  const auto start = std::chrono::steady_clock::now();
  // The time limit below proves that the 30-second wait was not entered: a position the log has
  // not reached is answered with a gap straight away.
  auto ahead = wait_list({.after_seq = "5", .limit = std::nullopt, .wait_ms = 30000});
  ASSERT_TRUE(ahead);
  EXPECT_TRUE(ahead->gap);
  EXPECT_TRUE(ahead->events.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(EventLog, RetentionGapsAndLimits) {
  // Of 20,000 events the newest 10,000 stay, so the log now spans sequence numbers 10001 to 20000.
  append(20000);
  EXPECT_EQ(count(), 10000);
  struct Case {
    std::int64_t after;
    bool gap;
    const char* first;  // nullptr: no events
  };
  // A gap means that the reader's next event is gone or that its position is beyond the log. After
  // 10000 the next is 10001, still stored, so no gap; after 9999 it would be 10000, already
  // dropped. A position above 20000 is unknown to this log, so the answer restarts at the oldest
  // event. INT64_MAX covers the edge where adding one would overflow.
  const Case cases[] = {
      {10000, false, "10001"}, {9999, true, "10001"},  {0, true, "10001"},         {19999, false, "20000"},
      {20000, false, nullptr}, {20001, true, "10001"}, {INT64_MAX, true, "10001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    auto r = list(c.after);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->gap, c.gap);
    EXPECT_EQ(r->oldest_seq, "10001");
    EXPECT_EQ(r->latest_seq, "20000");
    // A null first marks the reader that is exactly at the end: no events and no gap.
    if (c.first) {
      ASSERT_FALSE(r->events.empty());
      EXPECT_EQ(r->events.front().seq, c.first);
    } else {
      EXPECT_TRUE(r->events.empty());
    }
  }
  // The 20,001st append drops seq 10001 and nothing else.
  append(1);
  EXPECT_EQ(count(), 10000);
  EXPECT_EQ(list(0)->oldest_seq, "10002");

  struct LimitCase {
    std::optional<std::uint32_t> limit;
    std::size_t expected;
  };
  // The limit is clamped, not refused: 0 becomes 1, 5000 becomes 1024, and an absent one means
  // 256. The 10,000 events left are more than any of these, so the size of the answer shows the
  // limit alone.
  for (const auto& c :
       {LimitCase{0u, 1}, LimitCase{5000u, 1024}, LimitCase{std::nullopt, 256}, LimitCase{3u, 3}}) {
    // Position 10001 is the event just dropped, so reading continues at 10002, the oldest one
    // left.
    auto r = wait_list({.after_seq = "10001", .limit = c.limit, .wait_ms = std::nullopt});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->events.size(), c.expected);
    EXPECT_EQ(r->events.front().seq, "10002");
  }
}

TEST_F(EventLog, RecordsCarryTheStoredRow) {
  append(2,
         [](int i) { return i == 0 ? Event(Event::CoreStarted{.core_version = "0.4.0"}) : text_event("x"); });
  auto r = list(0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->events.size(), 2u);
  const auto& first = r->events[0];
  EXPECT_EQ(first.seq, "1");
  // 19 characters are the three of "ev_" and 16 more.
  EXPECT_EQ(first.event_id.size(), 19u);
  EXPECT_EQ(first.event_id.rfind("ev_", 0), 0u);
  EXPECT_EQ(first.event, Event(Event::CoreStarted{.core_version = "0.4.0"}));
  // The bound is a moment in 2020 counted in milliseconds. A time stored in seconds would be about
  // a thousand times smaller and fail here.
  EXPECT_GT(std::stoll(first.at_unix_ms), 1'600'000'000'000);
  EXPECT_NE(r->events[1].event_id, first.event_id);
}

// The accepted form is one optional plus sign followed by digits, up to INT64_MAX. Leading zeros
// are fine, but spaces, exponents and a minus sign are not. 9223372036854775808 is one above the
// maximum, and the 20-digit value would not fit an unsigned 64-bit integer either, so overflow has
// to be refused, not wrapped.
TEST_F(EventLog, AfterSeqTexts) {
  struct Case {
    const char* text;
    std::int64_t value;  // -1: refused
  };
  const Case cases[] = {{"0", 0},
                        {"+7", 7},
                        {"007", 7},
                        {"9223372036854775807", INT64_MAX},
                        {"-1", -1},
                        {"", -1},
                        {"+", -1},
                        {" 7", -1},
                        {"7 ", -1},
                        {"1e3", -1},
                        {"9223372036854775808", -1},
                        {"99999999999999999999", -1},
                        {"++1", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = events::parse_after_seq(c.text);
    // A valid position is not negative, which leaves -1 free to mark the refused texts in the
    // table.
    if (c.value < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "after_seq is not a valid sequence number");
      EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.value);
    }
  }
  // The waiting read reports the same error, so a bad position is refused rather than taken as 0.
  auto refused = wait_list({.after_seq = "-1", .limit = std::nullopt, .wait_ms = 1000});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "after_seq is not a valid sequence number");
}

TEST_F(EventLog, ByteCutAndOversizedEvents) {
  // Two such events come to 1200 KiB, which is over the byte cut, so each read returns one of them
  // and the reader moves on by its sequence number.
  const std::string kib600(600 * 1024, 'a');
  append(3, [&](int) { return text_event(kib600); });
  auto first = list(0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->events.size(), 1u);
  EXPECT_EQ(first->events[0].seq, "1");
  // Stopping at the byte cut loses nothing: the next read picks up at the event that was left out.
  auto second = list(1);
  ASSERT_EQ(second->events.size(), 1u);
  EXPECT_EQ(second->events[0].seq, "2");

  // Larger than the cut, still one frame: returned alone.
  append(1, [](int) { return text_event(std::string(2 * 1024 * 1024, 'b')); });
  append(1, [](int) { return text_event("small"); });
  // Event 5 is small and already stored, but it is held back because event 4 alone exceeds the
  // cut. If an event above the cut were not returned at all, the reader would stay stuck before
  // it.
  auto big = list(3);
  ASSERT_EQ(big->events.size(), 1u);
  EXPECT_EQ(big->events[0].seq, "4");
  EXPECT_FALSE(big->gap);

  // Too large for any frame: stepped over with a gap; the next event follows.
  append(1, [](int) { return text_event(std::string(events::LARGEST_ANSWERED_PAYLOAD, 'c')); });
  append(1, [](int) { return text_event("after"); });
  // The text of event 6 is as long as LARGEST_ANSWERED_PAYLOAD, and the JSON around it takes the
  // stored payload over that size. Reading after 5 therefore skips 6, sets gap to tell the reader
  // about the loss, and returns 7.
  auto over = wait_list({.after_seq = "5", .limit = std::nullopt, .wait_ms = std::nullopt});
  ASSERT_TRUE(over) << over.error().message;
  EXPECT_TRUE(over->gap);
  ASSERT_EQ(over->events.size(), 1u);
  EXPECT_EQ(over->events[0].seq, "7");
  // Once past it, the log reads as usual.
  auto past = wait_list({.after_seq = "7", .limit = std::nullopt, .wait_ms = std::nullopt});
  EXPECT_FALSE(past->gap);
  EXPECT_TRUE(past->events.empty());
}

TEST_F(EventLog, OversizedLastEventDoesNotSpinTheReader) {
  // The reader has to remember that it stepped over event 1. If it queried from 0 again, it would
  // find the same event on each pass and loop without waiting.
  append(1, [](int) { return text_event(std::string(events::LARGEST_ANSWERED_PAYLOAD + 1, 'c')); });
  // Nothing after it: the read waits from beyond it, then reports the gap.
  const auto start = std::chrono::steady_clock::now();
  auto r = wait_list({.after_seq = "0", .limit = std::nullopt, .wait_ms = 200});
  ASSERT_TRUE(r) << r.error().message;
  // The lower bound shows that the read really waited its 200 ms and did not answer with the gap
  // at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(r->gap);
  EXPECT_TRUE(r->events.empty());
}

TEST_F(EventLog, UnreadablePayloadIsCorruption) {
  append(1);
  // The row bypasses push and gets sequence number 2. Its payload is valid JSON, but its type is
  // not one the reader knows.
  exec(
      R"(INSERT INTO events (event_id, at_ms, payload) VALUES ('ev_bad', 1, '{"type":"from_the_future","x":1}'))");
  append(1);
  // From 0 the readable event 1 comes first, yet the whole read fails: no partial answer is given
  // that would hide the damage.
  for (std::int64_t after : {0, 1}) {
    auto r = list(after);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "stored event is unreadable");
    EXPECT_EQ(r.error().code, ErrorCode::Corruption);
  }
  // A reader already past the bad row is not affected and gets event 3.
  EXPECT_EQ(list(2)->events.size(), 1u);
}

// JSON has no form for NaN or infinity, and text cut inside a UTF-8 character is not valid in it.
// Such values have to be replaced when the event is stored, or one event would make later reads
// fail as corruption.
TEST_F(EventLog, PayloadsStayReadable) {
  api::AgentRunInfo run;
  run.usage.cost_usd = std::nan("");
  append(3, [&](int i) {
    if (i == 0) return Event(Event::AgentRunChanged{.run = run});
    if (i == 1) {
      // The event made for i == 0 holds its own copy of run, so changing it here leaves that one
      // with NaN.
      run.usage.cost_usd = INFINITY;
      return Event(Event::AgentRunChanged{.run = run});
    }
    // A tool's output cut inside a character.
    return Event(Event::AgentToolResult{.task_id = "t", .call_id = "c", .ok = true, .summary = "caf\xC3"});
  });
  auto r = list(0);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->events.size(), 3u);
  EXPECT_EQ(std::get<Event::AgentRunChanged>(r->events[0].event).run.usage.cost_usd, 0.0);
  EXPECT_EQ(std::get<Event::AgentRunChanged>(r->events[1].event).run.usage.cost_usd, 0.0);
  // 0xC3 starts a two-byte character whose second byte is missing. It comes back as the three
  // bytes of U+FFFD, the replacement character.
  EXPECT_EQ(std::get<Event::AgentToolResult>(r->events[2].event).summary, "caf\xEF\xBF\xBD");
}

TEST_F(EventLog, RolledBackTransactionLeavesNoEvent) {
  auto body = [&]() -> asio::awaitable<Result<void>> {
    auto tx_r = co_await storage->write_tx();
    auto tx = CO_TRY(std::move(tx_r));
    auto work = [](Connection& c) { return events::push(c, text_event("never")); };
    auto pushed = co_await tx.run(std::move(work));
    // The push itself must succeed, otherwise the empty table below would prove nothing about the
    // rollback.
    CO_TRY(std::move(pushed));
    co_return tarn_engine::ok();  // dropped without commit
  };
  ASSERT_TRUE(run_to_end(io, body()));
  EXPECT_EQ(count(), 0);
  append(1);
  // The rolled-back append used no sequence number that a reader could see.
  EXPECT_EQ(list(0)->events.size(), 1u);
}

// Commits an event after `delay` on the io_context and then wakes the readers.
// A coroutine function, not a lambda: its arguments live in its frame.
asio::awaitable<void> commit_later(asio::io_context& io, Storage& storage, events::Notifier& notifier,
                                   std::chrono::milliseconds delay, bool with_event) {
  // The delay lets the reader enter its wait first, since both run on the same io_context.
  asio::steady_timer t(io, delay);
  co_await t.async_wait(asio::use_awaitable);
  if (with_event) {
    // The commit has to come before notify: a reader woken earlier would query, find nothing and
    // go back to waiting. If a step fails, the coroutine ends without notifying, and the test
    // fails on its time limit or on the missing event.
    auto tx_r = co_await storage.write_tx();
    if (!tx_r) co_return;
    auto work = [](Connection& c) { return events::push(c, text_event("late")); };
    auto pushed = co_await tx_r->run(std::move(work));
    if (!pushed) co_return;
    auto done = co_await tx_r->commit();
    if (!done) co_return;
  }
  notifier.notify();
}

// Only schedules the work; it runs once the test drives io with its own read. The references are
// kept by the coroutine, so they must outlive it, as the fixture's members do.
void append_later(asio::io_context& io, Storage& storage, events::Notifier& notifier,
                  std::chrono::milliseconds delay, bool with_event = true) {
  asio::co_spawn(io, commit_later(io, storage, notifier, delay, with_event), asio::detached);
}

// The token is taken by value, and its copies share one state: cancelling this copy ends the read
// that holds another.
asio::awaitable<void> cancel_later(asio::io_context& io, CancellationToken token,
                                   std::chrono::milliseconds delay) {
  asio::steady_timer t(io, delay);
  co_await t.async_wait(asio::use_awaitable);
  token.cancel();
}

// Event 1 is already behind the reader, so the read has nothing to return until the append lands
// about 50 ms in.
TEST_F(EventLog, WaitingReadIsWokenByACommit) {
  append(1);
  append_later(io, *storage, notifier, 50ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = wait_list({.after_seq = "1", .limit = std::nullopt, .wait_ms = 60000});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the 30 s cap
  ASSERT_EQ(r->events.size(), 1u);
  EXPECT_EQ(r->events[0].seq, "2");
}

// A wake-up is only a hint to query again. The bare notify at 20 ms finds no event, so the reader
// waits on for the rest of its original 300 ms and then answers empty, without an error.
TEST_F(EventLog, WakeUpWithoutNewEventWaitsOnUntilTheDeadline) {
  append_later(io, *storage, notifier, 20ms, /*with_event=*/false);
  const auto start = std::chrono::steady_clock::now();
  auto r = wait_list({.after_seq = "0", .limit = std::nullopt, .wait_ms = 300});
  ASSERT_TRUE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(r->events.empty());
  EXPECT_FALSE(r->gap);
}

TEST_F(EventLog, CancelledWhileWaiting) {
  CancellationToken token;
  asio::co_spawn(io, cancel_later(io, token, 20ms), asio::detached);
  auto r = wait_list({.after_seq = "0", .limit = std::nullopt, .wait_ms = 30000}, token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(r.error().message, "request was cancelled");
  // The cancelled read must also take its registration back, or abandoned waiters would pile up in
  // the notifier.
  EXPECT_EQ(notifier.registered(), 0u);
}

// An append committed and announced after the reader's queries but before it
// starts waiting must still end the wait at once.
TEST_F(EventLog, NoWakeUpLostBetweenQueryAndWait) {
  int passes = 0;
  // The hook runs on each pass that is about to wait, so the counter limits the append to the
  // first one.
  auto land_an_append = [&] {
    if (passes++ > 0) return;
    // The hook is a plain function and cannot await the storage, so it writes through a connection
    // of its own.
    auto c = Connection::open(dir.path() / "data" / "tarn.db", tarn_engine::storage::OpenMode::ReadWrite);
    ASSERT_TRUE(c);
    ASSERT_TRUE(events::push(*c, text_event("between")));  // autocommit
    notifier.notify();
  };
  const auto start = std::chrono::steady_clock::now();
  auto r = wait_list({.after_seq = "0", .limit = std::nullopt, .wait_ms = 20000}, {}, land_an_append);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(r->events.size(), 1u);
  // One pass means that the wake-up was noticed although it came before the wait. The reader
  // queried again, found the event and answered without reaching the hook a second time. This
  // works only if it registers with the notifier before it queries.
  EXPECT_EQ(passes, 1);
}

// Registers first and then waits, like a reader, and keeps the registration in the coroutine frame
// for as long as the wait lasts. The deadline is the caller's, so one helper serves any number of
// waiters.
asio::awaitable<void> wait_once(events::Notifier& notifier, std::chrono::steady_clock::time_point deadline,
                                std::vector<events::Notifier::WaitEnd>& ends) {
  auto reg = notifier.register_waiter();
  ends.push_back(co_await notifier.wait(reg, deadline, CancellationToken{}));
}

TEST(EventNotifier, OneWakeUpReachesEveryRegisteredWaiterAndKeepsNothing) {
  asio::io_context io;
  events::Notifier notifier;
  const auto far = std::chrono::steady_clock::now() + 60s;
  std::vector<events::Notifier::WaitEnd> ends;
  for (int i = 0; i < 3; ++i) asio::co_spawn(io, wait_once(notifier, far, ends), asio::detached);
  // Runs only the handlers that are ready, which takes the three coroutines as far as their wait.
  // A run here would block until the deadline a minute away.
  io.poll();
  EXPECT_EQ(notifier.registered(), 3u);
  notifier.notify();
  // Returns once all three waits have ended, so the results are complete before they are checked.
  io.run();
  ASSERT_EQ(ends.size(), 3u);
  for (auto e : ends) EXPECT_EQ(e, events::Notifier::WaitEnd::Woken);

  // A registration made after the wake-up does not see it.
  auto late = notifier.register_waiter();
  auto near = std::chrono::steady_clock::now() + 30ms;
  // The earlier notify is not stored for later registrations, so this wait runs to its 30 ms
  // deadline. A reader therefore has to register before it looks at the log, not after.
  auto end = run_to_end(io, notifier.wait(late, near, CancellationToken{}));
  EXPECT_EQ(end, events::Notifier::WaitEnd::Deadline);
}

}  // namespace
}  // namespace log_test
