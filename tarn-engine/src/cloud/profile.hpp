// What the account shows of the person: a picture from one of two image hosts,
// a display name and the identity provider, from the session's profile or,
// without one, from its access token's claims.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarn_engine::cloud {

struct Session;

// The image hosts a picture may come from: GitHub's avatars exactly, and any
// host under Google's user content.
inline constexpr std::string_view AVATAR_HOST = "avatars.githubusercontent.com";
inline constexpr std::string_view AVATAR_DOMAIN_SUFFIX = ".googleusercontent.com";

struct DisplayProfile {
  std::optional<std::string> avatar_url;
  std::optional<std::string> display_name;
  // "apple", "email", "github" or "google".
  std::optional<std::string> provider;
};

DisplayProfile display_profile(const Session& session);

}  // namespace tarn_engine::cloud
