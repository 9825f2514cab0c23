// Losing the session bus under an open Secret Service store. A program of its
// own: GDBus keeps the closed connection as the process's session bus, so no
// other store test could run after this one in the same process.
#include <gtest/gtest.h>

#include <chrono>

#include "tarn-engine/src/platform/secret_store.hpp"
#include "tests/support/session_keyring.hpp"

namespace session_bus_loss_test {
namespace {

using tarn_engine::platform::SecretStoreError;
using namespace std::chrono_literals;

TEST(SessionBusLoss, CallsFailAndTheProcessLivesOn) {
  std::unique_ptr<tarn_test::SessionKeyring> keyring;
  try {
    keyring = std::make_unique<tarn_test::SessionKeyring>();
  } catch (const std::exception& e) {
    FAIL() << "cannot start the test keyring: " << e.what();
  }
  auto store = tarn_engine::platform::open_secret_service_store(5000ms);
  ASSERT_TRUE(store.has_value()) << store.error();
  ASSERT_TRUE((*store)->set("test.bus", "openrouter", "sk-kept").has_value());

  // GDBus raises SIGTERM in a process whose session bus closes unless told
  // otherwise; the engine must outlive a desktop session's bus. The signal
  // would come while a later call runs.
  keyring->restart_bus();
  for (int i = 0; i < 3; ++i) {
    auto read = (*store)->get("test.bus", "openrouter");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, SecretStoreError::Kind::Other) << read.error().message;
  }
  auto write = (*store)->set("test.bus", "openrouter", "sk-lost");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().message.find("sk-lost"), std::string::npos);
}

}  // namespace
}  // namespace session_bus_loss_test
