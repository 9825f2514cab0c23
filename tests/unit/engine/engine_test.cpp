// The engine in-process: open with its identity rows and lock, and the
// settings read at open.
#include "tarn-engine/src/engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/engine_fixture.hpp"

namespace engine_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tarn_domain::api;
using nlohmann::json;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_engine::Engine;
using tarn_engine::Result;
using tarn_test::EngineTest;
using tarn_test::open_engine;
using tarn_test::sql;

// The refusal is typed for the caller: StorageUnavailable with USER_ACTION, since repeating the
// same relative path cannot succeed.
TEST(EngineOpen, RelativeDirectoryIsRefusedAndNothingIsCreated) {
  asio::io_context io;
  auto e = open_engine(io, "relative/tarn-data");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, ErrorCode::StorageUnavailable);
  EXPECT_EQ(e.error().retry_class, RetryClass::USER_ACTION);
  EXPECT_EQ(e.error().message, "data directory must be an absolute path");
  // The check on the first path component shows that the refusal comes before anything is created
  // under the working directory.
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(EngineTest, IdentityRowsLockAndSettings) {
  EXPECT_TRUE(fs::exists(data() / "tarn.lock"));
  EXPECT_TRUE(fs::is_directory(data() / "blobs"));
  EXPECT_TRUE(engine_->event_epoch().starts_with("ep_"));
  EXPECT_TRUE(engine_->install_id().starts_with("inst_"));
  EXPECT_EQ(engine_->provider_url(), tarn_engine::DEFAULT_PROVIDER_URL);

  // The lock is held for the engine's life, also against this process.
  asio::io_context io;
  auto second = open_engine(io, data());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "another TARN core is already using this data directory");

  // Copied out because the next line destroys the engine; a reopened directory has to give the
  // same two values back.
  const std::string epoch = engine_->event_epoch(), install = engine_->install_id();
  // Destroying the engine releases the lock; while it is held, the next open would fail as the
  // second one did.
  engine_.reset();
  ::setenv("DAYTONA_API_URL", "http://daytona.example", 1);
  // The plain http address in DAYTONA_API_URL is not taken and the default stands, while the http
  // loopback address passed as an argument is kept as the provider URL.
  auto plain = open_engine(io, data(), "http://127.0.0.1:9");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ((*plain)->event_epoch(), epoch);
  EXPECT_EQ((*plain)->install_id(), install);
  EXPECT_EQ((*plain)->daytona_url(), tarn_engine::DEFAULT_DAYTONA_URL);
  EXPECT_EQ((*plain)->provider_url(), "http://127.0.0.1:9");
  // Frees the lock again for the third open, which reads the changed environment variable.
  plain->reset();
  ::setenv("DAYTONA_API_URL", "https://daytona.example/api", 1);
  auto https = open_engine(io, data());
  ASSERT_TRUE(https);
  EXPECT_EQ((*https)->daytona_url(), "https://daytona.example/api");
  ::unsetenv("DAYTONA_API_URL");
}

}  // namespace
}  // namespace engine_test
