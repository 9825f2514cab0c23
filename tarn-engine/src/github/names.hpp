// The git program the engine uses, and the one check of a GitHub
// "owner/name" with the GitHub name of a remote address.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_engine::github {

// GitHub's web host, as remote addresses name it.
inline constexpr std::string_view WEB_HOST = "github.com";

// The first of /usr/bin/git, /opt/homebrew/bin/git, /usr/local/bin/git that
// is a regular file; no PATH search.
std::optional<std::filesystem::path> git_path();
bool valid_full_name(std::string_view text);
// The "owner/name" of a GitHub remote address, or none.
std::optional<std::string> github_remote(std::string_view address);

}  // namespace tarn_engine::github
