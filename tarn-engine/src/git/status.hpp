// The working tree's status as git prints it for machines, the file names
// that look like secrets, and the unfinished operation in a git folder.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/api/git.hpp"

namespace tarn_engine::git {

struct Status {
  std::vector<tarn_domain::api::GitChange> changes;
  std::optional<std::string> oid;   // absent on an unborn branch
  std::optional<std::string> head;  // absent when detached
  std::optional<std::string> upstream;
  // Whether git compared HEAD with the upstream: not when its tracking ref
  // is gone, and then `ahead` and `behind` say nothing.
  bool compared = false;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
};

// "status --porcelain=v2 --branch -z"; skips what it does not recognise.
Status parse_status(std::string_view raw);
// "status --porcelain=v1 -z": (path, code) pairs in git's order.
std::vector<std::pair<std::string, std::string>> parse_porcelain(std::string_view raw);
bool looks_secret(std::string_view path);
// "rebase", "merge", "cherry-pick", "revert" or none, from the absolute git folder.
std::optional<std::string> operation_of(const std::string& git_dir);
// An unsigned 32-bit decimal with an optional leading "+"; none otherwise.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace tarn_engine::git
