// "worktree.delete" and the removal the automatic clean-up shares: the
// worktree's whole state becomes a snapshot commit under its own ref in the
// source repository, the environment's clean-up script runs, then the
// checkout goes and the record is marked removed.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/git/git.hpp"
#include "tarn-engine/src/git/repo.hpp"
#include "tarn-engine/src/git/scratch.hpp"
#include "tarn-engine/src/github/names.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/worktrees/common.hpp"
#include "tarn-engine/src/worktrees/environments.hpp"
#include "tarn-engine/src/worktrees/worktrees.hpp"

namespace tarn_engine::worktrees {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace api = tarn_domain::api;
using error::EngineError;
using git::refuse;
using git::refuse_with;
using tarn_domain::json::lossy_utf8;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

// Used for both author and committer, so that commit-tree works in a repository where no user name
// or e-mail is set up.
constexpr std::string_view SNAPSHOT_NAME = "Vireo";
// The .invalid ending is reserved, so no real mailbox can match the address.
constexpr std::string_view SNAPSHOT_EMAIL = "snapshots@vireo.invalid";
// For read-tree and add, whose work grows with the size of the checkout. The other snapshot steps
// use git::GIT_TIMEOUT.
constexpr auto INDEX_TIMEOUT = std::chrono::seconds(300);
constexpr auto REMOVE_TIMEOUT = std::chrono::seconds(120);
constexpr auto CLEANUP_TIMEOUT = std::chrono::seconds(120);

// Splits at each newline and drops one '\r' before it. A final newline adds no empty last entry:
// "a\r\n\nb" gives "a", "", "b", and "a\n" gives just "a". Empty text gives an empty list.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a newline nl is npos, so substr takes the rest of the text and the loop ends at the
    // break below.
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The marker beside the checkout, then its folder when that is empty.
bool drop_marker(fs::path& checkout) {
  const fs::path folder = checkout.parent_path();
  const fs::path marker = folder / MARKER_FILE;
  std::error_code ec;
  // symlink_status doesn't follow links, so a link or folder under the marker's name is left
  // alone. The rmdir after it fails on a folder that still holds something, which keeps other
  // files beside the checkout.
  if (fs::symlink_status(marker, ec).type() == fs::file_type::regular) {
    fs::remove(marker, ec);
    (void)::rmdir(folder.c_str());
  }
  // The caller drops this value: a marker that couldn't be deleted doesn't undo a removal.
  return true;
}

// The record's environment, read from the top project only: agents write
// the checkout, and what runs on the host must come from the person's own
// project.
std::optional<ReadEnvironment> cleanup_environment(fs::path& repository, std::string& file) {
  auto read = read_listed_environment(repository, file);
  // An environment without a clean-up script counts as none, so the caller can read `cleanup` from
  // any result it gets without a further check.
  if (!read || !read->environment.cleanup) return std::nullopt;
  return read;
}

}  // namespace

// Writes the checkout's files as a commit through a temporary index, so neither the person's
// staged changes nor the branch move. Any refusal here comes before remove_worktree deletes
// something. The returned head and branch are what worktree_restore later checks out before it
// puts the snapshot's files on top.
asio::awaitable<Result<Snapshot>> snapshot(fs::path program, Checkout checkout, std::string source_root,
                                           std::string worktree_id) {
  auto asking = git_at(program, checkout, {"rev-parse", "--absolute-git-dir"});
  auto dir_r = co_await std::move(asking);
  auto dir = CO_TRY(std::move(dir_r));
  if (!dir.ok) co_return std::unexpected(refuse("This worktree's repository can't be read."));
  // The git directory, not the checkout, takes the temporary index below. Inside the checkout,
  // `add -A` could pick that file up as one of the worktree's own.
  const std::string git_dir = dir.text();

  auto subs = git_at(program, checkout, {"submodule", "status"}, {}, git::GIT_TIMEOUT, git::Mode::read,
                     git::listing_limit());
  auto subs_r = co_await std::move(subs);
  auto submodules = CO_TRY(std::move(subs_r));
  auto listing = git_at(program, checkout, {"ls-files", "--others", "--exclude-standard", "-z"}, {},
                        git::GIT_TIMEOUT, git::Mode::read, git::listing_limit());
  auto untracked_r = co_await std::move(listing);
  auto untracked = CO_TRY(std::move(untracked_r));
  // A cut listing could hide the very repository the check looks for.
  if (submodules.cut || untracked.cut)
    co_return std::unexpected(refuse("This worktree has too many files to snapshot. Keep this checkout."));
  bool embedded = false;
  // Git marks a submodule that isn't initialised with a leading '-'. Such a folder has no
  // repository to lose, so it passes; a line starting with a space or '+' is an initialised one
  // and stops the snapshot.
  for (const auto& line : lines(submodules.out))
    if (!line.empty() && !line.starts_with('-')) embedded = true;
  // ls-files names untracked files one by one, but doesn't go into a nested repository and gives
  // it as a folder with a trailing slash. So "vendor/lib/" with a "vendor/lib/.git" stops the
  // snapshot: `add` would store just a commit id for it, without its files.
  for (const auto& entry : nul_names(untracked.out))
    if (entry.ends_with('/') && examinable(fs::path(checkout.path) / entry / ".git")) embedded = true;
  if (embedded)
    co_return std::unexpected(refuse(
        "Worktree snapshots cannot preserve initialized submodules or embedded Git repositories. Keep this "
        "checkout."));

  auto heading = git_at(program, checkout, {"rev-parse", "HEAD"});
  auto head_r = co_await std::move(heading);
  const std::string head = CO_TRY(std::move(head_r)).text();
  // symbolic-ref fails when HEAD is detached. That is no error here: the branch stays empty, and a
  // restore then checks out the commit alone.
  auto branching = git_at(program, checkout, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  auto branch_r = co_await std::move(branching);
  std::optional<std::string> branch;
  if (branch_r && branch_r->ok) branch = branch_r->text();

  git_review::Scratch scratch(fs::path(git_dir) / ("vireo-snapshot-" + util::new_id("ix") + ".index"));
  // GIT_INDEX_FILE sends the staging of each step below to the scratch file. The checkout's real
  // index is untouched, so after a failed snapshot the person's staged changes are as they were.
  const git::EnvList env = {{"GIT_INDEX_FILE", lossy_utf8(scratch.path().native())},
                            {"GIT_AUTHOR_NAME", std::string(SNAPSHOT_NAME)},
                            {"GIT_COMMITTER_NAME", std::string(SNAPSHOT_NAME)},
                            {"GIT_AUTHOR_EMAIL", std::string(SNAPSHOT_EMAIL)},
                            {"GIT_COMMITTER_EMAIL", std::string(SNAPSHOT_EMAIL)}};
  // Runs one git command with the scratch index and turns a non-zero exit into a refusal that
  // carries git's output. An Out that comes back is therefore a success, and the callers read its
  // text directly.
  auto step = [&](std::vector<std::string> args,
                  std::chrono::nanoseconds limit) -> asio::awaitable<Result<git::Out>> {
    auto running = git_at(program, checkout, std::move(args), env, limit);
    auto out_r = co_await std::move(running);
    auto out = CO_TRY(std::move(out_r));
    if (!out.ok)
      co_return std::unexpected(refuse_with("Couldn't snapshot the worktree.", "git", out.output()));
    co_return out;
  };
  // The scratch index has to start from HEAD. From an empty one, `add` would skip a tracked file
  // that .gitignore also matches, and the snapshot would show it as deleted.
  auto reading = step({"read-tree", "HEAD"}, INDEX_TIMEOUT);
  auto reading_done = co_await std::move(reading);
  CO_TRY(std::move(reading_done));
  // Takes in changed and new files and records deletions. Untracked files that are ignored stay
  // out of the snapshot.
  auto adding = step({"add", "-A", "--", "."}, INDEX_TIMEOUT);
  auto adding_done = co_await std::move(adding);
  CO_TRY(std::move(adding_done));
  // write-tree and commit-tree make objects only: HEAD and the branch don't move, and no commit
  // hooks run.
  auto writing = step({"write-tree"}, git::GIT_TIMEOUT);
  auto tree_r = co_await std::move(writing);
  const std::string tree = CO_TRY(std::move(tree_r)).text();
  // HEAD is the single parent. worktree_restore relies on this when a record has no head of its
  // own: it then takes the snapshot's parent as the base.
  auto committing = step({"commit-tree", tree, "-p", head, "-m", "Vireo worktree snapshot " + worktree_id},
                         git::GIT_TIMEOUT);
  auto commit_r = co_await std::move(committing);
  const std::string commit = CO_TRY(std::move(commit_r)).text();

  // No branch leads to the commit, so this ref is what keeps git from collecting it. The name
  // depends only on the worktree's id, so a second snapshot of the same worktree replaces the
  // first.
  std::string ref = std::string(SNAPSHOT_REFS) + worktree_id;
  // The commit was made in the checkout but is found from the source repository, because linked
  // worktrees share one object store.
  auto updating = git_in(program, source_root, {"update-ref", ref, commit});
  auto update_r = co_await std::move(updating);
  auto update = CO_TRY(std::move(update_r));
  if (!update.ok)
    co_return std::unexpected(refuse_with("Couldn't save the worktree's snapshot.", "git", update.output()));
  co_return Snapshot{.ref = std::move(ref), .head = head, .branch = std::move(branch)};
}

// Doesn't take mu_ itself; worktree_delete holds it across the call. The order matters: the
// snapshot is saved in the record first, then the script runs, the checkout goes, and last the
// state changes. The state stays "ready" until then, so a removal cut off halfway can be asked for
// again.
asio::awaitable<Result<Record>> Worktrees::remove_worktree(Record record, bool automatic) {
  auto program = github::git_path();
  if (!program) co_return std::unexpected(refuse("Git isn't installed."));
  Record copy = record;
  // Reads the registry afresh and swaps in the record with the same id; the others are saved as
  // read. If no id matches, the list is saved unchanged.
  auto replace = [this](Record updated) -> asio::awaitable<Result<void>> {
    auto reading = registry();
    Registry reg = co_await std::move(reading);
    for (auto& r : reg.worktrees)
      if (r.id == updated.id) {
        r = std::move(updated);
        break;
      }
    auto saving = save_registry(std::move(reg));
    co_return co_await std::move(saving);
  };

  // Git runs on the source side in the top project: a worktree made from a
  // worktree has that worktree's checkout as its source root, which a chat
  // writes.
  const std::string& source = record.repository;
  auto looking =
      runtime::run_blocking([](fs::path& p) { return examinable(p); }, fs::path(record.path) / ".git");
  // Without a .git there is nothing to snapshot, and the rest only tidies up. This is how a second
  // try finishes a removal that stopped once the checkout was gone: `copy` still holds the
  // snapshot saved the first time.
  if (co_await std::move(looking)) {
    auto checking = runtime::run_blocking(
        [](fs::path& path, fs::path& repository) { return checked_checkout(path, repository); },
        fs::path(record.path), fs::path(source));
    auto checkout = co_await std::move(checking);
    // The check comes before git runs inside the checkout, and refusing here leaves both the files
    // and the record as they were.
    if (!checkout) co_return std::unexpected(refuse(std::string(BROKEN_CHECKOUT)));
    auto taking = snapshot(*program, std::move(*checkout), source, record.id);
    auto snap_r = co_await std::move(taking);
    auto snap = CO_TRY(std::move(snap_r));
    copy.snapshot = snap.ref;
    copy.head = snap.head;
    copy.branch = snap.branch;
    // Kept before anything is removed: a crash after the checkout goes must
    // leave a record that restore can bring back.
    auto keeping = replace(copy);
    auto keeping_done = co_await std::move(keeping);
    CO_TRY(std::move(keeping_done));
    util::pause_point("worktree.delete.snapshot");

    // The script runs after the snapshot, so what it deletes or changes in the checkout doesn't
    // reach the saved files.
    if (record.environment) {
      auto reading = runtime::run_blocking(cleanup_environment, fs::path(source), *record.environment);
      auto read = co_await std::move(reading);
      // An agent run's content is left unrun: the removal has no answer to
      // ask the person in, and the setup's refusal already told them.
      bool allowed = false;
      if (read) {
        // The digest and the script run below come from the same read, so a change to the file in
        // between can't swap the script.
        auto asking = script_allowed(source, *record.environment, read->digest, false);
        allowed = co_await std::move(asking);
      }
      if (allowed) {
        auto pathing = engine_.git().host_path();
        std::string path = co_await std::move(pathing);
        // The result is dropped: a script that fails doesn't keep the worktree from being removed.
        auto running =
            run_script(*read->environment.cleanup, record.path, record.source_root, path, CLEANUP_TIMEOUT);
        (void)co_await std::move(running);
      }
    }

    // --force gets past changed and untracked files, which the snapshot has. A locked worktree
    // needs it twice, so that one stays and is reported below.
    auto removing =
        git_in(*program, source, {"worktree", "remove", "--force", "--end-of-options", record.path}, {},
               REMOVE_TIMEOUT);
    auto removed_r = co_await std::move(removing);
    auto removed = CO_TRY(std::move(removed_r));
    // Git can fail after the folder is already gone. Only a path that still exists counts as a
    // failed removal; otherwise the tidying goes on.
    if (!removed.ok) {
      auto still = runtime::run_blocking([](fs::path& p) { return examinable(p); }, fs::path(record.path));
      if (co_await std::move(still)) {
        if (automatic) co_return std::unexpected(refuse("not removed"));
        co_return std::unexpected(
            refuse_with(fmt::format("Couldn't remove the worktree: {}", git::first_error(removed.output())),
                        "git", removed.output()));
      }
    }
    util::pause_point("worktree.delete.removed");
  }
  // Clears git's note of a worktree whose folder is missing, which matters when the block above
  // was skipped. With the note left, git would still count the branch as checked out there.
  auto pruning = git_in(*program, source, {"worktree", "prune"});
  (void)co_await std::move(pruning);
  // Has to follow the removal: the folder around the checkout can go only when the checkout is no
  // longer in it.
  auto dropping = runtime::run_blocking(drop_marker, fs::path(record.path));
  (void)co_await std::move(dropping);
  engine_.workspaces().forget_cached_workspace(record.workspace_id);
  // Changed last, so an error before this leaves the record open to another delete.
  copy.state = "removed";
  auto saving = replace(copy);
  auto saving_done = co_await std::move(saving);
  CO_TRY(std::move(saving_done));
  co_return copy;
}

asio::awaitable<Result<api::WorktreeInfo>> Worktrees::worktree_delete(std::string worktree_id) {
  // Held to the end, because the removal reads and saves the registry more than once and relies on
  // no other holder of the lock changing it in between.
  auto guard = co_await mu_.lock();
  auto reading = registry();
  Registry reg = co_await std::move(reading);
  // A half-made record counts as unknown here: undo_creation is what clears those.
  auto it = std::find_if(reg.worktrees.begin(), reg.worktrees.end(),
                         [&](const Record& r) { return r.id == worktree_id && !half_made(r); });
  if (it == reg.worktrees.end())
    co_return std::unexpected(EngineError(ErrorCode::NotFound, RetryClass::NEVER, "unknown worktree"));
  Record record = *it;
  if (record.state != "ready") co_return std::unexpected(refuse("This worktree was already removed."));
  // Asked before the snapshot, since files a chat wrote after it would go with the checkout and be
  // in no commit.
  auto asking = worktree_chat_running(record.workspace_id);
  if (co_await std::move(asking))
    co_return std::unexpected(EngineError(ErrorCode::Busy, RetryClass::USER_ACTION,
                                          "A chat is running in this worktree. Stop it first."));
  auto removing = remove_worktree(std::move(record), false);
  auto removed_r = co_await std::move(removing);
  auto removed = CO_TRY(std::move(removed_r));
  auto describing = worktree_info(std::move(removed));
  co_return co_await std::move(describing);
}

}  // namespace tarn_engine::worktrees
