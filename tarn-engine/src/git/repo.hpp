// Repo: the view of one workspace's repository, read fresh for each request
// by four read-only git commands run at once, with what the git operations
// share around it: refusals, NUL lists for git's standard input, branch-name
// checks, push remote, default branch and base ref lookups.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/api/git.hpp"
#include "tarn-engine/src/git/git.hpp"
#include "tarn-engine/src/git/runner.hpp"
#include "tarn-engine/src/git/status.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::git {

struct Repo {
  std::filesystem::path program;  // the git program
  std::string root;
  std::string git_dir;
  Status status;
  std::vector<std::pair<std::string, std::string>> remotes;
  std::vector<std::pair<std::string, std::optional<std::string>>> refs;
  std::optional<std::pair<std::string, std::string>> upstream;  // (remote, branch)
  std::optional<std::string> operation;

  // git with no extra environment, no input and the usual limits. A read
  // unless `mode` says the run is a change the person asked for.
  boost::asio::awaitable<Result<Out>> git(std::vector<std::string> args, Mode mode = Mode::read,
                                          std::size_t out_limit = OUT_LIMIT) const;
  boost::asio::awaitable<Result<Out>> run(std::vector<std::string> args, EnvList env,
                                          std::optional<std::string> input, std::chrono::nanoseconds timeout,
                                          Mode mode = Mode::read, std::size_t out_limit = OUT_LIMIT) const;
  // The number git prints, or 0 for anything else.
  boost::asio::awaitable<std::uint32_t> count(std::vector<std::string> args) const;
  boost::asio::awaitable<bool> valid_branch(std::string name) const;
  // The commits a push would send; 0 when that cannot be counted.
  boost::asio::awaitable<std::uint32_t> unpushed() const;

  std::optional<std::string> push_remote() const;
  std::optional<std::string> default_branch() const;
  std::optional<std::string> base_ref(std::string_view branch) const;
  bool has_ref(std::string_view name) const;
  std::optional<std::string> github() const;
};

// A changing git action's hold on its project and the repository it acts on.
struct LockedRepo {
  Busy busy;
  Repo repo;
};

// Opens the repository at a workspace root: none when there is no git
// program, no ".git" entry in the root, or git does not see a repository.
boost::asio::awaitable<Result<std::optional<Repo>>> open_repo(std::string root);

bool plausible_branch(std::string_view name);
std::vector<std::pair<std::string, std::string>> config_entries(std::string_view raw);

error::EngineError refuse(std::string message);
error::EngineError refuse_with(std::string message, std::string_view kind, std::string_view output);

std::string nul(const std::vector<std::string>& items);
std::string nul(const std::vector<tarn_domain::api::GitChange>& changes);

}  // namespace tarn_engine::git
