#include "tarn-engine/src/connectors/records.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "tarn-engine/src/connectors/transport/bounded_client.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::connectors {

using error::EngineError;
using nlohmann::json;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool ascii_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::optional<std::string> text_field(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Compact text of a schema object; none when it is over the limit.
std::optional<std::string> schema_text(const json& schema) {
  if (!schema.is_object()) return std::nullopt;
  std::string text = mcp::compact_text(schema);
  if (text.size() > SCHEMA_LIMIT) return std::nullopt;
  return text;
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > 32 || key.front() == '-' || key.back() == '-') return false;
  if (key.find("--") != std::string_view::npos) return false;
  return std::ranges::all_of(
      key, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::optional<std::string> exposed_tool(std::string_view key, std::string_view name) {
  // One "_" per character, so a multi-byte character becomes one; a run of
  // them collapses to one as it is written.
  std::string part;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (continuation(static_cast<unsigned char>(c))) continue;
    const char out = ascii_name_char(c) ? c : '_';
    if (out == '_' && !part.empty() && part.back() == '_') continue;
    part.push_back(out);
  }
  while (!part.empty() && part.front() == '_') part.erase(part.begin());
  while (!part.empty() && part.back() == '_') part.pop_back();
  if (part.empty() || !valid_key(key)) return std::nullopt;
  const std::size_t prefix = mcp::exposed_name(key, "").size();
  if (prefix > EXPOSED_NAME_LIMIT) return std::nullopt;
  if (part.size() <= EXPOSED_NAME_LIMIT - prefix) return part;
  // The cut leaves room for "_" and 8 hex characters.
  if (prefix > 47) return std::nullopt;
  part.resize(55 - prefix);
  while (!part.empty() && (part.back() == '_' || part.back() == '-')) part.pop_back();
  return part + "_" + util::digest_hex(name).substr(0, 8);
}

std::string digest(std::string_view name, const std::optional<std::string>& description,
                   std::string_view schema, bool read_only) {
  std::string bytes;
  bytes.reserve(name.size() + schema.size() + (description ? description->size() : 0) + 8);
  bytes.append(name);
  bytes.push_back('\0');
  if (description) bytes.append(*description);
  bytes.push_back('\0');
  bytes.append(schema);
  bytes.push_back('\0');
  bytes.append(read_only ? "true" : "false");
  return util::digest_hex(bytes);
}

std::string bounded(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) continue;
    // U+0080 to U+009F are 0xC2 0x80-0x9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  if (out.size() <= max) return out;
  std::size_t cut = max < 3 ? 0 : max - 3;
  while (cut > 0 && continuation(static_cast<unsigned char>(out[cut]))) --cut;
  out.resize(cut);
  out += "\u2026";
  return out;
}

std::vector<std::string> dedupe(std::vector<std::string> texts) {
  std::set<std::string_view> seen;
  std::vector<std::string> out;
  for (auto& t : texts)
    if (seen.insert(t).second) out.push_back(t);
  return out;
}

std::optional<ToolRecord> remote_record(std::string_view key, const json& tool) {
  if (!tool.is_object()) return std::nullopt;
  auto name = text_field(tool, "name");
  if (!name) return std::nullopt;
  auto exposed = exposed_tool(key, *name);
  if (!exposed) return std::nullopt;
  const auto schema_it = tool.find("inputSchema");
  if (schema_it == tool.end()) return std::nullopt;
  auto schema = schema_text(*schema_it);
  if (!schema) return std::nullopt;
  const auto title = text_field(tool, "title");
  auto source = text_field(tool, "description");
  if (!source) source = title;
  bool read_only = false;
  if (const auto a = tool.find("annotations"); a != tool.end() && a->is_object())
    if (const auto hint = a->find("readOnlyHint"); hint != a->end() && hint->is_boolean())
      read_only = hint->get<bool>();
  std::optional<std::string> description;
  if (source) description = bounded(*source, DESCRIPTION_LIMIT);
  ToolRecord out{.name = std::move(*name),
                 .exposed = std::move(*exposed),
                 .input_schema = std::move(*schema),
                 .title = title ? std::optional(bounded(*title, TITLE_LIMIT)) : std::nullopt,
                 .description = std::move(description),
                 .read_only = read_only};
  // The digest covers the description as stored: the model reads all of it.
  out.schema_digest = digest(out.name, out.description, out.input_schema, out.read_only);
  return out;
}

std::optional<ToolRecord> broker_record(std::string_view key, std::string_view slug, std::string_view name,
                                        std::string_view description, const json& parameters,
                                        bool read_only) {
  const auto underscore = slug.find('_');
  std::string verb(underscore == std::string_view::npos ? slug : slug.substr(underscore + 1));
  for (char& c : verb)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto exposed = exposed_tool(key, verb);
  if (!exposed) return std::nullopt;
  auto schema = schema_text(parameters);
  if (!schema) return std::nullopt;
  ToolRecord out{.name = std::string(slug),
                 .exposed = std::move(*exposed),
                 .input_schema = std::move(*schema),
                 .title = bounded(name, TITLE_LIMIT),
                 .description = non_empty(bounded(description, DESCRIPTION_LIMIT)),
                 .read_only = read_only};
  out.schema_digest = digest(out.name, out.description, out.input_schema, out.read_only);
  return out;
}

EngineError auth_error(oauth::AuthErr kind) {
  using enum oauth::AuthErr;
  struct Mapping {
    ErrorCode code;
    RetryClass retry;
  };
  // In the order of the kinds; the text is the kind's own.
  static constexpr std::array<Mapping, 9> TABLE{{
      {ErrorCode::InvalidRequest, RetryClass::NEVER},                    // Endpoint
      {ErrorCode::ProviderFailed, RetryClass::USER_ACTION},              // NoAuthorizationSupport
      {ErrorCode::ProviderFailed, RetryClass::USER_ACTION},              // RegistrationRejected
      {ErrorCode::ProviderFailed, RetryClass::USER_ACTION},              // AuthorizationFailed
      {ErrorCode::Cancelled, RetryClass::NEVER},                         // Canceled
      {ErrorCode::Timeout, RetryClass::USER_ACTION},                     // Timeout
      {ErrorCode::Unauthorized, RetryClass::USER_ACTION},                // ReauthorizationRequired
      {ErrorCode::CredentialStoreUnavailable, RetryClass::USER_ACTION},  // Store
      {ErrorCode::ProviderFailed, RetryClass::AFTER_BACKOFF},            // Transport
  }};
  const auto i = std::min<std::size_t>(static_cast<std::size_t>(kind), TABLE.size() - 1);
  return EngineError(TABLE[i].code, TABLE[i].retry, std::string(oauth::message(kind)));
}

EngineError broker_error(unsigned kind) {
  switch (kind) {
    case 0:
      return EngineError(ErrorCode::Unauthorized, RetryClass::USER_ACTION,
                         "add your Composio API key in Settings to connect this app");
    case 1:
      return EngineError(ErrorCode::Unauthorized, RetryClass::USER_ACTION,
                         "Composio rejected the API key; check the key in Settings");
    case 2:
      return EngineError(ErrorCode::ProviderFailed, RetryClass::NEVER,
                         "Composio does not offer this for your project");
    case 3:
      return EngineError(ErrorCode::ProviderFailed, RetryClass::NEVER,
                         "the app was not connected; start again when you are ready to sign in");
    case 4:
      return EngineError(ErrorCode::Timeout, RetryClass::USER_ACTION,
                         "sign-in timed out; start again when you are ready");
    case 5:
      return EngineError(ErrorCode::Cancelled, RetryClass::NEVER, "sign-in was canceled");
    case 6:
      return EngineError(ErrorCode::ProviderFailed, RetryClass::NEVER,
                         "Composio returned an unexpected response");
    default:
      return EngineError(ErrorCode::ProviderFailed, RetryClass::AFTER_BACKOFF,
                         "Composio could not be reached");
  }
}

EngineError remote_error(transport::RemoteError e) {
  using transport::RemoteError;
  auto [code, retry] = [e]() -> std::pair<ErrorCode, RetryClass> {
    switch (e) {
      case RemoteError::Endpoint:
      case RemoteError::Address:
        return {ErrorCode::InvalidRequest, RetryClass::NEVER};
      case RemoteError::AuthorizationRequired:
        return {ErrorCode::Unauthorized, RetryClass::USER_ACTION};
      case RemoteError::Protocol:
      case RemoteError::Limit:
        return {ErrorCode::ProviderFailed, RetryClass::NEVER};
      case RemoteError::Canceled:
        return {ErrorCode::Cancelled, RetryClass::NEVER};
      case RemoteError::Timeout:
        return {ErrorCode::Timeout, RetryClass::AFTER_BACKOFF};
      case RemoteError::Transport:
        break;
    }
    return {ErrorCode::ProviderFailed, RetryClass::AFTER_BACKOFF};
  }();
  return EngineError(code, retry, std::string(transport::message(e)));
}

}  // namespace tarn_engine::connectors
