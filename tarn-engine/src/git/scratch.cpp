/*
 * Deletes a scratch index and its sibling lock file; an empty path, as after a move, deletes
 * nothing.
 */
#include "tarn-engine/src/git/scratch.hpp"

#include <system_error>

namespace tarn_engine::git_review {

namespace fs = std::filesystem;

void Scratch::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  fs::path lock = path_;
  lock += ".lock";
  fs::remove(lock, ec);
}

}  // namespace tarn_engine::git_review
