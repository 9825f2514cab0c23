// What "git.commit" checks before it commits, shared with other git
// operations: the repository's readiness, the chosen paths, a new branch
// name, and git's commit failure in plain words.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/api/git.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::git {

struct Repo;

Result<void> ready_to_commit(const Repo& repo);
Result<std::vector<tarn_domain::api::GitChange>> chosen(const Repo& repo,
                                                        const std::vector<std::string>& paths);
boost::asio::awaitable<Result<void>> check_new_branch(const Repo& repo, std::string name);

struct CommitFailure {
  std::string kind;
  std::string message;
};
CommitFailure commit_failure(std::string_view text);

}  // namespace tarn_engine::git
