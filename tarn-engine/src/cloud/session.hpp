// Session: the signed-in Corvane Cloud session, kept as compact JSON text, the
// secret of provider id "tarn-cloud". Every reader reads the store, save for
// a renewal the store refused, which the cloud holds until it is saved.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "domain/json/record.hpp"

namespace tarn_engine::cloud {

inline constexpr std::string_view SESSION_ID = "tarn-cloud";

struct Session {
  std::string access_token;
  std::string refresh_token;
  // Seconds since the Unix epoch.
  std::int64_t expires_at = 0;
  std::optional<std::string> email;
  // The sign-in service's user object as it was received.
  std::optional<nlohmann::json> profile;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(Session, TARN_FIELD(access_token), TARN_FIELD(refresh_token),
                                  TARN_FIELD(expires_at),
                                  TARN_FIELD(email).optional().defaulted().skip_none(),
                                  TARN_FIELD(profile).optional().defaulted().skip_none());

// Compact, keys in declared order, e-mail and profile left out when unset.
std::string session_json(const Session& session);
// None when the text is unreadable (a key twice, a required key missing or of
// the wrong type, a token that could not go into a header): every reader then
// treats it as no session.
std::optional<Session> read_session(std::string_view text);

// A token goes into an HTTP header as it is, so only visible ASCII passes:
// anything else from the service is refused rather than sent on.
bool header_safe_token(std::string_view token);

// `v` when it is a JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> i64_of(const nlohmann::json& v);
// The session's expiry from an answer: its "expires_at", else now plus its
// "expires_in" (when that does not overflow), else now plus an hour.
std::int64_t expiry_of(const nlohmann::json& answer, std::int64_t now_s);

}  // namespace tarn_engine::cloud
