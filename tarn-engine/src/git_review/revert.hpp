// A kept discard: the patches "git.apply" took out of a workspace, so that
// "git.undo_revert" can put them back. Held in memory only.
#pragma once
#include <string>
#include <vector>

namespace tarn_engine::git_review {

struct RevertRecord {
  std::string id;  // "rv_" and 16 hexadecimal characters
  std::string workspace_id;
  std::string patch;
  std::vector<std::string> paths;
  bool staged = false;  // taken out of the index too
};

// How many discards are kept for undo, oldest dropped first.
inline constexpr std::size_t REVERTS_KEPT = 20;

}  // namespace tarn_engine::git_review
