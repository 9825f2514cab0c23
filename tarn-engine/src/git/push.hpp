// "git.push": the current branch to its remote, never prompting, with git's
// failure told in plain words.
#pragma once
#include <string>
#include <string_view>

namespace tarn_engine::git {

struct PushFailure {
  std::string kind;  // protected, rejected, remote_rejected, hook, auth, remote, other
  std::string message;
};

// Judges the combined output of a failed push.
PushFailure push_failure(std::string_view output, std::string_view remote, std::string_view remote_branch);

}  // namespace tarn_engine::git
