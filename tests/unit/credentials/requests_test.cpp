// Set, delete and lookups racing on an engine over a store the test
// controls: a lookup in flight does not bring a deleted key back, a cancelled
// lookup or set keeps its lock until its store call has ended and leaves store
// and cache agreeing, and many concurrent sets and deletes of one id end with
// store, cache and table holding the same request's value.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "domain/api/credentials.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/credentials/secrets.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/platform/secret_store.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace requests_test {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using tarn_domain::api::CredentialState;
using tarn_domain::api::CredentialStatus;
using tarn_domain::protocol::ErrorCode;
using tarn_engine::Engine;
using tarn_engine::Result;
using tarn_engine::credentials::CredentialBackend;
using tarn_engine::platform::SecretResult;

// A memory store whose reads and writes can be held at a gate: a read takes
// its answer first and then waits, as a slow keychain call would.
class GatedStore final : public tarn_engine::platform::SecretStore {
 public:
  SecretResult<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    auto answer = inner_->get(service, account);
    ++reads;
    pass(hold_reads_);
    return answer;
  }
  SecretResult<void> set(std::string_view service, std::string_view account,
                         std::string_view secret) override {
    auto done = inner_->set(service, account, secret);
    jitter();
    pass(hold_writes_);
    return done;
  }
  SecretResult<bool> remove(std::string_view service, std::string_view account) override {
    auto done = inner_->remove(service, account);
    jitter();
    return done;
  }

  std::optional<std::string> stored(std::string_view account) {
    return inner_->get(tarn_engine::credentials::service(), account).value();
  }
  void hold_reads() { arm(hold_reads_); }
  void hold_writes() { arm(hold_writes_); }
  // Until `n` calls wait at the gate.
  bool wait_waiting(int n, std::chrono::milliseconds d = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return waiting_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_reads_ = hold_writes_ = false;
    cv_.notify_all();
  }
  void shuffle(bool on) { shuffle_ = on; }

  std::atomic<int> reads{0};

 private:
  void arm(bool& flag) {
    std::lock_guard lock(mu_);
    flag = true;
  }
  void pass(const bool& flag) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !flag; });
    --waiting_;
  }
  // Store calls of different lengths, so that unserialised requests overtake each other.
  void jitter() {
    if (!shuffle_) return;
    thread_local std::minstd_rand rng(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
  }

  std::unique_ptr<tarn_engine::platform::SecretStore> inner_ =
      std::move(tarn_engine::platform::open_memory_secret_store().value());
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_reads_ = false;
  bool hold_writes_ = false;
  int waiting_ = 0;
  std::atomic<bool> shuffle_{false};
};

class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e =
        tarn_test::run_to_end(io_, Engine::open(tmp_ / "data", "0.4.0", CredentialBackend::with_store(store_),
                                                std::nullopt, std::nullopt));
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
  }
  // Runs `work` to its end while other spawned work stays pending (run_to_end
  // would wait for that too).
  template <class T>
  T finish(asio::awaitable<T> work) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(work), [&out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    pump([&] { return out.has_value(); });
    return std::move(*out);
  }
  Result<std::string> read(std::string id) {
    return finish(engine_->credentials().read_secret(std::move(id)));
  }
  Result<CredentialStatus> set(std::string id, std::string secret) {
    return finish(engine_->credentials().set_credential(std::move(id), std::move(secret)));
  }
  Result<CredentialStatus> del(std::string id) {
    return finish(engine_->credentials().delete_credential(std::move(id)));
  }
  bool has_row(const std::string& id) {
    auto q = [](tarn_engine::storage::Connection& c, auto& id) {
      return c.query_optional<std::string>("SELECT credential_ref FROM credentials WHERE provider_id = ?",
                                           id);
    };
    auto r = finish(engine_->storage().read(q, id));
    EXPECT_TRUE(r) << r.error().message;
    return r && r->has_value();
  }
  // Runs handlers until `done()`; io_ may have stopped for want of work in between.
  void pump(const std::function<bool()>& done) {
    while (!done()) {
      io_.restart();
      if (io_.run_one_for(5ms) == 0) std::this_thread::sleep_for(1ms);
    }
  }
  // Runs whatever is ready for about `d`.
  void spin(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    pump([&] { return std::chrono::steady_clock::now() >= until; });
  }
  // Spawns `work` cancelled by `token`; `done` is set when it ends either way.
  template <class T>
  void spawn_cancellable(asio::awaitable<T> work, tarn_engine::CancellationToken token, bool& done) {
    auto race = [](asio::awaitable<T> w, tarn_engine::CancellationToken t) -> asio::awaitable<void> {
      auto either = std::move(w) || t.cancelled();
      co_await std::move(either);
    };
    asio::co_spawn(io_, race(std::move(work), std::move(token)),
                   [&done](std::exception_ptr) { done = true; });
  }

  asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-cred-requests"};
  std::shared_ptr<GatedStore> store_ = std::make_shared<GatedStore>();
  std::shared_ptr<Engine> engine_;
};

TEST_F(Requests, ASetStoresAndCachesTheTrimmedKeyAndADeleteForgetsIt) {
  auto stored = set("openrouter", "\xC2\xA0 sk-1 \n");
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, (CredentialStatus{"openrouter", CredentialState::stored}));
  EXPECT_EQ(store_->stored("openrouter"), "sk-1");
  EXPECT_EQ(read("openrouter").value(), "sk-1");
  EXPECT_EQ(store_->reads, 0);  // the set's own status and the read came from the cache
  EXPECT_TRUE(has_row("openrouter"));

  auto deleted = del("openrouter");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, (CredentialStatus{"openrouter", CredentialState::missing}));
  EXPECT_EQ(store_->stored("openrouter"), std::nullopt);
  EXPECT_EQ(read("openrouter").error().code, ErrorCode::NotFound);
  EXPECT_FALSE(has_row("openrouter"));

  // Refused before the store is asked.
  EXPECT_EQ(set("openrouter", " \n").error().message, "the key is empty or too long");
  EXPECT_EQ(del("Open").error().message, "provider_id must be lowercase letters, digits and dashes");
  EXPECT_EQ(store_->stored("openrouter"), std::nullopt);
}

TEST_F(Requests, ALookupInFlightDoesNotBringADeletedKeyBack) {
  ASSERT_TRUE(set("openrouter", "sk-old"));
  engine_->credentials().forget_secret("openrouter");  // as in a new process: stored, not cached
  store_->hold_reads();
  std::optional<Result<std::string>> early;
  asio::co_spawn(io_, engine_->credentials().read_secret("openrouter"),
                 [&](std::exception_ptr, Result<std::string> r) { early = std::move(r); });
  pump([&] { return store_->wait_waiting(1, 1ms); });  // the read has its answer and waits

  // Set and delete do not wait for lookups.
  ASSERT_TRUE(del("openrouter"));
  store_->release();
  pump([&] { return early.has_value(); });
  EXPECT_EQ(early->value(), "sk-old");  // it read before the delete
  auto after = read("openrouter");
  ASSERT_FALSE(after) << "the deleted key came back: " << *after;
  EXPECT_EQ(after.error().message, "no key stored for openrouter");
}

TEST_F(Requests, ACancelledLookupHoldsTheLookupLockUntilItsStoreReadEnds) {
  ASSERT_TRUE(set("openrouter", "sk"));
  engine_->credentials().forget_secret("openrouter");
  store_->hold_reads();
  tarn_engine::CancellationToken token;
  bool first_done = false;
  spawn_cancellable(engine_->credentials().read_secret("openrouter"), token, first_done);
  pump([&] { return store_->wait_waiting(1, 1ms); });
  token.cancel();
  pump([&] { return first_done; });

  // A second lookup must wait: the first one's store read is still running.
  std::optional<Result<std::string>> second;
  asio::co_spawn(io_, engine_->credentials().read_secret("daytona"),
                 [&](std::exception_ptr, Result<std::string> r) { second = std::move(r); });
  spin(100ms);
  EXPECT_FALSE(store_->wait_waiting(2, 50ms)) << "a second store read ran beside the first";
  EXPECT_EQ(store_->reads, 1);
  EXPECT_FALSE(second);

  store_->release();
  pump([&] { return second.has_value(); });
  EXPECT_EQ(second->error().message, "no key stored for daytona");
  EXPECT_EQ(read("openrouter").value(), "sk");  // the abandoned read still filled the cache
  EXPECT_EQ(store_->reads, 2);
}

TEST_F(Requests, ACancelledSetLeavesStoreAndCacheAgreeing) {
  ASSERT_TRUE(set("openrouter", "sk-old"));  // cached
  store_->hold_writes();
  tarn_engine::CancellationToken token;
  bool done = false;
  spawn_cancellable(engine_->credentials().set_credential("openrouter", "sk-new"), token, done);
  pump([&] { return store_->wait_waiting(1, 1ms); });  // the store holds the new key
  token.cancel();
  pump([&] { return done; });

  // A delete waits for the abandoned write instead of running beside it.
  std::optional<Result<CredentialStatus>> deleted;
  asio::co_spawn(io_, engine_->credentials().delete_credential("openrouter"),
                 [&](std::exception_ptr, Result<CredentialStatus> r) { deleted = std::move(r); });
  spin(100ms);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(store_->stored("openrouter"), "sk-new");
  store_->release();
  pump([&] { return deleted.has_value(); });
  ASSERT_TRUE(*deleted);
  EXPECT_EQ(store_->stored("openrouter"), std::nullopt);
  EXPECT_EQ(read("openrouter").error().code, ErrorCode::NotFound);

  // Cancelled with nothing after it: the cache holds what the store holds.
  store_->hold_writes();
  done = false;
  tarn_engine::CancellationToken second;
  spawn_cancellable(engine_->credentials().set_credential("openrouter", "sk-newer"), second, done);
  pump([&] { return store_->wait_waiting(1, 1ms); });
  second.cancel();
  pump([&] { return done; });
  store_->release();
  spin(100ms);  // the abandoned write ends and gives its lock back
  const int reads = store_->reads;
  EXPECT_EQ(read("openrouter").value(), "sk-newer");
  EXPECT_EQ(store_->reads, reads);  // from the cache
}

TEST_F(Requests, HundredConcurrentSetsAndDeletesOfOneIdEndAgreeing) {
  store_->shuffle(true);
  for (int round = 0; round < 3; ++round) {
    int finished = 0;
    for (int i = 0; i < 100; ++i) {
      auto done = [&finished](std::exception_ptr e, Result<CredentialStatus> r) {
        EXPECT_FALSE(e);
        EXPECT_TRUE(r) << r.error().message;
        ++finished;
      };
      // Which kind comes last differs from round to round.
      if ((i + round) % 3 == 0)
        asio::co_spawn(io_, engine_->credentials().delete_credential("openrouter"), done);
      else
        asio::co_spawn(io_, engine_->credentials().set_credential("openrouter", "sk-" + std::to_string(i)),
                       done);
    }
    io_.restart();
    io_.run();
    ASSERT_EQ(finished, 100);

    const std::optional<std::string> in_store = store_->stored("openrouter");
    const int reads = store_->reads;
    auto cached = read("openrouter");
    if (in_store) {
      EXPECT_EQ(cached.value(), *in_store) << "round " << round;
      EXPECT_EQ(store_->reads, reads) << "a set leaves its key in the cache";
    } else {
      EXPECT_EQ(cached.error().code, ErrorCode::NotFound) << "round " << round;
    }
    EXPECT_EQ(has_row("openrouter"), in_store.has_value()) << "round " << round;
  }
}

}  // namespace
}  // namespace requests_test
