// Shared by the local sandbox tests: a data directory outside /tmp (the
// sandbox leaves /tmp writable, so confinement shows only elsewhere), a
// runner, and one command run to its end.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "tarn-engine/src/permissions/sandbox_policy.hpp"
#include "tarn-engine/src/platform/net_namespace.hpp"
#include "tarn-engine/src/sandbox/macos/runner.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarn_test {

inline constexpr const char* CONFINED_BASE = "/var/tmp/tarn-sandbox-tests";

struct SandboxRun {
  std::expected<tarn_engine::sandbox::macos::Outcome, std::string> result;
  std::string out() const {
    return result ? std::string(result->output.begin(), result->output.end()) : "error: " + result.error();
  }
  std::optional<int> code() const { return result ? result->exit_code : std::nullopt; }
};

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarn_engine::sandbox::macos::available())
      GTEST_FAIL() << "bubblewrap cannot run here: install it (scripts/setup) and allow namespaces";
    std::filesystem::create_directories(work());
    // Commands run login shells: keep this machine's own profile out of them.
    std::filesystem::create_directories(data_ / "home");
    setenv("HOME", (data_ / "home").c_str(), 1);
    setenv("SHELL", "/usr/bin/dash", 1);
    std::filesystem::create_directories(data_ / "macos-sandbox");
  }
  void TearDown() override {
    // Dropped scratch folders go on the pool; the data directory goes after them.
    tarn_engine::sandbox::macos::wait_scratch_removals();
    if (home_)
      setenv("HOME", home_->c_str(), 1);
    else
      unsetenv("HOME");
    if (shell_)
      setenv("SHELL", shell_->c_str(), 1);
    else
      unsetenv("SHELL");
  }
  std::filesystem::path work() const { return data_ / "work"; }

  SandboxRun run(const std::string& command, tarn_engine::permissions::SandboxPolicy policy = {},
                 std::uint32_t timeout_ms = 30'000,
                 std::shared_ptr<const tarn_engine::platform::NetNamespace> ns = nullptr,
                 std::optional<tarn_engine::sandbox::macos::ProxyAddress> proxy = std::nullopt,
                 tarn_engine::CancellationToken cancel = {}) {
    auto scratch = tarn_engine::sandbox::macos::Scratch::create(data_ / "macos-sandbox");
    EXPECT_TRUE(scratch.has_value());
    auto r = run_to_end(io_, runtime_.run(work(), command, policy, *scratch, proxy, timeout_ms, cancel, ns));
    return SandboxRun{std::move(r)};
  }

  static std::optional<std::string> saved(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::optional<std::string> home_ = saved("HOME"), shell_ = saved("SHELL");
  TempDir data_{"tarn-sbx", CONFINED_BASE};
  boost::asio::io_context io_;
  tarn_engine::sandbox::macos::MacosRuntime runtime_{data_ / "home"};
};

}  // namespace tarn_test
