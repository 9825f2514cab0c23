// What every connector operation shares: a `connectors` row as the engine
// reads it, a tool about to be written to `connector_tools` with the name the
// model sees and the digest an approval is pinned to, the text bounds, the key
// rule, and the fixed errors of sign-in, broker and transport failures. Pure
// and never failing.
#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/connectors/oauth/store.hpp"
#include "tarn-engine/src/mcp/names.hpp"
#include "tarn-engine/src/runtime/error.hpp"

namespace tarn_engine::connectors::transport {
enum class RemoteError : std::uint8_t;
}

namespace tarn_engine::connectors {

inline constexpr std::size_t SCHEMA_LIMIT = 65'536;
inline constexpr std::size_t TITLE_LIMIT = 200;
inline constexpr std::size_t DESCRIPTION_LIMIT = 2048;
inline constexpr std::size_t EXPOSED_NAME_LIMIT = 64;

// One `connectors` row, copied out of the query.
struct ConnectorRow {
  std::string key;
  std::string name;
  std::string state;
  std::optional<std::string> url;
  std::optional<std::string> broker_toolkit;
  std::optional<std::string> broker_account;
  bool via_broker = false;  // the stored via is "composio"
  bool custom = false;
  bool signed_in = false;

  bool operator==(const ConnectorRow&) const = default;
};

// One tool as it is written to `connector_tools`.
struct ToolRecord {
  std::string name;          // the provider's name (broker: the slug)
  std::string exposed;       // exposed_tool of it
  std::string input_schema;  // compact JSON, at most SCHEMA_LIMIT bytes
  std::string schema_digest;
  std::optional<std::string> title;        // at most TITLE_LIMIT bytes
  std::optional<std::string> description;  // at most DESCRIPTION_LIMIT bytes
  bool read_only = false;

  bool operator==(const ToolRecord&) const = default;
};

// A connected connector as connecting records it.
struct Connected {
  std::string key;
  std::string name;
  std::optional<std::string> url;
  std::optional<std::pair<std::string, std::string>> broker;  // toolkit slug, account id
  bool via_broker = false;
  bool custom = false;
  bool signed_in = false;
};

// 1-32 bytes of a-z, 0-9 and "-", no "--", no "-" at either end.
bool valid_key(std::string_view key);

// The tool part of "mcp__{key}__{part}", at most 64 characters in all: the
// name with every character but ASCII letters, digits and "-" as "_", runs of
// "_" as one, none at either end; one too long is cut and ends in "_" and 8
// hex characters of the name's digest. None when nothing is left, the key is
// not valid, or the key leaves no room.
std::optional<std::string> exposed_tool(std::string_view key, std::string_view name);

// BLAKE3 hex of name, NUL, description, NUL, schema, NUL, "true"/"false".
std::string digest(std::string_view name, const std::optional<std::string>& description,
                   std::string_view schema, bool read_only);

// Without control characters except the line feed; over `max` bytes, cut on a
// character boundary to leave room for a trailing "…" (at most `max` bytes
// for a `max` of 3 or more).
std::string bounded(std::string_view text, std::size_t max);

// At most `max` bytes on a character boundary, with whether anything went.
using mcp::clip;
using mcp::Clipped;

// The texts at their first occurrence, in order.
std::vector<std::string> dedupe(std::vector<std::string> texts);

// A tool of an MCP endpoint's tools/list; none when it cannot be named or its
// input schema is missing or over SCHEMA_LIMIT as compact JSON.
std::optional<ToolRecord> remote_record(std::string_view key, const nlohmann::json& tool);

// A broker tool: exposed by the lower-cased part of its slug after the first
// "_", titled by its display name.
std::optional<ToolRecord> broker_record(std::string_view key, std::string_view slug, std::string_view name,
                                        std::string_view description, const nlohmann::json& parameters,
                                        bool read_only);

// The error of a sign-in failure: the kind's own text with its code and
// retry class.
error::EngineError auth_error(oauth::AuthErr kind);

// The error of a broker failure kind: 0 no usable key, 1 key refused, 2 not
// offered, 3 not connected, 4 timed out, 5 canceled, 6 unexpected answer,
// 7 and above unreachable.
error::EngineError broker_error(unsigned kind);

// The error of a transport failure, worded as the transport words it.
error::EngineError remote_error(transport::RemoteError e);

}  // namespace tarn_engine::connectors
