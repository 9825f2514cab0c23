// Sign-in of a remote MCP endpoint against a loopback HTTPS authorization
// server: the tests are the browser (they GET the authorization URL and
// follow its redirect to the loopback listener). Also the token store, the
// token lifetime rules and refresh, single-flight included.
#include "tarn-engine/src/connectors/oauth/oauth.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/connectors/connectors.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/platform/secret_store.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/run.hpp"
#include "tests/support/session_keyring.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web/oauth_service.hpp"

namespace oauth_test {
namespace {

namespace asio = boost::asio;
namespace oauth = tarn_engine::connectors::oauth;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using oauth::AuthErr;
using tarn_engine::CancellationToken;
using tarn_engine::credentials::CredentialBackend;
using tcp = asio::ip::tcp;

// An owned string lets expectations compare the wording itself, so a mismatch prints two sentences
// and not two enumerators.
std::string text_of(AuthErr e) { return std::string(oauth::message(e)); }

// The test's guard: only the service's own origin counts as public.
bool ours(std::string_view url, const std::string& origin) { return url.starts_with(origin + "/"); }

// The arguments are taken by value because a coroutine starts with its frame, and references to
// the caller's strings could dangle once it suspends. An empty result covers both a URL outside
// the service's origin and a client that could not be created, so the caller sees one kind of
// refusal.
asio::awaitable<std::optional<tarn_engine::http::Client>> pin(std::string url, std::string origin,
                                                              std::string ca) {
  if (!ours(url, origin)) co_return std::nullopt;
  tarn_engine::http::Settings settings;
  settings.user_agent = "Corvane/0.4.0";
  settings.connect_timeout = std::chrono::seconds(5);
  // The loopback service presents a certificate from the CA made for this test run, which the
  // system's own roots do not know. Without this file the TLS handshake would fail.
  settings.extra_ca_file = ca;
  settings.no_proxy = true;
  auto executor = co_await asio::this_coro::executor;
  auto c = tarn_engine::http::Client::create(executor, std::move(settings));
  if (!c) co_return std::nullopt;
  co_return std::move(*c);
}

// What the browser saw of one answer. A status of 0 means that the request got no answer at all,
// so it can't be confused with an HTTP status.
struct Page {
  unsigned status = 0;
  std::string location;
  std::string body;
};

// Makes one request and reports the redirect target without following it; `browse` takes the next
// step itself with another client. A missing Location header becomes an empty string.
asio::awaitable<Page> fetch(tarn_engine::http::Client client, std::string url) {
  tarn_engine::http::Request request;
  request.url = std::move(url);
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return Page{};
  Page page{
      .status = sent->status(), .location = std::string(sent->header("location").value_or("")), .body = {}};
  // There are two ways out: a failed read ends the loop condition, and an empty optional inside a
  // good result marks the end of the body. A body cut off midway is returned as far as it came, so
  // callers compare the text as well as the status.
  while (auto chunk = co_await sent->next_chunk()) {
    if (!*chunk) break;
    page.body += **chunk;
  }
  co_return page;
}

// Every byte the listener sends back for `bytes` on one connection.
asio::awaitable<std::string> raw(std::uint16_t port, std::string bytes) {
  tcp::socket s(co_await asio::this_coro::executor);
  // as_tuple turns a failed connect into a value. Tests use the word "refused" to assert that the
  // port is closed, so a connect error must not throw here.
  auto [ec] = co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "refused";
  // Empty input sends nothing and leaves the connection open, which is how the tests play a client
  // that connects and stays silent.
  if (!bytes.empty()) co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  std::string out;
  std::array<char, 4096> piece{};
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    out.append(piece.data(), n);
    // Any error ends the reading, end of file included. The helper therefore returns only after
    // the peer closes or breaks the connection, and an answer that left it open would keep the
    // caller waiting.
    if (rec) break;
  }
  co_return out;
}

// The exact bytes expected from the listener, header order and spelling included. The length is
// computed from the body, so a page can be changed in one place without a stale Content-Length.
std::string answer(unsigned status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

// The three pages are compared byte for byte with what the listener sends, so a change in their
// markup has to be made here as well.
const std::string CONNECTED =
    "<!doctype html><meta charset=\"utf-8\"><title>Corvane</title><body "
    "style=\"font:15px -apple-system,sans-serif;padding:48px\"><h2>Connected</h2><p>You can close this tab "
    "and "
    "return to Corvane.</p>";
const std::string FAILED =
    "<!doctype html><meta charset=\"utf-8\"><title>Corvane</title><body "
    "style=\"font:15px -apple-system,sans-serif;padding:48px\"><h2>Connection failed</h2><p>Return to "
    "Corvane "
    "and try again.</p>";
const std::string NOT_GRANTED =
    "<!doctype html><meta charset=\"utf-8\"><title>Corvane</title><body "
    "style=\"font:15px -apple-system,sans-serif;padding:48px\"><h2>Access was not granted</h2><p>Return to "
    "Corvane.</p>";

// Values come back percent-decoded, so they compare directly with plain URLs and scopes. For a
// repeated key the last value wins. A text that is not an absolute URI gives an empty map, and the
// callers' `at` then throws and fails the test.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return out;
  for (auto p : u->params()) out[std::string(p.key)] = std::string(p.value);
  return out;
}

// Unix time in seconds, the unit of `token_received_at`. Tests subtract from it to make a stored
// token look older without waiting.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Holds one set of loopback certificates for a whole test suite. GoogleTest calls the two static
// functions once around all of the suite's tests, which spares each test from making keys again.
class OAuthCerts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new tarn_test::TempDir("tarn-oauth-certs");
    ASSERT_TRUE(tarn_test::make_loopback_certs(certs_->path()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    // Cleared after the delete so that the pointer doesn't dangle if the suite is set up again in
    // the same process.
    certs_ = nullptr;
  }
  static tarn_test::TempDir* certs_;
};
tarn_test::TempDir* OAuthCerts::certs_ = nullptr;

// Each test gets a fresh service, an empty backend and its own event loop. The order of the
// members matters, because they are initialized in declaration order: `service` needs `dir`, and
// `endpoint` asks `service` for its URL.
class SignIn : public OAuthCerts {
 protected:
  asio::io_context io;
  tarn_test::TempDir dir{"tarn-oauth"};
  tarn_test::OAuthService service{certs_->path(), dir.path()};
  CredentialBackend backend = CredentialBackend::in_memory();
  std::string ca = (certs_->path() / "ca.pem").string();
  std::string endpoint = service.url() + "/mcp";
  // The silent connection waits out `head`; long enough that a busy machine
  // still delivers the other requests' heads in time.
  oauth::Waits waits{.whole = std::chrono::seconds(15), .head = std::chrono::seconds(1)};

  // Replaces the three decisions of the network guard with ones that accept this service alone.
  // The lambdas copy `origin` and `ca` instead of capturing the fixture, so the shared object
  // doesn't depend on the fixture's lifetime.
  std::shared_ptr<const oauth::Reach> reach() {
    auto r = std::make_shared<oauth::Reach>();
    const std::string origin = service.url();
    r->public_endpoint = [origin](std::string_view u) { return ours(u, origin); };
    // Stricter than the endpoint rule above, as it also refuses a query: with "/mcp?read_only=1"
    // the endpoint check passes and this one fails.
    r->public_url = [origin](std::string_view u) { return ours(u, origin) && u.find('?') == u.npos; };
    // This lambda is not a coroutine itself. It copies its captures into the frame of `pin`, so
    // the returned awaitable stays valid even if the lambda is gone by the time it runs.
    r->pinned_client = [origin, ca = ca](std::string url, std::chrono::milliseconds) {
      return pin(std::move(url), origin, ca);
    };
    return r;
  }

  // Dereferences the result unchecked, so `key` has to be a valid one. Each call makes a new store
  // over the same backend, and stores with equal keys therefore see the same record.
  oauth::KeychainCredentialStore store(std::string_view key = "test") {
    return *oauth::KeychainCredentialStore::make(backend, key);
  }

  tarn_engine::http::Client https() {
    return *tarn_engine::http::Client::create(io.get_executor(),
                                              {.user_agent = "browser", .extra_ca_file = ca});
  }
  tarn_engine::http::Client loopback() {
    return *tarn_engine::http::Client::create(io.get_executor(),
                                              {.user_agent = "browser", .allow_loopback_http = true});
  }

  // Runs the first half of a sign-in: on success the result carries the URL for the browser and
  // the port of the loopback listener. It has to be handed to `with_flow` for the callback to be
  // processed.
  oauth::Auth<oauth::PendingAuthorization> begin(std::optional<std::string> scopes = std::nullopt,
                                                 std::optional<std::string> url = std::nullopt) {
    return tarn_test::run_to_end(
        io, oauth::begin(store(), std::nullopt, url.value_or(endpoint), scopes, reach()));
  }

  // What the browser does with the authorization URL: the provider's 302,
  // then the page the loopback listener answers.
  asio::awaitable<Page> browse(std::string url) {
    auto first = co_await fetch(https(), std::move(url));
    // An answer other than the redirect is returned as it is, so a refusal by the provider shows
    // up in the test instead of a failed second request.
    if (first.status != 302) co_return first;
    co_return co_await fetch(loopback(), first.location);
  }

  // The authorization server's redirect for `url`, without following it.
  std::string redirect_of(const std::string& url) {
    // Lets a test take the real code and state, alter them or send them raw, where `browse` would
    // deliver them to the listener at once.
    return tarn_test::run_to_end(io, fetch(https(), url)).location;
  }

  // Runs the completion beside `browser` until both end.
  template <class F>
  auto with_flow(oauth::PendingAuthorization p, F browser, CancellationToken cancel = {}) {
    // The inner coroutine captures nothing and receives all it needs as parameters, so its frame
    // owns them. That matters most for `b`: a coroutine lambda keeps its captures in the lambda
    // object, which has to outlive the awaitable it returned.
    auto both = [](oauth::PendingAuthorization p, CancellationToken c, oauth::Waits w,
                   F b) -> asio::awaitable<std::pair<oauth::Auth<void>, decltype(b().await_resume())>> {
      // The operator waits for both sides, so a browser that reads until its connection closes
      // also holds up the result. The browser must return a value, since void can't be put in the
      // pair.
      auto [done, seen] = co_await (oauth::complete(std::move(p), c, w) && b());
      co_return std::pair{std::move(done), std::move(seen)};
    };
    // `waits` is copied here. A test that wants other limits has to set them before this call.
    return tarn_test::run_to_end(io, both(std::move(p), cancel, waits, std::move(browser)));
  }

  // An absent entry and a failed read both come back empty. Tests that need to tell them apart
  // call `read` on the store directly.
  std::optional<oauth::Credentials> stored(std::string_view key = "test") {
    auto got = tarn_test::run_to_end(io, store(key).read());
    return got ? *got : std::nullopt;
  }

  // Signs in through the whole flow; the stored record.
  oauth::Credentials signed_in() {
    auto p = begin();
    // EXPECT is used because GoogleTest's ASSERT macros return without a value, which a function
    // returning a record doesn't allow.
    EXPECT_TRUE(p) << (p ? "" : text_of(p.error()));
    // The URL is copied before `p` is moved into the flow, and the lambda holds its own copy too.
    const std::string url = p->url;
    auto [done, page] = with_flow(std::move(*p), [&, url] { return browse(url); });
    EXPECT_TRUE(done);
    EXPECT_EQ(page.body, CONNECTED);
    return *stored();
  }

  // Saves `c` under the key, so that the next `token` call works from exactly this record. It is
  // how tests age a token or change where it belongs.
  void plant(const oauth::Credentials& c, std::string_view key = "test") {
    ASSERT_TRUE(tarn_test::run_to_end(io, store(key).save(c)));
  }

  // The outcome has three forms: an error, a success holding nothing when there is no sign-in, and
  // a success holding the token. Hence the double check `t && *t` in the tests.
  oauth::Auth<std::optional<std::string>> token(std::string_view key = "test") {
    return tarn_test::run_to_end(io, oauth::access_token(store(key), endpoint, reach()));
  }
};

TEST_F(SignIn, AuthorizationUrlRegistrationAndCallbackStoreTheTokens) {
  // The scopes are given with a comma and a space. Both the URL and the registration must carry
  // them joined by a single space.
  auto p = begin("tools.read, tools.write");
  ASSERT_TRUE(p) << text_of(p.error());
  const auto q = query_of(p->url);
  EXPECT_TRUE(p->url.starts_with(service.url() + "/authorize?"));
  EXPECT_EQ(q.at("redirect_uri"), "http://127.0.0.1:" + std::to_string(p->port) + "/callback");
  EXPECT_EQ(q.at("code_challenge_method"), "S256");
  // A SHA-256 digest has 32 bytes, which makes 43 characters in base64url without padding. A
  // padded value would have 44.
  EXPECT_EQ(q.at("code_challenge").size(), 43u);
  EXPECT_EQ(q.at("resource"), endpoint);
  EXPECT_EQ(q.at("scope"), "tools.read tools.write");
  EXPECT_GE(q.at("state").size(), 16u);

  const auto reg = service.requests("/register");
  ASSERT_EQ(reg.size(), 1u);
  const std::string redirect = q.at("redirect_uri");
  // The body is compared as text, which fixes the order of its members as well as their values.
  // The redirect URI must be the one from the authorization URL, port included.
  EXPECT_EQ(
      reg[0]["body"].get<std::string>(),
      R"({"client_name":"Corvane","redirect_uris":[")" + redirect +
          R"("],"grant_types":["authorization_code","refresh_token"],"token_endpoint_auth_method":"none",)"
          R"("response_types":["code"],"scope":"tools.read tools.write","application_type":"native"})");
  const std::string client_id = q.at("client_id");
  EXPECT_TRUE(client_id.starts_with("client-"));

  const std::string url = p->url;
  auto [done, page] = with_flow(std::move(*p), [&, url] { return browse(url); });
  EXPECT_TRUE(done) << text_of(done.error());
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, CONNECTED);

  // Reads the backend directly, past the store's own parsing, because the layout of the stored
  // text is what is checked here.
  auto raw_record = backend.get_secret("connector.test");
  ASSERT_TRUE(raw_record && *raw_record);
  // An ordered parse keeps the members as they stand in the text; the plain json type would sort
  // them and make the check of the key order meaningless.
  const auto record = nlohmann::ordered_json::parse(**raw_record);
  std::vector<std::string> keys;
  for (auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "token_response", "granted_scopes",
                                            "token_received_at", "issuer", "endpoint", "token_endpoint"}));
  EXPECT_EQ(record["client_id"], client_id);
  // The tokens are bound to where they were issued.
  EXPECT_EQ(record["endpoint"], endpoint);
  EXPECT_EQ(record["token_endpoint"], service.url() + "/token");
  EXPECT_EQ(record["token_response"].begin().key(), "access_token");
  // No space anywhere means that the record is written compactly, without indentation or blanks
  // after separators.
  EXPECT_EQ((**raw_record).find(' '), std::string::npos);
  EXPECT_EQ(record["issuer"], service.url());
  // Two scopes were requested and one is recorded, so this list can't be a copy of the request.
  EXPECT_EQ(record["granted_scopes"], json::array({"tools.read"}));

  // A fresh token is used as stored, with no request.
  const auto before = service.requests().size();
  auto t = token();
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(**t, record["token_response"]["access_token"]);
  EXPECT_EQ(service.requests().size(), before);
  // Callers are given it, and the endpoint takes it.
  EXPECT_TRUE(t->value().starts_with("at-"));
}

TEST_F(SignIn, AFixedClientIdSkipsRegistration) {
  struct Case {
    std::optional<std::string> id;
    bool registers;
  };
  // An id of blanks counts as none and leads to registration. An id with text in it is used
  // unchanged: " fixed-id " appears in the URL with its outer spaces.
  const std::vector<Case> cases = {{" fixed-id ", false}, {"   ", true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("(none)"));
    // The service's log grows over the loop, so each case compares with the count just before it.
    const auto before = service.requests("/register").size();
    auto p = tarn_test::run_to_end(io, oauth::begin(store(), c.id, endpoint, std::nullopt, reach()));
    ASSERT_TRUE(p) << text_of(p.error());
    EXPECT_EQ(service.requests("/register").size(), before + (c.registers ? 1 : 0));
    if (!c.registers) {
      EXPECT_EQ(query_of(p->url).at("client_id"), *c.id);
    }
    // With no scopes asked for, the parameter is left out altogether instead of being sent empty.
    EXPECT_EQ(query_of(p->url).count("scope"), 0u);
  }
}

TEST_F(SignIn, BeginFailuresAreWordedAndLeaveNothing) {
  struct Case {
    const char* name;
    const char* knob;
    const char* value;
    std::string url;
    AuthErr want;
  };
  // An empty `url` means the fixture's endpoint. The knob values are JSON text, which is why the
  // host carries its own quotes.
  const std::vector<Case> cases = {
      {"private endpoint", nullptr, nullptr, "https://10.0.0.1/mcp", AuthErr::Endpoint},
      {"no metadata", "no_metadata", "true", "", AuthErr::NoAuthorizationSupport},
      {"registration refused", "register_status", "400", "", AuthErr::RegistrationRejected},
      {"authorization endpoint on a private address", "authorize_host", "\"10.0.0.1\"", "",
       AuthErr::AuthorizationFailed},
      {"10 MB of metadata", "metadata_pad", "10000000", "", AuthErr::Transport},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.knob) service.set(c.knob, c.value);
    auto p = begin(std::nullopt, c.url.empty() ? std::nullopt : std::optional(c.url));
    ASSERT_FALSE(p);
    EXPECT_EQ(text_of(p.error()), text_of(c.want));
    // A failed start must not leave a partial record, such as a client id without tokens.
    EXPECT_FALSE(stored());
    // Puts the knob back, as the cases share one service. If the metadata stayed switched off, for
    // example, the next case would never get as far as registration.
    if (c.knob) service.set(c.knob, "null");
  }
  // The loop compares messages that both come from `message`, so it can't notice a change of
  // wording. These literals do.
  EXPECT_EQ(text_of(AuthErr::Endpoint),
            "the MCP endpoint must be a public HTTPS URL without credentials or query parameters");
  EXPECT_EQ(text_of(AuthErr::NoAuthorizationSupport), "this MCP server does not advertise OAuth sign-in");
  EXPECT_EQ(text_of(AuthErr::RegistrationRejected),
            "this provider does not accept automatic app registration; it needs a provider-approved app");
}

TEST_F(SignIn, ListenerAnswersStrayRequestsAndKeepsWaiting) {
  auto p = begin();
  ASSERT_TRUE(p);
  const auto port = p->port;
  const std::string url = p->url;
  // Fetched before the flow runs, so that the test holds a genuine code and state to build near
  // misses from.
  const std::string callback = redirect_of(url);
  const std::string target = callback.substr(callback.find("/callback"));
  const std::string state = query_of(callback).at("state");
  const std::string code = query_of(callback).at("code");
  struct Seen {
    std::string icon, silent, big, post, no_code, callback;
    // Callbacks that are not this sign-in's: refused, and the wait goes on.
    std::vector<std::string> foreign;
  };
  auto [done, seen] = with_flow(std::move(*p), [&]() -> asio::awaitable<Seen> {
    Seen s;
    s.icon = co_await raw(port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
    // This takes the whole head wait of one second: nothing is sent, and the listener answers 400
    // when the wait is over.
    s.silent = co_await raw(port, "");
    // "GET /callback?" has 14 characters, so the filling brings the head to 16,385 bytes, one more
    // than 16 KiB. No blank line ends it, so it is never a complete request.
    s.big = co_await raw(port, "GET /callback?" + std::string(16'385 - 14, 'a'));
    // Carries the genuine code and state with the wrong method. It must not use them up, since the
    // GET at the end still has to succeed with the same pair.
    s.post = co_await raw(port, "POST " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    s.no_code = co_await raw(port, "GET /callback?state=x HTTP/1.1\r\n\r\n");
    // The code is genuine throughout, except in the last entry, so the state alone decides. An
    // error with a foreign or missing state is refused too; otherwise any local page could end the
    // sign-in by sending one. The last entry has the right state but an empty code.
    const std::vector<std::string> foreign = {"code=" + code + "&state=x" + state, "code=" + code,
                                              "error=access_denied&state=x" + state, "error=access_denied",
                                              "code=&state=" + state};
    for (const auto& query : foreign)
      s.foreign.push_back(co_await raw(port, "GET /callback?" + query + " HTTP/1.1\r\n\r\n"));
    // Sent last because it ends the flow and closes the listener.
    s.callback = co_await raw(port, "GET " + target + " HTTP/1.1\r\n\r\n");
    co_return s;
  });
  EXPECT_TRUE(done) << text_of(done.error());
  EXPECT_EQ(seen.icon, answer(404, "Not Found", "Not found"));
  EXPECT_EQ(seen.silent, answer(400, "Bad Request", "Bad request"));
  EXPECT_EQ(seen.big, answer(400, "Bad Request", "Bad request"));
  EXPECT_EQ(seen.post, answer(400, "Bad Request", "Bad request"));
  EXPECT_EQ(seen.no_code, answer(400, "Bad Request", "Bad request"));
  for (const auto& f : seen.foreign) EXPECT_EQ(f, answer(400, "Bad Request", "Bad request"));
  EXPECT_EQ(seen.callback, answer(200, "OK", CONNECTED));
  EXPECT_TRUE(stored());
  // The listener is gone with the flow.
  EXPECT_EQ(tarn_test::run_to_end(io, raw(port, "GET / HTTP/1.1\r\n\r\n")), "refused");
}

TEST_F(SignIn, CallbacksThatEndTheFlowAsFailed) {
  struct Case {
    const char* name;
    // The callback target made from the provider's.
    std::function<std::string(std::string)> target;
    const char* knob;
    const char* value;
    std::string page;
  };
  // All three end with the same error, but the page differs: a refusal by the provider says that
  // access was not granted, while a wrong issuer or an unreadable token answer shows the general
  // failure.
  const std::vector<Case> cases = {
      {"error from the provider",
       [](std::string t) {
         // The target is a bare path and `query_of` parses absolute URIs, so a dummy origin is put
         // in front. Using the genuine state makes this error count as the sign-in's own, unlike
         // the foreign ones in the stray-request test.
         return "/callback?error=access_denied&state=" + query_of("http://x" + t).at("state");
       },
       nullptr, nullptr, NOT_GRANTED},
      {"another issuer", [](std::string t) { return t; }, "iss", "\"https://evil.example\"", FAILED},
      {"token answer not JSON", [](std::string t) { return t; }, "token_body", "\"<html>oops\"", FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the flow begins, so that it holds for the provider's redirect as well as for the
    // token answer.
    if (c.knob) service.set(c.knob, c.value);
    auto p = begin();
    ASSERT_TRUE(p);
    const auto port = p->port;
    const std::string callback = redirect_of(p->url);
    const std::string target = c.target(callback.substr(callback.find("/callback")));
    auto [done, got] = with_flow(std::move(*p), [&]() -> asio::awaitable<std::string> {
      co_return co_await raw(port, "GET " + target + " HTTP/1.1\r\n\r\n");
    });
    ASSERT_FALSE(done);
    EXPECT_EQ(text_of(done.error()), text_of(AuthErr::AuthorizationFailed));
    // The status is 200 although the sign-in failed: the callback was accepted as this flow's, and
    // the page tells the person how it ended.
    EXPECT_EQ(got, answer(200, "OK", c.page));
    EXPECT_FALSE(stored());
    if (c.knob) service.set(c.knob, "null");
  }
}

TEST_F(SignIn, ASilentConnectionDoesNotHoldTheCallback) {
  // Longer than the whole test: only a listener that serves connections side
  // by side answers the callback while the silent one is still open.
  waits.head = std::chrono::seconds(60);
  auto p = begin();
  ASSERT_TRUE(p);
  const auto port = p->port;
  const std::string callback = redirect_of(p->url);
  const std::string target = callback.substr(callback.find("/callback"));
  auto silent_then_callback = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    // The socket lives in this coroutine's frame and so stays open while the callback goes over a
    // second connection.
    tcp::socket silent(co_await asio::this_coro::executor);
    auto [ec] = co_await silent.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::pair{std::string("refused"), std::string()};
    std::string page = co_await raw(port, "GET " + target + " HTTP/1.1\r\n\r\n");
    // The silent connection is closed unanswered once the sign-in is over.
    std::string heard;
    std::array<char, 512> piece{};
    // Ends when the listener closes the socket. The head wait is far longer than the flow, so the
    // close has to come from the end of the sign-in.
    for (;;) {
      auto [rec, n] =
          co_await silent.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      heard.append(piece.data(), n);
      if (rec) break;
    }
    co_return std::pair{std::move(page), std::move(heard)};
  };
  auto [done, seen] = with_flow(std::move(*p), silent_then_callback);
  EXPECT_TRUE(done) << text_of(done.error());
  EXPECT_EQ(seen.first, answer(200, "OK", CONNECTED));
  // Nothing is heard, not even the 400 that a silent connection gets when its head wait runs out.
  EXPECT_EQ(seen.second, "");
}

TEST_F(SignIn, TokensGoOnlyWhereTheyWereIssued) {
  const auto c = signed_in();
  // Taken after the sign-in, whose own requests and grant would otherwise count against the checks
  // below.
  const auto grants = service.grants();
  const auto requests = service.requests().size();
  struct Case {
    const char* name;
    std::function<void(oauth::Credentials&)> change;
  };
  // The tokens in these records are fresh, so age can't be the reason for a refusal. Each case
  // starts from a new copy of the good record and breaks its binding in one way.
  const std::vector<Case> refused = {
      {"another endpoint", [&](oauth::Credentials& r) { r.endpoint = service.url() + "/other"; }},
      // As stored before the binding was kept: nothing proves where it belongs.
      {"no endpoint",
       [](oauth::Credentials& r) {
         r.endpoint.reset();
         r.token_endpoint.reset();
       }},
      {"no token endpoint", [](oauth::Credentials& r) { r.token_endpoint.reset(); }},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(k.name);
    auto r = c;
    k.change(r);
    plant(r);
    auto t = token();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), AuthErr::ReauthorizationRequired);
  }
  // Nothing was sent anywhere for them.
  EXPECT_EQ(service.requests().size(), requests);
  // The record of today's five members still reads.
  auto old = c;
  old.endpoint.reset();
  old.token_endpoint.reset();
  ASSERT_TRUE(backend.set_secret("connector.test", oauth::to_record(old)));
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->client_id, c.client_id);

  // The endpoint's query is not part of what the token is bound to.
  plant(c);
  auto t = tarn_test::run_to_end(io, oauth::access_token(store(), endpoint + "?read_only=1", reach()));
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(**t, (*c.token_response)["access_token"]);

  // A due record whose issuer is unknown is not refreshed.
  auto unknown = c;
  unknown.issuer.reset();
  // The token lasts 3,600 s, so one received 3,400 s ago has 200 s left and falls under the
  // five-minute limit. A fresh token would be returned as it is, and the missing issuer would not
  // come into play.
  unknown.token_received_at = now_s() - 3400;
  plant(unknown);
  t = token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), AuthErr::ReauthorizationRequired);
  // Neither the refused records nor the one without an issuer led to a grant, so no refresh token
  // was spent on them.
  EXPECT_EQ(service.grants(), grants);

  // A refresh goes to the token endpoint stored with the token, not to the
  // one discovered today; out of reach there, the token is used while it lasts.
  auto elsewhere = c;
  elsewhere.token_endpoint = service.url() + "/elsewhere";
  elsewhere.token_received_at = now_s() - 3400;
  plant(elsewhere);
  const auto tokens_before = service.requests("/token").size();
  t = token();
  ASSERT_TRUE(t && *t) << (t ? "none" : text_of(t.error()));
  EXPECT_EQ(**t, (*c.token_response)["access_token"]);
  // One request at the stored address and none at the discovered one shows which of the two was
  // used. The failed refresh is not reported, because the token still has 200 s to run.
  EXPECT_EQ(service.requests("/elsewhere").size(), 1u);
  EXPECT_EQ(service.requests("/token").size(), tokens_before);
  EXPECT_EQ(service.grants(), grants);
}

TEST_F(SignIn, CancelAndTimeoutCloseThePort) {
  // The order counts: the second round shortens `waits.whole` for the rest of the test, while the
  // first needs the long limit so that cancellation is what ends it.
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "time-out");
    auto p = begin();
    ASSERT_TRUE(p);
    const auto port = p->port;
    CancellationToken token;
    if (!cancel) waits.whole = std::chrono::milliseconds(50);
    // The token is passed by value and canceled through the local variable, so this relies on
    // copies sharing one state. In the time-out round the browser returns at once and the 50 ms
    // limit ends the flow.
    auto [done, after] = with_flow(
        std::move(*p),
        [&]() -> asio::awaitable<std::string> {
          if (cancel) token.cancel();
          co_return std::string();
        },
        token);
    ASSERT_FALSE(done);
    EXPECT_EQ(text_of(done.error()),
              cancel ? "sign-in was canceled" : "sign-in timed out; start again when you are ready");
    // The port must be closed after both endings; a listener left behind would still accept this
    // connection.
    EXPECT_EQ(tarn_test::run_to_end(io, raw(port, "GET / HTTP/1.1\r\n\r\n")), "refused");
  }
}

TEST_F(SignIn, DueTokensAreRefreshedAndRotated) {
  // Nothing of a token reaches the diagnostics.
  testing::internal::CaptureStderr();
  auto c = signed_in();
  const std::string first = (*c.token_response)["access_token"];
  const std::string first_refresh = (*c.token_response)["refresh_token"];
  // The exchange of the code counts as a grant, so later expectations start from one.
  EXPECT_EQ(service.grants(), 1);

  // 200 s left: due; the refresh token is spent and a new one stored.
  c.token_received_at = now_s() - 3400;
  plant(c);
  auto t = token();
  ASSERT_TRUE(t && *t) << (t ? "none" : text_of(t.error()));
  EXPECT_NE(**t, first);
  EXPECT_EQ(service.grants(), 2);
  const auto after = *stored();
  EXPECT_EQ((*after.token_response)["access_token"], **t);
  EXPECT_NE((*after.token_response)["refresh_token"], first_refresh);
  // The time of receipt has to move along with the new token, or the record would be due again at
  // once. Five seconds of slack cover a slow machine.
  EXPECT_GE(*after.token_received_at, now_s() - 5);

  // The spent refresh token is refused: sign in again.
  auto stale = after;
  (*stale.token_response)["refresh_token"] = first_refresh;
  stale.token_received_at = now_s() - 3400;
  plant(stale);
  t = token();
  // Collected after the failed refresh and before the checks, so that the text covers the sign-in,
  // the rotation and the refusal.
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(t);
  EXPECT_EQ(text_of(t.error()), "this connection needs you to sign in again");
  // Looks for the access and refresh tokens of both grants, the replaced pair as well as the
  // current one.
  for (const auto& secret : {first, first_refresh, (*after.token_response)["access_token"].get<std::string>(),
                             (*after.token_response)["refresh_token"].get<std::string>()})
    EXPECT_EQ(diagnostics.find(secret), std::string::npos);
}

TEST_F(SignIn, TokensOfAnotherIssuerAreDropped) {
  auto c = signed_in();
  c.issuer = "https://old-issuer.example";
  // Made due so that a refresh is attempted, which is the point at which the issuer matters.
  c.token_received_at = now_s() - 3400;
  plant(c);
  auto t = token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), AuthErr::ReauthorizationRequired);
  // The record is deleted, and the unchanged count below shows that its refresh token was not
  // redeemed with the new issuer.
  EXPECT_FALSE(stored());
  EXPECT_EQ(service.grants(), 1);
}

TEST_F(SignIn, UnreachableTokenEndpointUsesTheTokenUntilItExpires) {
  auto c = signed_in();
  const std::string held = (*c.token_response)["access_token"];
  service.set("token_unreachable", "true");
  c.token_received_at = now_s() - 3500;  // 100 s left
  plant(c);
  auto t = token();
  ASSERT_TRUE(t && *t) << (t ? "none" : text_of(t.error()));
  EXPECT_EQ(**t, held);
  c.token_received_at = now_s() - 3700;  // expired
  plant(c);
  t = token();
  ASSERT_FALSE(t);
  // With the token 100 s past its end there is nothing to fall back on. The error names the
  // unreachable provider and doesn't ask for a new sign-in, since the refresh token has not been
  // refused.
  EXPECT_EQ(text_of(t.error()), "the provider could not be reached");
}

TEST_F(SignIn, TwoRefreshesAtOnceMakeOneGrant) {
  auto c = signed_in();
  c.token_received_at = now_s() - 3400;
  plant(c);
  // Two separate stores on the same key, as two independent callers would have. The lambda
  // captures nothing and takes its arguments by value, so they last as long as its frame.
  auto both =
      [](oauth::KeychainCredentialStore a, oauth::KeychainCredentialStore b, std::string url,
         std::shared_ptr<const oauth::Reach> r) -> asio::awaitable<std::pair<std::string, std::string>> {
    auto [x, y] =
        co_await (oauth::access_token(std::move(a), url, r) && oauth::access_token(std::move(b), url, r));
    co_return std::pair{x && *x ? **x : "failed", y && *y ? **y : "failed"};
  };
  const auto [x, y] = tarn_test::run_to_end(io, both(store(), store(), endpoint, reach()));
  EXPECT_NE(x, "failed");
  // The refresh token changes with each use. If both calls redeemed it, the later one could
  // present a token already spent and fail, so equal results and a single grant go together.
  EXPECT_EQ(x, y);
  EXPECT_EQ(service.grants(), 2);  // the sign-in's and one refresh
}

TEST_F(SignIn, StoredRecordsOfEverySize) {
  // Missing lifetime: used as is, never refreshed.
  oauth::Credentials c{
      .client_id = "c",
      .token_response = nlohmann::ordered_json{{"access_token", "at-x"}, {"token_type", "Bearer"}},
      .granted_scopes = {},
      .token_received_at = 1,
      .issuer = std::nullopt,
      .endpoint = endpoint,
      .token_endpoint = service.url() + "/token"};
  plant(c);
  auto t = token();
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(**t, "at-x");
  // The receipt time of 1 lies in 1970, so with any ordinary lifetime this token would be long
  // expired. Without `expires_in` its age doesn't count, and no request is made.
  EXPECT_TRUE(service.requests().empty());

  // Bounds of the stored text: 65,536 bytes are read, one more is a store failure.
  const std::string base = oauth::to_record(c);
  for (const std::size_t size : {std::size_t{65'536}, std::size_t{65'537}}) {
    SCOPED_TRACE(size);
    auto padded = c;
    (*padded.token_response)["pad"] = "";
    // Measured with the member present but empty, so its name and punctuation are already counted.
    // The letter p needs no escaping, and each one adds exactly one byte to the text.
    const std::size_t fill = size - oauth::to_record(padded).size();
    (*padded.token_response)["pad"] = std::string(fill, 'p');
    const std::string text = oauth::to_record(padded);
    ASSERT_EQ(text.size(), size);
    ASSERT_TRUE(backend.set_secret("connector.test", text));
    auto got = tarn_test::run_to_end(io, store().read());
    EXPECT_EQ(got.has_value(), size == 65'536);
    if (!got) {
      EXPECT_EQ(text_of(got.error()), "the stored sign-in could not be read or written (Keychain)");
    }
  }
  // Valid JSON that lacks the other members is a failed read, not an absent sign-in.
  ASSERT_TRUE(backend.set_secret("connector.test", R"({"client_id":"c"})"));
  EXPECT_FALSE(tarn_test::run_to_end(io, store().read()));

  // A null token response is no sign-in, with no request.
  c.token_response.reset();
  plant(c);
  t = token();
  // A success that holds nothing: the caller learns that nobody is signed in, which is different
  // from a failure.
  ASSERT_TRUE(t);
  EXPECT_FALSE(*t);

  // An endpoint the guard refuses is refused before the store is read.
  t = tarn_test::run_to_end(io, oauth::access_token(store(), "https://10.0.0.1/mcp", reach()));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), AuthErr::Endpoint);
  EXPECT_TRUE(service.requests().empty());
}

// A sign-in into the Secret Service: the record is what `secret-tool` finds.
TEST_F(SignIn, RecordInTheSecretServiceReadsBackWithSecretTool) {
  // Static, so that the keyring is started once and serves again if the test is repeated in the
  // same process.
  static std::unique_ptr<tarn_test::SessionKeyring> keyring;
  if (!keyring) keyring = std::make_unique<tarn_test::SessionKeyring>();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring->address().c_str(), 1);
  // The store is given no address, so the variable for the session bus has to be set before it is
  // opened.
  auto opened = tarn_engine::platform::open_secret_service_store(std::chrono::seconds(5));
  ASSERT_TRUE(opened) << opened.error();
  // Replaced before the sign-in, because the fixture's stores are made from `backend` at the time
  // of each call.
  backend =
      CredentialBackend::with_store(std::shared_ptr<tarn_engine::platform::SecretStore>(std::move(*opened)));
  const auto c = signed_in();
  // Looks the entry up from outside, by its service and account attributes. This fixes the names
  // under which other tools find the record as well as its content.
  std::string found =
      tarn_test::shell_output("secret-tool lookup service '" +
                              std::string(tarn_engine::credentials::service()) + "' account connector.test");
  while (!found.empty() && found.back() == '\n') found.pop_back();
  EXPECT_EQ(found, oauth::to_record(c));
  // True means that there was an entry to remove.
  EXPECT_TRUE(tarn_test::run_to_end(io, store().remove()).value());
  EXPECT_FALSE(stored());
}

// The OAuth client's bounds, against a plain loopback server.
TEST(GuardedHttpBounds, AnswersOverOneMebibyteAreRefused) {
  tarn_test::HttpServer server([](const tarn_test::HttpRequest& r) {
    tarn_test::HttpReply reply;
    // Exactly at the limit, which must still be accepted in full.
    if (r.target == "/exact") reply.body = std::string(oauth::ANSWER_LIMIT, 'x');
    // Chunks declare no total. The single byte after the limit can be noticed only by counting
    // while the body is read.
    if (r.target == "/chunked-more") reply.chunks = {std::string(oauth::ANSWER_LIMIT, 'x'), "y"};
    // Declares one byte too many and supplies no body, so the header is all there is to judge by.
    if (r.target == "/declared-more") reply.content_length = oauth::ANSWER_LIMIT + 1;
    return reply;
  });
  auto reach = std::make_shared<oauth::Reach>();
  // Refuses one private address and otherwise permits plain HTTP on loopback, which lets the size
  // limits be tested without certificates.
  reach->pinned_client =
      [](std::string url,
         std::chrono::milliseconds) -> asio::awaitable<std::optional<tarn_engine::http::Client>> {
    if (url.find("10.0.0.1") != std::string::npos) co_return std::nullopt;
    tarn_engine::http::Settings settings;
    settings.allow_loopback_http = true;
    auto executor = co_await asio::this_coro::executor;
    co_return *tarn_engine::http::Client::create(executor, std::move(settings));
  };
  const oauth::GuardedHttp http(reach);
  asio::io_context io;
  const auto send = [&](std::string url) {
    tarn_engine::http::Request request;
    request.url = std::move(url);
    return tarn_test::run_to_end(io, http.send(std::move(request)));
  };
  auto exact = send(server.url("/exact"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), oauth::ANSWER_LIMIT);
  for (const char* path : {"/chunked-more", "/declared-more"}) {
    auto over = send(server.url(path));
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(oauth::classify(over.error()), AuthErr::Transport) << path;
  }
  auto refused = send("https://10.0.0.1/token");
  ASSERT_FALSE(refused);
  // An empty result from `pinned_client` is classed as an endpoint error, whereas an oversized
  // answer counts as a transport error.
  EXPECT_EQ(oauth::classify(refused.error()), AuthErr::Endpoint);
  // The three requests are the two oversized ones and the exact one; the refused URL never reached
  // a server.
  EXPECT_EQ(server.requests().size(), 3u);
}

// Outside tests the guard decides: private or local places are refused, and
// every refusal is worded as the endpoint's.
TEST(GuardedReach, RefusesPrivatePlacesAsTheEndpoint) {
  asio::io_context io;
  auto backend = CredentialBackend::in_memory();
  const auto reach = oauth::guarded_reach();
  // One reason for each: a private address, a name for the local machine, and a public host
  // without TLS.
  for (const std::string url : {"https://10.0.0.1/mcp", "https://localhost/mcp", "http://example.com/mcp"}) {
    SCOPED_TRACE(url);
    // One store serves both calls, so `begin` gets a clone. Signing in and using a token must
    // refuse the URL with the same error.
    auto store = *oauth::KeychainCredentialStore::make(backend, "g");
    auto p = tarn_test::run_to_end(io, oauth::begin(store.clone(), std::nullopt, url, std::nullopt, reach));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), AuthErr::Endpoint);
    auto t = tarn_test::run_to_end(io, oauth::access_token(store, url, reach));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), AuthErr::Endpoint);
  }
  tarn_engine::http::Request request;
  request.url = "https://127.0.0.1/token";
  auto sent = tarn_test::run_to_end(io, oauth::GuardedHttp(reach).send(std::move(request)));
  ASSERT_FALSE(sent);
  EXPECT_EQ(oauth::classify(sent.error()), AuthErr::Endpoint);
}

TEST(TokenLifetime, RefreshesWithinTheLastFiveMinutes) {
  const std::int64_t now = 1'000'000;
  struct Case {
    std::optional<std::int64_t> expires_in, age;
    bool has_token, usable, expired;
  };
  // A token is usable with more than 300 s left and expired with none left. In between it is
  // neither: a refresh is due, but the token can still serve if that fails. Without a lifetime or
  // a receipt time it stays usable, and without a token response it is neither usable nor expired.
  const std::vector<Case> cases = {
      {3600, 3299, true, true, false},   // 301 s left
      {3600, 3300, true, false, false},  // 300 s left
      {3600, 3599, true, false, false},
      {3600, 3600, true, false, true},
      {3600, -50, true, true, false},  // received "later": elapsed 0
      {std::nullopt, 99'999, true, true, false},
      {3600, std::nullopt, true, true, false},
      {3600, 10, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.expires_in.value_or(-1) << "/" << c.age.value_or(-1));
    oauth::Credentials cr;
    if (c.has_token) {
      cr.token_response = nlohmann::ordered_json{{"access_token", "t"}, {"token_type", "Bearer"}};
      if (c.expires_in) (*cr.token_response)["expires_in"] = *c.expires_in;
    }
    // An age of -50 puts the receipt at 1,000,050, later than `now`, as after the clock was set
    // back.
    if (c.age) cr.token_received_at = now - *c.age;
    EXPECT_EQ(oauth::usable_token(cr, now).has_value(), c.usable);
    EXPECT_EQ(oauth::expired(cr, now), c.expired);
    // A clock before the epoch: lifetime unknown.
    EXPECT_EQ(oauth::usable_token(cr, std::nullopt).has_value(), c.has_token);
  }
}

TEST(TokenStore, KeysAccountsAndAbsentEntries) {
  auto backend = CredentialBackend::in_memory();
  // Empty, one character too long, a capital letter, and a dot, which is also what separates the
  // key from its prefix in the account name. The 64-character key further down marks the longest
  // accepted length tested.
  for (const std::string& bad : std::vector<std::string>{"", std::string(65, 'a'), "Abc", "a.b"}) {
    auto s = tarn_engine::connectors::connector_store(backend, bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "invalid plugin key");
  }
  auto one = tarn_engine::connectors::connector_store(backend, "a");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->account(), "connector.a");
  EXPECT_EQ(tarn_engine::connectors::connector_store(backend, std::string(64, 'z'))->account(),
            "connector." + std::string(64, 'z'));

  asio::io_context io;
  auto read = tarn_test::run_to_end(io, one->read());
  ASSERT_TRUE(read);
  // An entry that was never written is a success without a value. Removing it likewise succeeds
  // and reports false, so callers need no check beforehand.
  EXPECT_FALSE(*read);
  auto removed = tarn_test::run_to_end(io, one->clone().remove());
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);

  // A backend without a store is refused when the connector's store is made, so the error comes
  // before any sign-in is started.
  auto none = CredentialBackend::with_store(nullptr);
  auto refused = tarn_engine::connectors::connector_store(none, "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "plugin sign-ins need the system keychain, which is not available");
}

TEST(Scopes, SplitAtCommasAndSpaces) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Runs of commas and spaces act as one separator, and leading or trailing ones leave no empty
  // entries; text made of separators alone gives an empty list. A tab does not separate and stays
  // inside the scope.
  const std::vector<Case> cases = {
      {"read, write  admin,", {"read", "write", "admin"}},
      {"a,,b", {"a", "b"}},
      {" , ,", {}},
      {"x\ty", {"x\ty"}},
  };
  for (const auto& c : cases) EXPECT_EQ(oauth::split_scopes(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace oauth_test
