// The HTTP client's per-socket state machine, driven through orders of
// callbacks the way the client's socket callback, posted actions and
// readiness waits drive it; TLS handshakes against the scripted provider
// while the io_context is flooded with timers; and the CA certificates they
// verify against, read once per CA file on the blocking pool.
#include "tarn-engine/src/http/socket_waits.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"

namespace socket_waits_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarn_engine::http::detail::SocketWaits;
constexpr int In = SocketWaits::In;
constexpr int Out = SocketWaits::Out;

// One socket as the client serves it: what poll would report, the posted
// actions and the readiness waits really under way.
struct Driver {
  SocketWaits w;
  int ready = 0;
  std::deque<int> posted;
  int waits = 0;

  void arm() {
    const int dirs = w.to_poll();
    if (dirs == 0) return;
    const auto plan = w.armed(dirs, (ready & dirs) != 0);
    if (plan.posted != 0) posted.push_back(plan.posted);
    ASSERT_EQ(plan.awaited & waits, 0) << "a second wait on one direction";
    waits |= plan.awaited;
  }
  // curl's socket callback, also called from inside an action when curl's wish changes.
  void want(int dirs) {
    w.want(dirs);
    arm();
  }
  void act(std::optional<int> new_want) {
    if (new_want) want(*new_want);
  }
  void run_posted(std::optional<int> new_want) {
    ASSERT_FALSE(posted.empty());
    const int dirs = posted.front();
    posted.pop_front();
    w.posted_ran(dirs);
    act(new_want);
    arm();
  }
  void fire(int dir, std::optional<int> new_want) {
    ASSERT_NE(waits & dir, 0) << "no wait for that direction";
    waits &= ~dir;
    if (w.wait_ended(dir, false)) act(new_want);
    arm();
  }
  bool posting(int dir) const {
    for (int p : posted) {
      if ((p & dir) != 0) return true;
    }
    return false;
  }
};

struct Step {
  enum Kind { Want, Ready, RunPosted, Fire } kind;
  int dirs = 0;                     // Want: curl's wish; Ready: what poll reports; Fire: the wait's direction
  std::optional<int> wish_after{};  // what curl wants once the action has run
};

TEST(SocketWaits, EveryWantedDirectionStaysServedInAnyOrderOfCallbacks) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a read that ends while a posted write is pending, then curl wants to read again",
       {{Step::Want, In},
        {Step::Ready, Out},
        {Step::Want, In | Out},
        {Step::Fire, In, Out},
        {Step::RunPosted, 0, In}}},
      {"a handshake turning from writing to reading and back",
       {{Step::Ready, Out},
        {Step::Want, Out},
        {Step::Ready, 0},
        {Step::RunPosted, 0, In},
        {Step::Ready, In},
        {Step::Fire, In, Out},
        {Step::Ready, Out},
        {Step::Fire, Out, In},
        {Step::Ready, In},
        {Step::Fire, In, 0}}},
      {"curl changes its wish while a posted action for both is pending",
       {{Step::Ready, In | Out},
        {Step::Want, In | Out},
        {Step::Want, In},
        {Step::Want, Out},
        {Step::Ready, 0},
        {Step::RunPosted, 0, In | Out},
        {Step::Fire, Out, In},
        {Step::Ready, In},
        {Step::Fire, In, In}}},
      {"a wait that fires after curl stopped wanting its direction",
       {{Step::Want, In},
        {Step::Want, Out},
        {Step::Ready, In | Out},
        {Step::Fire, In},
        {Step::Fire, Out, In},
        {Step::RunPosted, 0, Out}}},
      {"readiness found by poll while the other direction waits",
       {{Step::Want, Out},
        {Step::Ready, In},
        {Step::Want, In | Out},
        {Step::RunPosted, 0, In | Out},
        {Step::Ready, 0},
        {Step::RunPosted, 0, In | Out},
        {Step::Fire, Out, In},
        {Step::Ready, In},
        {Step::Fire, In, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      switch (s.kind) {
        case Step::Want:
          d.want(s.dirs);
          break;
        case Step::Ready:
          d.ready = s.dirs;
          break;
        case Step::RunPosted:
          d.run_posted(s.wish_after);
          break;
        case Step::Fire:
          d.fire(s.dirs, s.wish_after);
          break;
      }
      for (int dir : {In, Out}) {
        // Under way exactly when the machine says so, and wanted means under way.
        EXPECT_EQ(d.w.awaiting(dir), (d.waits & dir) != 0) << "after step " << i;
        EXPECT_EQ(d.w.posting(dir), d.posting(dir)) << "after step " << i;
        if (d.w.wants(dir)) {
          EXPECT_TRUE(d.w.awaiting(dir) || d.w.posting(dir)) << "stalled after step " << i;
        }
      }
      EXPECT_FALSE(d.w.stalled()) << "after step " << i;
    }
  }
}

TEST(SocketWaits, AbortedWaitDoesNotAct) {
  SocketWaits w;
  w.want(In);
  EXPECT_EQ(w.armed(In, false).awaited, In);
  EXPECT_FALSE(w.wait_ended(In, true));
  EXPECT_TRUE(w.stalled());  // the caller arms again
  EXPECT_EQ(w.armed(w.to_poll(), true).posted, In);
  EXPECT_FALSE(w.stalled());
}

// Keeps the io_context busy with short timers, so that socket events,
// posted actions and curl's own timer interleave in many orders.
asio::awaitable<void> storm(asio::io_context& io, const bool& stop) {
  std::minstd_rand rng(7);
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  while (!stop) {
    timers.clear();
    for (int i = 0; i < 200; ++i) {
      auto t = std::make_unique<asio::steady_timer>(io, std::chrono::microseconds(rng() % 3000));
      t->async_wait([](boost::system::error_code) {});
      timers.push_back(std::move(t));
    }
    asio::steady_timer pause(io, 1ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::vector<tarn_engine::http::Error>> handshakes(tarn_engine::http::Client client,
                                                                  std::string url, int n) {
  std::vector<tarn_engine::http::Error> errors;
  for (int i = 0; i < n; ++i) {
    tarn_engine::http::Request request;
    request.url = url;
    auto r = co_await client.send(std::move(request));
    errors.push_back(r ? tarn_engine::http::Error{tarn_engine::http::ErrorKind::Other, "answered"}
                       : r.error());
  }
  co_return errors;
}

TEST(SocketWaits, TlsHandshakesUnderATimerStormAllComplete) {
  asio::io_context io;
  tarn_test::ScriptedProvider tls(io.get_executor(), true);
  tarn_engine::http::Settings settings;
  settings.user_agent = "test";
  settings.connect_timeout = 60s;  // far past the test's own limit: a stall shows as a hang
  auto client = *tarn_engine::http::Client::create(io.get_executor(), settings);
  bool stop = false;
  asio::co_spawn(io, storm(io, stop), asio::detached);
  // Several callers at once, each many handshakes in a row: the certificate
  // is refused after the server's first flight, so each one turns the socket
  // from writing to reading and back.
  auto all = [](tarn_engine::http::Client client, std::string url,
                bool& stop) -> asio::awaitable<std::vector<tarn_engine::http::Error>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto runs =
        co_await (handshakes(client, url, 15) && handshakes(client, url, 15) && handshakes(client, url, 15));
    stop = true;
    auto [a, b, c] = std::move(runs);
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    co_return a;
  };
  const auto errors = tarn_test::run_async(io, all(client, tls.base_url() + "/x", stop), 20s);
  ASSERT_EQ(errors.size(), 45u);
  for (const auto& e : errors) EXPECT_EQ(e.kind, tarn_engine::http::ErrorKind::Connect) << e.text;
}

// No handshake reads the system bundle on the engine thread: the store for a
// CA file is read once, on a pool thread, and every client after shares it,
// still refusing a certificate it does not hold.
TEST(CaStore, ReadOnceOnThePoolAndSharedByClients) {
  std::mutex mu;
  std::vector<std::thread::id> reads;
  tarn_engine::util::set_pause_hook([&](std::string_view point) {
    if (point != "http.ca_store.reading") return;
    std::lock_guard lock(mu);
    reads.push_back(std::this_thread::get_id());
  });
  // An extra CA file no other test uses, so that its store is not read yet.
  tarn_test::TempDir dir("tarn-ca-store");
  const std::filesystem::path extra = dir.path() / "extra.pem";
  std::filesystem::copy_file("/etc/ssl/certs/ca-certificates.crt", extra);
  asio::io_context io;
  tarn_test::ScriptedProvider tls(io.get_executor(), true);
  for (int i = 0; i < 3; ++i) {
    tarn_engine::http::Settings settings{.user_agent = "test", .extra_ca_file = extra.string()};
    auto client = *tarn_engine::http::Client::create(io.get_executor(), settings);
    const auto errors = tarn_test::run_async(io, handshakes(client, tls.base_url() + "/x", 1));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].kind, tarn_engine::http::ErrorKind::Connect) << errors[0].text;
  }
  tarn_engine::util::set_pause_hook({});
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_NE(reads[0], std::this_thread::get_id());
}

}  // namespace
}  // namespace socket_waits_test
