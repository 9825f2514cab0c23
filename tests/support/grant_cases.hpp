// Grant decisions both egress proxies must make alike: the host proxy of a
// local command and the proxy program of a Docker task are each asked these
// requests under these grants. A request that passes reaches its upstream (or
// fails to: no upstream listens at some of these addresses); one that does not
// is answered 403 and its destination noted.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tarn_test {

struct GrantCase {
  std::vector<std::string> hosts;
  bool registries = false;
  std::string request_line;  // without the protocol version
  bool passes = false;
  std::string noted;  // the refused destination; empty when the request passes
};

inline const std::vector<GrantCase>& grant_cases() {
  static const std::vector<GrantCase> cases = {
      {{"localhost"}, false, "CONNECT localhost:443", true, ""},
      {{"localhost"}, false, "CONNECT LocalHost:443", true, ""},
      {{"LOCALHOST"}, false, "CONNECT localhost:443", true, ""},
      {{"localhost"}, false, "CONNECT localhost:8443", false, "localhost:8443"},
      {{"::1"}, false, "CONNECT [::1]:443", true, ""},
      {{"::1"}, false, "CONNECT [::1]:8443", false, "::1:8443"},
      {{"example.com"}, false, "CONNECT 127.0.0.1:443", false, "127.0.0.1:443"},
      {{}, false, "CONNECT localhost:443", false, "localhost:443"},
      {{"*"}, false, "CONNECT 127.0.0.1:8443", true, ""},
      {{"localhost"}, false, "GET http://localhost:8443/x", true, ""},
      {{"localhost"}, false, "GET http://LOCALHOST/", true, ""},
      {{"localhost"}, false, "GET http://127.0.0.1/", false, "127.0.0.1:80"},
      {{"localhost"}, false, "GET http://127.0.0.1:8443/p?q=1", false, "127.0.0.1:8443"},
      {{"*"}, false, "GET http://127.0.0.1:8443/", true, ""},
      // The registries open port 443 of their own hosts only.
      {{}, true, "CONNECT registry.npmjs.org:80", false, "registry.npmjs.org:80"},
      {{}, true, "GET http://registry.npmjs.org/", false, "registry.npmjs.org:80"},
  };
  return cases;
}

// The status code of an answer ("403"), or what came instead.
inline std::string status_code(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return "<" + std::string(answer) + ">";
  return std::string(answer.substr(9, 3));
}

// Standard padded base64, as a Basic credential carries it.
inline std::string basic_credentials(std::string_view text) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) v |= static_cast<unsigned char>(text[i + 2]);
    out += A[v >> 18];
    out += A[(v >> 12) & 63];
    out += i + 1 < text.size() ? A[(v >> 6) & 63] : '=';
    out += i + 2 < text.size() ? A[v & 63] : '=';
  }
  return out;
}

}  // namespace tarn_test
