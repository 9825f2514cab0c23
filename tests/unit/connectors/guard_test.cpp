// The connectors' public-address guard: the address table against Python's
// ipaddress, the URL shapes it accepts, the Supabase scope exception, the
// lookup limiter and the checks a pinned client makes before it exists.
#include "tarn-engine/src/connectors/guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "tarn-engine/src/web/research_sources.hpp"
#include "tests/support/mcp/connector_server.hpp"
#include "tests/support/oracle.hpp"
#include "tests/support/run.hpp"

namespace guard_test {
namespace {

namespace asio = boost::asio;
namespace guard = tarn_engine::connectors::guard;
namespace web = tarn_engine::agent::research_sources;
using asio::ip::tcp;
using guard::GuardError;

// Boundaries of every range the table names, a step inside and outside each,
// and a fixed-seed spread over the whole of both families.
std::vector<std::string> sample_addresses() {
  std::vector<std::string> out;
  // Pairs of a network address and its prefix length. Both the ends of each range and their
  // neighbours are derived from these below.
  const std::vector<std::pair<std::string, int>> v4 = {
      {"0.0.0.0", 8},      {"10.0.0.0", 8},     {"127.0.0.0", 8},   {"224.0.0.0", 3},
      {"100.64.0.0", 10},  {"169.254.0.0", 16}, {"172.16.0.0", 12}, {"192.0.0.0", 16},
      {"192.88.99.0", 24}, {"192.168.0.0", 16}, {"198.18.0.0", 15}, {"198.51.100.0", 24},
      {"203.0.113.0", 24}, {"8.8.8.0", 24},
  };
  for (const auto& [net, bits] : v4) {
    const std::uint32_t first = asio::ip::make_address_v4(net).to_uint();
    const std::uint32_t last = first + static_cast<std::uint32_t>((std::uint64_t{1} << (32 - bits)) - 1);
    for (std::uint32_t a : {first - 1, first, first + 1, last - 1, last, last + 1})
      out.push_back(asio::ip::address_v4(a).to_string());
  }
  const std::vector<std::pair<std::string, int>> v6 = {
      {"2000::", 3}, {"2002::", 16}, {"2001::", 23}, {"2001:db8::", 32}, {"3fff::", 20},
      {"fc00::", 7}, {"fe80::", 10}, {"ff00::", 8},  {"64:ff9b::", 96},  {"::ffff:0.0.0.0", 96},
  };
  for (const auto& [net, bits] : v6) {
    auto first = asio::ip::make_address_v6(net).to_bytes();
    auto last = first;
    // Sets every bit after the prefix, counting from the top of each byte. For fe80:: with 10
    // bits, the second byte goes from 0x80 to 0xbf, so the range ends at febf:ffff and so on.
    for (int bit = bits; bit < 128; ++bit) last[bit / 8] |= static_cast<unsigned char>(0x80 >> (bit % 8));
    // Adds 1 or -1 to a 16-byte address, from the last byte up. While a byte leaves the range 0 to
    // 255, the same step is carried into the next one; 2001:: less one thus becomes
    // 2000:ffff:...:ffff. The carry equals the step only because the step is 1 or -1, so larger
    // steps would be wrong.
    auto step = [](asio::ip::address_v6::bytes_type b, int by) {
      for (int i = 15; i >= 0; --i) {
        const int v = b[i] + by;
        b[i] = static_cast<unsigned char>(v & 0xff);
        if (v >= 0 && v <= 0xff) break;
      }
      return b;
    };
    for (const auto& b : {step(first, -1), first, step(first, 1), step(last, -1), last, step(last, 1)})
      out.push_back(asio::ip::address_v6(b).to_string());
  }
  // Single addresses that are easy to get wrong: IPv4 embedded in IPv6, and pairs on either side
  // of an edge. 2001:1ff::1 is the last /32 block inside 2001::/23, and 2001:200::1 is just past
  // it.
  for (const char* named : {"::", "::1", "::8.8.8.8", "::ffff:8.8.8.8", "2001:200::1", "2001:1ff::1",
                            "3fff:1000::1", "3fff:fff::1", "192.0.1.5", "192.1.0.1", "100.63.255.255",
                            "100.128.0.0", "100.64.0.0", "2606:4700::1111"})
    out.emplace_back(named);
  // The seed is fixed and the engine's sequence is set by the C++ standard, so a failing address
  // comes up again on the next run.
  std::mt19937_64 random(72);
  for (int i = 0; i < 3000; ++i)
    out.push_back(asio::ip::address_v4(static_cast<std::uint32_t>(random())).to_string());
  for (int i = 0; i < 3000; ++i) {
    // Setting the top three bits of the first byte to 001 puts an address in 2000::/3: 0xff
    // becomes 0x3f.
    asio::ip::address_v6::bytes_type b;
    for (auto& byte : b) byte = static_cast<unsigned char>(random());
    // Half of them in global unicast, where the refused ranges are.
    if (i % 2 == 0) b[0] = static_cast<unsigned char>(0x20 | (b[0] & 0x1f));
    out.push_back(asio::ip::address_v6(b).to_string());
  }
  return out;
}

TEST(Guard, PublicAddressAgreesWithIpaddress) {
  const auto addresses = sample_addresses();
  std::string error;
  // All addresses go to the script in one call, and its answers are matched to them by position.
  // The size has to be checked before the loop indexes them.
  const auto expected = tarn_test::oracle("connector_public_address.py", addresses, error);
  ASSERT_TRUE(expected.is_array()) << error;
  ASSERT_EQ(expected.size(), addresses.size());
  int wrong = 0;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const bool got = guard::public_address(asio::ip::make_address(addresses[i]));
    // The count rises only on a mismatch, because && skips the increment otherwise. The first ten
    // are reported one by one; the total is checked after the loop.
    if (got != expected[i].get<bool>() && ++wrong <= 10)
      ADD_FAILURE() << addresses[i] << ": " << got << ", ipaddress says " << expected[i];
  }
  EXPECT_EQ(wrong, 0);
}

TEST(Guard, PublicUrl) {
  const std::string head = "https://example.com/";
  // The head is 20 characters, so 2028 letters fill the URL up to exactly 2048, the longest
  // accepted. The row with one more letter is refused.
  const std::string exact = head + std::string(2048 - head.size(), 'a');
  // Most refused rows set scoped to true, which shows that the flag opens nothing but the query on
  // the one Supabase address. Hosts are compared without regard to case or trailing dots. Query
  // names and values are checked after percent-decoding: read%5Fonly=tru%65 passes as
  // read_only=true, while a%2Fb is refused like a/b. Even a bare "?" counts as a query.
  const struct {
    std::string url;
    // Whether the query exception may apply. Without it, the same Supabase URLs are refused.
    bool scoped;
    bool accepted;
  } cases[] = {
      {"https://mcp.example.com/mcp", false, true},
      {"https://mcp.example.com", false, true},
      {"https://intranet/mcp", true, false},
      {"https://LOCALHOST./mcp", true, false},
      {"https://localhost/mcp", true, false},
      {"https://api.localhost/mcp", true, false},
      {"https://a.b.LocalHost../", true, false},
      {"https://127.0.0.1/mcp", true, false},
      {"https://[::1]/mcp", true, false},
      {"https://10.1.2.3/", true, false},
      {"https://192.0.1.5/", true, false},
      {"https://8.8.8.8/mcp", true, true},
      {"https://[2606:4700::1111]/mcp", true, true},
      {"https://127.1/", true, false},
      {"https://0x7f.0.0.1/", true, false},
      {"https://example.com:443/mcp", true, true},
      {"https://example.com:8443/mcp", true, false},
      {"https://example.com:80/mcp", true, false},
      {"http://example.com/mcp", true, false},
      {"ftp://example.com/mcp", true, false},
      {"https://user@example.com/mcp", true, false},
      {"https://user:pw@example.com/mcp", true, false},
      {"https://:pw@example.com/mcp", true, false},
      {"https://example.com/mcp#part", true, false},
      {"https://example.com/mcp?", true, false},
      {"https://example.com/mcp?a=b", true, false},
      {"/mcp", true, false},
      {"https:///mcp", true, false},
      {"not a url", true, false},
      {exact, false, true},
      {exact + "a", false, false},
      // The one query that may pass.
      {"https://mcp.supabase.com/mcp?", true, true},
      {"https://mcp.supabase.com/mcp?", false, false},
      {"https://mcp.supabase.com/mcp?project_ref=abc-DEF-123&read_only=true", true, true},
      {"https://mcp.supabase.com/mcp?project_ref=abc-DEF-123&read_only=true", false, false},
      {"https://mcp.supabase.com:443/mcp?read_only=false", true, true},
      {"https://MCP.SUPABASE.COM/mcp?read_only=false", true, true},
      {"https://mcp.supabase.com/mcp?read%5Fonly=tru%65", true, true},
      {"https://mcp.supabase.com/mcp?read_only=yes", true, false},
      {"https://mcp.supabase.com/mcp?read_only=TRUE", true, false},
      {"https://mcp.supabase.com/mcp?project_ref=" + std::string(64, 'a'), true, true},
      {"https://mcp.supabase.com/mcp?project_ref=" + std::string(65, 'a'), true, false},
      {"https://mcp.supabase.com/mcp?project_ref=", true, false},
      {"https://mcp.supabase.com/mcp?project_ref=a/b", true, false},
      {"https://mcp.supabase.com/mcp?project_ref=a%2Fb", true, false},
      {"https://mcp.supabase.com/mcp?project_ref=a+b", true, false},
      {"https://mcp.supabase.com/mcp?read_only=true&read_only=true", true, false},
      {"https://mcp.supabase.com/mcp?features=docs", true, false},
      {"https://mcp.supabase.com/mcp?read_only", true, false},
      {"https://mcp.supabase.com:8443/mcp?read_only=true", true, false},
      {"https://mcp.supabase.com/mcp/?read_only=true", true, false},
      {"https://mcp.supabase.com/MCP?read_only=true", true, false},
      {"https://other.supabase.com/mcp?read_only=true", true, false},
  };
  for (const auto& c : cases) {
    const auto got = guard::public_url(c.url, c.scoped);
    EXPECT_EQ(got.has_value(), c.accepted) << c.url << " scoped=" << c.scoped;
    // public_endpoint takes no flag and must agree with the scoped answer. The unscoped rows are
    // left out because the two may differ there, as for the Supabase queries.
    if (c.scoped) {
      EXPECT_EQ(guard::public_endpoint(c.url).has_value(), c.accepted) << c.url;
    }
  }
}

TEST(Guard, PublicUrlKeepsOneSpelling) {
  const struct {
    std::string url;
    // The exact spelling kept, or empty when the URL is refused. Scheme and host become lower
    // case, the default port goes and an empty path becomes "/", but the case of the path stays,
    // since a server may tell /Path from /path.
    std::string kept;
  } cases[] = {
      {"HTTPS://MCP.Example.COM:443/Path?", ""},
      {"HTTPS://MCP.Example.COM:443/Path", "https://mcp.example.com/Path"},
      {"https://mcp.example.com", "https://mcp.example.com/"},
  };
  for (const auto& c : cases) {
    const auto got = guard::public_url(c.url, true);
    EXPECT_EQ(got ? std::string(got->buffer()) : std::string(), c.kept) << c.url;
  }
}

TEST(Guard, BaseBuilder) {
  // The argument is the overall timeout; the connect timeout in the settings stays at 5 seconds
  // whatever is passed.
  const auto b = guard::base_builder(std::chrono::seconds(45));
  EXPECT_EQ(b.timeout, std::chrono::seconds(45));
  EXPECT_EQ(b.settings.user_agent, "Corvane/0.4.0");
  EXPECT_EQ(b.settings.connect_timeout, std::chrono::seconds(5));
  // Through a proxy, the connection would go to the proxy's address and not to the one that was
  // checked.
  EXPECT_TRUE(b.settings.no_proxy);
  EXPECT_FALSE(b.settings.allow_loopback_http);
}

// A resolver the test holds: each lookup waits until the test lets `n` go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Both counters only grow and are guarded by mu. entered counts the lookups that reached the
  // resolver, let_go how many of them may return in total.
  int entered = 0;
  int let_go = 0;
  void wait_entered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  void open(int n) {
    std::lock_guard lock(mu);
    let_go += n;
    // The test and the lookups wait on the same condition variable for different things, so a
    // single notify could wake the wrong one and leave the other asleep.
    cv.notify_all();
  }
};
// held_lookup is passed as a plain function and cannot capture anything, so it finds its gate
// here. Each test must set this before a lookup starts and keep its gate alive until the held
// lookups are done.
Gate* gate = nullptr;

std::optional<std::vector<tcp::endpoint>> held_lookup(const std::string&) {
  std::unique_lock lock(gate->mu);
  // The lookup's place in order of arrival, from 0. open(1) lets only number 0 return, and a
  // further open(4) raises the total to 5, which frees numbers 1 to 4.
  const int me = gate->entered++;
  gate->cv.notify_all();
  gate->cv.wait(lock, [&] { return gate->let_go > me; });
  return std::vector<tcp::endpoint>{{asio::ip::make_address("8.8.8.8"), 443}};
}

using Found = std::expected<std::vector<tcp::endpoint>, GuardError>;

struct Lookups {
  asio::io_context io;
  // The outer optional is empty until the lookup has finished; the inner value is then its
  // addresses or its error. The vector has its full size before any coroutine is started, so
  // results can be stored by index.
  std::vector<std::optional<Found>> results;
  explicit Lookups(int n) : results(n) {
    for (int i = 0; i < n; ++i) asio::co_spawn(io, lookup(i), asio::detached);
  }
  asio::awaitable<void> lookup(int i) {
    auto looking = guard::checked_addresses_with("example.com", &held_lookup);
    results[i] = co_await std::move(looking);
  }
  // Runs what is ready, until every lookup has started or is queued.
  void settle() {
    // An io_context that ran out of work is stopped, and poll would return at once without this.
    io.restart();
    // poll runs what is ready and never waits, so the loop ends although the lookups are still
    // held at the gate.
    while (io.poll() > 0) {
    }
  }
};

TEST(Guard, FifthLookupWaitsForAPermit) {
  Gate g;
  gate = &g;
  const auto& dns = guard::dns_capacity();
  // The limiter is shared by the whole process, so the counts below hold only if no earlier test
  // still has a permit out.
  ASSERT_EQ(dns.available(), 4u);
  Lookups lookups(5);
  lookups.settle();
  // The resolver blocks on other threads, so after settle the four may not have reached it yet.
  g.wait_entered(4);
  EXPECT_EQ(dns.available(), 0u);
  EXPECT_EQ(dns.waiting(), 1u);
  // One lookup returns: its permit passes to the fifth, which starts.
  lookups.io.restart();
  // The io_context needs a thread of its own, as this one has to work the gate meanwhile.
  std::thread runner([&] { lookups.io.run(); });
  g.open(1);
  // This can return only once the fifth lookup is in the resolver, and so only if the first one's
  // permit was passed on.
  g.wait_entered(5);
  g.open(4);
  // The runner writes the results, so they may be read only after the join.
  runner.join();
  for (const auto& r : lookups.results) {
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->size(), 1u);
  }
  EXPECT_EQ(dns.available(), 4u);
  gate = nullptr;
}

TEST(Guard, HungLookupsTimeOutButKeepTheirPermits) {
  Gate g;
  gate = &g;
  const auto& dns = guard::dns_capacity();
  ASSERT_EQ(dns.available(), 4u);
  Lookups lookups(5);
  // Returns when all five coroutines have ended. Nobody opens the gate, so the test really waits
  // here for the time limit.
  lookups.io.run();
  // All five gave up at their limit, the fifth while waiting for a permit;
  // the four lookups still in the resolver keep theirs.
  for (const auto& r : lookups.results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Found(std::unexpected(GuardError::Timeout)));
  }
  {
    std::lock_guard lock(g.mu);
    // The fifth never reached the resolver. The lock is needed because the four held threads share
    // this counter.
    EXPECT_EQ(g.entered, 4);
  }
  // A permit belongs to the running lookup and not to its caller. If a timeout gave it back,
  // repeated calls could pile up more than four blocked resolver threads.
  EXPECT_EQ(dns.available(), 0u);
  EXPECT_EQ(dns.waiting(), 0u);
  // The permits come back as the resolvers return, on the pool.
  g.open(4);
  asio::io_context io;
  int taken = tarn_test::run_to_end(io, [&]() -> asio::awaitable<int> {
    // Permits are held together until all four are in hand; dropped one by one, a single returned
    // permit could be counted four times. The deadline turns a lost permit into a smaller count
    // instead of a hang. Leaving the coroutine gives them all back, which the last count checks.
    std::vector<tarn_engine::connectors::Permits::Permit> held;
    for (int i = 0; i < 4; ++i)
      if (auto p = co_await dns.acquire(std::chrono::steady_clock::now() + std::chrono::seconds(5)))
        held.push_back(std::move(*p));
    co_return static_cast<int>(held.size());
  }());
  EXPECT_EQ(taken, 4);
  EXPECT_EQ(dns.available(), 4u);
  gate = nullptr;
}

// Names the pinned client may look up, through the test profile.
class PinnedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The profile is global to the process, so the one in use is saved here and put back in
    // TearDown.
    saved_ = web::profile();
    web::WebProfile p;
    p.test = true;
    // An ASSERT leaves only the lambda, not SetUp, but it still marks the test as failed.
    auto add = [&](const std::string& spec) { ASSERT_TRUE(web::add_resolve(p, spec)); };
    add("one.example.com=8.8.8.8");
    add("mixed.example.com=8.8.8.8");
    // A second entry for a name adds an address to it, so this name has one public and one private
    // address.
    add("mixed.example.com=192.168.1.1");
    add("loop.example.com=127.0.0.1");
    // Sixteen addresses are the most a name may have; the next name has one too many.
    for (int i = 1; i <= 16; ++i) add("sixteen.example.com=8.8.8." + std::to_string(i));
    for (int i = 1; i <= 17; ++i) add("seventeen.example.com=8.8.8." + std::to_string(i));
    web::use_profile(std::move(p));
  }
  void TearDown() override { web::use_profile(saved_); }

  // Returns the error, or nullopt when the client was built. A URL that does not parse counts as
  // Endpoint, like the ones the guard refuses itself.
  std::optional<GuardError> build(const std::string& url) {
    asio::io_context io;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return GuardError::Endpoint;
    // The lambda captures nothing and takes the URL by value, so the coroutine owns its copy and
    // does not depend on the local string.
    auto client =
        tarn_test::run_to_end(io, [](boost::urls::url u) -> asio::awaitable<std::optional<GuardError>> {
          auto c = co_await guard::pinned_client(std::chrono::seconds(15), u, false);
          if (!c) co_return c.error();
          co_return std::nullopt;
        }(boost::urls::url(*parsed)));
    return client;
  }

 private:
  web::WebProfile saved_;
};

TEST_F(PinnedClient, ChecksEveryAddressBeforeItExists) {
  const struct {
    std::string url;
    std::optional<GuardError> error;
  } cases[] = {
      {"https://one.example.com/mcp", std::nullopt},
      {"https://ONE.example.com./mcp", std::nullopt},
      {"https://sixteen.example.com/mcp", std::nullopt},
      {"https://8.8.4.4/mcp", std::nullopt},
      {"https://seventeen.example.com/mcp", GuardError::Address},
      {"https://mixed.example.com/mcp", GuardError::Address},
      {"https://loop.example.com/mcp", GuardError::Address},
      {"https://unlisted.example.com/mcp", GuardError::Address},
      {"https://one.example.com:8443/mcp", GuardError::Endpoint},
      {"http://one.example.com/mcp", GuardError::Endpoint},
      {"https://127.0.0.1/mcp", GuardError::Endpoint},
      {"https://one.example.com/mcp?x=1", GuardError::Endpoint},
  };
  for (const auto& c : cases) EXPECT_EQ(build(c.url), c.error) << c.url;
}

// Redirects from a pinned client: the answer itself, unless same-origin
// following was asked for, which stops at five requests.
TEST(PinnedClientRedirects, FollowsOnlyTheSameOriginAndOnlyFiveTimes) {
  // The status is that of the last answer. When following is on, /other leads to a second request
  // and its 404. Another host or another port is a different origin, so the 302 itself comes back
  // after one request. /redirect/again keeps redirecting until the fifth request, whose 302 is
  // returned and not turned into an error.
  const struct {
    std::string location;
    bool follow;
    unsigned status;
    std::size_t requests;
  } cases[] = {
      {"/other", false, 302, 1},
      {"/other", true, 404, 2},
      {"https://elsewhere.example.com/other", true, 302, 1},
      {"https://mcp.example.com:8443/other", true, 302, 1},
      {"/redirect/again", true, 302, 5},
  };
  for (const auto& c : cases) {
    // A new server for each case, so the request count starts from zero.
    tarn_test::ConnectorServer server(
        nlohmann::json::object({{"redirect", {{"status", 302}, {"location", c.location}}}}));
    asio::io_context io;
    const unsigned status =
        tarn_test::run_to_end(io, [](std::string url, bool follow) -> asio::awaitable<unsigned> {
          auto parsed = boost::urls::url(*boost::urls::parse_uri(url));
          auto pinning = guard::pinned_client(std::chrono::seconds(15), parsed, follow);
          auto pinned = co_await std::move(pinning);
          // 0 means no client was built, and 1 below means that sending failed. Neither is an HTTP
          // status, so a failed check shows which step went wrong.
          if (!pinned) co_return 0u;
          tarn_engine::http::Request request;
          request.url = url;
          auto sending = pinned->send(std::move(request));
          auto sent = co_await std::move(sending);
          co_return sent ? sent->status() : 1u;
        }(server.url("/redirect"), c.follow));
    EXPECT_EQ(status, c.status) << c.location << " follow=" << c.follow;
    // The status alone would not show how often a redirect was followed, as three different paths
    // end in 302 with following on.
    EXPECT_EQ(server.requests().size(), c.requests) << c.location << " follow=" << c.follow;
  }
}

}  // namespace
}  // namespace guard_test
