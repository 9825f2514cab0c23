// "worktree.restore": a removed worktree checked out again at the commit it
// stood on (on its branch when that has not moved), with the files of its
// snapshot put back as uncommitted changes.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/git/repo.hpp"
#include "tarn-engine/src/github/names.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/workspace/beneath.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/worktrees/common.hpp"
#include "tarn-engine/src/worktrees/files.hpp"
#include "tarn-engine/src/worktrees/worktrees.hpp"

namespace tarn_engine::worktrees {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace api = tarn_domain::api;
namespace beneath = workspace::beneath;
using error::EngineError;
using git::refuse;
using git::refuse_with;
using tarn_domain::json::lossy_utf8;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

// Also the limit for removing a leftover checkout and for writing the snapshot's files back.
constexpr auto ADD_TIMEOUT = std::chrono::seconds(300);

// True when something other than an empty folder is at the path.
bool in_the_way(fs::path& path) {
  // lstat looks at the path itself, so a link counts as in the way even when its target is
  // missing.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  // A folder that can't be listed can't be shown to be empty, so it counts as in the way.
  if (ec) return true;
  // An empty folder passes, because `git worktree add` accepts one.
  return it != fs::directory_iterator();
}

// The parent folder made, then the marker written into it; the error text
// of the folder.
std::optional<std::string> prepare_parent(fs::path& parent, std::string& marker) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  // A folder that already exists gives no error here, so a repeated restore gets through.
  if (ec) return error::os_error_text(ec.value());
  (void)write_atomic(parent / MARKER_FILE, marker);
  return std::nullopt;
}

// A checkout of the repository at the path, beside the marker of this
// worktree: what a restore cut off after its `worktree add` left. Nothing
// else at the path is taken for it.
bool own_checkout(fs::path& path, fs::path& repository, std::string& id) {
  // O_NOFOLLOW refuses a parent folder that is itself a link, so the marker isn't read from
  // somewhere else.
  beneath::Fd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return false;
  auto marker = read_marker(folder.get());
  // Both halves are needed, as the caller force-removes what passes: the id ties the folder to
  // this worktree, and the checkout has to belong to this repository.
  return marker && marker->vireo_worktree == id && checked_checkout(path, repository).has_value();
}

// The fixed true says nothing about the deletions, and the caller drops it.
bool delete_job(fs::path& folder, std::vector<std::string>& names) {
  delete_beneath(folder, names);
  return true;
}

}  // namespace

// Checks out the old commit, lays the snapshot's files over it, deletes what the snapshot lacks,
// and only then marks the record "ready". Until that is saved, a failed or cut-off restore can be
// asked for again, and the own_checkout step clears the checkout it left.
asio::awaitable<Result<api::WorktreeInfo>> Worktrees::worktree_restore(std::string worktree_id) {
  auto guard = co_await mu_.lock();
  auto reading = registry();
  Registry reg = co_await std::move(reading);
  auto it = std::find_if(reg.worktrees.begin(), reg.worktrees.end(),
                         [&](const Record& r) { return r.id == worktree_id && !half_made(r); });
  if (it == reg.worktrees.end())
    co_return std::unexpected(EngineError(ErrorCode::NotFound, RetryClass::NEVER, "unknown worktree"));
  Record record = *it;
  const fs::path path = record.path;
  auto looking = runtime::run_blocking([](fs::path& p) { return examinable(p); }, path / ".git");
  const bool has_git = co_await std::move(looking);
  // Both must hold to return early. A "ready" record without a .git goes on to be restored, which
  // covers a checkout that vanished and a removal that stopped before its state was saved.
  if (record.state == "ready" && has_git) {
    auto describing = worktree_info(std::move(record));
    co_return co_await std::move(describing);
  }
  if (!record.snapshot) co_return std::unexpected(refuse("This worktree has no snapshot to restore from."));
  auto program = github::git_path();
  if (!program) co_return std::unexpected(refuse("Git isn't installed."));
  // Git runs on the source side in the top project, never in the checkout
  // of a worktree this one was made from.
  const std::string& source = record.repository;

  // The ref is resolved to a commit id before anything on disk changes; --verify makes git fail
  // when the ref is gone.
  auto verifying =
      git_in(*program, source, {"rev-parse", "--verify", "--quiet", *record.snapshot + "^{commit}"});
  auto snap_r = co_await std::move(verifying);
  auto snap = CO_TRY(std::move(snap_r));
  if (!snap.ok)
    co_return std::unexpected(refuse("The worktree's snapshot is gone, so it can't be restored."));
  const std::string snapshot_commit = snap.text();
  std::string base;
  if (record.head) {
    base = *record.head;
  } else {
    // The snapshot was committed with the worktree's HEAD as its single parent, so "^" gives the
    // commit it stood on.
    auto parenting = git_in(*program, source, {"rev-parse", snapshot_commit + "^"});
    auto parent_r = co_await std::move(parenting);
    base = CO_TRY(std::move(parent_r)).text();
  }

  auto owning = runtime::run_blocking(own_checkout, fs::path(path), fs::path(source), std::string(record.id));
  if (co_await std::move(owning)) {
    // Twice forced: a checkout cut off while git made it is still locked.
    auto removing = git_in(*program, source,
                           {"worktree", "remove", "--force", "--force", "--end-of-options", record.path}, {},
                           ADD_TIMEOUT);
    (void)co_await std::move(removing);
  }
  // Has to follow the removal above. A leftover of this worktree is gone by now, and one that git
  // couldn't remove is caught here.
  auto checking = runtime::run_blocking(in_the_way, fs::path(path));
  if (co_await std::move(checking))
    co_return std::unexpected(
        refuse(fmt::format("{} is in the way. Move it, then restore again.", record.path)));
  // The marker is written before `worktree add`, so if the add is cut off, the next restore can
  // tell the leftover is its own.
  if (path.has_parent_path()) {
    auto preparing =
        runtime::run_blocking(prepare_parent, path.parent_path(), json_marker(record.id, record.source_root));
    auto failed = co_await std::move(preparing);
    if (failed)
      co_return std::unexpected(
          refuse(fmt::format("Couldn't create {}: {}.", lossy_utf8(path.parent_path().native()), *failed)));
  }
  // `worktree add` refuses a path that git still has registered, even when its folder is missing.
  auto pruning = git_in(*program, source, {"worktree", "prune"});
  (void)co_await std::move(pruning);

  std::optional<std::string> tip;
  if (record.branch) {
    auto tipping =
        git_in(*program, source, {"rev-parse", "--verify", "--quiet", "refs/heads/" + *record.branch});
    auto tip_r = co_await std::move(tipping);
    // A deleted branch leaves `tip` empty, which leads to the detached checkout below.
    if (tip_r && tip_r->ok) tip = tip_r->text();
  }
  bool added = false;
  // With base A and the branch still at A, the branch is checked out again. If it has moved to B,
  // the checkout is detached at A instead: on B, the snapshot's files would show B's newer work as
  // undone.
  if (record.branch && tip && *tip == base) {
    auto adding = git_in(*program, source,
                         {"worktree", "add", "--quiet", "--end-of-options", record.path, *record.branch}, {},
                         ADD_TIMEOUT, git::Mode::change);
    auto add_r = co_await std::move(adding);
    // A refusal from git, such as the branch being checked out in another worktree, isn't final;
    // the detached add is tried next.
    added = CO_TRY(std::move(add_r)).ok;
  }
  if (!added) {
    auto adding = git_in(*program, source,
                         {"worktree", "add", "--detach", "--quiet", "--end-of-options", record.path, base},
                         {}, ADD_TIMEOUT, git::Mode::change);
    auto add_r = co_await std::move(adding);
    auto add = CO_TRY(std::move(add_r));
    if (!add.ok)
      co_return std::unexpected(
          refuse_with(fmt::format("Couldn't restore the worktree: {}", git::first_error(add.output())), "git",
                      add.output()));
  }
  util::pause_point("worktree.restore.added");

  // The new checkout is checked like an old one before git runs inside it.
  auto pointing = runtime::run_blocking(
      [](fs::path& path, fs::path& repository) { return checked_checkout(path, repository); }, fs::path(path),
      fs::path(source));
  auto checked = co_await std::move(pointing);
  if (!checked) co_return std::unexpected(refuse(std::string(BROKEN_CHECKOUT)));
  const Checkout checkout = std::move(*checked);
  // Writes each file of the snapshot to the index and the disk without moving HEAD. Files the
  // snapshot lacks are left in place, so they need the separate pass below.
  auto putting = git_at(*program, checkout, {"checkout", snapshot_commit, "--", "."}, {}, ADD_TIMEOUT,
                        git::Mode::change);
  auto put_r = co_await std::move(putting);
  auto put = CO_TRY(std::move(put_r));
  if (!put.ok)
    co_return std::unexpected(refuse_with("Couldn't put the worktree's files back.", "git", put.output()));
  // Takes the index back to HEAD and leaves the files alone, so the work shows as unstaged changes
  // and new files as untracked.
  auto resetting = git_at(*program, checkout, {"reset", "--quiet"}, {}, git::GIT_TIMEOUT, git::Mode::change);
  auto reset_r = co_await std::move(resetting);
  CO_TRY(std::move(reset_r));
  // Lists files that HEAD has and the snapshot doesn't. --no-renames matters: if old.txt had
  // become new.txt, git could report one rename, which the D filter drops, and old.txt would stay
  // on disk.
  auto listing =
      git_at(*program, checkout,
             {"diff", "--name-only", "-z", "--no-renames", "--diff-filter=D", "HEAD", snapshot_commit});
  auto deleted_r = co_await std::move(listing);
  auto deleted = CO_TRY(std::move(deleted_r));
  auto deleting = runtime::run_blocking(delete_job, fs::path(path), nul_names(deleted.out));
  (void)co_await std::move(deleting);

  // The removal dropped the cached workspace, so one is opened again and its id goes into the
  // record.
  auto hiding = engine_.workspaces().open_hidden_workspace(path);
  auto hidden_r = co_await std::move(hiding);
  auto hidden = CO_TRY(std::move(hidden_r));
  record.state = "ready";
  record.workspace_id = hidden.workspace_id;
  auto loading = registry();
  Registry now = co_await std::move(loading);
  for (auto& r : now.worktrees)
    if (r.id == record.id) {
      // The snapshot and head stay in the record; the next removal writes new ones over them.
      r = record;
      break;
    }
  auto saving = save_registry(std::move(now));
  auto saved = co_await std::move(saving);
  CO_TRY(std::move(saved));
  auto describing = worktree_info(std::move(record));
  co_return co_await std::move(describing);
}

}  // namespace tarn_engine::worktrees
