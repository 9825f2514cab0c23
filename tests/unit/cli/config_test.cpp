/*
 * Checks how command-line arguments and one environment variable become a CoreConfig, and how the
 * credential backend it carries behaves. Rejected argument lists go through a helper that flattens
 * the result to a string, so tables can hold plain expected messages; accepted ones are parsed
 * directly and their fields read. TARN_CLOUD_RUNTIME is process-wide state that parsing consults,
 * so a test that depends on it must set or clear it before calling from_args. The closing tests
 * exercise the loopback URL rule and the credential backend without a config.
 */
#include "tarn-desktop-core/src/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tarn-engine/src/credentials/backend.hpp"

using tarn_desktop_core::CoreConfig;
using tarn_desktop_core::is_loopback_http_url;

namespace config_test {
namespace {

// An accepted list becomes "<ok>", so a case that should have failed shows up as a string mismatch
// instead of asking a successful result for its error.
std::string parse_error(std::vector<std::string> args) {
  auto r = CoreConfig::from_args(args);
  return r ? std::string("<ok>") : r.error();
}

}  // namespace

// Names match exactly: a different case or an "=value" form is unknown. When several smoke options
// lack their profile, one message comes back: --smoke-gh is named before --smoke-panic, and
// --smoke-panic before --smoke-no-docker.
TEST(CoreConfig, ErrorsInArgumentOrderAndProfileOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--build-info", "--data-dir", "/d"}, "unknown argument: --build-info"},
      {{"--data-dir"}, "--data-dir needs a value"},
      {{"--scripted-provider"}, "--scripted-provider needs a value"},
      {{"--smoke-gh"}, "--smoke-gh needs a value"},
      {{"--import-home"}, "--import-home needs a value"},
      {{"--Data-Dir", "/d"}, "unknown argument: --Data-Dir"},
      {{"--data-dir=/d"}, "unknown argument: --data-dir=/d"},
      {{"-h"}, "unknown argument: -h"},
      {{"--smoke-gh", "gh"}, "--smoke-gh must be an absolute path"},
      // The value check comes before any profile check.
      {{"--import-home", "home"}, "--import-home must be an absolute path"},
      {{"--import-home", "/home/x"},
       "--import-home is for smoke profiles (with --scripted-provider or --smoke-keychain)"},
      {{"--smoke-panic"}, "--smoke-panic needs --scripted-provider"},
      {{"--smoke-no-docker"}, "--smoke-no-docker needs --scripted-provider"},
      {{"--smoke-gh", "/bin/gh", "--smoke-panic"}, "--smoke-gh needs --scripted-provider"},
      {{"--smoke-panic", "--smoke-no-docker"}, "--smoke-panic needs --scripted-provider"},
      {{"--scripted-provider", "http://localhost"}, "--scripted-provider must be a loopback http url"},
      // The first failing argument ends parsing.
      {{"--bogus", "--data-dir"}, "unknown argument: --bogus"},
  };
  for (const auto& c : cases) {
    // The arguments are joined for the failure output, since the two compared messages alone would
    // not tell which row failed.
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    EXPECT_EQ(parse_error(c.args), c.error) << joined;
  }
}

TEST(CoreConfig, AcceptedCommandLines) {
  // An empty list is valid and leaves data_dir unset instead of filling in a default.
  auto none = CoreConfig::from_args({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->data_dir);

  // A value may look like an option; a later value replaces an earlier one.
  std::vector<std::string> args{"--data-dir", "--smoke-panic", "--data-dir", "rel/dir"};
  // The word after --data-dir is taken unseen, so "--smoke-panic" is first stored as a path and
  // then replaced by "rel/dir". Read as a flag it would fail the parse, having no
  // --scripted-provider. The relative path passes, unlike for --smoke-gh and --import-home.
  auto taken = CoreConfig::from_args(args);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->data_dir->string(), "rel/dir");
  EXPECT_FALSE(taken->smoke_panic);

  // Repeating a flag is harmless, and one --scripted-provider satisfies all three smoke options
  // that need it.
  args = {
      "--scripted-provider", "http://127.0.0.1:8080", "--smoke-panic", "--smoke-panic", "--smoke-no-docker",
      "--smoke-gh",          "/usr/bin/gh",           "--data-dir",    "/tmp/d"};
  auto smoke = CoreConfig::from_args(args);
  // The streamed error() is evaluated only when the assertion fails, which is when the result
  // holds an error.
  ASSERT_TRUE(smoke) << smoke.error();
  EXPECT_TRUE(smoke->smoke_panic);
  EXPECT_TRUE(smoke->smoke_no_docker);
  EXPECT_EQ(*smoke->scripted_provider, "http://127.0.0.1:8080");
  EXPECT_EQ(smoke->smoke_gh->string(), "/usr/bin/gh");
  // Scripted runs keep keys in memory only.
  EXPECT_TRUE(smoke->credentials.is_in_memory());
  EXPECT_TRUE(smoke->credentials.available());

  // The option that permits --import-home comes after it, so the profile check has to wait until
  // the whole list is read.
  args = {"--import-home", "/home/x", "--smoke-keychain"};
  auto import = CoreConfig::from_args(args);
  ASSERT_TRUE(import) << import.error();
  EXPECT_EQ(import->import_home->string(), "/home/x");
}

// Test knobs are honoured in the smoke and scripted profiles only.
TEST(CoreConfig, TestProfileIsASmokeOrScriptedRun) {
  struct Case {
    std::vector<std::string> args;
    bool test_profile;
  };
  const Case cases[] = {
      {{}, false},
      {{"--data-dir", "/d"}, false},
      {{"--scripted-provider", "http://127.0.0.1:1"}, true},
      {{"--data-dir", "/d", "--scripted-provider", "http://127.0.0.1:1", "--smoke-no-docker"}, true},
      {{"--smoke-keychain"}, true},
      {{"--data-dir", "/d", "--smoke-keychain"}, true},
  };
  for (const auto& c : cases) {
    auto config = CoreConfig::from_args(c.args);
    ASSERT_TRUE(config) << config.error();
    // back() on an empty vector is undefined, hence the separate label for the row without
    // arguments.
    EXPECT_EQ(config->test_profile, c.test_profile) << (c.args.empty() ? "(none)" : c.args.back());
  }
}

// The match is on the exact text "1": "01", "true", an empty value and an unset variable all lead
// to the platform store.
TEST(CoreConfig, CloudRuntimeSelectsMemoryOnlyForExactlyOne) {
  struct Case {
    const char* value;
    bool in_memory;
  };
  for (auto c :
       {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{"", false}, Case{nullptr, false}}) {
    // A null value stands for an unset variable, which is a different case from an empty one and
    // needs unsetenv.
    if (c.value)
      ::setenv("TARN_CLOUD_RUNTIME", c.value, 1);
    else
      ::unsetenv("TARN_CLOUD_RUNTIME");
    auto config = CoreConfig::from_args({});
    ASSERT_TRUE(config);
    EXPECT_EQ(config->credentials.is_in_memory(), c.in_memory) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("TARN_CLOUD_RUNTIME");
  // Without it the platform store is chosen, which this platform does not have:
  // the backend keeps the reason instead of failing start-up.
  auto config = CoreConfig::from_args({});
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->credentials.available());
  EXPECT_TRUE(config->credentials.unavailable_reason().starts_with("Keychain: "))
      << config->credentials.unavailable_reason();
}

// The variable is cleared first so that an in-memory result can come only from the arguments.
// Adding --smoke-keychain overrides the in-memory choice that --scripted-provider makes by itself.
TEST(CoreConfig, AScriptedRunKeepsKeysInMemoryUnlessItAsksForTheSmokeKeychain) {
  ::unsetenv("TARN_CLOUD_RUNTIME");
  struct Case {
    std::vector<std::string> args;
    bool in_memory;
  };
  const Case cases[] = {
      {{"--scripted-provider", "http://127.0.0.1:1"}, true},
      {{"--scripted-provider", "http://127.0.0.1:1", "--smoke-keychain"}, false},
  };
  for (const auto& c : cases) {
    auto config = CoreConfig::from_args(c.args);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->credentials.is_in_memory(), c.in_memory) << c.args.back();
  }
}

TEST(CoreConfig, LoopbackUrlNamesTheRealHost) {
  for (const char* ok : {"http://127.0.0.1:8080", "http://localhost:1", "http://[::1]:9",
                         "http://127.0.0.1:8080/v1", "http://localhost:65535/a?b#c"})
    EXPECT_TRUE(is_loopback_http_url(ok)) << ok;
  for (const char* bad :
       {"http://localhost", "https://127.0.0.1:1", "http://127.0.0.10:1", "http://127.0.0.1:1@example.com/",
        "http://127.0.0.1:@example.com", "http://127.0.0.1:", "http://localhost:0", "http://localhost:65536",
        "http://localhost:80.evil.com", "HTTP://localhost:1", "http://[::1]:1:2", "http://localhost:1\\@x"})
    EXPECT_FALSE(is_loopback_http_url(bad)) << bad;
}

TEST(CredentialBackend, MemoryStoreKeepsSecretsAndUnavailableExplains) {
  auto memory = tarn_engine::credentials::CredentialBackend::in_memory();
  // A missing secret is a success holding nullopt, not an error.
  EXPECT_EQ(memory.get_secret("openrouter").value(), std::nullopt);
  ASSERT_TRUE(memory.set_secret("openrouter", "sk-1"));
  EXPECT_EQ(memory.get_secret("openrouter").value(), std::optional<std::string>("sk-1"));
  // Deleting reports whether something was removed: true the first time, false once the key is
  // gone.
  EXPECT_TRUE(memory.delete_secret("openrouter").value());
  EXPECT_FALSE(memory.delete_secret("openrouter").value());

  auto platform = tarn_engine::credentials::CredentialBackend::platform_default();
  // An unavailable store gives an error instead of nullopt, so a caller can tell "cannot read"
  // from "no key stored".
  auto failed = platform.get_secret("openrouter");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, tarn_domain::protocol::ErrorCode::CredentialStoreUnavailable);
  // The reason is kept by the backend, never put into a message.
  EXPECT_EQ(failed.error().message, "reading the key: the credential store is not available");
  EXPECT_EQ(failed.error().retry_class, tarn_domain::protocol::RetryClass::USER_ACTION);
  EXPECT_FALSE(platform.unavailable_reason().empty());
}
}  // namespace config_test
