#include "tarn-engine/src/git/git.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/api/credentials.hpp"
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/git/repo.hpp"
#include "tarn-engine/src/runtime/process.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

// GCC 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete
// pair once frames are inlined (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarn_engine::git {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
namespace api = tarn_domain::api;

Busy::~Busy() {
  if (!git_) return;
  std::lock_guard lock(git_->busy_mu_);
  git_->busy_.erase(key_);
}

Result<Busy> Git::git_lock(const std::string& key) {
  std::lock_guard lock(busy_mu_);
  if (busy_.contains(key))
    return std::unexpected(EngineError(ErrorCode::Busy, RetryClass::AFTER_BACKOFF,
                                       "another git action is running in this project"));
  busy_.insert(key);
  return Busy(*this, key);
}

asio::awaitable<Result<std::optional<Repo>>> Git::repo(std::string workspace_id) {
  auto looking = engine_.workspaces().workspace(std::move(workspace_id));
  auto ws_r = co_await std::move(looking);
  auto ws = CO_TRY(std::move(ws_r));
  auto opening = open_repo(ws->root().string());
  co_return co_await std::move(opening);
}

asio::awaitable<std::string> Git::host_path() {
  auto learning = host_path_.get([] { return login_path(login_shell(), shell_environment()); });
  co_return co_await std::move(learning);
}

void Git::keep_revert(git_review::RevertRecord record) {
  std::lock_guard lock(reverts_mu_);
  reverts_.push_back(std::move(record));
  while (reverts_.size() > git_review::REVERTS_KEPT) reverts_.pop_front();
}

std::optional<git_review::RevertRecord> Git::take_revert(const std::string& id,
                                                         const std::string& workspace_id) {
  std::lock_guard lock(reverts_mu_);
  for (auto it = reverts_.begin(); it != reverts_.end(); ++it)
    if (it->id == id && it->workspace_id == workspace_id) {
      auto record = std::move(*it);
      reverts_.erase(it);
      return record;
    }
  return std::nullopt;
}

void Git::put_back_revert(git_review::RevertRecord record) {
  std::lock_guard lock(reverts_mu_);
  reverts_.push_back(std::move(record));
}

namespace {

constexpr std::size_t CHANGES_SHOWN = 5000;
constexpr std::size_t BRANCHES_SHOWN = 1000;

asio::awaitable<std::uint32_t> ahead_of(const Repo& repo, std::optional<std::string> base) {
  if (!base || !repo.status.oid) co_return 0;
  auto counting = repo.count({"rev-list", "--count", *base + "..HEAD"});
  co_return co_await std::move(counting);
}

}  // namespace

asio::awaitable<Result<api::GitInfo>> Git::git_info(std::string workspace_id) {
  auto opening = repo(std::move(workspace_id));
  auto opened = co_await std::move(opening);
  auto maybe = CO_TRY(std::move(opened));
  if (!maybe) co_return api::GitInfo{};
  const Repo& r = *maybe;
  auto default_branch = r.default_branch();
  std::optional<std::string> base;
  if (default_branch) base = r.base_ref(*default_branch);
  auto counting = r.unpushed() && ahead_of(r, base);
  auto [ahead, ahead_of_base] = co_await std::move(counting);

  bool can_generate = false;
  auto signing = engine_.cloud().cloud_signed_in();
  auto signed_in = co_await std::move(signing);
  if (signed_in && *signed_in) {
    can_generate = true;
  } else {
    auto asking = engine_.credentials().credential_status("openrouter");
    auto key = co_await std::move(asking);
    can_generate = key && key->state == api::CredentialState::stored;
  }

  api::GitInfo info;
  info.repository = true;
  info.branch = r.status.head;
  if (r.status.oid) info.head = r.status.oid->substr(0, 7);
  info.unborn = !r.status.oid;
  info.operation = r.operation;
  if (r.upstream) info.upstream = r.upstream->first + "/" + r.upstream->second;
  info.ahead = ahead;
  info.behind = r.upstream ? r.status.behind : 0;
  info.remote = r.push_remote();
  info.github = r.github();
  info.default_branch = default_branch;
  info.ahead_of_base = ahead_of_base;
  info.truncated = r.status.changes.size() > CHANGES_SHOWN;
  const std::size_t shown = std::min(r.status.changes.size(), CHANGES_SHOWN);
  info.changes.assign(r.status.changes.begin(),
                      r.status.changes.begin() + static_cast<std::ptrdiff_t>(shown));
  for (const auto& [ref, target] : r.refs) {
    if (info.branches.size() >= BRANCHES_SHOWN) break;
    if (ref.starts_with("refs/heads/")) info.branches.push_back(ref.substr(11));
  }
  info.can_generate = can_generate;
  co_return info;
}

}  // namespace tarn_engine::git
