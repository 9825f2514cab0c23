// The configured MCP servers' one document, kept in `meta` under
// "mcp.hosts.v1": for each server how to start or reach it, its time limits,
// the tools last listed with their digests and the person's approvals, and
// the tools allowed without asking. Read whole and written whole; a document
// that does not read is an empty list. Pure.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/mcp.hpp"
#include "domain/json/record.hpp"

namespace tarn_engine::mcp_hosts {

inline constexpr std::string_view HOSTS_KEY = "mcp.hosts.v1";
// Where the text of a document that did not read is kept before the first
// write over it; never overwritten. A later damaged text that differs is kept
// under this name, ".", and the first 16 hex digits of its digest.
inline constexpr std::string_view UNREADABLE_KEY = "mcp.hosts.v1.unreadable";

inline constexpr std::size_t MAX_SERVERS = 32;
inline constexpr std::size_t MAX_LIST = 64;
inline constexpr std::size_t MAX_TEXT = 8'192;
inline constexpr std::size_t DESCRIPTION_LIMIT = 2'000;
inline constexpr std::uint32_t STARTUP_DEFAULT = 30'000, STARTUP_MIN = 1'000, STARTUP_MAX = 300'000;
inline constexpr std::uint32_t TOOL_DEFAULT = 600'000, TOOL_MIN = 1'000, TOOL_MAX = 3'600'000;

struct Kv {
  std::string key;
  std::string value;
  bool operator==(const Kv&) const = default;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(Kv, TARN_FIELD(key), TARN_FIELD(value));

struct StoredTool {
  std::string name;
  std::optional<std::string> description;
  std::string input_schema;  // compact JSON, keys in byte order
  std::string schema_digest;
  std::optional<std::string> approved_digest;
  bool enabled = true;
  bool read_only = false;
  bool operator==(const StoredTool&) const = default;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(StoredTool, TARN_FIELD(name), TARN_FIELD(description).optional(),
                                  TARN_FIELD(input_schema), TARN_FIELD(schema_digest),
                                  TARN_FIELD(approved_digest).optional(), TARN_FIELD(enabled).defaulted(),
                                  TARN_FIELD(read_only).defaulted());

struct StoredServer {
  std::string name;
  std::string transport;  // exactly "http" is Streamable HTTP; anything else stdio
  bool enabled = true;
  std::string command;
  std::vector<std::string> args;
  std::vector<Kv> env;
  std::vector<std::string> env_passthrough;
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  std::vector<Kv> headers;
  std::optional<std::string> bearer_token_env_var;
  std::uint32_t startup_timeout_ms = STARTUP_DEFAULT;
  std::uint32_t tool_timeout_ms = TOOL_DEFAULT;
  std::vector<StoredTool> tools;
  std::vector<std::string> always;

  bool is_http() const { return transport == "http"; }
  bool operator==(const StoredServer&) const = default;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(StoredServer, TARN_FIELD(name), TARN_FIELD(transport),
                                  TARN_FIELD(enabled).defaulted(), TARN_FIELD(command).defaulted(),
                                  TARN_FIELD(args).defaulted(), TARN_FIELD(env).defaulted(),
                                  TARN_FIELD(env_passthrough).defaulted(), TARN_FIELD(cwd).optional(),
                                  TARN_FIELD(url).optional(), TARN_FIELD(headers).defaulted(),
                                  TARN_FIELD(bearer_token_env_var).optional(),
                                  TARN_FIELD(startup_timeout_ms).defaulted(),
                                  TARN_FIELD(tool_timeout_ms).defaulted(), TARN_FIELD(tools).defaulted(),
                                  TARN_FIELD(always).defaulted());

struct StoredConfig {
  std::vector<StoredServer> servers;
  bool operator==(const StoredConfig&) const = default;

  StoredServer* find(std::string_view name);
  const StoredServer* find(std::string_view name) const;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(StoredConfig, TARN_FIELD(servers).defaulted());

StoredTool* find_tool(StoredServer& server, std::string_view name);
const StoredTool* find_tool(const StoredServer& server, std::string_view name);

// The document as read: none when the text does not read (a missing key,
// a wrong type, a duplicate key or not JSON anywhere in it).
std::optional<StoredConfig> read_config(std::string_view text);
// The stored text (none: the key is absent) as a configuration; one that
// does not read is empty.
StoredConfig parse_config(const std::optional<std::string>& text);
// Compact, every key in the order above.
std::string write_config(const StoredConfig& config);

// The requested value (or the default), kept within [min, max].
std::uint32_t clamp_timeout(std::optional<std::uint32_t> requested, std::uint32_t fallback, std::uint32_t min,
                            std::uint32_t max);

// new without an approved digest, approved when it equals the schema digest.
tarn_domain::api::McpToolState tool_state(const StoredTool& tool);

// "{scheme}://{host}{:port}{path}" of an address, never its credentials,
// query or fragment, a default port left out; "the server" when it does not
// parse.
std::string shown_url(std::string_view address);

// "host--{name}": the key of a server's sign-in tokens.
std::string host_credential_key(std::string_view name);

}  // namespace tarn_engine::mcp_hosts
