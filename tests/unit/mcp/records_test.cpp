// The sandbox MCP records: what the request readers refuse and with which
// message, and the written forms (every key, sorted, null for no value).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/api/mcp.hpp"
#include "domain/api/params_records.hpp"

namespace records_test {
namespace {

using nlohmann::json;
using namespace tarn_domain::api;
using tarn_domain::json::from_value;
using tarn_domain::json::to_value;

template <class T>
std::string refusal(const json& body) {
  auto r = from_value<T>(body);
  EXPECT_FALSE(r) << body.dump();
  return r ? std::string() : r.error().message;
}

TEST(McpRecords, ReadersRefuseWithTheirMessages) {
  EXPECT_EQ(refusal<McpAddRequest>({{"name", "a"}, {"image", "i"}}), "missing field `command`");
  EXPECT_EQ(refusal<McpAddRequest>({{"name", "a"}, {"image", "i"}, {"command", "run"}}),
            "invalid type: string \"run\", expected a sequence");
  EXPECT_EQ(refusal<McpServerRef>({{"name", "a"}, {"extra", 1}}), "unknown field `extra`, expected `name`");
  EXPECT_EQ(refusal<McpApproveRequest>({{"tool", "t"}}), "missing field `name`");
  EXPECT_EQ(refusal<McpCallRequest>({{"task_id", "t"}, {"server", "s"}, {"tool", "x"}}),
            "missing field `arguments`");
  // The unknown key is reported before the missing one.
  EXPECT_EQ(refusal<McpApproveRequest>({{"tool", "t"}, {"zzz", 1}}),
            "unknown field `zzz`, expected `name` or `tool`");
  EXPECT_EQ(refusal<McpCallRequest>({{"x", 1}}),
            "unknown field `x`, expected one of `task_id`, `server`, `tool`, `arguments`");
}

TEST(McpRecords, ReadersTakeWhatTheyDeclare) {
  auto empty = from_value<McpAddRequest>({{"name", "a"}, {"image", "i"}, {"command", json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->command.empty());
  auto null_args =
      from_value<McpCallRequest>({{"task_id", "t"}, {"server", "s"}, {"tool", "x"}, {"arguments", nullptr}});
  ASSERT_TRUE(null_args);
  EXPECT_TRUE(null_args->arguments.is_null());
  auto array_args =
      from_value<McpCallRequest>({{"task_id", "t"}, {"server", "s"}, {"tool", "x"}, {"arguments", {1, 2}}});
  ASSERT_TRUE(array_args);
  EXPECT_EQ(array_args->arguments, json({1, 2}));
}

TEST(McpRecords, WrittenFormsHoldEveryKeySorted) {
  McpCallInfo timed_out{.call_id = "mcpcall_1",
                        .server = "s",
                        .tool = "t",
                        .status = McpCallStatus::UNKNOWN_OUTCOME,
                        .note = "no answer"};
  EXPECT_EQ(
      to_value(timed_out).dump(),
      R"({"call_id":"mcpcall_1","note":"no answer","output":"","output_truncated":false,"server":"s","status":"UNKNOWN_OUTCOME","tool":"t"})");
  McpCallInfo ok{.call_id = "c", .server = "s", .tool = "t", .output = "hi"};
  EXPECT_EQ(to_value(ok)["note"], nullptr);
  EXPECT_EQ(to_value(ok)["status"], "SUCCEEDED");
  McpToolInfo tool{.name = "n", .state = McpToolState::new_, .schema_digest = "d"};
  EXPECT_EQ(to_value(tool).dump(), R"({"description":null,"name":"n","schema_digest":"d","state":"new"})");
  McpServerInfo server{.name = "a", .image = "i", .command = {"x"}};
  EXPECT_EQ(to_value(server).dump(), R"({"command":["x"],"image":"i","name":"a","tools":[]})");
  McpListResponse list{.servers = {server}};
  EXPECT_EQ(to_value(list)["servers"][0]["name"], "a");
  EXPECT_EQ(to_value(McpListResponse{}).dump(), R"({"servers":[]})");
  EXPECT_EQ(to_value(McpToolInfo{.state = McpToolState::changed})["state"], "changed");
}

}  // namespace
}  // namespace records_test
