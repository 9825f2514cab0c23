#include "tarn-engine/src/worktrees/common.hpp"

#include <sys/stat.h>

#include "domain/json/utf8.hpp"

// GCC 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete
// pair once frames are inlined (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarn_engine::worktrees {

boost::asio::awaitable<Result<git::Out>> git_in(std::filesystem::path program, std::string root,
                                                std::vector<std::string> args, git::EnvList env,
                                                std::chrono::nanoseconds timeout, git::Mode mode) {
  git::RunParams params{.program = std::move(program),
                        .root = std::move(root),
                        .args = std::move(args),
                        .env = std::move(env),
                        .timeout = timeout,
                        .mode = mode};
  auto running = git::run_git(std::move(params));
  co_return co_await std::move(running);
}

std::vector<std::string> nul_names(std::string_view raw, std::size_t max) {
  std::vector<std::string> out;
  while (!raw.empty() && out.size() < max) {
    auto nul = raw.find('\0');
    std::string_view name = raw.substr(0, nul);
    if (!name.empty()) out.push_back(tarn_domain::json::lossy_utf8(name));
    if (nul == std::string_view::npos) break;
    raw.remove_prefix(nul + 1);
  }
  return out;
}

bool examinable(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tarn_engine::worktrees
