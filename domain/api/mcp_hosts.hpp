// Configured MCP server records: a server the person set up on the Mac (a
// local command or a Streamable HTTP address) with its settings, live status
// and tools; the bodies of the "mcp_hosts.*" methods; and the questions a
// configured server's session puts to the person ("mcp.requests") with the
// person's answer ("mcp.answer_request"). The answers are only written,
// every key always (an unset optional as null); the requests are only read,
// refusing undeclared keys.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/mcp.hpp"
#include "domain/api/params_records.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class McpHostTransport : std::uint8_t { stdio, http };
TARN_JSON_ENUM(McpHostTransport, "stdio", "http");

enum class McpHostStatus : std::uint8_t { stopped, connected, failed, needs_sign_in };
TARN_JSON_ENUM(McpHostStatus, "stopped", "connected", "failed", "needs_sign_in");

// One environment variable or HTTP header; also read from [key, value].
struct McpKeyValue {
  std::string key;
  std::string value;

  bool operator==(const McpKeyValue&) const = default;
};
TARN_JSON_RECORD(McpKeyValue, TARN_FIELD(key), TARN_FIELD(value));

struct McpHostToolInfo {
  std::string name;
  std::optional<std::string> description;
  McpToolState state = McpToolState::new_;
  std::string schema_digest;
  bool enabled = true;

  bool operator==(const McpHostToolInfo&) const = default;
};
TARN_JSON_RECORD(McpHostToolInfo, TARN_FIELD(name), TARN_FIELD(description).optional(), TARN_FIELD(state),
                 TARN_FIELD(schema_digest), TARN_FIELD(enabled));

struct McpHostInfo {
  std::string name;
  McpHostTransport transport = McpHostTransport::stdio;
  bool enabled = true;
  std::string command;
  std::vector<std::string> args;
  std::vector<McpKeyValue> env;
  std::vector<std::string> env_passthrough;
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  std::vector<McpKeyValue> headers;
  std::optional<std::string> bearer_token_env_var;
  std::uint32_t startup_timeout_ms = 30'000;
  std::uint32_t tool_timeout_ms = 600'000;
  McpHostStatus status = McpHostStatus::stopped;
  std::optional<std::string> status_detail;
  std::vector<McpHostToolInfo> tools;

  bool operator==(const McpHostInfo&) const = default;
};
TARN_JSON_RECORD(McpHostInfo, TARN_FIELD(name), TARN_FIELD(transport), TARN_FIELD(enabled),
                 TARN_FIELD(command), TARN_FIELD(args), TARN_FIELD(env), TARN_FIELD(env_passthrough),
                 TARN_FIELD(cwd).optional(), TARN_FIELD(url).optional(), TARN_FIELD(headers),
                 TARN_FIELD(bearer_token_env_var).optional(), TARN_FIELD(startup_timeout_ms),
                 TARN_FIELD(tool_timeout_ms), TARN_FIELD(status), TARN_FIELD(status_detail).optional(),
                 TARN_FIELD(tools));

// Only name and transport are required; the five list and text keys default
// when absent but refuse an explicit null.
struct McpHostSaveRequest {
  std::string name;
  McpHostTransport transport = McpHostTransport::stdio;
  std::string command;
  std::vector<std::string> args;
  std::vector<McpKeyValue> env;
  std::vector<std::string> env_passthrough;
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  std::vector<McpKeyValue> headers;
  std::optional<std::string> bearer_token_env_var;
  std::optional<std::uint32_t> startup_timeout_ms;
  std::optional<std::uint32_t> tool_timeout_ms;
  std::optional<std::string> original_name;

  bool operator==(const McpHostSaveRequest&) const = default;
};
TARN_JSON_RECORD(McpHostSaveRequest, TARN_FIELD(name), TARN_FIELD(transport), TARN_FIELD(command).defaulted(),
                 TARN_FIELD(args).defaulted(), TARN_FIELD(env).defaulted(),
                 TARN_FIELD(env_passthrough).defaulted(), TARN_FIELD(cwd).optional(),
                 TARN_FIELD(url).optional(), TARN_FIELD(headers).defaulted(),
                 TARN_FIELD(bearer_token_env_var).optional(), TARN_FIELD(startup_timeout_ms).optional(),
                 TARN_FIELD(tool_timeout_ms).optional(), TARN_FIELD(original_name).optional());

struct McpHostRef {
  std::string name;

  bool operator==(const McpHostRef&) const = default;
};
TARN_JSON_RECORD(McpHostRef, TARN_FIELD(name));

struct McpHostEnableRequest {
  std::string name;
  bool enabled = true;

  bool operator==(const McpHostEnableRequest&) const = default;
};
TARN_JSON_RECORD(McpHostEnableRequest, TARN_FIELD(name), TARN_FIELD(enabled));

struct McpHostToolEnableRequest {
  std::string name;
  std::string tool;
  bool enabled = true;

  bool operator==(const McpHostToolEnableRequest&) const = default;
};
TARN_JSON_RECORD(McpHostToolEnableRequest, TARN_FIELD(name), TARN_FIELD(tool), TARN_FIELD(enabled));

struct McpHostApproveRequest {
  std::string name;
  std::string tool;

  bool operator==(const McpHostApproveRequest&) const = default;
};
TARN_JSON_RECORD(McpHostApproveRequest, TARN_FIELD(name), TARN_FIELD(tool));

// --- questions to the person

enum class McpRequestKind : std::uint8_t { tool_call, elicitation };
TARN_JSON_ENUM(McpRequestKind, "tool_call", "elicitation");

enum class McpRequestDecision : std::uint8_t { allow_once, allow_conversation, allow_always, deny };
TARN_JSON_ENUM(McpRequestDecision, "allow_once", "allow_conversation", "allow_always", "deny");

enum class McpElicitAction : std::uint8_t { accept, decline, cancel };
TARN_JSON_ENUM(McpElicitAction, "accept", "decline", "cancel");

// One pending question; the time is decimal milliseconds in text.
struct McpRequest {
  std::string request_id;
  std::string task_id;
  std::string thread_id;
  McpRequestKind kind = McpRequestKind::tool_call;
  std::string server;
  std::optional<std::string> tool;
  bool read_only = false;
  nlohmann::json arguments;
  std::optional<std::string> message;
  nlohmann::json schema;
  std::string created_at_unix_ms;
  std::vector<McpRequestDecision> decisions;

  bool operator==(const McpRequest&) const = default;
};
TARN_JSON_RECORD(McpRequest, TARN_FIELD(request_id), TARN_FIELD(task_id), TARN_FIELD(thread_id),
                 TARN_FIELD(kind), TARN_FIELD(server), TARN_FIELD(tool).optional(), TARN_FIELD(read_only),
                 TARN_FIELD(arguments), TARN_FIELD(message).optional(), TARN_FIELD(schema),
                 TARN_FIELD(created_at_unix_ms), TARN_FIELD(decisions));

struct McpRequestsRequest {
  std::optional<std::string> thread_id;

  bool operator==(const McpRequestsRequest&) const = default;
};
TARN_JSON_RECORD(McpRequestsRequest, TARN_FIELD(thread_id).optional());

// An explicit null is the same as an absent key for the last three.
struct McpAnswerRequest {
  std::string request_id;
  std::optional<McpRequestDecision> decision;
  std::optional<McpElicitAction> action;
  std::optional<nlohmann::json> content;

  bool operator==(const McpAnswerRequest&) const = default;
};
TARN_JSON_RECORD(McpAnswerRequest, TARN_FIELD(request_id), TARN_FIELD(decision).optional(),
                 TARN_FIELD(action).optional(), TARN_FIELD(content).optional());

}  // namespace tarn_domain::api
