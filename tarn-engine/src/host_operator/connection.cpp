#include "tarn-engine/src/host_operator/connection.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <string_view>

#include "tarn-engine/src/text/text.hpp"

namespace tarn_engine::host_operator {
namespace {

namespace urls = boost::urls;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool hex_token(std::string_view token) {
  return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::optional<Connection> connection() {
  auto url = variable("TARN_HOST_OPERATOR_URL");
  if (!url) return std::nullopt;
  auto token = variable("TARN_HOST_OPERATOR_TOKEN");
  if (!token) return std::nullopt;
  auto parsed = urls::parse_absolute_uri(*url);
  if (!parsed) return std::nullopt;
  if (parsed->scheme_id() != urls::scheme::http) return std::nullopt;
  // The host as written: no other spelling of the loopback address, no name
  // a lookup could answer elsewhere.
  if (parsed->encoded_host() != "127.0.0.1") return std::nullopt;
  // The port as digits of its own; 80 is the scheme's and so names none.
  if (!parsed->has_port() || parsed->port().empty() || parsed->port_number() == 0 ||
      parsed->port_number() == 80)
    return std::nullopt;
  if (parsed->has_userinfo()) return std::nullopt;
  const std::string_view path = parsed->encoded_path();
  if (path != "/" && !path.empty()) return std::nullopt;
  if (parsed->has_query() || parsed->has_fragment()) return std::nullopt;
  if (!hex_token(*token)) return std::nullopt;
  return Connection{std::move(*url), std::move(*token), parsed->port_number()};
}

}  // namespace tarn_engine::host_operator
