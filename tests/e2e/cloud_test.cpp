// The Corvane Cloud account through the binary, against a loopback HTTPS fake
// of the sign-in service and gateway (tests/support/web/cloud_service.py)
// whose certificate comes from the test's own CA: sign-in by e-mailed code,
// link and provider, status and sign-out, the token's refresh (one at a time,
// rotating), model calls and the sandbox through the gateway, hostile answers
// and a silent or failing service. No token reaches stderr, events or files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/core_process.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/provider_thread.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/session_keyring.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/web/cloud_service.hpp"

namespace cloud_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::CloudService;
using tarn_test::FrameClient;
using tarn_test::TempDir;
using namespace std::chrono_literals;

// Tests that pass this start no server at the address. The studio route test, which must see what
// a person's own key sends, passes the address of its own ProviderThread instead.
constexpr const char* SCRIPTED = "http://127.0.0.1:9";
// Compared in full after a spent refresh token and as a prefix in the table of refused refreshes.
// It goes with the retry class USER_ACTION; refresh failures worth another try carry a different
// text and AFTER_BACKOFF.
const std::string EXPIRED = "Your Corvane sign-in has expired: sign in again in Settings \u2192 Account";
const std::string SIGN_IN = "Sign in to Corvane (Settings \u2192 Account) to use the cloud sandbox";

// Wall-clock seconds since the Unix epoch, the unit of a session's `expires_at`. A steady clock
// would not do, since its epoch is unspecified. Tests plant now + 3600 for a usable session and
// now - 10 for one that is due for renewal.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Core : tarn_test::CoreProcess {
  using CoreProcess::CoreProcess;
  // Keeps only the text of a refusal. A test that also cares about `code` or `retry_class` has to
  // call error() and compare the whole object.
  std::string message(std::string_view method, json body = nullptr) {
    return error(method, std::move(body))["message"].get<std::string>();
  }
  // The whole event list as one compact string, in which tests look for fragments. A fragment of
  // two keys matches only while those keys are neighbours, and nlohmann::json writes object keys
  // in sorted order.
  std::string events() { return ok("events.list", {{"after_seq", "0"}}).dump(); }
};

// The S256 transform of RFC 7636, computed here independently of the engine: SHA-256, then base64
// with the URL alphabet and no padding. A 32-byte digest gives 44 base64 characters, the last of
// them '=', so the result is 43 long.
std::string sha256_b64url(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  // EVP_EncodeBlock writes a terminating NUL after its output, hence the extra byte: for 32 bytes,
  // 4 * 11 + 1 = 45. Its return value, 44, leaves the NUL out, and the resize cuts the string to
  // that.
  std::string b64(4 * ((size + 2) / 3) + 1, '\0');
  b64.resize(
      static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, size)));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  // Only two characters differ between the base64 alphabets: '+' becomes '-', '/' becomes '_', and
  // the rest stay as they are.
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b64;
}

// The certificates are made once for the suite, while each test gets its own directory and its own
// fake service. Request counts therefore start at zero in every test and can be compared exactly.
class CloudE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TempDir("tarn-e2e-cloud-certs");
    ASSERT_TRUE(tarn_test::make_loopback_certs(certs_->path()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { service_ = std::make_unique<CloudService>(certs_->path(), tmp_.path()); }

  // Given to the engine as --smoke-web-ca and to Node as an extra CA, so that both accept the
  // fake's certificate.
  fs::path ca() const { return certs_->path() / "ca.pem"; }
  // A scripted core pointed at the fake service, with `env` added.
  std::unique_ptr<Core> core(std::vector<std::pair<std::string, std::string>> env = {},
                             const std::string& data = "data") {
    // The service's variables come first and the caller's are appended after them.
    auto all = service_->env();
    all.insert(all.end(), env.begin(), env.end());
    return std::make_unique<Core>(
        tmp_ / data,
        std::vector<std::string>{"--scripted-provider", SCRIPTED, "--smoke-web-ca", ca().string()},
        std::move(all), std::vector<std::string>{"TARN_CLOUD_RUNTIME"});
  }
  // A session the service issued, stored as the credential "tarn-cloud" with
  // its expiry moved to `expires_at`.
  json plant(Core& c, std::int64_t expires_at) {
    // The fake issues the tokens itself, so it knows them and will honour a refresh. Only the
    // stored expiry is changed: the engine can be made to see a due session while the refresh
    // token is still good.
    json issued = json::parse(service_->command("session person@example.com 3600"));
    json session = {{"access_token", issued["access_token"]},
                    {"refresh_token", issued["refresh_token"]},
                    {"expires_at", expires_at},
                    {"email", "person@example.com"}};
    // The secret is a string that holds the session as JSON text, so it is dumped rather than
    // passed as an object.
    c.ok("credentials.set", {{"provider_id", "tarn-cloud"}, {"secret", session.dump()}});
    return session;
  }

  static TempDir* certs_;
  TempDir tmp_{"tarn-e2e-cloud"};
  // Declared after `tmp_` and so destroyed before it: the service is gone by the time the
  // directory it was given is removed.
  std::unique_ptr<CloudService> service_;
};
TempDir* CloudE2E::certs_ = nullptr;

TEST(CloudNotConfigured, EveryMethodSaysSoAndStatusWritesEveryKey) {
  TempDir tmp("tarn-e2e-cloud-off");
  // One URL over plain http: no cloud at all.
  Core c(tmp / "data", {"--scripted-provider", SCRIPTED},
         {{"TARN_SUPABASE_URL", "http://127.0.0.1:9"},
          {"TARN_CLOUD_GATEWAY", "https://127.0.0.1:9"},
          {"TARN_SUPABASE_ANON_KEY", "k"}},
         {"TARN_CLOUD_RUNTIME"});
  // Compared as text and not as JSON values, which pins the order of the keys as well as the
  // presence of those that are null.
  const json off = {{"avatar_url", nullptr}, {"configured", false}, {"display_name", nullptr},
                    {"email", nullptr},      {"provider", nullptr}, {"providers", json::array()},
                    {"signed_in", false}};
  EXPECT_EQ(c.ok("cloud.status").dump(), off.dump());
  // With no cloud, signing out is not an error; it answers with the same status.
  EXPECT_EQ(c.ok("cloud.sign_out").dump(), off.dump());
  const std::string none = "this build has no Corvane Cloud";
  // Even with a bad address or provider: the cloud check comes first.
  EXPECT_EQ(c.message("cloud.email_code", {{"email", "no address"}}), none);
  EXPECT_EQ(c.message("cloud.email_link", {{"email", "a@b"}, {"redirect", "x"}}), none);
  EXPECT_EQ(c.message("cloud.email_verify", {{"email", "a@b"}, {"code", "x"}}), none);
  EXPECT_EQ(c.message("cloud.oauth_start", {{"provider", "GitHub"}, {"redirect", "x"}}), none);
  // The whole error is compared here because NEVER matters: a failed request to a configured
  // service says USER_ACTION instead.
  json finish = c.error("cloud.oauth_finish", {{"flow_id", "signin_x"}, {"code", "c"}});
  EXPECT_EQ(finish, (json{{"code", "INVALID_REQUEST"}, {"message", none}, {"retry_class", "NEVER"}}));
  // This method has its own gate, which answers even before the missing cloud is noticed. Tests
  // that use it start the engine with TARN_CLOUD_RUNTIME set to 1.
  EXPECT_EQ(c.message("cloud.runtime_session"), "cloud supervisor only");

  // Params: typed refusals that name the method.
  EXPECT_EQ(c.message("cloud.status", {{"x", 1}}), "cloud.status takes no parameters");
  // The shape of the parameters is checked before the cloud is: a missing field is reported as
  // such even here, whereas a bad value in a present field gets the no-cloud message above.
  EXPECT_EQ(c.error("cloud.email_code", {{"redirect", "r"}})["code"], "INVALID_REQUEST");
  EXPECT_NE(c.message("cloud.email_code", {{"redirect", "r"}}).find("missing field `email`"),
            std::string::npos);
  EXPECT_NE(c.message("cloud.oauth_start", {{"provider", "github"}}).find("missing field `redirect`"),
            std::string::npos);
  // The names listed as accepted include `redirect` and `code`, which a plain code request may
  // leave out, as the next test does.
  EXPECT_NE(c.message("cloud.email_code", {{"email", "a@b"}, {"note", 1}})
                .find("unknown field `note`, expected one of `email`, `redirect`, `code`"),
            std::string::npos)
      << c.message("cloud.email_code", {{"email", "a@b"}, {"note", 1}});
}

TEST_F(CloudE2E, EmailCodeThenVerifyKeepsTheSessionAndStatusShowsTheAccount) {
  auto c = core();
  EXPECT_EQ(c->ok("cloud.email_code", {{"email", "  Person@Example.com \t"}}), json::object());
  auto otp = service_->requests("/auth/v1/otp");
  ASSERT_EQ(otp.size(), 1u);
  EXPECT_EQ(otp[0]["body"], (json{{"email", "Person@Example.com"}, {"create_user", true}}));
  EXPECT_EQ(otp[0]["headers"]["apikey"], CloudService::ANON_KEY);
  // Nobody is signed in yet, so the request carries the public key alone and no bearer.
  EXPECT_FALSE(otp[0]["headers"].contains("authorization"));
  // The fake notes the code it would have mailed beside the logged request. It is not part of the
  // body the engine sent, as the comparison above shows.
  const std::string code = otp[0]["email_code"];

  // Only the outer whitespace is forgiven: a space or a tab inside the address, or a missing
  // at-sign, refuses it.
  for (const char* bad : {"in side@x.com", "tab\t@x.com", "no-at-sign"})
    EXPECT_EQ(c->message("cloud.email_code", {{"email", bad}}), "that is not an email address") << bad;
  // Well formed but too long: 250 letters and the 6 characters of the domain part make 256.
  EXPECT_EQ(c->message("cloud.email_code", {{"email", std::string(250, 'a') + "@x.com"}}),
            "that is not an email address");
  // Five digits are too few and eleven too many; a letter or an empty code is refused with the
  // same message.
  for (const char* bad : {"12345", "12345678901", "12a456", ""})
    EXPECT_EQ(c->message("cloud.email_verify", {{"email", "Person@Example.com"}, {"code", bad}}),
              "the code is the digits from the email")
        << bad;
  // A code left out altogether is treated like an empty one, not reported as a missing field.
  EXPECT_EQ(c->message("cloud.email_verify", {{"email", "Person@Example.com"}}),
            "the code is the digits from the email");
  // The service's own refusal, in its words.
  json wrong = c->error("cloud.email_verify", {{"email", "Person@Example.com"}, {"code", "000000x"}});
  EXPECT_EQ(wrong["message"], "the code is the digits from the email");
  // The trailing letter of "000000x" stops that code in the engine, like the bad codes before it.
  // Not one of them has reached the service, so the message above is the engine's own.
  EXPECT_EQ(service_->requests("/auth/v1/verify").size(), 0u);

  // Both values are trimmed here too, so a code pasted with spaces works; the body sent holds the
  // bare digits.
  json status = c->ok("cloud.email_verify", {{"email", " Person@Example.com "}, {"code", " " + code + " "}});
  auto verify = service_->requests("/auth/v1/verify");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0]["body"], (json{{"type", "email"}, {"email", "Person@Example.com"}, {"token", code}}));
  EXPECT_EQ(status.dump(), (json{{"avatar_url", "https://avatars.githubusercontent.com/u/1?v=4"},
                                 {"configured", true},
                                 {"display_name", "Ada Lovelace"},
                                 {"email", "Person@Example.com"},
                                 {"provider", "email"},
                                 {"providers", {"github", "apple", "email"}},
                                 {"signed_in", true}})
                               .dump());
  // The provider list is cached: a second status asks the service nothing.
  EXPECT_EQ(c->ok("cloud.status"), status);
  // The one request was made for the status that the verify call returned.
  EXPECT_EQ(service_->requests("/auth/v1/settings").size(), 1u);
  // A code is spent once: the service refuses it again, and that message comes through.
  EXPECT_EQ(c->message("cloud.email_verify", {{"email", "Person@Example.com"}, {"code", code}}),
            "Token has expired or is invalid");
  EXPECT_NE(c->events().find(R"("provider_id":"tarn-cloud","state":"stored")"), std::string::npos);
}

// A start returns a flow id and a URL and keeps the verifier in the engine. The fake's `visit`
// command plays the browser and yields a code, and the finish sends that code with the kept
// verifier. A flow can be finished once, whatever the outcome.
TEST_F(CloudE2E, ProviderAndLinkSignInArePkceFlowsFinishedOnce) {
  auto c = core();
  const std::string redirect = "http://127.0.0.1:5000/auth/callback";
  // Both values are bad and the provider is the one reported, so it is checked first. Names are
  // case-sensitive: "github" in lower case is accepted below.
  EXPECT_EQ(c->message("cloud.oauth_start", {{"provider", "GitHub"}, {"redirect", "not a url"}}),
            "unknown sign-in provider");
  const std::string loopback = "the redirect must be http://127.0.0.1:<port>/auth/callback";
  // Each entry breaks the expected form in one way: no port, port 80, a host name for the address,
  // https, a trailing slash, an empty query and a real query.
  for (const char* bad : {"http://127.0.0.1/auth/callback", "http://127.0.0.1:80/auth/callback",
                          "http://localhost:5000/auth/callback", "https://127.0.0.1:5000/auth/callback",
                          "http://127.0.0.1:5000/auth/callback/", "http://127.0.0.1:5000/auth/callback?",
                          "http://127.0.0.1:5000/auth/callback?a=b"})
    EXPECT_EQ(c->message("cloud.oauth_start", {{"provider", "github"}, {"redirect", bad}}), loopback) << bad;
  // This does not parse as a URL at all, which has its own message, apart from that for a URL of
  // the wrong form.
  EXPECT_EQ(c->message("cloud.oauth_start", {{"provider", "github"}, {"redirect", "::"}}), "bad redirect");
  // A fragment is let through, unlike a query, and travels inside the parameter with its '#'
  // escaped as %23.
  EXPECT_TRUE(c->ok("cloud.oauth_start", {{"provider", "apple"}, {"redirect", redirect + "#frag"}})["url"]
                  .get<std::string>()
                  .find("redirect_to=http%3A%2F%2F127.0.0.1%3A5000%2Fauth%2Fcallback%23frag") !=
              std::string::npos);

  json start = c->ok("cloud.oauth_start", {{"provider", "github"}, {"redirect", redirect}});
  const std::string flow = start["flow_id"], url = start["url"];
  EXPECT_TRUE(flow.starts_with("signin_")) << flow;
  // Called without a path, requests() covers the whole log, so this also shows that the refused
  // starts above sent nothing.
  EXPECT_EQ(service_->requests().size(), 0u);  // nothing is sent until the browser goes there
  auto parsed = boost::urls::parse_absolute_uri(url);
  ASSERT_TRUE(parsed) << url;
  std::vector<std::string> names;
  std::string challenge;
  // Iterating params() gives decoded keys and values in the order of the URL. The list compared
  // below therefore pins both the set of parameters and their order.
  for (auto p : parsed->params()) {
    names.push_back(p.key);
    if (p.key == "code_challenge") challenge = p.value;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"provider", "redirect_to", "code_challenge", "code_challenge_method"}));
  // A SHA-256 digest has 256 bits, and at 6 bits a character that takes 43 characters without
  // padding.
  EXPECT_EQ(challenge.size(), 43u);
  const std::string visited = service_->command("visit " + url);
  ASSERT_TRUE(visited.starts_with("code ")) << visited;
  // The answer of `visit` is "code " followed by the code itself, so the first 5 characters are
  // dropped.
  json status = c->ok("cloud.oauth_finish", {{"flow_id", flow}, {"code", visited.substr(5)}});
  EXPECT_EQ(status["signed_in"], true);
  EXPECT_EQ(status["provider"], "github");
  // The service checked the verifier against the challenge; it is the S256 of what was sent.
  auto pkce = service_->requests("/auth/v1/token");
  ASSERT_EQ(pkce.size(), 1u);
  EXPECT_EQ(pkce[0]["query"], "grant_type=pkce");
  const std::string verifier = pkce[0]["body"]["code_verifier"];
  // RFC 7636 allows a verifier of 43 to 128 characters.
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(sha256_b64url(verifier), challenge);
  // The flow is spent, also by a failed finish.
  EXPECT_EQ(c->message("cloud.oauth_finish", {{"flow_id", flow}, {"code", "x"}}),
            "this sign-in has expired; start again");
  // The empty code is refused with its own message but still uses up the flow: a second finish
  // with a non-empty code finds it gone.
  json again = c->ok("cloud.oauth_start", {{"provider", "google"}, {"redirect", redirect}});
  EXPECT_EQ(c->message("cloud.oauth_finish", {{"flow_id", again["flow_id"]}, {"code", ""}}),
            "bad sign-in code");
  EXPECT_EQ(c->message("cloud.oauth_finish", {{"flow_id", again["flow_id"]}, {"code", "c"}}),
            "this sign-in has expired; start again");

  // The e-mailed link: the same flow, its challenge sent with the address.
  json link = c->ok("cloud.email_link", {{"email", "link@example.com"}, {"redirect", redirect}});
  // There is no page to open, because the link arrives by mail. The caller needs only the flow id
  // to finish.
  EXPECT_EQ(link["url"], "");
  auto otp = service_->requests("/auth/v1/otp");
  ASSERT_EQ(otp.size(), 1u);
  EXPECT_EQ(otp[0]["query"], "redirect_to=http%3A%2F%2F127.0.0.1%3A5000%2Fauth%2Fcallback");
  EXPECT_EQ(otp[0]["body"]["code_challenge_method"], "s256");
  EXPECT_EQ(otp[0]["body"]["email"], "link@example.com");
  // The logged `link_code` stands for what the mailed link would bring back to the redirect.
  json linked = c->ok("cloud.oauth_finish", {{"flow_id", link["flow_id"]}, {"code", otp[0]["link_code"]}});
  EXPECT_EQ(linked["email"], "link@example.com");
}

TEST_F(CloudE2E, AnAgedFlowHasExpired) {
  // With a life of 0 ms the flow is already too old when the finish arrives, so the test needs no
  // sleep.
  auto c = core({{"TARN_TEST_CLOUD_FLOW_LIFE_MS", "0"}});
  json start = c->ok("cloud.oauth_start",
                     {{"provider", "github"}, {"redirect", "http://127.0.0.1:5000/auth/callback"}});
  EXPECT_EQ(c->message("cloud.oauth_finish", {{"flow_id", start["flow_id"]}, {"code", "c"}}),
            "this sign-in has expired; start again");
  // The age is checked before the exchange, so the code is never sent.
  EXPECT_EQ(service_->requests("/auth/v1/token").size(), 0u);
}

TEST_F(CloudE2E, ProvidersSignOutAndAFailingService) {
  // Keeps the waits on the silent service short.
  auto c = core({{"TARN_TEST_CLOUD_LIMIT_MS", "1500"}});
  // A silent service: the provider list is ["email"] and not cached.
  service_->command("mode silent");
  // A braced list of strings is a JSON array in nlohmann::json, so this compares with an array of
  // one.
  EXPECT_EQ(c->ok("cloud.status")["providers"], (json{"email"}));
  service_->command("mode normal");
  service_->command(R"(external {"github": false, "google": true, "apple": false, "email": true})");
  EXPECT_EQ(c->ok("cloud.status")["providers"], (json{"google", "email"}));
  // One request went to the silent service and one to the answering service. Had the fallback list
  // been cached, the second would be missing and Google would not have shown up.
  EXPECT_EQ(service_->requests("/auth/v1/settings").size(), 2u);

  // A sign-in request to a silent service, and one to a failing service.
  service_->command("mode silent");
  // Only the start is compared, since the rest tells how the connection failed.
  EXPECT_TRUE(c->message("cloud.email_code", {{"email", "a@b"}})
                  .starts_with("could not reach the sign-in service: "));
  service_->command("mode status 503 <html>busy</html>");
  json failed = c->error("cloud.email_code", {{"email", "a@b"}});
  // The body is HTML, so there is no message to take from it and the status code is reported
  // instead.
  EXPECT_EQ(failed, (json{{"code", "INVALID_REQUEST"},
                          {"message", "sign-in failed (503)"},
                          {"retry_class", "USER_ACTION"}}));
  // `msg` is a number here and is passed over, and `error_description` is preferred to `error`.
  service_->command(R"(mode status 400 {"error": "e", "error_description": "described", "msg": 7})");
  EXPECT_EQ(c->message("cloud.email_code", {{"email", "a@b"}}), "described");
  // A long message is cut; a body past the cap is no JSON at all.
  service_->command(R"(mode status 400 {"msg": ")" + std::string(100'000, 'm') + R"("})");
  // 100,000 characters come in and exactly 2,000 are kept.
  EXPECT_EQ(c->message("cloud.email_code", {{"email", "a@b"}}), std::string(2000, 'm'));
  // Ten million characters exceed the cap on the body. It is then not parsed, and the text falls
  // back to the status code as for the HTML page.
  service_->command(R"(mode status 400 {"msg": ")" + std::string(10'000'000, 'm') + R"("})");
  EXPECT_EQ(c->message("cloud.email_code", {{"email", "a@b"}}), "sign-in failed (400)");
  service_->command("mode normal");

  // An hour of life left, so the sign-out can send this very token without renewing it first.
  const json session = plant(*c, now_s() + 3600);
  EXPECT_EQ(c->ok("cloud.status")["signed_in"], true);
  // Sign-out sends the bearer; its answer does not matter.
  service_->command("mode status 500 {}");
  // The service answers 500, yet the account is signed out locally and its credential removed.
  // Otherwise a failing service could keep a person signed in.
  json out = c->ok("cloud.sign_out");
  EXPECT_EQ(out["signed_in"], false);
  EXPECT_EQ(out["email"], nullptr);
  auto logout = service_->requests("/auth/v1/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0]["headers"]["authorization"], "Bearer " + session["access_token"].get<std::string>());
  EXPECT_EQ(c->ok("credentials.status", {{"provider_id", "tarn-cloud"}})["state"], "missing");
  EXPECT_NE(c->events().find(R"("provider_id":"tarn-cloud","state":"missing")"), std::string::npos);
  // With nothing stored, nothing is sent.
  c->ok("cloud.sign_out");
  EXPECT_EQ(service_->requests("/auth/v1/logout").size(), 1u);
}

// The service rotates refresh tokens and refuses a spent one. If each caller renewed for itself,
// the first would spend the token and the others would be told that their sign-in had expired.
TEST_F(CloudE2E, FiveDueCallersShareOneRotatingRefresh) {
  auto c = core({{"TARN_CLOUD_RUNTIME", "1"}});
  const json old = plant(*c, now_s() - 10);
  // All five requests are written before any reply is read, so they can overlap in the engine.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(
        c->client.send(tarn_test::request("s" + std::to_string(i), "cloud.runtime_session", nullptr)));
  std::vector<json> sessions;
  // Replies may arrive in any order. They are not matched by id, because all five must hold the
  // same session.
  for (int i = 0; i < 5; ++i) {
    auto frame = c->client.read(40s);
    ASSERT_TRUE(frame);
    ASSERT_EQ((*frame)["ok"], true) << frame->dump();
    sessions.push_back((*frame)["body"]);
  }
  EXPECT_EQ(service_->requests("/auth/v1/token").size(), 1u);
  for (const json& s : sessions) EXPECT_EQ(s, sessions[0]);
  EXPECT_NE(sessions[0]["access_token"], old["access_token"]);
  EXPECT_NE(sessions[0]["refresh_token"], old["refresh_token"]);
  EXPECT_EQ(sessions[0]["email"], "person@example.com");  // kept from the stored session
  EXPECT_TRUE(sessions[0]["profile"].is_object());        // the answer's user
  auto sent = service_->requests("/auth/v1/token");
  EXPECT_EQ(sent[0]["body"], (json{{"refresh_token", old["refresh_token"]}}));
  EXPECT_EQ(sent[0]["headers"]["apikey"], CloudService::ANON_KEY);
  EXPECT_FALSE(sent[0]["headers"].contains("authorization"));
  // The renewed token is usable: no refresh for the next caller.
  EXPECT_EQ(c->ok("cloud.runtime_session"), sessions[0]);
  EXPECT_EQ(service_->requests("/auth/v1/token").size(), 1u);

  // The spent token again (a session planted from the old text): refused, kept.
  c->ok("credentials.set", {{"provider_id", "tarn-cloud"}, {"secret", old.dump()}});
  // The old text brings back both the past expiry and the spent token, so this call tries a
  // refresh and is refused. The session still stays stored, which is why the status below says
  // signed in.
  json refused = c->error("cloud.runtime_session");
  EXPECT_EQ(refused,
            (json{{"code", "SANDBOX_UNAVAILABLE"}, {"message", EXPIRED}, {"retry_class", "USER_ACTION"}}));
  EXPECT_EQ(c->ok("cloud.status")["signed_in"], true);
  // Stopped first, so that the log searched below is complete.
  c->stop();
  for (const json& s : {old, sessions[0]}) {
    EXPECT_EQ(c->err.find(s["access_token"].get<std::string>()), std::string::npos);
    EXPECT_EQ(c->err.find(s["refresh_token"].get<std::string>()), std::string::npos);
    EXPECT_FALSE(tarn_test::any_file_holds(c->data, s["refresh_token"]));
  }
}

TEST_F(CloudE2E, HostileAnswersAreRefusedAndTheOldSessionStays) {
  auto c = core({{"TARN_CLOUD_RUNTIME", "1"}, {"TARN_TEST_CLOUD_LIMIT_MS", "1500"}});
  // An object nested 10,000 levels deep, used as the profile in an otherwise valid answer. The
  // strings built from it add one more brace to close the outer object.
  std::string deep;
  for (int i = 0; i < 10'000; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 10'000; ++i) deep += "}";
  const std::string tokens = R"({"access_token":"a","refresh_token":"r","expires_in":3600,"user":)";

  // A sign-in answer: typed refusals, nothing stored.
  for (const std::string& body :
       {tokens + deep + "}", std::string(R"({"access_token":"a\u0000b","refresh_token":"r"})"),
        std::string(R"({"access_token":"a","refresh_token":"r\r\nx: y"})"), std::string()}) {
    // The escapes stand in raw strings, so it is the JSON parser that turns them into a NUL or a
    // line break inside a token. Such a token must not be accepted, as it would later go into a
    // request header.
    service_->command("mode body " + body);
    EXPECT_EQ(c->message("cloud.email_verify", {{"email", "a@b"}, {"code", "123456"}}),
              "the sign-in answer had no session")
        << body.substr(0, 80);
    EXPECT_EQ(c->ok("credentials.status", {{"provider_id", "tarn-cloud"}})["state"], "missing");
  }
  service_->command("mode normal");

  // Only a refused grant means the sign-in has expired; anything else is
  // the service's trouble, worth another try later.
  const std::string NO_SESSION = "could not renew your sign-in: the sign-in service's answer held no session";
  const std::string AGAIN = "AFTER_BACKOFF";
  // Each row plants a due session, makes the fake answer the refresh in one way and checks the
  // error. `message` is compared as a prefix, so a row may leave out the part that varies.
  struct Case {
    const char* what;
    std::string command;  // how the service answers the refresh
    std::string message;  // its start
    std::string retry;
  };
  // The status alone does not sort these by its first digit: 400 and 401 end the sign-in, but 429
  // is worth a retry, like the 5xx answers and a 200 without a usable session.
  const Case cases[] = {
      {"a token with a control character", R"(refresh access_token="a\u0001b")", NO_SESSION, AGAIN},
      {"a refresh token with a line break", R"(refresh refresh_token="r\r\nx: y")", NO_SESSION, AGAIN},
      {"a profile 10,000 deep", "mode body " + tokens + deep + "}", NO_SESSION, AGAIN},
      {"an empty 200 answer", "mode body", NO_SESSION, AGAIN},
      {"a sign-in page with 200", "mode body <html><body>Sign in</body></html>", NO_SESSION, AGAIN},
      {"a silent service", "mode silent", "could not renew your sign-in: ", AGAIN},
      {"a busy service", "mode status 503 <html>busy</html>",
       "could not renew your sign-in: the sign-in service answered 503", AGAIN},
      {"too many requests", R"(mode status 429 {"msg": "slow down"})",
       "could not renew your sign-in: the sign-in service answered 429", AGAIN},
      {"a failing service", "mode status 500 {}",
       "could not renew your sign-in: the sign-in service answered 500", AGAIN},
      {"a refused grant", R"(mode status 400 {"error_code": "refresh_token_not_found"})", EXPIRED,
       "USER_ACTION"},
      {"an unauthorised client", "mode status 401 {}", EXPIRED, "USER_ACTION"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Planted anew for each row, with tokens fresh from the service, so no row depends on what an
    // earlier one did to its session.
    const json old = plant(*c, now_s() - 10);
    service_->command(k.command);
    json e = c->error("cloud.runtime_session");
    EXPECT_EQ(e["code"], "SANDBOX_UNAVAILABLE");
    EXPECT_TRUE(e["message"].get<std::string>().starts_with(k.message)) << e.dump();
    EXPECT_EQ(e["retry_class"], k.retry) << e.dump();
    EXPECT_EQ(c->ok("cloud.status")["signed_in"], true);
    // The old session stays: the next refresh spends its refresh token again.
    service_->command("refresh");
    // A second refusal makes the engine send its refresh token once more without getting a new
    // one. The last logged request then shows which token it still held.
    service_->command("mode status 401 {}");
    EXPECT_EQ(c->message("cloud.runtime_session"), EXPIRED);
    EXPECT_EQ(service_->requests("/auth/v1/token").back()["body"]["refresh_token"], old["refresh_token"]);
    // Back to normal before the next row changes the refresh answer.
    service_->command("mode normal");
  }

  // The lifetime a renewal gets: the answer's, but never so short that the
  // next calls renew again.
  struct Expiry {
    const char* what;
    std::vector<std::string> commands;
    std::int64_t lifetime;
  };
  // The first value is 2^63, one more than a signed 64-bit integer holds; it is not used and the
  // session gets 3600 seconds. The next two rows clear `expires_at` so that `expires_in` counts,
  // and -5 and 0 are both raised to 180, as is an expiry long past.
  const Expiry expiries[] = {
      {"an expiry past what fits", {"refresh expires_at=9223372036854775808"}, 3600},
      {"a negative lifetime", {"refresh expires_at=null", "refresh expires_in=-5"}, 180},
      {"no lifetime left", {"refresh expires_at=null", "refresh expires_in=0"}, 180},
      {"an expiry in the past", {"refresh expires_at=1700000000"}, 180},
  };
  for (const Expiry& k : expiries) {
    SCOPED_TRACE(k.what);
    plant(*c, now_s() - 10);
    for (const std::string& command : k.commands) service_->command(command);
    // The log grows over the rows above, so the refreshes are counted from here.
    const std::size_t before = service_->requests("/auth/v1/token").size();
    json renewed = c->ok("cloud.runtime_session");
    // The 30 seconds allow for the time between the renewal and this line.
    EXPECT_NEAR(renewed["expires_at"].get<double>(), static_cast<double>(now_s() + k.lifetime), 30);
    // Four more calls return the same session, so the count rises by one in all. With the raw
    // lifetime of 0 or -5 each of them would have renewed again.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c->ok("cloud.runtime_session"), renewed);
    EXPECT_EQ(service_->requests("/auth/v1/token").size(), before + 1);
    service_->command("refresh");
  }
  c->stop();
  // This text follows the line break in the hostile refresh token, so finding it would mean the
  // token had been logged.
  EXPECT_EQ(c->err.find("x: y"), std::string::npos);
}

TEST_F(CloudE2E, ModelCallsSandboxAndGitUseTheGatewayToken) {
  auto c = core();
  const json session = plant(*c, now_s() + 3600);
  json binding = c->ok("model.binding", json::object());
  EXPECT_TRUE(binding["endpoint"].get<std::string>().starts_with(service_->url() + "/openrouter/api/v1"))
      << binding.dump();
  // Without this flag the loop would pass when no request went to the model route at all.
  bool saw = false;
  for (const json& r : service_->requests())
    if (r["path"].get<std::string>().starts_with("/openrouter/api/v1/")) {
      saw = true;
      EXPECT_EQ(r["headers"]["authorization"], "Bearer " + session["access_token"].get<std::string>());
    }
  EXPECT_TRUE(saw);

  c->ok("preferences.update", {{"client_command_id", "p1"}, {"patch", {{"sandbox", "cloud"}}}});
  json status = c->ok("sandbox.status");
  EXPECT_EQ(status["available"], true) << status.dump();
  EXPECT_EQ(status["runtime"], "Corvane Cloud");

  fs::create_directories(tmp_ / "repo");
  tarn_test::shell_output("cd " + (tmp_ / "repo").string() + " && git init -q . 2>&1");
  std::string ws = c->ok("workspace.open", {{"root_path", (tmp_ / "repo").string()}})["workspace_id"];
  // The test has set no model key, so the sign-in alone makes generation possible.
  EXPECT_EQ(c->ok("git.info", {{"workspace_id", ws}})["can_generate"], true);
}

// The fake takes a real client's calls: @supabase/auth-js signs in by code,
// refreshes (the spent token then refused), reads its session and signs out.
TEST_F(CloudE2E, ARealSignInClientIsServedByTheFake) {
  const fs::path client = tarn_test::source_dir() / "tests/support/web/authjs_check.js";
  // Standard error is merged into the output, so that a failing script shows its reason in the
  // test's message.
  const std::string out = tarn_test::shell_output(
      "NODE_EXTRA_CA_CERTS=" + ca().string() + " node " + client.string() + " " + service_->url() + " " +
      CloudService::ANON_KEY + " " + (tmp_ / "cloud.log").string() + " person@example.com 2>&1");
  // Parsing without exceptions: output that is not JSON gives a discarded value, which fails the
  // comparison and prints the output instead of throwing.
  json got = json::parse(out, nullptr, false);
  EXPECT_EQ(got, (json{{"otp", "ok"},
                       {"verify", "person@example.com"},
                       {"refresh", "rotated"},
                       {"session", "current"},
                       {"reuse", "refused"},
                       {"sign_out", "ok"}}))
      << out;
}

// One keyring for the program: its daemon is shared by every Secret Service test.
tarn_test::SessionKeyring& keyring() {
  // Built at the first call and kept until the program ends, so a run without keyring tests starts
  // no daemon.
  static std::unique_ptr<tarn_test::SessionKeyring> k = std::make_unique<tarn_test::SessionKeyring>();
  return *k;
}

TEST_F(CloudE2E, KilledMidRefreshTheStoredSessionStays) {
  tarn_test::SessionKeyring& ring = keyring();
  auto env = service_->env();
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", ring.address());
  // The credential goes to the keyring, outside the process, so it is there for a second engine
  // after the first is killed.
  const std::vector<std::string> args = {"--smoke-keychain", "--smoke-web-ca", ca().string()};
  json old;
  {
    Core c(tmp_ / "data", args, env, {"TARN_CLOUD_RUNTIME"});
    old = plant(c, now_s() - 10);
    c.ok("preferences.update", {{"client_command_id", "p1"}, {"patch", {{"sandbox", "cloud"}}}});
    // Silenced only after the session is planted, so the refresh that follows hangs without an
    // answer.
    service_->command("mode silent");
    // Sent without waiting for a reply, since the engine is killed before there is one.
    ASSERT_TRUE(c.client.send(tarn_test::request("s1", "sandbox.status", nullptr)));
    // Once the fake has logged the refresh, the engine is known to be in the middle of it, and the
    // kill lands there.
    ASSERT_TRUE(tarn_test::wait_until([&] { return !service_->requests("/auth/v1/token").empty(); }, 20s));
    ::kill(c.client.pid(), SIGKILL);
    c.client.wait_exit();
    // The process ended by the signal and not through stop(), so the flag is set by hand.
    c.stopped = true;
  }
  service_->command("mode normal");
  Core c(tmp_ / "data", args, env, {"TARN_CLOUD_RUNTIME"});
  EXPECT_EQ(c.ok("cloud.status")["email"], "person@example.com");
  // The old refresh token was never spent: the renewal now goes through.
  json status = c.ok("sandbox.status");
  EXPECT_EQ(status["available"], true) << status.dump();
  auto sent = service_->requests("/auth/v1/token");
  // One request from the killed engine and one from the new engine, both with the same refresh
  // token.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["body"]["refresh_token"], old["refresh_token"]);
  // The keyring is shared with other tests, so the stored session is removed from it.
  c.ok("cloud.sign_out");
}

TEST_F(CloudE2E, ARenewalTheStoreRefusesIsHeldAndSavedAtALaterUse) {
  tarn_test::SessionKeyring& ring = keyring();
  auto env = service_->env();
  env.emplace_back("DBUS_SESSION_BUS_ADDRESS", ring.address());
  const std::vector<std::string> args = {"--smoke-keychain", "--smoke-web-ca", ca().string()};
  // The cloud sandbox needs a usable token, so asking for its status is what makes the engine
  // renew a due session.
  const auto available = [](Core& c) {
    json status = c.ok("sandbox.status");
    EXPECT_EQ(status["available"], true) << status.dump();
  };
  json old;
  {
    Core c(tmp_ / "data", args, env, {"TARN_CLOUD_RUNTIME"});
    old = plant(c, now_s() - 10);
    c.ok("preferences.update", {{"client_command_id", "p1"}, {"patch", {{"sandbox", "cloud"}}}});
    // Locked only now, because planting the session has to write to the store.
    ring.lock_default_collection();
    // The service rotated the refresh token; the store could not save it.
    available(c);
    // Still locked: the held session serves, and nothing is renewed again.
    available(c);
    EXPECT_EQ(c.ok("cloud.status")["signed_in"], true);
    // One refresh for two uses. A second one would have to send the stored token, which is already
    // spent, and the service would refuse it.
    EXPECT_EQ(service_->requests("/auth/v1/token").size(), 1u);
    // Unlocked again: the next use saves it.
    ring.unlock_default_collection();
    available(c);
    c.stop();
    // The three messages follow the three uses: the renewal whose save fails, the next use that
    // tries to save again, and the one after the unlock that succeeds.
    EXPECT_NE(c.err.find("the renewed sign-in could not be saved"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("the renewed sign-in still could not be saved"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("the renewed sign-in is saved now"), std::string::npos) << c.err;
    EXPECT_EQ(c.err.find(old["refresh_token"].get<std::string>()), std::string::npos);
  }
  // The next engine finds the renewed session in the store: usable, so the
  // spent refresh token is never sent again.
  Core c(tmp_ / "data", args, env, {"TARN_CLOUD_RUNTIME"});
  // A new engine has nothing in memory, so it can only work from what the keyring holds.
  available(c);
  auto sent = service_->requests("/auth/v1/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"]["refresh_token"], old["refresh_token"]);
  c.ok("cloud.sign_out");
}

}  // namespace

// Signed in and without a key of their own, a person's studio generations go
// through the gateway's route with the session token.
TEST_F(CloudE2E, StudioGenerationsGoThroughTheGatewayWithTheSessionToken) {
  auto c = core();
  const json session = plant(*c, now_s() + 3600);
  const std::string id = "5a0c1f3e-7b2d-4c8e-9f1a-2b3c4d5e6f70";
  EXPECT_EQ(c->ok("studio.catalog", json::object())["live"], true);
  c->ok("studio.submit", {{"id", id},
                          {"kind", "image"},
                          {"model", "google/gemini-3-pro-image"},
                          {"prompt", "a pixel"},
                          {"audio", false}});
  json job;
  // The job is kept outside the lambda so that a timeout prints the last state seen.
  EXPECT_TRUE(tarn_test::wait_until([&] {
    job = c->ok("studio.jobs", json::object())["jobs"][0];
    return job["state"] == "completed";
  })) << job.dump();
  EXPECT_EQ(job["media_type"], "image/png");
  const auto posts = service_->requests("/openrouter/api/v1/images");
  // Exactly one request: the generation is neither repeated nor split.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["method"], "POST");
  EXPECT_EQ(posts[0]["headers"]["authorization"], "Bearer " + session["access_token"].get<std::string>());
  EXPECT_EQ(posts[0]["body"]["provider"]["only"], json::array({"google-vertex"}));
}

// A sign-in or a sign-out while a studio pass or a quote holds its model
// access: the exchange keeps the route that credential came with, so the
// person's key never reaches the gateway and the session token never
// reaches the key's own route.
TEST_F(CloudE2E, AStudioExchangeKeepsTheRouteOfItsCredential) {
  const std::string own_key = "sk-or-own";
  const json request = {{"id", "6b0c1f3e-7b2d-4c8e-9f1a-2b3c4d5e6f70"},
                        {"kind", "image"},
                        {"model", "google/gemini-3-pro-image"},
                        {"prompt", "a pixel"},
                        {"audio", false}};
  // Two choices give four cases. In each the sign-in state flips while the exchange is held, and
  // the route must match the state from before the flip.
  struct Case {
    const char* name;
    bool signed_in;  // before the exchange: then it signs out, else it signs in
    bool quote;      // a quote, else a generation
  };
  for (const Case& k : {Case{"pass-sign-in", false, false}, Case{"pass-sign-out", true, false},
                        Case{"quote-sign-in", false, true}, Case{"quote-sign-out", true, true}}) {
    SCOPED_TRACE(k.name);
    // One for each case, so its log holds nothing from the case before.
    tarn_test::ProviderThread router;  // the route of the person's own key
    // The engine holds its exchange until this file appears. It is named after the case, so an
    // earlier case's file cannot release a later hold.
    const fs::path go = tmp_ / (std::string(k.name) + "-go");
    auto env = service_->env();
    env.emplace_back("TARN_TEST_STUDIO_HOLD", go.string());
    Core c(tmp_ / k.name, {"--scripted-provider", router.server.base_url(), "--smoke-web-ca", ca().string()},
           env, {"TARN_CLOUD_RUNTIME"});
    // Stored in all four cases. While the person is signed in the session is preferred to this
    // key, as the counts at the end show.
    c.ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", own_key}});
    if (k.signed_in) {
      plant(c, now_s() + 3600);
      // Listed through the gateway now and kept: the pass needs no list fetch.
      EXPECT_EQ(c.ok("studio.catalog", json::object())["live"], true);
    }
    // The fake is shared by the cases and has already served the catalogue, so only requests after
    // this point count for the exchange.
    const std::size_t logged = service_->requests().size();
    // A quote replies only when it is done, which is after the hold, so it is sent without
    // waiting. A submit returns while its job is still queued.
    if (k.quote)
      ASSERT_TRUE(c.client.send(tarn_test::request("q", "studio.quote", request)));
    else
      c.ok("studio.submit", request);
    // The sign-in state may change only after the exchange has read its credential. Changed
    // earlier, the exchange would simply use the new state and the test would prove nothing.
    ASSERT_TRUE(tarn_test::wait_until(
        [&] { return c.client.stderr_text().find("studio access holding") != std::string::npos; }));
    if (k.signed_in) {
      c.ok("cloud.sign_out");
    } else {
      const std::string email = std::string(k.name) + "@example.com";
      c.ok("cloud.email_code", {{"email", email}});
      // The log keeps the codes of earlier cases too, so the newest entry is the one taken below.
      const auto otp = service_->requests("/auth/v1/otp");
      ASSERT_FALSE(otp.empty());
      EXPECT_EQ(
          c.ok("cloud.email_verify", {{"email", email}, {"code", otp.back()["email_code"]}})["signed_in"],
          true);
    }
    // Creating the file releases the hold.
    std::ofstream(go).put('\n');
    if (k.quote) {
      json answer;
      // Frames with other ids are skipped. If no frame comes in time the loop ends with `answer`
      // still null, and the check below fails.
      while (auto frame = c.client.read(30s))
        if ((*frame)["request_id"] == "q") {
          answer = *frame;
          break;
        }
      EXPECT_EQ(answer["ok"], true) << answer.dump();
    } else {
      json job;
      // It is enough that the job has left these two states: where the request went is tested
      // here, not whether the generation succeeds.
      EXPECT_TRUE(tarn_test::wait_until([&] {
        job = c.ok("studio.jobs", json::object())["jobs"][0];
        return job["state"] != "queued" && job["state"] != "submitting";
      })) << job.dump();
    }

    const auto router_sent = router.server.requests();
    for (const auto& r : router_sent) {
      const auto auth = r.headers.find("authorization");
      EXPECT_TRUE(auth != r.headers.end() && auth->second == "Bearer " + own_key) << r.target;
    }
    std::size_t to_gateway = 0;
    const auto service_sent = service_->requests();
    // The sign-in and sign-out calls made during the hold are in this range too; the path check
    // leaves them out of the count.
    for (std::size_t i = logged; i < service_sent.size(); ++i) {
      const json& r = service_sent[i];
      if (!r["path"].get<std::string>().starts_with("/openrouter/api/v1/")) continue;
      ++to_gateway;
      EXPECT_NE(r["headers"].value("authorization", ""), "Bearer " + own_key) << r["path"];
    }
    // The exchange went on where its one read pointed.
    EXPECT_EQ(!router_sent.empty(), !k.signed_in);
    // For "pass-sign-out" the gateway has requests and the key's route none, although the person
    // was signed out by the time they were sent. For "pass-sign-in" it is the other way round.
    EXPECT_EQ(to_gateway > 0, k.signed_in);
    c.stop();
  }
}
}  // namespace cloud_test
