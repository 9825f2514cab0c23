// What the worktree operations share: one git run in a folder or in a
// checked checkout, NUL lists and the refusals that are not git's.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/git/runner.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::worktrees {

// git in `root` with no input; a read unless `mode` says otherwise.
boost::asio::awaitable<Result<git::Out>> git_in(std::filesystem::path program, std::string root,
                                                std::vector<std::string> args, git::EnvList env = {},
                                                std::chrono::nanoseconds timeout = git::GIT_TIMEOUT,
                                                git::Mode mode = git::Mode::read,
                                                std::size_t out_limit = git::OUT_LIMIT);

// A worktree's checkout as git may be run in it: the folder and the git
// folder its `.git` file names, both canonical.
struct Checkout {
  std::string path;
  std::string git_dir;
};

// The checkout at `path` of a worktree of the repository whose top folder is
// `repository`, when its `.git` is a regular file naming a folder under that
// repository's worktrees/ whose own record of its checkout names `path`
// back. A chat can write the checkout, so anything else is refused: a
// planted `.git` would choose the config, hooks and fsmonitor git runs.
std::optional<Checkout> checked_checkout(const std::filesystem::path& path,
                                         const std::filesystem::path& repository);

// The refusal for a checkout that fails that check.
inline constexpr std::string_view BROKEN_CHECKOUT =
    "This worktree's .git file no longer points at its repository, so the app won't run git in it. Move the "
    "checkout folder away, then delete the worktree.";

// git in a checked checkout, handed its git folder and work tree, so that
// what the checkout holds by the time git starts chooses neither.
boost::asio::awaitable<Result<git::Out>> git_at(std::filesystem::path program, Checkout checkout,
                                                std::vector<std::string> args, git::EnvList env = {},
                                                std::chrono::nanoseconds timeout = git::GIT_TIMEOUT,
                                                git::Mode mode = git::Mode::read,
                                                std::size_t out_limit = git::OUT_LIMIT);

// Non-empty NUL-separated names, lossy UTF-8, at most `max`.
std::vector<std::string> nul_names(std::string_view raw, std::size_t max = SIZE_MAX);

// Whether anything is at the path (links not followed).
bool examinable(const std::filesystem::path& path);

inline constexpr std::string_view SNAPSHOT_REFS = "refs/vireo/snapshots/";

}  // namespace tarn_engine::worktrees
