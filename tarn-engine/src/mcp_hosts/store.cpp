/*
 * Turns the stored text into configuration structs and back, and answers small questions about
 * them: lookup by name, time limits, approval state, the address to display and the credential
 * key. Reading goes through read_config, which reports failure, or parse_config, which turns
 * failure into an empty configuration. The functions share no state, and the finders return
 * pointers into the caller's own data.
 */
#include "tarn-engine/src/mcp_hosts/store.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

namespace tarn_engine::mcp_hosts {

using tarn_domain::api::McpToolState;

// The first match wins. The pointer refers into the servers vector, so adding or removing servers
// can invalidate it.
StoredServer* StoredConfig::find(std::string_view name) {
  for (auto& s : servers)
    if (s.name == name) return &s;
  return nullptr;
}

const StoredServer* StoredConfig::find(std::string_view name) const {
  for (const auto& s : servers)
    if (s.name == name) return &s;
  return nullptr;
}

StoredTool* find_tool(StoredServer& server, std::string_view name) {
  for (auto& t : server.tools)
    if (t.name == name) return &t;
  return nullptr;
}

const StoredTool* find_tool(const StoredServer& server, std::string_view name) {
  for (const auto& t : server.tools)
    if (t.name == name) return &t;
  return nullptr;
}

std::optional<StoredConfig> read_config(std::string_view text) {
  auto read = tarn_domain::json::from_text<StoredConfig>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

StoredConfig parse_config(const std::optional<std::string>& text) {
  // Absent and unreadable text give the same empty result; a caller that must tell them apart uses
  // read_config.
  if (!text) return {};
  auto read = read_config(*text);
  return read ? std::move(*read) : StoredConfig{};
}

std::string write_config(const StoredConfig& config) { return tarn_domain::json::to_text(config); }

// The fallback is clamped too. With the startup limits, a request of 500 gives 1000 and no request
// gives 30000.
std::uint32_t clamp_timeout(std::optional<std::uint32_t> requested, std::uint32_t fallback, std::uint32_t min,
                            std::uint32_t max) {
  const std::uint32_t v = requested.value_or(fallback);
  if (v < min) return min;
  if (v > max) return max;
  return v;
}

// An approval holds for one schema digest only, so a tool listed again with another digest turns
// to changed.
McpToolState tool_state(const StoredTool& tool) {
  if (!tool.approved_digest) return McpToolState::new_;
  return *tool.approved_digest == tool.schema_digest ? McpToolState::approved : McpToolState::changed;
}

std::string shown_url(std::string_view address) {
  // The parsed view points into address, so everything shown is copied into out.
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return "the server";
  const auto& u = *parsed;
  std::string out = fmt::format("{}://{}", std::string_view(u.scheme()), std::string_view(u.encoded_host()));
  if (u.has_port()) {
    const auto port = u.port_number();
    // The port is judged with its scheme: https on 443 drops it, http on 443 keeps it.
    const bool default_port = (u.scheme() == "http" && port == 80) || (u.scheme() == "https" && port == 443);
    if (!default_port) out += fmt::format(":{}", port);
  }
  // An address without a path has the root path, as a browser shows it.
  const std::string_view path = u.encoded_path();
  out += path.empty() && u.has_authority() ? "/" : path;
  return out;
}

std::string host_credential_key(std::string_view name) { return fmt::format("host--{}", name); }

}  // namespace tarn_engine::mcp_hosts
