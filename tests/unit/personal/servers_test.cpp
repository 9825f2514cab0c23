// The readers of other agents' MCP server definitions on small texts.
#include "tarn-engine/src/skills/other_agents/servers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/oracle.hpp"

namespace servers_test {
namespace {

using namespace tarn_engine::other_agents;

TEST(ClaudeServers, Cases) {
  EXPECT_TRUE(claude_servers("not json").empty());
  EXPECT_TRUE(claude_servers(R"({"mcpServers": []})").empty());
  EXPECT_TRUE(claude_servers(R"([1])").empty());

  const auto s = claude_servers(R"({"mcpServers": {
    "zeta": "just a string",
    "alpha": {"command": "/usr/local/bin/node server.js", "args": ["a", 1, "b"],
              "env": {"TOKEN": "secret-value", "API_KEY": "k"}, "disabled": true},
    "beta": {"type": "sse", "url": "https://x.example/sse"},
    "gamma": {"type": "http", "url": "https://x.example/mcp", "headers": {"Authorization": "Bearer t"}},
    "delta": {"command": "npx", "env": {}}
  }})");
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].name, "alpha");
  EXPECT_EQ(s[0].program, "node");
  EXPECT_EQ(s[0].args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s[0].env_names, (std::vector<std::string>{"API_KEY", "TOKEN"}));
  EXPECT_TRUE(s[0].has_secrets);
  EXPECT_TRUE(s[0].disabled);
  EXPECT_EQ(s[1].name, "beta");
  EXPECT_EQ(s[1].transport, "sse");
  EXPECT_EQ(s[2].name, "delta");
  EXPECT_EQ(s[2].program, "npx");
  EXPECT_FALSE(s[2].has_secrets);
  EXPECT_EQ(s[3].name, "gamma");
  EXPECT_EQ(s[3].transport, std::nullopt);
  EXPECT_TRUE(s[3].has_secrets);
  EXPECT_EQ(s[4], (Server{.name = "zeta"}));
  // No secret value is kept anywhere in a record.
  for (const auto& server : s)
    for (const auto& text : server.env_names) EXPECT_EQ(text.find("secret"), std::string::npos);

  nlohmann::json many = {{"mcpServers", nlohmann::json::object()}};
  for (int i = 0; i < 60; ++i) many["mcpServers"][std::to_string(100 + i)] = {{"command", "x"}};
  const auto capped = claude_servers(many.dump());
  ASSERT_EQ(capped.size(), 50u);
  EXPECT_EQ(capped.back().name, "149");
}

TEST(CodexServers, Cases) {
  const auto s = codex_servers(R"(
# servers
[mcp_servers.docs]
command = "npx"   # a comment
args = ["-y", "docs-server", 3]

[mcp_servers.docs.env]
DOCS_TOKEN = "abc"

[mcp_servers]
remote = { url = "https://r.example/mcp", enabled = false }

[mcp_servers.auth]
bearer_token_env_var = "TOK"

[mcp_servers.empty]

[[mcp_servers.listed]]
command = "never"

[mcp_servers."quoted name"]
command = "C:\\tools\\a \"b\" \u"
mcp_servers.dotted.url = 'https://d.example'
[mcp_servers.deep]
command = [[[[[[[[[[1]]]]]]]]]]
url = "https://deep.example"
)");
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0].name, "docs");
  EXPECT_EQ(s[0].command, "npx");
  EXPECT_EQ(s[0].program, "npx");
  EXPECT_EQ(s[0].args, (std::vector<std::string>{"-y", "docs-server"}));
  EXPECT_EQ(s[0].env_names, (std::vector<std::string>{"DOCS_TOKEN"}));
  EXPECT_TRUE(s[0].has_secrets);
  EXPECT_EQ(s[1].name, "remote");
  EXPECT_EQ(s[1].url, "https://r.example/mcp");
  EXPECT_TRUE(s[1].disabled);
  EXPECT_EQ(s[2].name, "auth");
  EXPECT_TRUE(s[2].has_secrets);
  EXPECT_EQ(s[3], (Server{.name = "empty"}));
  EXPECT_EQ(s[4].name, "quoted name");
  EXPECT_EQ(s[4].command, "C:\\tools\\a \"b\" u");
  // A dotted key under another table's header is that table's key: it names
  // nothing under "mcp_servers" there. The ten-deep array fails its line.
  EXPECT_EQ(s[5].name, "deep");
  EXPECT_EQ(s[5].command, std::nullopt);
  EXPECT_EQ(s[5].url, "https://deep.example");

  std::string many;
  for (int i = 0; i < 55; ++i) many += "[mcp_servers.s" + std::to_string(i) + "]\ncommand = \"x\"\n";
  const auto capped = codex_servers(many);
  ASSERT_EQ(capped.size(), 50u);
  EXPECT_EQ(capped.back().name, "s49");

  // A string left open swallows the rest, so later servers are not read.
  EXPECT_EQ(codex_servers("[mcp_servers.a]\ncommand = \"\"\"open\n[mcp_servers.b]\n").size(), 1u);
}

TEST(Program, Cases) {
  EXPECT_EQ(program("/usr/local/bin/node server.js"), "node");
  EXPECT_EQ(program("npx -y pkg"), "npx");
  EXPECT_EQ(program("  uvx\tthing"), "uvx");
  EXPECT_EQ(program(""), "");
}

// For config texts within the part of TOML the reader claims (basic strings
// with \n, \t, \" and \\ only, literal and multi-line strings, arrays over
// several lines, one-line inline tables, dotted and quoted keys, comments),
// the servers it reads are those tomllib finds under "mcp_servers". (A table
// nested under "env" is no environment variable: the reader keeps only the
// secrets flag for it, so it stays out of this table.)
TEST(CodexServers, AgreeWithTomllib) {
  const std::vector<std::string> texts = {
      "",
      "model = \"o4\"\n[profiles.x]\ncommand = \"not a server\"\n",
      "[mcp_servers.docs]\ncommand = \"/usr/bin/node\"\nargs = [\"server.js\", 8, \"--port\", \"9\"]\n",
      "[mcp_servers.\"My Tools\"]\ncommand = 'C:\\bin\\tool.exe --flag'\nenabled = false\n",
      "[ mcp_servers . 'spaced' ] # a comment\nurl = \"https://x.example/mcp\" # trailing\n",
      "[mcp_servers.gh]\ncommand = \"npx\"\n[mcp_servers.gh.env]\nGITHUB_TOKEN = \"ghp_secret\"\nOTHER = 1\n",
      "[mcp_servers.web]\nurl = \"https://w.example\"\nbearer_token_env_var = \"W_TOKEN\"\n",
      "[mcp_servers.hdr]\nurl = \"https://h.example\"\nhttp_headers = { Authorization = \"Bearer t\" }\n",
      "[mcp_servers.nohdr]\nurl = \"https://h.example\"\nhttp_headers = {}\nenv = {}\n",
      "mcp_servers.b.command = \"b-cmd\"\nmcp_servers.a = { command = \"a-cmd\", enabled = true, env = { K = "
      "\"v\" } "
      "}\n[mcp_servers.c]\n",
      "[mcp_servers.multi]\nargs = [\n  \"one\", # first\n  \"two\",\n]\ncommand = \"\"\"run\nthis\"\"\"\n",
      "[mcp_servers.esc]\ncommand = \"say \\\"hi\\\"\\tand\\\\go\\n\"\nargs = ['lit\\eral', "
      "'''multi\nline''']\n",
      "[mcp_servers.dotted]\nenv.API_KEY = \"k\"\nenv.SECOND = \"s\"\nenv_http_headers.X = \"Y\"\n",
      "[other]\nx = [1, [2, [3]]]\n[mcp_servers.after]\ncommand = \"tool\"\nargs = []\nstartup_timeout_sec = "
      "10\n",
  };
  std::string why;
  const nlohmann::json want = tarn_test::oracle("toml_servers.py", texts, why);
  ASSERT_TRUE(want.is_array() && want.size() == texts.size()) << why;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    ASSERT_TRUE(want[i].is_array()) << "not TOML";
    nlohmann::json got = nlohmann::json::array();
    for (const auto& s : codex_servers(texts[i]))
      got.push_back({{"name", s.name},
                     {"args", s.args},
                     {"env_names", s.env_names},
                     {"url", s.url ? nlohmann::json(*s.url) : nlohmann::json()},
                     {"command", s.command ? nlohmann::json(*s.command) : nlohmann::json()},
                     {"has_secrets", s.has_secrets},
                     {"disabled", s.disabled}});
    EXPECT_EQ(got, want[i]);
  }
}

}  // namespace
}  // namespace servers_test
