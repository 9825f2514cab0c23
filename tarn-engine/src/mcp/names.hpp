// What every MCP user shares so that tools are named, judged, fingerprinted,
// cleaned of secrets and rendered one way: the exposed tool name offered to
// the model and its parsing back, the naming rules of servers and tools, the
// portable form of an input schema, the schema digest an approval is tied
// to, redaction of secret-looking tokens, clipping on a character boundary,
// and the text of a tool-call result. Pure, reentrant, never failing.
#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace re2 {
class RE2;
}

namespace tarn_engine::mcp {

// "mcp__{server}__{tool}", unchecked.
std::string exposed_name(std::string_view server, std::string_view tool);
// The parts around the first "__" after "mcp__", unchecked; none without it.
std::optional<std::pair<std::string_view, std::string_view>> parse_exposed_name(std::string_view name);

// 1-32 bytes of a-z, 0-9 and "-", without "--".
bool valid_server_name(std::string_view name);
// 1-48 bytes of A-Z, a-z, 0-9, "_" and "-", without "__".
bool valid_tool_name(std::string_view name);

// The schema as handed to the model: "$schema" and "$id" dropped and null
// and empty-string "enum" values filtered, at every depth.
nlohmann::json portable_schema(nlohmann::json value);

// Compact JSON, keys in byte order at every level: the form schemas and
// arguments are digested in.
std::string compact_text(const nlohmann::json& value);
// BLAKE3 hex of "{name} {description} {schema_text}" (an absent description
// as the empty text).
std::string schema_digest(std::string_view name, const std::optional<std::string>& description,
                          std::string_view schema_text);

// The secret forms: provider API keys, bearer credentials, cloud access key
// ids, code-hosting tokens, chat workspace tokens and private-key headers.
const re2::RE2& secret_pattern();
// Every match of the secret pattern, left to right, as "[redacted]".
std::string redact(std::string_view text);

struct Clipped {
  std::string text;
  bool truncated = false;
};
// At most `max` bytes, never splitting a UTF-8 character; no mark is added.
Clipped clip(std::string_view text, std::size_t max);

// One line per content block of a tools/call result ("[{type} content
// omitted]" for all but text), or the structured content as compact JSON
// when there is no content; joined with "\n".
std::string result_text(const nlohmann::json& result);

}  // namespace tarn_engine::mcp
