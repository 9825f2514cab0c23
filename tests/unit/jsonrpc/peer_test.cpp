// The JSON-RPC peer under both protocols' settings: a request given up on is
// forgotten and told to the other side only where the protocol names a
// notice, every way the connection ends fails each waiter with why (and a
// failed write ends it only where the protocol says so), and failing the
// waiters of one unreadable message leaves the connection open; a caller's
// token ends its wait as a cancellation does.
#include "tarn-engine/src/jsonrpc/peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tarn-engine/src/runtime/wake.hpp"
#include "tests/support/run_async.hpp"

namespace peer_test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tarn_engine::jsonrpc::Answer;
using tarn_engine::jsonrpc::Clock;
using tarn_engine::jsonrpc::NoAnswer;
using tarn_engine::jsonrpc::Options;
using tarn_engine::jsonrpc::Peer;
using Result = std::expected<Answer, NoAnswer>;

std::string bracketed(std::string text) { return "<" + text + ">"; }
json cancel_notice(std::int64_t id) { return {{"method", "cancel"}, {"params", {{"id", id}}}}; }

Options settings(bool with_notice, bool write_ends) {
  Options o;
  o.frame = &bracketed;
  o.gone = "gone";
  o.aborted = "aborted";
  if (with_notice) o.cancel_notice = &cancel_notice;
  if (write_ends) o.write_failed = "write failed: ";
  return o;
}

// What the peer wrote, unframed; a write fails once `broken` is set.
struct Wire {
  std::vector<json> written;
  bool broken = false;
};

class JsonRpcPeer : public ::testing::Test {
 protected:
  std::shared_ptr<Peer> start(Options options) {
    auto ex = io_.get_executor();
    auto writer = [wire = wire_](std::string bytes) -> asio::awaitable<std::expected<void, std::string>> {
      if (wire->broken) co_return std::unexpected(std::string("broken pipe"));
      EXPECT_TRUE(bytes.starts_with('<') && bytes.ends_with('>')) << bytes;
      wire->written.push_back(json::parse(bytes.substr(1, bytes.size() - 2)));
      co_return std::expected<void, std::string>{};
    };
    auto peer = std::make_shared<Peer>(ex, writer, std::move(options));
    peer->run(read_until_stopped(stop_, why_));
    return peer;
  }
  // The reader: it stops, with `why`, when the test says so.
  static asio::awaitable<std::string> read_until_stopped(std::shared_ptr<tarn_engine::runtime::Wake> stop,
                                                         std::shared_ptr<std::string> why) {
    (void)co_await stop->wait();
    // An abort shows at the next wait.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return *why;
  }
  // Starts a request whose result lands in the returned slot.
  std::shared_ptr<std::optional<Result>> ask(std::shared_ptr<Peer> peer, std::string method,
                                             Clock::time_point deadline = Clock::time_point::max(),
                                             const tarn_engine::CancellationToken* cancel = nullptr) {
    auto slot = std::make_shared<std::optional<Result>>();
    asio::co_spawn(
        io_,
        [](std::shared_ptr<Peer> p, std::string m, Clock::time_point d,
           const tarn_engine::CancellationToken* c,
           std::shared_ptr<std::optional<Result>> out) -> asio::awaitable<void> {
          *out = co_await Peer::exchange(std::move(p), std::move(m), json::object(), d, c);
        }(std::move(peer), std::move(method), deadline, cancel, slot),
        asio::detached);
    return slot;
  }
  // Runs the context until `done` holds.
  template <class F>
  void until(F done) {
    tarn_test::run_async(io_, [](F d) -> asio::awaitable<void> {
      while (!d()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }(std::move(done)));
  }

  asio::io_context io_;
  std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
  std::shared_ptr<tarn_engine::runtime::Wake> stop_ =
      std::make_shared<tarn_engine::runtime::Wake>(io_.get_executor());
  std::shared_ptr<std::string> why_ = std::make_shared<std::string>("the reader stopped");
};

TEST_F(JsonRpcPeer, RequestGivenUpOnIsForgottenAndToldOnlyWithANotice) {
  for (const bool with_notice : {true, false}) {
    SCOPED_TRACE(with_notice ? "with a notice" : "without one");
    wire_->written.clear();
    stop_ = std::make_shared<tarn_engine::runtime::Wake>(io_.get_executor());
    auto peer = start(settings(with_notice, false));
    // A deadline already past: it comes before any answer can.
    auto first = ask(peer, "slow", Clock::now());
    until([&] { return first->has_value(); });
    ASSERT_FALSE(first->value().has_value());
    EXPECT_TRUE(first->value().error().timed_out);
    until([&] { return wire_->written.size() >= (with_notice ? 2u : 1u); });
    EXPECT_EQ(wire_->written[0]["method"], "slow");
    const std::int64_t id = wire_->written[0]["id"].get<std::int64_t>();
    if (with_notice) {
      EXPECT_EQ(wire_->written[1], cancel_notice(id));
    }
    // Its late answer is dropped; the next request has an id of its own.
    EXPECT_FALSE(peer->deliver(id, json::object(), 1));
    auto second = ask(peer, "next");
    until([&] { return peer->last_id() == id + 1; });
    EXPECT_TRUE(peer->deliver(id + 1, {{"id", id + 1}, {"result", 7}}, 42));
    until([&] { return second->has_value(); });
    ASSERT_TRUE(second->value().has_value());
    EXPECT_EQ(second->value()->message["result"], 7);
    EXPECT_EQ(second->value()->bytes, 42u);
    EXPECT_FALSE(peer->ended());
    EXPECT_EQ(wire_->written.size(), with_notice ? 3u : 2u);
    peer->end("done");
    peer->abort();
    until([&] { return peer->loop_done(); });
  }
}

// A caller's token ends its wait as cancelled, whether it fires during the
// wait or had fired before the request went out (which is still sent), and
// the other side is told; an answer that came first is kept, and told nothing.
TEST_F(JsonRpcPeer, ATokenEndsTheWaitAndIsToldWithANotice) {
  enum class When { waiting, before, after_the_answer };
  for (const When when : {When::waiting, When::before, When::after_the_answer}) {
    SCOPED_TRACE(static_cast<int>(when));
    wire_->written.clear();
    stop_ = std::make_shared<tarn_engine::runtime::Wake>(io_.get_executor());
    auto peer = start(settings(true, false));
    tarn_engine::CancellationToken token;
    if (when == When::before) token.cancel();
    auto asked = ask(peer, "slow", Clock::time_point::max(), &token);
    until([&] { return !wire_->written.empty(); });
    const std::int64_t id = wire_->written[0]["id"].get<std::int64_t>();
    EXPECT_EQ(wire_->written[0]["method"], "slow");
    if (when == When::after_the_answer) {
      EXPECT_TRUE(peer->deliver(id, {{"id", id}, {"result", 7}}, 9));
    }
    if (when != When::before) token.cancel();
    until([&] { return asked->has_value(); });
    if (when == When::after_the_answer) {
      ASSERT_TRUE(asked->value().has_value());
      EXPECT_EQ(asked->value()->message["result"], 7);
      EXPECT_EQ(wire_->written.size(), 1u);
    } else {
      ASSERT_FALSE(asked->value().has_value());
      EXPECT_TRUE(asked->value().error().cancelled);
      EXPECT_FALSE(asked->value().error().timed_out);
      until([&] { return wire_->written.size() >= 2u; });
      EXPECT_EQ(wire_->written[1], cancel_notice(id));
      EXPECT_FALSE(peer->deliver(id, json::object(), 1));
    }
    EXPECT_FALSE(peer->ended());
    peer->end("done");
    peer->abort();
    until([&] { return peer->loop_done(); });
  }
}

TEST_F(JsonRpcPeer, EveryEndFailsEachWaiterWithWhy) {
  struct Case {
    const char* name;
    bool write_ends;
    std::function<void(Peer&)> finish;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"ended by its owner", false,
       [](Peer& p) {
         p.end("closed by us");
         p.abort();
       },
       "closed by us"},
      {"the reader stopped", false, [this](Peer&) { stop_->notify(); }, "the reader stopped"},
      {"aborted", false, [](Peer& p) { p.abort(); }, "aborted"},
      {"a write failed", true,
       [this](Peer& p) {
         wire_->broken = true;
         p.notify("ping", nullptr);
       },
       "write failed: broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire_ = std::make_shared<Wire>();
    stop_ = std::make_shared<tarn_engine::runtime::Wake>(io_.get_executor());
    auto peer = start(settings(true, c.write_ends));
    auto a = ask(peer, "a");
    auto b = ask(peer, "b");
    until([&] { return wire_->written.size() == 2; });
    c.finish(*peer);
    until([&] { return a->has_value() && b->has_value(); });
    for (const auto& r : {a, b}) {
      ASSERT_FALSE(r->value().has_value());
      EXPECT_FALSE(r->value().error().timed_out);
      EXPECT_EQ(r->value().error().why, c.why);
    }
    EXPECT_TRUE(peer->ended());
    EXPECT_EQ(peer->why(), c.why);
    // No request is sent after the end, and none is told it was given up on.
    auto later = ask(peer, "later");
    until([&] { return later->has_value(); });
    EXPECT_EQ(later->value().error().why, c.why);
    EXPECT_EQ(wire_->written.size(), 2u);
    peer->abort();
    until([&] { return peer->loop_done(); });
    EXPECT_EQ(peer->why(), c.why);
  }
}

TEST_F(JsonRpcPeer, WithoutAnEndingWriteTheWriterOnlyStops) {
  auto peer = start(settings(false, false));
  wire_->broken = true;
  peer->notify("lost", nullptr);
  auto waiting = ask(peer, "waiting");
  until([&] { return peer->last_id() == 1; });
  EXPECT_FALSE(peer->ended());
  // The waiters of a message that could not be read fail; the connection stays.
  peer->fail_waiting("unreadable");
  until([&] { return waiting->has_value(); });
  EXPECT_EQ(waiting->value().error().why, "unreadable");
  EXPECT_FALSE(peer->ended());
  stop_->notify();
  until([&] { return peer->loop_done(); });
  EXPECT_EQ(peer->why(), "the reader stopped");
}

}  // namespace
}  // namespace peer_test
