/*
 * Converts sessions to and from their stored text and extracts the expiry from a service answer.
 * Both tokens are checked on reading, so a session from read_session has two that fit a header.
 */
#include "tarn-engine/src/cloud/session.hpp"

#include <limits>

namespace tarn_engine::cloud {

namespace {
constexpr std::int64_t DEFAULT_LIFETIME_S = 3600;
}

std::string session_json(const Session& session) { return tarn_domain::json::to_text(session); }

std::optional<Session> read_session(std::string_view text) {
  auto read = tarn_domain::json::from_text<Session>(text);
  if (!read || !header_safe_token(read->access_token) || !header_safe_token(read->refresh_token))
    return std::nullopt;
  return std::move(*read);
}

bool header_safe_token(std::string_view token) {
  if (token.empty()) return false;
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7e.
  for (char c : token)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

std::optional<std::int64_t> i64_of(const nlohmann::json& v) {
  // is_number_integer is also true for unsigned values, so those are left to the range check
  // below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

std::int64_t expiry_of(const nlohmann::json& answer, std::int64_t now_s) {
  if (!answer.is_object()) return now_s + DEFAULT_LIFETIME_S;
  // A missing or unfit "expires_at" falls through to "expires_in": 600 at `now_s` 1000 gives 1600.
  if (auto at = i64_of(answer.value("expires_at", nlohmann::json()))) return *at;
  if (auto in = i64_of(answer.value("expires_in", nlohmann::json()))) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(now_s, *in, &sum)) return sum;
  }
  return now_s + DEFAULT_LIFETIME_S;
}

}  // namespace tarn_engine::cloud
