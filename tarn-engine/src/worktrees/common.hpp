// What the worktree operations share: one git run in a folder, NUL lists and
// the refusals that are not git's.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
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
                                                git::Mode mode = git::Mode::read);

// Non-empty NUL-separated names, lossy UTF-8, at most `max`.
std::vector<std::string> nul_names(std::string_view raw, std::size_t max = SIZE_MAX);

// Whether anything is at the path (links not followed).
bool examinable(const std::filesystem::path& path);

inline constexpr std::string_view SNAPSHOT_REFS = "refs/vireo/snapshots/";

}  // namespace tarn_engine::worktrees
