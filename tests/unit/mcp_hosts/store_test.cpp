// The stored document of configured MCP servers: what reads, what reads as
// empty, the defaults, the byte-exact written form, the time-limit clamp, the
// address shown in log lines, and the log ring's bounds.
#include "tarn-engine/src/mcp_hosts/store.hpp"

#include <gtest/gtest.h>

#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"

namespace store_test {
namespace {

using namespace tarn_engine::mcp_hosts;
using tarn_domain::api::McpToolState;

TEST(HostStore, ReadsDefaultsAndRefusesDamageAsAWhole) {
  // Only name and transport: every other key takes its default.
  auto minimal = parse_config(R"({"servers":[{"name":"a","transport":"stdio"}]})");
  ASSERT_EQ(minimal.servers.size(), 1u);
  const StoredServer& s = minimal.servers[0];
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.command, "");
  EXPECT_TRUE(s.args.empty());
  EXPECT_EQ(s.startup_timeout_ms, 30'000u);
  EXPECT_EQ(s.tool_timeout_ms, 600'000u);
  EXPECT_TRUE(s.tools.empty());
  EXPECT_TRUE(s.always.empty());
  EXPECT_FALSE(s.cwd);

  // A tool without its optional keys: enabled, not read-only, new.
  auto tool = parse_config(
      R"({"servers":[{"name":"a","transport":"stdio","tools":[{"name":"t","input_schema":"{}","schema_digest":"d"}]}]})");
  ASSERT_EQ(tool.servers.at(0).tools.size(), 1u);
  EXPECT_TRUE(tool.servers[0].tools[0].enabled);
  EXPECT_FALSE(tool.servers[0].tools[0].read_only);
  EXPECT_EQ(tool_state(tool.servers[0].tools[0]), McpToolState::new_);

  // An extra key is read past; "HTTP" is not Streamable HTTP.
  auto extra = parse_config(R"({"servers":[{"name":"a","transport":"HTTP","note":"x"}]})");
  ASSERT_EQ(extra.servers.size(), 1u);
  EXPECT_FALSE(extra.servers[0].is_http());
  EXPECT_EQ(write_config(extra).find("note"), std::string::npos);

  // One damaged server hides them all.
  const char* damaged[] = {
      R"({"servers":[{"name":"a","transport":"stdio"},{"name":"b"}]})",                  // no transport
      R"({"servers":[{"name":"a","transport":"stdio","enabled":"yes"}]})",               // wrong type
      R"({"servers":[{"name":"a","transport":"stdio","tool_timeout_ms":-1}]})",          // negative
      R"({"servers":[{"name":"a","transport":"stdio","tool_timeout_ms":1.5}]})",         // fractional
      R"({"servers":[{"name":"a","transport":"stdio","tool_timeout_ms":4294967296}]})",  // above u32
      R"({"servers":[{"name":"a","name":"b","transport":"stdio"}]})",                    // key twice
      R"({"servers":[{"name":"a","transport":"stdio","env":[{"key":"K"}]}]})",           // kv without value
      R"({"servers":[)",                                                                 // not JSON
  };
  for (const char* text : damaged) {
    EXPECT_FALSE(read_config(text)) << text;
    EXPECT_TRUE(parse_config(std::string(text)).servers.empty()) << text;
  }
  EXPECT_TRUE(parse_config(std::nullopt).servers.empty());
}

TEST(HostStore, WritesEveryKeyInOrder) {
  StoredConfig config;
  config.servers.push_back(StoredServer{.name = "files", .transport = "stdio", .command = "npx"});
  EXPECT_EQ(
      write_config(config),
      R"({"servers":[{"name":"files","transport":"stdio","enabled":true,"command":"npx","args":[],"env":[],)"
      R"("env_passthrough":[],"cwd":null,"url":null,"headers":[],"bearer_token_env_var":null,)"
      R"("startup_timeout_ms":30000,"tool_timeout_ms":600000,"tools":[],"always":[]}]})");
  // What is written reads back the same.
  config.servers[0].tools.push_back(StoredTool{.name = "t", .input_schema = "{}", .schema_digest = "d"});
  config.servers[0].env.push_back(Kv{"K", "v"});
  EXPECT_EQ(read_config(write_config(config)), config);
}

TEST(HostStore, ClampsTimeLimits) {
  struct Case {
    std::optional<std::uint32_t> requested;
    std::uint32_t fallback, min, max, expected;
  } cases[] = {
      {0, STARTUP_DEFAULT, STARTUP_MIN, STARTUP_MAX, 1'000},
      {500, STARTUP_DEFAULT, STARTUP_MIN, STARTUP_MAX, 1'000},
      {999'999, STARTUP_DEFAULT, STARTUP_MIN, STARTUP_MAX, 300'000},
      {std::nullopt, STARTUP_DEFAULT, STARTUP_MIN, STARTUP_MAX, 30'000},
      {5'000'000, TOOL_DEFAULT, TOOL_MIN, TOOL_MAX, 3'600'000},
      {1'500, TOOL_DEFAULT, TOOL_MIN, TOOL_MAX, 1'500},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clamp_timeout(c.requested, c.fallback, c.min, c.max), c.expected) << c.requested.value_or(0);
}

TEST(HostStore, ShownUrlKeepsWhereNotWho) {
  struct Case {
    std::string address, shown;
  } cases[] = {
      {"https://user:pw@example.com:8443/mcp?token=x#frag", "https://example.com:8443/mcp"},
      {"https://example.com:443/mcp", "https://example.com/mcp"},
      {"http://127.0.0.1:80/a/b", "http://127.0.0.1/a/b"},
      {"http://localhost:3001/mcp", "http://localhost:3001/mcp"},
      {"https://example.com", "https://example.com/"},
      {"not a url", "the server"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_url(c.address), c.shown) << c.address;
}

TEST(HostLogs, RingKeepsTheNewestRedactedClipped) {
  LogRing ring;
  for (int i = 1; i <= 401; ++i) push_log(ring, "line " + std::to_string(i));
  ASSERT_EQ(ring.lines.size(), 400u);
  EXPECT_EQ(ring.lines.front(), "line 2");
  EXPECT_EQ(ring.lines.back(), "line 401");

  LogRing other;
  std::string split(1'999, 'a');
  split.append("\xc3\xa9");  // the cut would fall inside the last character
  push_log(other, split);
  push_log(other, "token: Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123");
  EXPECT_EQ(other.lines[0], std::string(1'999, 'a'));
  EXPECT_EQ(other.lines[1].find("abcdefghijklmnop"), std::string::npos) << other.lines[1];
  EXPECT_NE(other.lines[1].find("[redacted]"), std::string::npos);
}

}  // namespace
}  // namespace store_test
