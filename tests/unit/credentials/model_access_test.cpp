// Model access: the way chosen from the `models` preference, the stored key
// and the cloud (configured through the environment, signed in by a stored
// session), the base URL and secret of each way, and a key stored through
// "credentials.set" reaching the scripted provider as the bearer token.
#include "tarn-engine/src/credentials/model_access.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "domain/api/credentials.hpp"
#include "tarn-desktop-core/src/dispatcher.hpp"
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/cloud/config.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/platform/secret_store.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"

namespace model_access_test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_engine::Engine;
using tarn_engine::credentials::CredentialBackend;
using tarn_engine::platform::SecretResult;

// A memory store that counts reads per account.
class CountingStore final : public tarn_engine::platform::SecretStore {
 public:
  // The read is counted before the inner store is asked, so a lookup that finds nothing counts
  // too. The inner block releases the mutex first: it guards the map, not the store call.
  SecretResult<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    {
      std::lock_guard lock(mu_);
      ++reads_[std::string(account)];
    }
    return inner_->get(service, account);
  }
  // Writes and removals are passed on uncounted, so preparing a case through them does not look
  // like a lookup.
  SecretResult<void> set(std::string_view service, std::string_view account,
                         std::string_view secret) override {
    return inner_->set(service, account, secret);
  }
  SecretResult<bool> remove(std::string_view service, std::string_view account) override {
    return inner_->remove(service, account);
  }
  // operator[] adds a missing account with 0, so an account never read gives 0 instead of an
  // error. This is also why the method cannot be const.
  int reads(const std::string& account) {
    std::lock_guard lock(mu_);
    return reads_[account];
  }

 private:
  std::unique_ptr<tarn_engine::platform::SecretStore> inner_ =
      std::move(tarn_engine::platform::open_memory_secret_store().value());
  std::mutex mu_;
  std::map<std::string, int> reads_;
};

// What one model_access call gave.
struct Outcome {
  // Tells which fields count: base, secret and cloud when true, code, retry and message when
  // false. The others keep their defaults.
  bool ok = false;
  std::string base, secret;
  bool cloud = false;
  ErrorCode code{};
  RetryClass retry{};
  std::string message;
};

// Takes the engine by value so that the coroutine itself keeps it alive while suspended.
asio::awaitable<Outcome> access(std::shared_ptr<Engine> engine) {
  auto r = co_await engine->credentials().model_access();
  if (!r)
    co_return Outcome{.code = r.error().code, .retry = r.error().retry_class, .message = r.error().message};
  co_return Outcome{.ok = true, .base = r->client.base(), .secret = r->secret, .cloud = r->cloud};
}

// Changes the environment of the whole process, so a caller that sets it must also clear it. The
// gateway ends in "/" on purpose: the tests expect base URLs in which that slash is gone.
void cloud_env(bool configured) {
  if (configured) {
    ::setenv("TARN_CLOUD_GATEWAY", "https://gw.example/", 1);
    ::setenv("TARN_SUPABASE_URL", "https://auth.example", 1);
    ::setenv("TARN_SUPABASE_ANON_KEY", "anon", 1);
  } else {
    for (const char* name : {"TARN_CLOUD_GATEWAY", "TARN_SUPABASE_URL", "TARN_SUPABASE_ANON_KEY"})
      ::unsetenv(name);
  }
}

// Nothing is opened in SetUp: a test must call open before call, store or run. Each open starts
// over with a new engine, store and directory, so keys and preferences from an earlier one are
// gone.
class ModelAccess : public ::testing::Test {
 protected:
  // An engine opened with the cloud settings of `cloud_configured` in the environment.
  void open(bool cloud_configured, std::string provider_url = "http://127.0.0.1:9/api/v1") {
    // The old engine is let go before the directory it was opened in is replaced.
    engine_.reset();
    cloud_env(cloud_configured);
    store_ = std::make_shared<CountingStore>();
    dir_ = std::make_unique<tarn_test::TempDir>("tarn-model-access");
    auto e = go(Engine::open(dir_->path() / "data", "0.4.0", CredentialBackend::with_store(store_),
                             std::nullopt, std::move(provider_url)));
    // Cleared before the check below, which may leave the function, so the settings never leak
    // into a later test. The engine goes on with what it read while opening: the cloud cases still
    // succeed after this line.
    cloud_env(false);
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
  }
  // Sends the request through the dispatcher, as a client would, instead of calling the engine
  // directly. A failure is recorded and gives a null value. The error text after EXPECT_TRUE is
  // evaluated just on failure, when there is an error to read.
  json call(std::string_view method, json params) {
    tarn_desktop_core::EngineState state = engine_;
    auto r = go(tarn_desktop_core::dispatch(std::move(params), state, method, {}));
    EXPECT_TRUE(r) << method << ": " << r.error().message;
    return r ? *r : json();
  }
  // Stored through the request, then dropped from the cache, as in a new process.
  void store(const std::string& id, const std::string& secret) {
    call("credentials.set", {{"provider_id", id}, {"secret", secret}});
    // Makes the next lookup go to the store; an answer from the cache would leave the count of
    // CountingStore at 0.
    engine_->credentials().forget_secret(id);
  }
  Outcome run() { return go(access(engine_)); }
  // run_async on io_, restarted first: without a server it stops whenever it runs out of work.
  template <class T>
  T go(asio::awaitable<T> work) {
    io_.restart();
    return tarn_test::run_async(io_, std::move(work));
  }

  // Declared first and so destroyed last, after the engine and the store that were used with it.
  asio::io_context io_;
  std::unique_ptr<tarn_test::TempDir> dir_;
  std::shared_ptr<CountingStore> store_;
  std::shared_ptr<Engine> engine_;
};

// With own_key a stored key wins at once and the session is not looked at; the cloud is the
// fallback. With plan the order is reversed. In both, the session is read only if the cloud is
// configured, so a stored session alone changes nothing.
TEST_F(ModelAccess, TheSixWaysOfTheDecision) {
  // The same message is expected for every failure, also when the cloud is configured and merely
  // lacks a session.
  const std::string no_key = "no key stored for openrouter";
  // Expected: the own key, the cloud way with the session's token, or the failure's message.
  enum Way { own, cloud, failure };
  // One combination of preference, stored key and cloud state, with the way expected from it. For
  // "plan, key stored, not signed in" the cloud is configured, so the session is looked up and
  // found missing, and the own key is used: way own, session_read true.
  struct Case {
    const char* what;
    bool own_key_preferred;  // else plan, the default: no preferences stored
    bool key;
    // `configured` is the environment at opening; `session` is a stored "tarn-cloud" secret. They
    // vary separately because the cloud way needs both.
    bool configured, session;
    Way way;
    bool session_read;
  };
  const Case cases[] = {
      {"own_key, key stored, signed in", true, true, true, true, own, false},
      {"own_key, no key, signed in", true, false, true, true, cloud, true},
      {"own_key, no key, cloud configured but not signed in", true, false, true, false, failure, true},
      {"own_key, no key, no cloud", true, false, false, true, failure, false},
      {"plan, key stored, signed in", false, true, true, true, cloud, true},
      {"plan, key stored, not signed in", false, true, true, false, own, true},
      {"plan, key stored, a session but no cloud configured", false, true, false, true, own, false},
      {"plan, no key, no cloud", false, false, false, false, failure, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before the preference and the keys are stored, since it replaces the store and the
    // data directory. It also starts the read counts from zero.
    open(c.configured);
    if (c.own_key_preferred)
      call("preferences.update", {{"client_command_id", "c1"}, {"patch", {{"models", "own_key"}}}});
    if (c.key) store("openrouter", "sk-own");
    // Usable for decades: no refresh is due.
    if (c.session) store("tarn-cloud", R"({"access_token":"a","refresh_token":"r","expires_at":4102444800})");
    const Outcome got = run();
    if (c.way == failure) {
      ASSERT_FALSE(got.ok);
      EXPECT_EQ(got.message, no_key);
      EXPECT_EQ(got.code, ErrorCode::NotFound);
      EXPECT_EQ(got.retry, RetryClass::NEVER);
    } else if (c.way == cloud) {
      ASSERT_TRUE(got.ok) << got.message;
      EXPECT_EQ(got.base, "https://gw.example/openrouter/api/v1");
      // The access_token out of the stored session, not the whole JSON text.
      EXPECT_EQ(got.secret, "a");
      EXPECT_TRUE(got.cloud);
    } else {
      ASSERT_TRUE(got.ok) << got.message;
      EXPECT_EQ(got.base, "http://127.0.0.1:9/api/v1");
      EXPECT_EQ(got.secret, "sk-own");
      EXPECT_FALSE(got.cloud);
    }
    // Compares whether the session was read, not how often, so a second read in one decision does
    // not fail the test.
    EXPECT_EQ(store_->reads("tarn-cloud") > 0, c.session_read);
  }
}

TEST_F(ModelAccess, BaseUrlsModelKeyAndTheCloudTest) {
  // The cloud way's client: the gateway (its "/" gone) under "/openrouter/api/v1".
  open(true);
  auto cfg = engine_->cloud().cloud_cfg();
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->gateway_url, "https://gw.example");
  auto gateway =
      tarn_engine::provider::Client::create(io_.get_executor(), tarn_engine::cloud::gateway_model_base(*cfg));
  ASSERT_TRUE(gateway) << gateway.error();
  EXPECT_EQ(gateway->base(), "https://gw.example/openrouter/api/v1");
  // The cloud way's secret is the session's current token, not the one passed in.
  store("tarn-cloud", R"({"access_token":"a2","refresh_token":"r","expires_at":4102444800})");
  EXPECT_EQ(go(engine_->credentials().model_key("ignored", true)).value(), "a2");
  call("credentials.delete", {{"provider_id", "tarn-cloud"}});
  // Passes the token that was valid a moment ago. The failure shows that it is not used as a
  // fallback once the session is deleted.
  auto gone = go(engine_->credentials().model_key("a2", true));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Sign in to Corvane (Settings \u2192 Account) to use the cloud sandbox");

  open(false);
  EXPECT_EQ(engine_->cloud().cloud_cfg().error().message, "this build has no Corvane Cloud");
  EXPECT_EQ(engine_->cloud().cloud_cfg().error().code, ErrorCode::InvalidRequest);
  store("openrouter", "sk-first");
  const Outcome first = run();
  ASSERT_TRUE(first.ok) << first.message;
  // The own key's secret stays the one the work started with.
  store("openrouter", "sk-second");
  EXPECT_EQ(go(engine_->credentials().model_key(first.secret, false)).value(), "sk-first");

  // A provider base URL the client refuses.
  open(false, "http://example.com/api/v1");
  // With a key stored, the failure below cannot be the one for a missing key.
  store("openrouter", "sk");
  const Outcome refused = run();
  EXPECT_FALSE(refused.ok);
  // Plain http is refused for this host, while the loopback address that open uses by default is
  // accepted with http, as the earlier cases show.
  EXPECT_EQ(refused.code, ErrorCode::ProviderFailed);
  EXPECT_EQ(refused.retry, RetryClass::NEVER);
  EXPECT_EQ(refused.message, "the provider url must use https");
}

// Takes the two steps of a model call: model_access gives the client and a secret, then model_key
// turns that secret into the key to send. Errors carry the name of their step, so a failed
// comparison with "ok" tells where it stopped.
asio::awaitable<std::string> chat_once(std::shared_ptr<Engine> engine) {
  auto granted = co_await engine->credentials().model_access();
  if (!granted) co_return "model_access: " + granted.error().message;
  auto key = co_await engine->credentials().model_key(granted->secret, granted->cloud);
  if (!key) co_return "model_key: " + key.error().message;
  std::vector<json> messages{json{{"role", "user"}, {"content", "hi"}}};
  auto done =
      co_await granted->client.stream_chat(std::move(messages), *key, "m/x", json::array(), {},
                                           tarn_engine::CancellationToken(), [](bool, std::string_view) {});
  co_return done ? std::string("ok") : done.error().display();
}

TEST_F(ModelAccess, AKeySetByTheRequestReachesTheProviderAsTheBearerToken) {
  // Runs on io_ as well, so it can answer while go() drives the chat on the same context.
  tarn_test::ScriptedProvider provider(io_.get_executor());
  // Set up before the chat starts: one piece of content, a finish reason, then the end marker of
  // the stream.
  provider.on(
      "/api/v1/chat/completions",
      tarn_test::Reply::sse({R"({"choices":[{"index":0,"delta":{"content":"hello"}}]})",
                             R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"}));
  // The client appends "/chat/completions" to this base, which gives the path registered above.
  open(false, provider.base_url() + "/api/v1");
  // The answer names the state and does not repeat the secret. The expected value stands in
  // parentheses because the macro would otherwise split it at the commas inside the braces.
  EXPECT_EQ(call("credentials.set", {{"provider_id", "openrouter"}, {"secret", " sk-or-v1-e2e\n"}}),
            (json{{"provider_id", "openrouter"}, {"state", "stored"}}));
  EXPECT_EQ(go(chat_once(engine_)), "ok");
  auto seen = provider.requests();
  // Exactly one request, so nothing was sent twice; the check must also stop the test before
  // seen[0] is used.
  ASSERT_EQ(seen.size(), 1u);
  // The key was given as " sk-or-v1-e2e\n"; the space and the line break are gone by the time it
  // is sent.
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-or-v1-e2e");
}

}  // namespace
}  // namespace model_access_test
