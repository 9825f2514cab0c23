// The git subsystem: repository information and status, the review diff with
// staging, discarding and undo (git_review/), and commit. Reached as
// engine.git(). Between requests it keeps only the busy set of the
// per-project lock, the revert list of discards and the login shell's PATH.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/git.hpp"
#include "domain/api/github.hpp"
#include "tarn-engine/src/git/once.hpp"
#include "tarn-engine/src/git/revert.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::git {

struct Repo;
struct LockedRepo;
class Git;

// The refusal where a git action finds no repository.
inline constexpr std::string_view NOT_A_REPO = "This project isn't a git repository.";

// Holds the per-project lock of one changing git action.
class Busy {
 public:
  Busy(Git& git, std::string key) : git_(&git), key_(std::move(key)) {}
  Busy(Busy&& o) noexcept : git_(std::exchange(o.git_, nullptr)), key_(std::move(o.key_)) {}
  Busy& operator=(Busy&&) = delete;
  ~Busy();

 private:
  Git* git_;
  std::string key_;
};

class Git {
 public:
  explicit Git(Engine& engine) : engine_(engine) {}
  Git(const Git&) = delete;
  Git& operator=(const Git&) = delete;

  // The repository of a workspace, or none when it is not a git repository.
  boost::asio::awaitable<Result<std::optional<Repo>>> repo(std::string workspace_id);
  // The per-project lock: BUSY at once when the key is held.
  Result<Busy> git_lock(const std::string& key);
  // The repository of a workspace, or a refusal with `missing` when it is
  // not a git repository.
  boost::asio::awaitable<Result<Repo>> required_repo(std::string workspace_id,
                                                     std::string missing = std::string(NOT_A_REPO));
  // The preamble of a changing git action: the per-project lock, then the
  // required repository.
  boost::asio::awaitable<Result<LockedRepo>> locked_repo(std::string workspace_id,
                                                         std::string missing = std::string(NOT_A_REPO));
  // The login shell's PATH merged with the fallback list, learned once.
  boost::asio::awaitable<std::string> host_path();

  boost::asio::awaitable<Result<tarn_domain::api::GitInfo>> git_info(std::string workspace_id);
  boost::asio::awaitable<Result<tarn_domain::api::GitStatusResponse>> git_status(std::string workspace_id);
  boost::asio::awaitable<Result<tarn_domain::api::GitCommitResponse>> git_commit(
      tarn_domain::api::GitCommitRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::GitDiffResponse>> git_diff(
      tarn_domain::api::GitDiffRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::GitApplyResponse>> git_apply(
      tarn_domain::api::GitApplyRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::GitApplyResponse>> git_undo_revert(
      tarn_domain::api::GitUndoRevertRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::GitPushResponse>> git_push(std::string workspace_id);
  boost::asio::awaitable<Result<tarn_domain::api::GitMessageResponse>> git_message(
      tarn_domain::api::GitMessageRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::GitBranchesResponse>> git_branches(
      tarn_domain::api::GitBranchesRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::GitCheckoutResponse>> git_checkout(
      tarn_domain::api::GitCheckoutRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::GitCheckoutResponse>> git_create_branch(
      tarn_domain::api::GitCreateBranchRequest request);

  // One short text written by the model through one call of `tool_name`:
  // that call's arguments, or {"text": ...} when the model did not call it.
  boost::asio::awaitable<Result<nlohmann::json>> write_with_model(std::string_view system, std::string user,
                                                                  nlohmann::json tools,
                                                                  std::string_view tool_name);

  // Pull requests (pull_request.cpp).
  boost::asio::awaitable<Result<tarn_domain::api::GithubPrInfo>> github_pr_prepare(std::string workspace_id);
  boost::asio::awaitable<Result<tarn_domain::api::GithubPullRequest>> github_pr_create(
      tarn_domain::api::GithubPrCreateRequest request);

  // At open: commits onto a new branch that a killed engine left half done
  // are put back as their request found the repository.
  boost::asio::awaitable<Result<void>> recover_commits();
  // The revert list (revert.hpp), kept in the data directory. A discard
  // whose record cannot be stored gets no token.
  boost::asio::awaitable<std::optional<std::string>> keep_revert(git_review::RevertRecord record);
  // Takes the record out of the list; its files stay until `forget_revert`.
  std::optional<git_review::RevertRecord> take_revert(const std::string& id, const std::string& workspace_id);
  void put_back_revert(git_review::RevertRecord record);
  boost::asio::awaitable<Result<std::string>> revert_patch(const git_review::RevertRecord& record);
  boost::asio::awaitable<void> forget_revert(const git_review::RevertRecord& record);
  // Engine open: the list as the data directory keeps it.
  boost::asio::awaitable<Result<void>> load_reverts();

 private:
  friend class Busy;
  Engine& engine_;
  std::mutex busy_mu_;
  std::set<std::string, std::less<>> busy_;
  std::mutex reverts_mu_;
  std::deque<git_review::RevertRecord> reverts_;
  std::uint64_t next_revert_ = 1;
  AsyncOnce<std::string> host_path_;
};

}  // namespace tarn_engine::git
