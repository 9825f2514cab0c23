// The Secret Service store against a real gnome-keyring on a private bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/platform/secret_store.hpp"
#include "tests/support/session_keyring.hpp"

namespace secret_service_store_test {
namespace {

using tarn_engine::platform::SecretStore;
using tarn_engine::platform::SecretStoreError;
using namespace std::chrono_literals;

// One keyring for the whole program: GDBus keeps a single session connection
// per process. Torn down by the static destructor at exit.
tarn_test::SessionKeyring* shared_keyring(std::string& why) {
  static std::unique_ptr<tarn_test::SessionKeyring> keyring;
  static std::string failure;
  if (!keyring && failure.empty()) {
    try {
      keyring = std::make_unique<tarn_test::SessionKeyring>();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  why = failure;
  return keyring.get();
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    keyring_ = shared_keyring(why);
    ASSERT_NE(keyring_, nullptr) << "cannot start the test keyring: " << why;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring_->address().c_str(), 1);
    // Each test keeps to a service name of its own, so tests sharing the
    // keyring never see each other's items.
    service_ = std::string("test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  std::unique_ptr<SecretStore> open(std::chrono::milliseconds timeout = 5000ms) {
    auto store = tarn_engine::platform::open_secret_service_store(timeout);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
    return store ? std::move(*store) : nullptr;
  }

  std::optional<std::string> get(SecretStore& s, std::string_view account, std::string_view service = {}) {
    auto r = s.get(service.empty() ? service_ : service, account);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : std::nullopt;
  }

  tarn_test::SessionKeyring* keyring_ = nullptr;
  std::string service_;
};

TEST_F(SecretServiceStoreTest, SetGetReplaceAndRemove) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(get(*store, "openrouter"), std::nullopt);
  auto gone = store->remove(service_, "openrouter");
  ASSERT_TRUE(gone.has_value()) << gone.error().message;
  EXPECT_FALSE(*gone);

  // The item is text, but every byte must come back as written.
  const std::vector<std::string> secrets = {
      "sk-or-v1-0123456789abcdef",
      "",
      "p\xC3\xA4ss w\xC3\xB6rd \xE2\x82\xAC",
      std::string("before\0after", 12),
      std::string(64 * 1024, 'k'),
  };
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret.size());
    auto set = store->set(service_, "openrouter", secret);
    ASSERT_TRUE(set.has_value()) << set.error().message;
    EXPECT_EQ(get(*store, "openrouter"), secret);  // each set replaces the last
  }

  auto removed = store->remove(service_, "openrouter");
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_TRUE(*removed);
  EXPECT_EQ(get(*store, "openrouter"), std::nullopt);
  auto again = store->remove(service_, "openrouter");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

TEST_F(SecretServiceStoreTest, ItemsOutliveTheStoreAndTheDaemon) {
  {
    auto first = open();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->set(service_, "tarn-cloud", "{\"session\":1}").has_value());
  }
  auto fresh = open();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(get(*fresh, "tarn-cloud"), "{\"session\":1}");

  // Written to the keyring's files, not only held by the running daemon.
  fresh.reset();
  keyring_->stop_keyring();
  keyring_->start_keyring();
  auto after_restart = open();
  ASSERT_TRUE(after_restart);
  EXPECT_EQ(get(*after_restart, "tarn-cloud"), "{\"session\":1}");
}

TEST_F(SecretServiceStoreTest, ItemsAreAddressedByServiceAndAccount) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::string other = service_ + ".smoke";
  ASSERT_TRUE(store->set(service_, "daytona", "a").has_value());
  ASSERT_TRUE(store->set(service_, "composio", "b").has_value());
  ASSERT_TRUE(store->set(other, "daytona", "c").has_value());
  EXPECT_EQ(get(*store, "daytona"), "a");
  EXPECT_EQ(get(*store, "composio"), "b");
  EXPECT_EQ(get(*store, "daytona", other), "c");
  EXPECT_EQ(get(*store, "composio", other), std::nullopt);

  ASSERT_TRUE(store->remove(service_, "daytona").value_or(false));
  EXPECT_EQ(get(*store, "daytona"), std::nullopt);
  EXPECT_EQ(get(*store, "composio"), "b");
  EXPECT_EQ(get(*store, "daytona", other), "c");

  // Text that D-Bus cannot carry is refused, not handed to GLib.
  auto bad = store->get(service_, std::string("da\0ytona", 8));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, SecretStoreError::Kind::Other);
  EXPECT_FALSE(store->set(service_, "\xFF\xFE", "x").has_value());
}

TEST_F(SecretServiceStoreTest, LockedKeyringIsNoAccessAndKeepsItsItems) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set(service_, "openrouter", "sk-before-lock").has_value());
  keyring_->lock_default_collection();

  auto read = store->get(service_, "openrouter");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, SecretStoreError::Kind::NoAccess) << read.error().message;
  auto missing = store->get(service_, "never-written");
  EXPECT_TRUE(missing.has_value() && !*missing) << "a search finds no locked item, so nothing is hidden";

  auto write = store->set(service_, "openrouter", "sk-written-while-locked");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind, SecretStoreError::Kind::NoAccess) << write.error().message;
  EXPECT_EQ(write.error().message.find("sk-written-while-locked"), std::string::npos);

  auto del = store->remove(service_, "openrouter");
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().kind, SecretStoreError::Kind::NoAccess) << del.error().message;

  // Unlocking (the daemon's start unlocks with the password) shows the item
  // as it was before the lock.
  store.reset();
  keyring_->stop_keyring();
  keyring_->start_keyring();
  auto unlocked = open();
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(get(*unlocked, "openrouter"), "sk-before-lock");
}

TEST_F(SecretServiceStoreTest, WithoutADefaultKeyringWritesFailAndReadsFindNothing) {
  // A fresh account: no login keyring, and making one needs a prompt that
  // cannot be shown on this bus. The write must fail, not hang or claim success.
  keyring_->stop_keyring();
  keyring_->erase_keyrings();
  keyring_->start_keyring(/*unlock=*/false);
  auto store = open();
  ASSERT_TRUE(store);
  auto write = store->set(service_, "openrouter", "sk-nowhere");
  EXPECT_EQ(get(*store, "openrouter"), std::nullopt);
  auto del = store->remove(service_, "openrouter");
  store.reset();
  keyring_->stop_keyring();
  keyring_->start_keyring();

  EXPECT_FALSE(write.has_value());
  ASSERT_TRUE(del.has_value()) << del.error().message;
  EXPECT_FALSE(*del);
}

TEST_F(SecretServiceStoreTest, OpenFailsQuicklyWithoutAUsableService) {
  struct Case {
    const char* address;  // nullptr: unset
    const char* reason;
  };
  const Case cases[] = {
      {nullptr, "DBUS_SESSION_BUS_ADDRESS"},
      {"", "DBUS_SESSION_BUS_ADDRESS"},
      {"autolaunch:", "autolaunch"},
      {"unix:path=/nonexistent/tarn-test-bus", "cannot reach the Secret Service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address ? c.address : "(unset)");
    if (c.address)
      ::setenv("DBUS_SESSION_BUS_ADDRESS", c.address, 1);
    else
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto start = std::chrono::steady_clock::now();
    auto store = tarn_engine::platform::open_secret_service_store(5000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(store.has_value());
    EXPECT_NE(store.error().find(c.reason), std::string::npos) << store.error();
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring_->address().c_str(), 1);

  // A bus without a Secret Service on it (none can be activated on the test bus).
  keyring_->stop_keyring();
  auto none = tarn_engine::platform::open_secret_service_store(5000ms);
  keyring_->start_keyring();
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().find("cannot reach the Secret Service"), std::string::npos) << none.error();
}

TEST_F(SecretServiceStoreTest, HungServiceTimesOut) {
  // The item is written with the normal bound: a first write to a fresh keyring
  // can take longer than the short one on a loaded machine.
  auto writer = open();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->set(service_, "openrouter", "sk-1").has_value());
  auto store = open(1000ms);
  ASSERT_TRUE(store);

  keyring_->pause_keyring();
  auto start = std::chrono::steady_clock::now();
  auto read = store->get(service_, "openrouter");
  auto write = store->set(service_, "openrouter", "sk-2");
  auto took = std::chrono::steady_clock::now() - start;
  keyring_->resume_keyring();

  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, SecretStoreError::Kind::Other);
  EXPECT_NE(read.error().message.find("did not answer"), std::string::npos) << read.error().message;
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind, SecretStoreError::Kind::Other);
  EXPECT_LT(took, 6s);  // two calls, each given up after its 1 s bound

  // The service answers again once it runs.
  auto fresh = open();
  ASSERT_TRUE(fresh);
  auto value = get(*fresh, "openrouter");
  EXPECT_TRUE(value == "sk-1" || value == "sk-2");
}

TEST_F(SecretServiceStoreTest, ConcurrentCallsAreAnsweredCorrectly) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set(service_, "shared", "shared-secret").has_value());
  constexpr int threads = 6, rounds = 15;
  std::atomic<int> wrong{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::string account = "account-" + std::to_string(t);
      for (int i = 0; i < rounds; ++i) {
        const std::string secret = account + "-" + std::to_string(i);
        if (!store->set(service_, account, secret)) ++wrong;
        auto mine = store->get(service_, account);
        if (!mine || *mine != secret) ++wrong;
        auto shared = store->get(service_, "shared");
        if (!shared || *shared != "shared-secret") ++wrong;
      }
      auto removed = store->remove(service_, account);
      if (!removed || !*removed) ++wrong;
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SecretServiceStoreTest, PlatformBackendUsesTheSecretService) {
  auto backend = tarn_engine::credentials::CredentialBackend::platform_default();
  ASSERT_TRUE(backend.available()) << backend.unavailable_reason();
  EXPECT_FALSE(backend.is_in_memory());
  ASSERT_TRUE(backend.set_secret("velquin", "vk-123").has_value());
  auto read = backend.get_secret("velquin");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, std::optional<std::string>("vk-123"));
  auto removed = backend.delete_secret("velquin");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  auto after = backend.get_secret("velquin");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, std::nullopt);
}

}  // namespace
}  // namespace secret_service_store_test
