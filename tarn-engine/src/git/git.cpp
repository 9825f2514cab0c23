/*
 * Gives git actions their repository and project lock, keeps the list of discards that can be
 * undone, and gathers the repository facts shown for a workspace. A changing action goes through
 * locked_repo, whose result holds the lock for as long as it lives. A discard's patch lives on
 * disk and the rest of its record in memory: keep_revert stores it, take_revert claims it, and
 * then either forget_revert deletes its files or put_back_revert lists it again. Two separate
 * mutexes guard the busy set and the revert list.
 */
#include "tarn-engine/src/git/git.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/api/credentials.hpp"
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/git/repo.hpp"
#include "tarn-engine/src/runtime/process.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/must_finish.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::git {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
namespace api = tarn_domain::api;

// A moved-from Busy has no git_ and frees nothing, so the key is erased once, by the last holder.
// The Git must outlive it.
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
  // The temporary Busy is moved into the result and destroyed while busy_mu_ is still held.
  // Because the move empties it, its destructor returns early; otherwise it would lock the same
  // mutex again and free the key just taken.
  return Busy(*this, key);
}

// Three outcomes: an error when the workspace or its repository cannot be opened, an empty value
// when there is no repository, or the repository. required_repo turns the empty one into a
// refusal.
asio::awaitable<Result<std::optional<Repo>>> Git::repo(std::string workspace_id) {
  auto looking = engine_.workspaces().workspace(std::move(workspace_id));
  auto ws_r = co_await std::move(looking);
  auto ws = CO_TRY(std::move(ws_r));
  auto opening = open_repo(ws->root().string());
  co_return co_await std::move(opening);
}

asio::awaitable<Result<Repo>> Git::required_repo(std::string workspace_id, std::string missing) {
  auto opening = repo(std::move(workspace_id));
  auto opened = co_await std::move(opening);
  auto maybe = CO_TRY(std::move(opened));
  if (!maybe) co_return std::unexpected(refuse(std::move(missing)));
  co_return std::move(*maybe);
}

asio::awaitable<Result<LockedRepo>> Git::locked_repo(std::string workspace_id, std::string missing) {
  // Locked before the repository is read, so no other action under this lock can change it between
  // the reading and the work. If opening fails, busy goes out of scope and the key is free again.
  auto busy_r = git_lock(workspace_id);
  auto busy = CO_TRY(std::move(busy_r));
  auto opening = required_repo(std::move(workspace_id), std::move(missing));
  auto opened = co_await std::move(opening);
  auto repo = CO_TRY(std::move(opened));
  co_return LockedRepo{std::move(busy), std::move(repo)};
}

asio::awaitable<std::string> Git::host_path() {
  auto learning = host_path_.get([] { return login_path(login_shell(), shell_environment()); });
  co_return co_await std::move(learning);
}

namespace {

std::filesystem::path reverts_dir(const Engine& engine) {
  return engine.storage().data_dir() / git_review::REVERTS_DIR;
}

}  // namespace

asio::awaitable<std::optional<std::string>> Git::keep_revert(git_review::RevertRecord record) {
  record.seq = next_revert_++;
  // Once its files may be written the record joins the list, even when the
  // request is cancelled meanwhile.
  auto steps = [](std::shared_ptr<Engine> engine, Git* self,
                  git_review::RevertRecord record) -> asio::awaitable<std::optional<std::string>> {
    // The shared pointer keeps the engine alive until these steps end, even when the request that
    // began them is gone.
    const auto dir = reverts_dir(*engine);
    // The patch goes to the job and only the rest comes back.
    auto store = [](const std::filesystem::path& dir,
                    git_review::RevertRecord& record) -> Result<git_review::RevertRecord> {
      TRY(git_review::store_revert(dir, record));
      // The patch is on disk now; the list keeps records without it, and revert_patch reads it
      // back when needed.
      record.patch.clear();
      return std::move(record);
    };
    auto stored_r = co_await runtime::run_blocking(store, dir, std::move(record));
    // Not stored means not listed: the caller gets no id and the discard cannot be undone.
    if (!stored_r) co_return std::nullopt;
    record = std::move(*stored_r);
    std::string id = record.id;
    std::vector<std::uint64_t> dropped;
    {
      std::lock_guard lock(self->reverts_mu_);
      self->reverts_.push_back(std::move(record));
      // The oldest records leave at the front. Their numbers are collected under the lock and
      // their files deleted after it is released, so the mutex is not held across a co_await.
      while (self->reverts_.size() > git_review::REVERTS_KEPT) {
        dropped.push_back(self->reverts_.front().seq);
        self->reverts_.pop_front();
      }
    }
    if (!dropped.empty()) {
      auto drop = [](const std::filesystem::path& dir,
                     const std::vector<std::uint64_t>& seqs) -> Result<void> {
        for (auto seq : seqs) git_review::remove_revert(dir, seq);
        return ok();
      };
      (void)co_await runtime::run_blocking(drop, dir, std::move(dropped));
    }
    co_return id;
  };
  // The lambda captures nothing and gets everything as parameters, which the coroutine keeps in
  // its own frame; captures would die with the lambda while the steps still run.
  auto keeping = steps(engine_.shared_from_this(), this, std::move(record));
  co_return co_await util::must_finish(std::move(keeping));
}

// Both the id and the workspace must match, so an id from another project finds nothing. Taking
// erases under the lock: of two requests with the same id, one gets the record and the other none.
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

// The record goes to the back, so it is the last in line to be dropped. The limit is not applied
// here; the next keep_revert drops what is over.
void Git::put_back_revert(git_review::RevertRecord record) {
  record.patch.clear();
  std::lock_guard lock(reverts_mu_);
  reverts_.push_back(std::move(record));
}

asio::awaitable<Result<std::string>> Git::revert_patch(const git_review::RevertRecord& record) {
  auto read = [](const std::filesystem::path& dir, std::uint64_t seq) {
    return git_review::read_revert_patch(dir, seq, git_review::kept_patch_limit());
  };
  co_return co_await runtime::run_blocking(read, reverts_dir(engine_), record.seq);
}

// Deletes the files only. The record must already be out of the list, or a later undo would find
// it without its patch.
asio::awaitable<void> Git::forget_revert(const git_review::RevertRecord& record) {
  auto remove = [](const std::filesystem::path& dir, std::uint64_t seq) -> Result<void> {
    git_review::remove_revert(dir, seq);
    return ok();
  };
  (void)co_await runtime::run_blocking(remove, reverts_dir(engine_), record.seq);
}

asio::awaitable<Result<void>> Git::load_reverts() {
  auto load = [](const std::filesystem::path& dir) {
    return git_review::load_reverts(dir, git_review::kept_patch_limit());
  };
  auto loaded_r = co_await runtime::run_blocking(load, reverts_dir(engine_));
  auto loaded = CO_TRY(std::move(loaded_r));
  std::lock_guard lock(reverts_mu_);
  reverts_.clear();
  for (auto& record : loaded) {
    // New numbers start past the highest one loaded, so a new discard cannot take over the files
    // of a kept one: with 4 and 7 on disk the next is 8.
    next_revert_ = std::max(next_revert_, record.seq + 1);
    reverts_.push_back(std::move(record));
  }
  co_return ok();
}

namespace {

constexpr std::size_t CHANGES_SHOWN = 5000;
constexpr std::size_t BRANCHES_SHOWN = 1000;

// Commits on HEAD that base does not have; 0 when there is no base or no commit to count from.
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
  // No repository is a normal answer here, not an error: the default info.
  if (!maybe) co_return api::GitInfo{};
  const Repo& r = *maybe;
  auto default_branch = r.default_branch();
  std::optional<std::string> base;
  if (default_branch) base = r.base_ref(*default_branch);
  // Runs both counts at the same time and waits for both; the results come in the order of the
  // operands.
  auto counting = r.unpushed() && ahead_of(r, base);
  auto [ahead, ahead_of_base] = co_await std::move(counting);

  bool can_generate = false;
  auto signing = engine_.cloud().cloud_signed_in();
  auto signed_in = co_await std::move(signing);
  if (signed_in && *signed_in) {
    can_generate = true;
  } else {
    // Asked only when there is no cloud sign-in. A lookup that fails, here or above, counts as not
    // available and does not fail the request.
    auto asking = engine_.credentials().credential_status("openrouter");
    auto key = co_await std::move(asking);
    can_generate = key && key->state == api::CredentialState::stored;
  }

  api::GitInfo info;
  info.repository = true;
  info.branch = r.status.head;
  // A plain cut to seven characters, so it can be shorter than the abbreviation git itself prints.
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
  // Speaks for the changes alone: with 5200 of them the first 5000 are sent and this is true. The
  // branch list below stops at its own limit.
  info.truncated = r.status.changes.size() > CHANGES_SHOWN;
  const std::size_t shown = std::min(r.status.changes.size(), CHANGES_SHOWN);
  info.changes.assign(r.status.changes.begin(),
                      r.status.changes.begin() + static_cast<std::ptrdiff_t>(shown));
  for (const auto& [ref, target] : r.refs) {
    if (info.branches.size() >= BRANCHES_SHOWN) break;
    // 11 is the length of "refs/heads/", so "refs/heads/fix/a" is listed as "fix/a".
    if (ref.starts_with("refs/heads/")) info.branches.push_back(ref.substr(11));
  }
  info.can_generate = can_generate;
  co_return info;
}

}  // namespace tarn_engine::git
