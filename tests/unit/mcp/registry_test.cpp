// The registry on a real database: what "mcp.add" takes and refuses, tool
// recording with its approval states, "mcp.approve", the checks of
// "mcp.call" that refuse before any session starts (and write no row), and
// the settling of calls a previous process left running.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarn-engine/src/mcp/mcp.hpp"
#include "tarn-engine/src/mcp/names.hpp"
#include "tests/support/engine_fixture.hpp"

namespace registry_test {
namespace {

using nlohmann::json;
using tarn_domain::api::McpAddRequest;
using tarn_domain::api::McpCallRequest;
using tarn_domain::api::McpServerInfo;
using tarn_domain::api::McpToolState;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

class McpRegistry : public tarn_test::EngineTest {
 protected:
  tarn_engine::mcp::Mcp& mcp() { return engine_->mcp(); }
  tarn_engine::Result<McpServerInfo> add(std::string name, std::string image,
                                         std::vector<std::string> command) {
    return run(mcp().mcp_add(McpAddRequest{std::move(name), std::move(image), std::move(command)}));
  }
  void record(const std::vector<json>& tools) { ASSERT_TRUE(run(mcp().mcp_record_tools("files", tools))); }
  McpToolState state_of(const std::string& tool) {
    auto info = run(mcp().mcp_server_info("files"));
    EXPECT_TRUE(info);
    for (const auto& t : info->tools)
      if (t.name == tool) return t.state;
    ADD_FAILURE() << tool << " not listed";
    return McpToolState::new_;
  }
  static json tool(std::string name, std::optional<std::string> description,
                   json schema = {{"type", "object"}}) {
    json t = {{"name", std::move(name)}, {"inputSchema", std::move(schema)}};
    if (description) t["description"] = *description;
    return t;
  }
};

TEST_F(McpRegistry, AddTakesOneDefinitionPerName) {
  auto first = add("files", "tarn-test/mcp", {"python3", "/mcp.py"});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->command, (std::vector<std::string>{"python3", "/mcp.py"}));
  EXPECT_TRUE(first->tools.empty());
  const auto created = count("SELECT created_at_ms FROM mcp_servers WHERE name = 'files'");
  // The same definition again changes nothing.
  ASSERT_TRUE(add("files", "tarn-test/mcp", {"python3", "/mcp.py"}));
  EXPECT_EQ(count("SELECT created_at_ms FROM mcp_servers WHERE name = 'files'"), created);
  EXPECT_EQ(text("SELECT command FROM mcp_servers WHERE name = 'files'"), R"(["python3","/mcp.py"])");

  struct Case {
    std::string name, image;
    std::vector<std::string> command;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"files",
       "tarn-test/mcp",
       {"/mcp.py", "python3"},
       ErrorCode::CommandConflict,
       "a server named files already exists with another definition"},
      {"files",
       "other",
       {"python3", "/mcp.py"},
       ErrorCode::CommandConflict,
       "a server named files already exists with another definition"},
      {"Files",
       "i",
       {"x"},
       ErrorCode::InvalidRequest,
       "server name must be 1-32 characters of a-z, 0-9 and single dashes"},
      {"a--b",
       "i",
       {"x"},
       ErrorCode::InvalidRequest,
       "server name must be 1-32 characters of a-z, 0-9 and single dashes"},
      {"b", std::string(201, 'i'), {"x"}, ErrorCode::InvalidRequest, "invalid image name"},
      {"b", "", {"x"}, ErrorCode::InvalidRequest, "invalid image name"},
      {"b", "my image", {"x"}, ErrorCode::InvalidRequest, "invalid image name"},
      {"b", "my\timage", {"x"}, ErrorCode::InvalidRequest, "invalid image name"},
      {"b", "my\xc2\xa0image", {"x"}, ErrorCode::InvalidRequest, "invalid image name"},
      {"b", "i", std::vector<std::string>(17, "x"), ErrorCode::InvalidRequest,
       "the command needs 1-16 arguments of at most 8 KiB"},
      {"b",
       "i",
       {std::string(8193, 'x')},
       ErrorCode::InvalidRequest,
       "the command needs 1-16 arguments of at most 8 KiB"},
      {"b", "i", {}, ErrorCode::InvalidRequest, "the command needs 1-16 arguments of at most 8 KiB"},
  };
  for (const auto& c : cases) {
    auto r = add(c.name, c.image, c.command);
    ASSERT_FALSE(r) << c.name << " " << c.image;
    EXPECT_EQ(r.error().code, c.code) << c.message;
    EXPECT_EQ(r.error().retry_class, RetryClass::NEVER);
    EXPECT_EQ(r.error().message, c.message);
  }
  // At the limits, and an empty word.
  EXPECT_TRUE(add("c", std::string(200, 'i'), std::vector<std::string>(16, std::string(8192, 'x'))));
  EXPECT_TRUE(add("d", "i", {""}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 3);
  auto list = run(mcp().mcp_list());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->servers.size(), 3u);
  EXPECT_EQ(list->servers[0].name, "c");
  EXPECT_EQ(list->servers[2].name, "files");
}

TEST_F(McpRegistry, RecordingKeepsApprovalsExactlyWhileTheDigestHolds) {
  ASSERT_TRUE(add("files", "tarn-test/mcp", {"run"}));
  const std::string long_text(2000, 'd');
  record({tool("read", "Reads"), tool("zeta", std::nullopt), tool("read__file", "bad"),
          tool(std::string(49, 'x'), "long"), tool("bad\x01name", "control"), tool("long", long_text + "A"),
          json("not a tool"), json{{"name", 7}}});
  auto info = run(mcp().mcp_server_info("files"));
  ASSERT_TRUE(info);
  ASSERT_EQ(info->tools.size(), 3u);
  EXPECT_EQ(info->tools[0].name, "long");
  EXPECT_EQ(info->tools[1].name, "read");
  EXPECT_EQ(info->tools[2].name, "zeta");
  EXPECT_EQ(info->tools[2].description, std::nullopt);
  EXPECT_EQ(info->tools[1].schema_digest,
            tarn_engine::mcp::schema_digest("read", std::string("Reads"), R"({"type":"object"})"));
  EXPECT_EQ(info->tools[0].description, long_text);

  auto missing = run(mcp().mcp_approve("files", "gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().message, "files has no tool gone (refresh the server first)");
  ASSERT_TRUE(run(mcp().mcp_approve("files", "read")));
  ASSERT_TRUE(run(mcp().mcp_approve("files", "long")));
  EXPECT_EQ(state_of("read"), McpToolState::approved);
  EXPECT_EQ(state_of("zeta"), McpToolState::new_);

  // Unchanged: approved; a change past byte 2000 of a description is no change.
  record({tool("read", "Reads"), tool("zeta", std::nullopt), tool("long", long_text + "B")});
  EXPECT_EQ(state_of("read"), McpToolState::approved);
  EXPECT_EQ(state_of("long"), McpToolState::approved);
  // Another description: changed, until approved again.
  record({tool("read", "Reads files"), tool("zeta", std::nullopt), tool("long", long_text)});
  EXPECT_EQ(state_of("read"), McpToolState::changed);
  ASSERT_TRUE(run(mcp().mcp_approve("files", "read")));
  EXPECT_EQ(state_of("read"), McpToolState::approved);
  // Gone, then back: new.
  record({tool("zeta", std::nullopt)});
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_tools WHERE server = 'files'"), 1);
  record({tool("zeta", std::nullopt), tool("read", "Reads files")});
  EXPECT_EQ(state_of("read"), McpToolState::new_);
  auto unknown = run(mcp().mcp_server_info("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no MCP server named nope");
}

TEST_F(McpRegistry, CallsRefusedBeforeAnySessionLeaveNoRow) {
  ASSERT_TRUE(add("files", "tarn-test/mcp", {"run"}));
  record({tool("read", "Reads"), tool("write", "Writes")});
  ASSERT_TRUE(run(mcp().mcp_approve("files", "read")));
  ASSERT_TRUE(run(mcp().mcp_approve("files", "write")));
  record({tool("read", "Reads"), tool("write", "Writes anything")});
  struct Case {
    std::string tool;
    json arguments;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"read", json::array({1}), ErrorCode::InvalidRequest, "arguments must be a JSON object"},
      {"read", "text", ErrorCode::InvalidRequest, "arguments must be a JSON object"},
      {"read", 3, ErrorCode::InvalidRequest, "arguments must be a JSON object"},
      {"read", nullptr, ErrorCode::InvalidRequest, "arguments must be a JSON object"},
      {"other", json::object(), ErrorCode::Unauthorized, "files/other is not approved"},
      {"write", json::object(), ErrorCode::Unauthorized,
       "files/write changed since it was approved; approve it again"},
  };
  for (const auto& c : cases) {
    auto r = run(mcp().mcp_call(McpCallRequest{"task_1", "files", c.tool, c.arguments}));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  auto unregistered = run(mcp().mcp_call(McpCallRequest{"task_1", "nowhere", "read", json::object()}));
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().message, "nowhere/read is not approved");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_calls"), 0);
  EXPECT_TRUE(mcp().live_mcp_containers().empty());
}

TEST_F(McpRegistry, OpenSettlesCallsLeftRunning) {
  tarn_test::sql(
      data(),
      "INSERT INTO mcp_calls (id, task_id, server, tool, arguments_digest, status, started_at_ms) VALUES "
      "('mcpcall_a', 't', 's', 'x', 'd', 'RUNNING', 1), ('mcpcall_b', 't', 's', 'x', 'd', 'SUCCEEDED', 1)");
  engine_.reset();
  auto reopened = tarn_test::open_engine(io_, data());
  ASSERT_TRUE(reopened) << reopened.error().message;
  engine_ = *reopened;
  EXPECT_EQ(text("SELECT status || '|' || output || '|' || output_truncated || '|' || note FROM mcp_calls "
                 "WHERE id = 'mcpcall_a'"),
            "UNKNOWN_OUTCOME||0|the app stopped while the tool ran; it may have acted. Not retried.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_calls WHERE ended_at_ms IS NOT NULL AND id = 'mcpcall_a'"), 1);
  EXPECT_EQ(text("SELECT status FROM mcp_calls WHERE id = 'mcpcall_b'"), "SUCCEEDED");
}

}  // namespace
}  // namespace registry_test
