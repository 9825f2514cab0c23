// Scratch: a private index file of the git folder, for the git runs that
// must not touch the repository's own index (the review diff, a commit
// message's diff, a worktree's snapshot before removal).
#pragma once
#include <filesystem>
#include <utility>

namespace tarn_engine::git_review {

// A private index file in the git folder, deleted with its lock file when dropped.
class Scratch {
 public:
  explicit Scratch(std::filesystem::path path) : path_(std::move(path)) {}
  Scratch(Scratch&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  Scratch& operator=(Scratch&& o) noexcept {
    if (this != &o) {
      remove();
      path_ = std::exchange(o.path_, {});
    }
    return *this;
  }
  ~Scratch() { remove(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  void remove();
  std::filesystem::path path_;
};

}  // namespace tarn_engine::git_review
