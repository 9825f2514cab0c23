// Branches: the listing with the worktree each branch is checked out in,
// switching to a local branch, a remote one or a commit, and creating a
// branch at HEAD, with git's refusals in plain words.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::git {
struct Repo;
}

namespace tarn_engine::git_review {

// Every word of the search occurs in the name, case-blind.
bool matches_query(std::string_view name, std::string_view query);
// The abbreviated head commit id; empty when git cannot say.
boost::asio::awaitable<std::string> short_head(const git::Repo& repo);
// The failed switch's output in plain words.
error::EngineError checkout_refusal(std::string_view output, std::string_view branch);

}  // namespace tarn_engine::git_review
