// The cloud account's pieces in-process: the session's JSON form, the expiry
// rules, the sign-in input checks, the display profile, the token's refresh
// margin on a set clock, and the sandbox backend's Daytona client.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "domain/api/credentials.hpp"
#include "domain/api/preferences.hpp"
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/cloud/profile.hpp"
#include "tarn-engine/src/cloud/sandbox_backend.hpp"
#include "tarn-engine/src/cloud/session.hpp"
#include "tarn-engine/src/cloud/sign_in.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/sandbox/daytona/client.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tests/support/engine_fixture.hpp"

namespace account_test {
namespace {

namespace asio = boost::asio;
namespace cloud = tarn_engine::cloud;
using nlohmann::json;
using tarn_domain::protocol::ErrorCode;

TEST(CloudSession, WrittenInOrderReadLeniently) {
  // The text is compared exactly, so field order matters, and an unset email or profile is left
  // out instead of written as null.
  EXPECT_EQ(cloud::session_json({.access_token = "a", .refresh_token = "r", .expires_at = 5}),
            R"({"access_token":"a","refresh_token":"r","expires_at":5})");
  EXPECT_EQ(cloud::session_json({.access_token = "a",
                                 .refresh_token = "r",
                                 .expires_at = -1,
                                 .email = "e@x",
                                 .profile = json{{"id", 1}}}),
            R"({"access_token":"a","refresh_token":"r","expires_at":-1,"email":"e@x","profile":{"id":1}})");
  struct Case {
    const char* text;
    bool readable;
  };
  // Reading is looser about shape than about content. Field order is free, unknown fields are
  // ignored and a null optional field is accepted, but expires_at must be an integer, tokens must
  // be non-empty and free of whitespace, and a repeated key rejects the whole text.
  const Case cases[] = {
      {R"({"refresh_token":"r","expires_at":1,"access_token":"a"})", true},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1,"email":null,"profile":null,"extra":[1]})",
       true},
      {R"({"access_token":"a","refresh_token":"r"})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1.5})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"1"})", false},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":1})", false},
      {R"({"access_token":"a b","refresh_token":"r","expires_at":1})", false},
      {R"({"access_token":"a","refresh_token":"r\n","expires_at":1})", false},
      {R"({"access_token":"","refresh_token":"r","expires_at":1})", false},
      {"not json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cloud::read_session(c.text).has_value(), c.readable) << c.text;
  auto read = cloud::read_session(R"({"access_token":"a","refresh_token":"r","expires_at":1,"email":null})");
  ASSERT_TRUE(read);
  // An explicit null email and an absent profile end up the same way, as unset.
  EXPECT_FALSE(read->email);
  EXPECT_FALSE(read->profile);
}

// An integer expires_at wins and is used as it is, even when negative. Otherwise expires_in is
// added to the current time, and if that is unusable too the session gets one hour.
TEST(CloudSession, ExpiryRules) {
  constexpr std::int64_t NOW = 1'000'000;
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    json answer;
    std::int64_t expected;
  };
  // Worked from NOW = 1,000,000: 9223372036854775808 is one more than a signed 64-bit integer
  // holds, so that expires_at is passed over and expires_in 60 gives 1,000,060. An expires_in of
  // the 64-bit maximum would overflow the sum, so the one-hour default gives 1,003,600.
  const Case cases[] = {
      {{{"expires_at", 1700000000}, {"expires_in", 3600}}, 1700000000},
      {{{"expires_at", 1700000000.5}, {"expires_in", 3600}}, NOW + 3600},
      {json::object(), NOW + 3600},
      {{{"expires_in", -5}}, NOW - 5},
      {{{"expires_at", -7}}, -7},
      {json::parse(R"({"expires_at":9223372036854775808,"expires_in":60})"), NOW + 60},
      {{{"expires_in", max}}, NOW + 3600},
      {{{"expires_at", "1700000000"}}, NOW + 3600},
      {json("not an object"), NOW + 3600},
  };
  for (const Case& c : cases) EXPECT_EQ(cloud::expiry_of(c.answer, NOW), c.expected) << c.answer.dump();
}

TEST(CloudSignIn, AddressRedirectAndFormEncoding) {
  // Surrounding whitespace is trimmed, the no-break space included, and letter case is kept. A
  // lone "@" passes because the check asks for little more than an @ and no inner whitespace.
  EXPECT_EQ(cloud::valid_email("  Person@Example.com\u00a0").value(), "Person@Example.com");
  EXPECT_EQ(cloud::valid_email("@").value(), "@");
  for (std::string bad : {std::string("a b@c"), std::string("a\tb@c"), std::string("a\u3000b@c"),
                          std::string("abc"), std::string(254, 'a') + "@"})
    EXPECT_EQ(cloud::valid_email(bad).error().message, "that is not an email address") << bad;
  // The length limit is 254 with the @ counted: 253 letters plus @ pass, while 254 plus @ make 255
  // and are refused above.
  EXPECT_TRUE(cloud::valid_email(std::string(253, 'a') + "@"));

  EXPECT_EQ(cloud::loopback_redirect("http://127.0.0.1:5000/auth/callback").value(),
            "http://127.0.0.1:5000/auth/callback");
  // The address comes back normalised: the scheme is lowered and port 05000 becomes 5000, while
  // the fragment is kept.
  EXPECT_EQ(cloud::loopback_redirect("HTTP://127.0.0.1:05000/auth/callback#x").value(),
            "http://127.0.0.1:5000/auth/callback#x");
  // This message is for addresses that parse but have the wrong form. Port 80, the default for
  // http, is refused just like a missing port, and the path is compared with its case.
  const std::string loopback = "the redirect must be http://127.0.0.1:<port>/auth/callback";
  for (const char* bad : {"http://127.0.0.1/auth/callback", "http://127.0.0.1:/auth/callback",
                          "http://127.0.0.1:80/auth/callback", "http://u@127.0.0.1:5000/auth/callback",
                          "http://127.0.0.2:5000/auth/callback", "http://127.0.0.1:5000/auth/Callback"})
    EXPECT_EQ(cloud::loopback_redirect(bad).error().message, loopback) << bad;
  // These do not parse as an absolute URL at all and get the shorter message: no scheme, a port
  // above 65535, an unclosed bracket.
  for (const char* bad : {"", "127.0.0.1:5000", "http://127.0.0.1:99999/auth/callback", "http://[/"})
    EXPECT_EQ(cloud::loopback_redirect(bad).error().message, "bad redirect") << bad;

  // Form encoding differs from plain percent-encoding: a space becomes "+" and "~" is escaped,
  // while "*" stays.
  EXPECT_EQ(cloud::form_encode("http://127.0.0.1:5/a b~*"), "http%3A%2F%2F127.0.0.1%3A5%2Fa+b%7E*");
}

// A session whose access token carries `claims` and, given, a profile.
cloud::Session with(json claims, std::optional<json> profile = std::nullopt) {
  // The token has the three dot-separated parts of a JWT, with the claims as base64url JSON in the
  // middle part, which is where display_profile finds them.
  return {.access_token = "h." + tarn_engine::util::encode_base64url(claims.dump()) + ".s",
          .refresh_token = "r",
          .expires_at = 1,
          .profile = std::move(profile)};
}

// One source is chosen for all three values. When the session has a profile the claims are not
// consulted, even for a field the profile lacks, so the second row ends with no provider.
TEST(CloudProfile, PictureNameAndProviderFromTheProfileElseTheClaims) {
  const std::string gh = "https://avatars.githubusercontent.com/u/1?v=4";
  // Puts the given fields under user_metadata and sets the provider to github, which is why rows
  // about a refused picture still expect "github".
  auto meta = [](json m) {
    return json{{"user_metadata", std::move(m)}, {"app_metadata", {{"provider", "github"}}}};
  };
  struct Case {
    const char* what;
    cloud::Session session;
    // A refused or missing value is expected as unset, not as an error, and does not affect the
    // other two. An unknown provider such as gitlab is dropped in the same way.
    std::optional<std::string> avatar, name, provider;
  };
  // Names are cleaned before use. A username of only spaces is skipped in favour of user_name,
  // whose 200 letters are cut to 120. Control characters, U+0085 among them, are removed and the
  // ends trimmed, giving "Ada". That literal is split after \x7f because the following d would
  // otherwise be read as part of the hex escape.
  const std::string long_name(200, 'n');
  // A picture must be https, without port or user info, on a host that matches at a dot, so
  // evilgoogleusercontent.com fails. A string avatar_url settles the choice even when it is then
  // refused: the http one leaves no picture although an https one follows. An avatar_url of 5 is
  // not a string, so picture is tried.
  const Case cases[] = {
      {"claims", with(meta({{"avatar_url", gh}, {"name", "Ada"}})), gh, "Ada", "github"},
      {"a profile wins whole",
       with(meta({{"name", "Claims"}}), json{{"user_metadata", {{"full_name", "Prof"}}}}), std::nullopt,
       "Prof", std::nullopt},
      {"http avatar, https picture",
       with(meta({{"avatar_url", "http://avatars.githubusercontent.com/u/1"},
                  {"picture", "https://lh3.googleusercontent.com/a"}})),
       std::nullopt, std::nullopt, "github"},
      {"picture when no avatar",
       with(meta({{"avatar_url", 5}, {"picture", "https://lh3.googleusercontent.com/a"}})),
       "https://lh3.googleusercontent.com/a", std::nullopt, "github"},
      {"a host that only contains the domain",
       with(meta({{"avatar_url", "https://evilgoogleusercontent.com/a"}})), std::nullopt, std::nullopt,
       "github"},
      {"a port", with(meta({{"avatar_url", "https://avatars.githubusercontent.com:8443/u"}})), std::nullopt,
       std::nullopt, "github"},
      {"user info", with(meta({{"avatar_url", "https://u:p@avatars.githubusercontent.com/u"}})), std::nullopt,
       std::nullopt, "github"},
      {"a long name, spaces first", with(meta({{"username", "   "}, {"user_name", long_name}})), std::nullopt,
       std::string(120, 'n'), "github"},
      {"control characters",
       with(meta({{"name",
                   " A\x01\x7f"
                   "d\u0085a "}})),
       std::nullopt, "Ada", "github"},
      {"an unknown provider", with(json{{"app_metadata", {{"provider", "gitlab"}}}}), std::nullopt,
       std::nullopt, std::nullopt},
      {"no claims",
       {.access_token = "nodot", .refresh_token = "r"},
       std::nullopt,
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const cloud::DisplayProfile got = cloud::display_profile(c.session);
    EXPECT_EQ(got.avatar_url, c.avatar);
    EXPECT_EQ(got.display_name, c.name);
    EXPECT_EQ(got.provider, c.provider);
  }
}

// What one daytona() call built: the client's base and bearer, or the failure.
struct Built {
  // Decides which fields mean something: base, bearer and timeout when true, message and code when
  // false.
  bool ok = false;
  std::string base, bearer, message;
  ErrorCode code{};
  std::optional<std::chrono::milliseconds> timeout;
};
// The engine is taken by value so that the coroutine frame holds a reference to it while
// suspended.
asio::awaitable<Built> built(std::shared_ptr<tarn_engine::Engine> engine) {
  auto client = co_await cloud::daytona(*engine);
  if (!client) co_return Built{.message = client.error().message, .code = client.error().code};
  auto auth = client->auth({});
  // EXPECT is needed here because the ASSERT macros use a plain return, which a coroutine may not
  // contain. The order is checked as well: the bearer header first, marked sensitive, then the
  // source header.
  EXPECT_EQ(auth.headers.size(), 2u);
  EXPECT_TRUE(auth.headers[0].sensitive);
  EXPECT_EQ(auth.headers[1].name, "x-daytona-source");
  EXPECT_EQ(auth.headers[1].value, "corvane");
  co_return Built{
      .ok = true, .base = client->base(), .bearer = auth.headers[0].value, .timeout = auth.timeout};
}

// An engine whose cloud points at a loopback port where nothing listens.
class CloudEngine : public ::testing::Test {
 protected:
  // The variables must be set before the engine opens and are cleared right after it, so the
  // engine has to keep the values it read while opening.
  void SetUp() override {
    ::setenv("TARN_CLOUD_GATEWAY", "https://127.0.0.1:9/", 1);
    ::setenv("TARN_SUPABASE_URL", "https://127.0.0.1:9", 1);
    ::setenv("TARN_SUPABASE_ANON_KEY", "anon", 1);
    auto e = tarn_test::open_engine(io_, tmp_ / "data");
    for (const char* name : {"TARN_CLOUD_GATEWAY", "TARN_SUPABASE_URL", "TARN_SUPABASE_ANON_KEY"})
      ::unsetenv(name);
    // Checked after the variables are cleared, so a failed open does not leave them set for later
    // tests.
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
    // The clock reads now_ms_ at the time of the call, so a test moves time by changing that
    // member.
    engine_->cloud().use_clock([this] { return now_ms_; });
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    // An io_context that has run out of work stays stopped, and a further run would return at once
    // without this restart.
    io_.restart();
    return tarn_test::run_async(io_, std::move(aw));
  }
  // Takes seconds, while now_ms_ is in milliseconds, so callers divide by 1000 first. The session
  // goes in as the "tarn-cloud" credential, in the same JSON form that session_json writes.
  void store(std::int64_t expires_at) {
    auto set = run(engine_->credentials().set_credential(
        "tarn-cloud",
        cloud::session_json({.access_token = "tok", .refresh_token = "ref", .expires_at = expires_at})));
    // A failed ASSERT in a helper leaves only the helper; the calling test carries on, already
    // marked as failed.
    ASSERT_TRUE(set) << set.error().message;
  }
  // The update is passed both as a typed request and as raw JSON, and the two must describe the
  // same change. The command id contains the name, so switching from "cloud" to "daytona" is two
  // distinct commands.
  void backend(const char* name) {
    auto request = tarn_domain::json::from_value<tarn_domain::api::PreferencesUpdateRequest>(
        json{{"client_command_id", std::string("b-") + name}, {"patch", {{"sandbox", name}}}});
    ASSERT_TRUE(request);
    auto done = run(engine_->preference_store().update_preferences(
        *request, json{{"client_command_id", std::string("b-") + name}, {"patch", {{"sandbox", name}}}}));
    ASSERT_TRUE(done) << done.error().message;
  }

  // Members are destroyed in reverse order, so engine_ lets go of the engine before tmp_ and the
  // io_context it was opened on go away.
  asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-cloud-unit"};
  std::shared_ptr<tarn_engine::Engine> engine_;
  std::int64_t now_ms_ = 1'800'000'000'000;
};

TEST_F(CloudEngine, TheTokenIsRenewedAtTwoMinutesLeftNotBefore) {
  const std::int64_t now_s = now_ms_ / 1000;
  // With 121 seconds left the stored token is handed out and no renewal is sent.
  store(now_s + 121);
  EXPECT_EQ(run(engine_->cloud().cloud_token(engine_->cloud().config())).value(), "tok");
  EXPECT_EQ(engine_->cloud().refreshes_sent(), 0u);
  // Exactly 120 seconds left already counts as due. Nothing answers on the loopback port, so the
  // renewal fails, and the caller gets that error instead of the token that still has two minutes
  // to run.
  store(now_s + 120);
  auto due = run(engine_->cloud().cloud_token(engine_->cloud().config()));
  ASSERT_FALSE(due);
  EXPECT_EQ(due.error().code, ErrorCode::SandboxUnavailable);
  EXPECT_TRUE(due.error().message.starts_with("could not renew your sign-in: ")) << due.error().message;
  // The counter includes attempts that failed.
  EXPECT_EQ(engine_->cloud().refreshes_sent(), 1u);
  // The failed renewal kept the session: still signed in, however old it is.
  now_ms_ += 86'400'000;
  // The clock now stands 86,280 seconds past the stored expiry; being signed in depends on having
  // a session, not on its age.
  EXPECT_TRUE(run(engine_->cloud().cloud_signed_in()).value());
}

TEST_F(CloudEngine, TheDaytonaClientOfEachBackend) {
  // An hour left is well outside the renewal margin, so no request goes to the dead port.
  store(now_ms_ / 1000 + 3600);
  backend("cloud");
  const Built via_gateway = run(built(engine_));
  ASSERT_TRUE(via_gateway.ok) << via_gateway.message;
  // The gateway was set with a trailing slash, which is dropped before "/api" is added.
  EXPECT_EQ(via_gateway.base, "https://127.0.0.1:9/api");
  EXPECT_EQ(via_gateway.bearer, "Bearer tok");
  EXPECT_EQ(via_gateway.timeout, tarn_engine::sandbox::daytona::Client::REQUEST_LIMIT);
  // Checking the runtime builds the client and asks the service nothing.
  EXPECT_TRUE(run(engine_->local_sandbox().require_runtime()));

  // The change takes effect on the open engine at the next client build. The cloud session is
  // still stored, yet it is not used in place of the missing Daytona key.
  backend("daytona");
  const Built missing = run(built(engine_));
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.code, ErrorCode::SandboxUnavailable);
  EXPECT_EQ(missing.message,
            "Daytona is chosen as the sandbox but no Daytona API key is stored: add it in Settings");
  // The runtime check passes on the reason from building the client, so both paths show the user
  // the same text.
  EXPECT_EQ(run(engine_->local_sandbox().require_runtime()).error().message, missing.message);
  ASSERT_TRUE(run(engine_->credentials().set_credential("daytona", "dt-key")));
  const Built own = run(built(engine_));
  ASSERT_TRUE(own.ok) << own.message;
  EXPECT_EQ(own.base, tarn_engine::DEFAULT_DAYTONA_URL);
  EXPECT_EQ(own.bearer, "Bearer dt-key");

  // Both trailing slashes are removed from the base, not just one.
  auto client =
      tarn_engine::sandbox::daytona::Client::create(io_.get_executor(), "https://d.example/api//", "k");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base(), "https://d.example/api");
  EXPECT_EQ(tarn_engine::sandbox::daytona::fail("client", "cause"), "Daytona: client: cause");
}

// Does without the fixture, whose SetUp would configure the cloud. The variables have to be
// cleared before the engine opens.
TEST(CloudEngineOff, TheCloudBackendWithoutTheCloud) {
  asio::io_context io;
  tarn_test::TempDir tmp("tarn-cloud-off");
  for (const char* name : {"TARN_CLOUD_GATEWAY", "TARN_SUPABASE_URL", "TARN_SUPABASE_ANON_KEY"})
    ::unsetenv(name);
  auto engine = tarn_test::open_engine(io, tmp / "data").value();
  auto request = tarn_domain::json::from_value<tarn_domain::api::PreferencesUpdateRequest>(
      json{{"client_command_id", "c"}, {"patch", {{"sandbox", "cloud"}}}});
  // Choosing the cloud backend is accepted even though no cloud is configured; the refusal comes
  // later, when the client is built.
  ASSERT_TRUE(tarn_test::run_async(
      io, engine->preference_store().update_preferences(
              *request, json{{"client_command_id", "c"}, {"patch", {{"sandbox", "cloud"}}}})));
  io.restart();
  const Built got = tarn_test::run_async(io, built(engine));
  ASSERT_FALSE(got.ok);
  EXPECT_EQ(got.code, ErrorCode::SandboxUnavailable);
  EXPECT_EQ(got.message, "Corvane Cloud is not available in this build");
  io.restart();
  // Without a cloud the question still succeeds, and the answer is false.
  EXPECT_FALSE(tarn_test::run_async(io, engine->cloud().cloud_signed_in()).value());
}

}  // namespace
}  // namespace account_test
