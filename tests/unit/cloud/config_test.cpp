// The cloud settings as read from the environment.
#include "tarn-engine/src/cloud/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace config_test {
namespace {

using tarn_engine::cloud::CloudConfig;

// Sets (or, with none, unsets) the three variables for one case.
void set_env(const char* name, std::optional<std::string> value) {
  // An empty string is set as a value, which keeps it apart from an unset variable.
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

TEST(CloudConfig, UrlsNeedHttpsAndLoseTrailingSlashesTheKeyIsTakenAsItIs) {
  struct Case {
    std::optional<std::string> gateway, supabase, key;
    CloudConfig expected;
    // True in the rows where all three resulting values are non-empty.
    bool configured;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {}, false},
      {"https://gw.example",
       "https://auth.example",
       "anon",
       {"https://gw.example", "https://auth.example", "anon"},
       true},
      {"https://gw.example/",
       "https://auth.example//",
       " anon ",
       {"https://gw.example", "https://auth.example", " anon "},
       true},
      {"http://gw.example", "https://auth.example", "anon", {"", "https://auth.example", "anon"}, false},
      {"https://gw.example", "HTTPS://auth.example", "anon", {"https://gw.example", "", "anon"}, false},
      {"https://gw.example", "https://", "anon", {"https://gw.example", "https:", "anon"}, true},
      {"https:/", "https://auth.example", "anon", {"", "https://auth.example", "anon"}, false},
      {"https://gw.example",
       "https://auth.example",
       "",
       {"https://gw.example", "https://auth.example", ""},
       false},
      {"https://gw.example/\xFF",
       "https://auth.example",
       "anon\xFF",
       {"", "https://auth.example", ""},
       false},
  };
  for (const Case& c : cases) {
    set_env("TARN_CLOUD_GATEWAY", c.gateway);
    set_env("TARN_SUPABASE_URL", c.supabase);
    set_env("TARN_SUPABASE_ANON_KEY", c.key);
    // Reads the environment afresh, so all three variables must be set or cleared first or a value
    // from the previous row would remain.
    const CloudConfig got = CloudConfig::from_env();
    EXPECT_EQ(got.gateway_url, c.expected.gateway_url) << c.gateway.value_or("<unset>");
    EXPECT_EQ(got.supabase_url, c.expected.supabase_url) << c.supabase.value_or("<unset>");
    EXPECT_EQ(got.supabase_anon_key, c.expected.supabase_anon_key) << c.key.value_or("<unset>");
    EXPECT_EQ(got.configured(), c.configured);
  }
  // Clears the variables so that later tests in the same process do not inherit the last row.
  for (const char* name : {"TARN_CLOUD_GATEWAY", "TARN_SUPABASE_URL", "TARN_SUPABASE_ANON_KEY"})
    ::unsetenv(name);
  // The path is appended directly to the gateway URL, which from_env has left without a trailing
  // slash.
  EXPECT_EQ(tarn_engine::cloud::gateway_model_base({"https://gw.example", "s", "k"}),
            "https://gw.example/openrouter/api/v1");
}

}  // namespace
}  // namespace config_test
