// Sandbox MCP server records: a registered server with the tools it last
// reported, one tool with its approval state, the outcome of one tool call,
// and the bodies of "mcp.add", "mcp.refresh", "mcp.approve" and "mcp.call".
// The answers are only written, every key always (an unset optional as
// null); the requests are only read, refusing undeclared keys.
// McpListResponse, the answer of "mcp.list", is in params_records.hpp.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

// Derived from a tool's approved digest against its current one, never stored.
enum class McpToolState : std::uint8_t { new_, approved, changed };
TARN_JSON_ENUM(McpToolState, "new", "approved", "changed");

// The final values of `mcp_calls.status` (which reads RUNNING while a call is out).
enum class McpCallStatus : std::uint8_t { SUCCEEDED, FAILED, UNKNOWN_OUTCOME };
TARN_JSON_ENUM(McpCallStatus, "SUCCEEDED", "FAILED", "UNKNOWN_OUTCOME");

struct McpToolInfo {
  std::string name;
  std::optional<std::string> description;
  McpToolState state = McpToolState::new_;
  std::string schema_digest;

  bool operator==(const McpToolInfo&) const = default;
};
TARN_JSON_RECORD(McpToolInfo, TARN_FIELD(name), TARN_FIELD(description).optional(), TARN_FIELD(state),
                 TARN_FIELD(schema_digest));

struct McpServerInfo {
  std::string name;
  std::string image;
  std::vector<std::string> command;
  std::vector<McpToolInfo> tools;

  bool operator==(const McpServerInfo&) const = default;
};
TARN_JSON_RECORD(McpServerInfo, TARN_FIELD(name), TARN_FIELD(image), TARN_FIELD(command), TARN_FIELD(tools));

struct McpCallInfo {
  std::string call_id;
  std::string server;
  std::string tool;
  McpCallStatus status = McpCallStatus::SUCCEEDED;
  std::string output;
  bool output_truncated = false;
  std::optional<std::string> note;

  bool operator==(const McpCallInfo&) const = default;
};
TARN_JSON_RECORD(McpCallInfo, TARN_FIELD(call_id), TARN_FIELD(server), TARN_FIELD(tool), TARN_FIELD(status),
                 TARN_FIELD(output), TARN_FIELD(output_truncated), TARN_FIELD(note).optional());

struct McpAddRequest {
  std::string name;
  std::string image;
  std::vector<std::string> command;

  bool operator==(const McpAddRequest&) const = default;
};
TARN_JSON_RECORD(McpAddRequest, TARN_FIELD(name), TARN_FIELD(image), TARN_FIELD(command));

struct McpServerRef {
  std::string name;

  bool operator==(const McpServerRef&) const = default;
};
TARN_JSON_RECORD(McpServerRef, TARN_FIELD(name));

struct McpApproveRequest {
  std::string name;
  std::string tool;

  bool operator==(const McpApproveRequest&) const = default;
};
TARN_JSON_RECORD(McpApproveRequest, TARN_FIELD(name), TARN_FIELD(tool));

// `arguments` takes any value, null included; the call refuses all but an object.
struct McpCallRequest {
  std::string task_id;
  std::string server;
  std::string tool;
  nlohmann::json arguments;

  bool operator==(const McpCallRequest&) const = default;
};
TARN_JSON_RECORD(McpCallRequest, TARN_FIELD(task_id), TARN_FIELD(server), TARN_FIELD(tool),
                 TARN_FIELD(arguments));

}  // namespace tarn_domain::api
