// The input checks of sign-in: the e-mail address, the loopback redirect the
// desktop application listens on, and the form encoding of their query values.
#pragma once
#include <string>
#include <string_view>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::cloud {

// Trimmed of Unicode white space; refused ("that is not an email address")
// unless under 255 bytes, with an "@" and no white space inside.
Result<std::string> valid_email(std::string_view text);
// "http://127.0.0.1:<port>/auth/callback" with no query, a fragment allowed:
// its normalised text, or "bad redirect" / the loopback message.
Result<std::string> loopback_redirect(std::string_view text);
// application/x-www-form-urlencoded: space as "+", all but A-Z a-z 0-9 * - . _ as %XX.
std::string form_encode(std::string_view text);

}  // namespace tarn_engine::cloud
