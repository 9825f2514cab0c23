// Pull requests through the GitHub command-line tool: whether the current
// branch can have one now ("github.pr_prepare", Git::github_pr_prepare) and
// opening it ("github.pr_create", Git::github_pr_create). Here only the
// address check they share.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn_engine::git {

// The number of a pull request's web address when it belongs to `full_name`
// (letters compared without regard to case).
std::optional<std::uint32_t> pull_url(std::string_view address, std::string_view full_name);

}  // namespace tarn_engine::git
