// Secret lookups on an engine over a store the test controls: the provider-id
// rule, the cache, one store read for concurrent lookups, store states as
// errors, and the read lock surviving a cancelled lookup.
#include "tarn-engine/src/credentials/secrets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/platform/secret_store.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace secrets_test {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using tarn_domain::api::CredentialState;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_engine::Engine;
using tarn_engine::Result;
using tarn_engine::credentials::CredentialBackend;
using tarn_engine::credentials::Probe;
using tarn_engine::platform::SecretResult;
using tarn_engine::platform::SecretStoreError;

// A memory store that counts reads, can refuse them, and can hold a read until released.
class CountingStore final : public tarn_engine::platform::SecretStore {
 public:
  // A read counts before it can block or fail, so held and refused reads show up in `reads` too.
  // The lock is dropped before `inner_` is asked, so `mu_` guards only the test controls.
  SecretResult<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    ++reads;
    {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      // With `hold_` false the predicate lets the read straight through. While it is true, waiting
      // gives up `mu_`, which `wait_entered_for` and `release` need in order to run.
      cv_.wait(lock, [&] { return !hold_; });
      // Looked at after the wait and under the same lock, so a failure set while a read is held
      // applies to that read once it is released.
      if (failure) return std::unexpected(*failure);
    }
    return inner_->get(service, account);
  }
  SecretResult<void> set(std::string_view service, std::string_view account,
                         std::string_view secret) override {
    return inner_->set(service, account, secret);
  }
  SecretResult<bool> remove(std::string_view service, std::string_view account) override {
    return inner_->remove(service, account);
  }

  // Writes to `inner_` directly, so seeding a secret adds nothing to `reads` and works even while
  // reads are held or refused.
  void put(std::string_view account, std::string_view secret) {
    ASSERT_TRUE(inner_->set(tarn_engine::credentials::service(), account, secret));
  }
  // The failure stays in force for later reads until another call replaces it; nullopt lets reads
  // reach `inner_` again.
  void fail_with(std::optional<SecretStoreError> e) {
    std::lock_guard lock(mu_);
    failure = std::move(e);
  }
  // Clearing `entered_` matters: an earlier read leaves it true, and a later `wait_entered_for`
  // would then return before the held read had begun.
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
    entered_ = false;
  }
  // True as soon as a read has entered since the last `hold`, false if `d` passes first, so a
  // caller can do other work between tries.
  bool wait_entered_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  // Atomic because the tests read and reset it without taking `mu_`, while a store read may run on
  // a thread other than the test's.
  std::atomic<int> reads{0};

 private:
  std::unique_ptr<tarn_engine::platform::SecretStore> inner_ =
      std::move(tarn_engine::platform::open_memory_secret_store().value());
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool entered_ = false;
  std::optional<SecretStoreError> failure;
};

class Secrets : public ::testing::Test {
 protected:
  // ASSERT_TRUE leaves only this helper, so after a failed open `engine_` keeps its old value,
  // which is null on the first call.
  void open(CredentialBackend backend) {
    auto e = tarn_test::run_to_end(
        io_, Engine::open(tmp_ / "data", "0.4.0", std::move(backend), std::nullopt, std::nullopt));
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
  }
  void SetUp() override { open(CredentialBackend::with_store(store_)); }
  Result<std::string> read(std::string id) {
    return tarn_test::run_to_end(io_, engine_->credentials().read_secret(std::move(id)));
  }

  // Members are destroyed in reverse order: the engine reference goes first, then the store, the
  // directory and last the io_context the engine was opened on.
  asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-secrets"};
  // Shared with the engine's backend, so holds, failures and secrets set here act on the very
  // store the engine reads.
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>();
  std::shared_ptr<Engine> engine_;
};

TEST(ProviderId, OnlyLowercaseLettersDigitsAndDashesUpTo64Bytes) {
  struct Case {
    std::string id;
    bool ok;
  };
  // 64 sevens pass and 65 letters fail, which pins the limit from both sides. The last case gives
  // its length of 3, since a plain literal would end at the NUL and become the valid id "a".
  const Case cases[] = {
      {"a", true},
      {"tarn-cloud", true},
      {std::string(64, '7'), true},
      {"velquin", true},
      {"", false},
      {std::string(65, 'a'), false},
      {"OpenRouter", false},
      {"open_router", false},
      {"open.router", false},
      {"openrouter ", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    auto r = tarn_engine::credentials::validate_provider(c.id);
    EXPECT_EQ(r.has_value(), c.ok) << '"' << c.id << '"';
    if (!r) {
      EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest);
      EXPECT_EQ(r.error().retry_class, RetryClass::NEVER);
      EXPECT_EQ(r.error().message, "provider_id must be lowercase letters, digits and dashes");
    }
  }
}

TEST(StoreError, LockedAndEverythingElse) {
  using tarn_engine::credentials::store_error;
  auto locked = store_error(CredentialState::locked, "saving the key");
  EXPECT_EQ(locked.code, ErrorCode::CredentialStoreLocked);
  EXPECT_EQ(locked.message, "saving the key: the credential store is locked");
  EXPECT_EQ(locked.retry_class, RetryClass::USER_ACTION);
  // `missing` is no fault of the store, yet it gets the same error as `unavailable`: `locked` is
  // the one state here with its own code and text. The caller's phrase becomes the start of the
  // message.
  for (auto s : {CredentialState::unavailable, CredentialState::missing}) {
    auto e = store_error(s, "deleting the key");
    EXPECT_EQ(e.code, ErrorCode::CredentialStoreUnavailable);
    EXPECT_EQ(e.message, "deleting the key: the credential store is not available");
    EXPECT_EQ(e.retry_class, RetryClass::USER_ACTION);
  }
}

TEST_F(Secrets, MissingIsNotFoundAndNotCachedThenAFoundSecretIsServedFromTheCache) {
  auto missing = read("openrouter");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().retry_class, RetryClass::NEVER);
  EXPECT_EQ(missing.error().message, "no key stored for openrouter");
  // The running count is what tells cache from store in this test: 1 after the miss, 2 after the
  // first hit, still 2 after the second, and 3 once the entry is forgotten.
  EXPECT_EQ(store_->reads, 1);

  // Stored meanwhile by another program: seen, because nothing negative was cached.
  store_->put("openrouter", " sk-1\n");
  EXPECT_EQ(read("openrouter").value(), " sk-1\n");  // exactly as stored
  EXPECT_EQ(read("openrouter").value(), " sk-1\n");
  EXPECT_EQ(store_->reads, 2);

  // A set's cache entry answers without the store; a delete's removal asks it again.
  engine_->credentials().cache_secret("daytona", "dt-2");
  // "daytona" was never put in the store, so this value can come only from the cache entry.
  EXPECT_EQ(read("daytona").value(), "dt-2");
  EXPECT_EQ(store_->reads, 2);
  engine_->credentials().forget_secret("openrouter");
  // Forgetting drops the cached copy alone; the store still holds the secret, so the lookup
  // succeeds at the cost of one more read.
  EXPECT_EQ(read("openrouter").value(), " sk-1\n");
  EXPECT_EQ(store_->reads, 3);
}

TEST_F(Secrets, AnInvalidIdFailsWithoutTouchingTheStore) {
  auto r = read("Open_Router");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest);
  // Zero reads shows that the id is checked before the store is asked.
  EXPECT_EQ(store_->reads, 0);
}

TEST_F(Secrets, ConcurrentLookupsOfAStoredIdReadTheStoreOnceOfAMissingIdEachTime) {
  store_->put("velquin", "vk");
  struct Case {
    std::string id;
    int reads;
  };
  // The stored id costs one read because the second lookup finds what the first one cached. The
  // missing id costs two, as a miss leaves nothing behind for the second.
  for (const Case& c : {Case{"velquin", 1}, Case{"composio", 2}}) {
    store_->reads = 0;
    std::vector<Result<std::string>> got;
    // Both lookups are queued before the io_context runs, so the second is already waiting its
    // turn rather than starting after the first has ended.
    for (int i = 0; i < 2; ++i)
      asio::co_spawn(io_, engine_->credentials().read_secret(c.id),
                     [&](std::exception_ptr e, Result<std::string> r) {
                       // This assertion returns from the handler only; the size check after the
                       // run is what stops the test if a lookup threw.
                       ASSERT_FALSE(e);
                       got.push_back(std::move(r));
                     });
    // An io_context that has run out of work stays stopped, and `run` would return at once without
    // this.
    io_.restart();
    io_.run();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(store_->reads, c.reads) << c.id;
    for (auto& r : got) EXPECT_EQ(r.has_value(), c.id == "velquin");
  }
}

TEST_F(Secrets, ALockedStoreIsReportedNotCachedAndAnUnlockedRetryGetsTheKey) {
  store_->put("openrouter", "sk");
  // The store's own text must not reach the caller: the message checked below is built from the
  // state alone.
  store_->fail_with(SecretStoreError{SecretStoreError::Kind::NoAccess, "user interaction is not allowed"});
  auto locked = read("openrouter");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, ErrorCode::CredentialStoreLocked);
  EXPECT_EQ(locked.error().retry_class, RetryClass::USER_ACTION);
  EXPECT_EQ(locked.error().message, "reading the key: the credential store is locked");

  store_->fail_with(SecretStoreError{SecretStoreError::Kind::Other, "daemon gone"});
  auto other = read("openrouter");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, ErrorCode::CredentialStoreUnavailable);
  EXPECT_EQ(other.error().message, "reading the key: the credential store is not available");

  store_->fail_with(std::nullopt);
  // Success after two failures shows that neither was remembered for this id.
  EXPECT_EQ(read("openrouter").value(), "sk");
}

TEST_F(Secrets, AStateProbeOfAStoredIdFillsTheCache) {
  store_->put("composio", "ck");
  auto probe = tarn_test::run_to_end(io_, engine_->credentials().probe("composio", false));
  EXPECT_EQ(probe.state_value(), CredentialState::stored);
  // The probe reports only the state and hands out no secret, although the next lookup shows that
  // the value it read was cached.
  EXPECT_EQ(probe.secret_text(), nullptr);
  EXPECT_EQ(store_->reads, 1);
  EXPECT_EQ(read("composio").value(), "ck");
  EXPECT_EQ(store_->reads, 1);
  auto missing = tarn_test::run_to_end(io_, engine_->credentials().probe("daytona", false));
  EXPECT_EQ(missing.state_value(), CredentialState::missing);
}

TEST_F(Secrets, ACancelledLookupReleasesTheReadLock) {
  store_->put("openrouter", "sk");
  store_->hold();
  tarn_engine::CancellationToken token;
  bool finished = false;
  auto race = [](std::shared_ptr<Engine> engine, tarn_engine::CancellationToken t) -> asio::awaitable<void> {
    // `||` resumes with the index of the side that finished first. The store is held until the
    // race is over, so index 1, the cancellation, is the only expected outcome.
    auto reading = engine->credentials().read_secret("openrouter") || t.cancelled();
    auto r = co_await std::move(reading);
    EXPECT_EQ(r.index(), 1u);
  };
  asio::co_spawn(io_, race(engine_, token), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    finished = true;
  });
  io_.restart();
  // Until the lookup holds the lock inside the store read (which never posts back while held).
  do {
    // `poll` runs what is ready and returns, so the loop can alternate between driving the lookup
    // and waiting 10 ms for the store read to begin.
    io_.poll();
  } while (!store_->wait_entered_for(std::chrono::milliseconds(10)));
  token.cancel();
  while (!finished) io_.run_one();
  // Released only after the race has finished, which proves that the cancelled lookup did not wait
  // for its store read.
  store_->release();
  // The next lookup takes the lock at once; the abandoned read's result is dropped.
  EXPECT_EQ(read("openrouter").value(), "sk");
}

TEST(SecretsUnavailable, EveryIdIsUnavailableAndNothingIsCached) {
  asio::io_context io;
  tarn_test::TempDir tmp("tarn-secrets");
  auto backend = CredentialBackend::platform_default();
  // A precondition of the machine: where a platform store exists the test stops here, before it
  // could look up real keys.
  ASSERT_FALSE(backend.available());  // no platform store on this system
  auto e = tarn_test::run_to_end(
      io, Engine::open(tmp / "data", "0.4.0", std::move(backend), std::nullopt, std::nullopt));
  ASSERT_TRUE(e) << e.error().message;
  for (const char* id : {"openrouter", "velquin", "tarn-cloud"}) {
    auto r = tarn_test::run_to_end(io, (*e)->credentials().read_secret(id));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::CredentialStoreUnavailable);
    EXPECT_EQ(r.error().retry_class, RetryClass::USER_ACTION);
    EXPECT_EQ(r.error().message, "reading the key: the credential store is not available");
  }
  auto probe = tarn_test::run_to_end(io, (*e)->credentials().probe("openrouter", false));
  // A probe gives the lack of a store as a state, where `read_secret` above gives an error.
  EXPECT_EQ(probe.state_value(), CredentialState::unavailable);
}

}  // namespace
}  // namespace secrets_test
