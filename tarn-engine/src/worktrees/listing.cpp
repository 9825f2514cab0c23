// What the desktop interface is shown of the worktrees ("worktree.list", the
// description of one worktree with its live git state, "broken" when its
// checkout no longer points at its repository), the two look-ups the other
// operations share, and "environment.list".
#include <sys/stat.h>

#include <optional>

#include "domain/api/agent_runs.hpp"
#include "domain/json/utf8.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/git/runner.hpp"
#include "tarn-engine/src/git/status.hpp"
#include "tarn-engine/src/github/names.hpp"
#include "tarn-engine/src/runs_delegate.hpp"
#include "tarn-engine/src/runtime/request_root.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"
#include "tarn-engine/src/worktrees/common.hpp"
#include "tarn-engine/src/worktrees/environments.hpp"
#include "tarn-engine/src/worktrees/worktrees.hpp"

namespace tarn_engine::worktrees {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace api = tarn_domain::api;
using tarn_domain::json::lossy_utf8;

namespace {

// A head shorter than seven characters is returned whole.
std::string short_head(const std::string& head) { return head.substr(0, 7); }

}  // namespace

// Starts from what the registry recorded and replaces it with live state as far as that can be
// learned. Each check that can't go on returns the entry built so far, so a caller gets a
// description in every case. The record is taken by value because it must outlive the suspensions.
asio::awaitable<api::WorktreeInfo> Worktrees::worktree_info(Record record) {
  api::WorktreeInfo info{.worktree_id = record.id,
                         .name = record.name,
                         .path = record.path,
                         .workspace = {.workspace_id = record.workspace_id},
                         .source_workspace_id = record.source_workspace_id,
                         .repository = record.repository,
                         .starting_point = record.starting_point,
                         .branch = record.branch,
                         .head = record.head ? std::optional(short_head(*record.head)) : std::nullopt,
                         .created_at_unix_ms = std::to_string(record.created_at_ms),
                         .state = record.state,
                         .snapshot = record.snapshot,
                         .changes = 0,
                         .environment = record.environment};
  auto selecting = engine_.storage().read(workspace::stored_workspace, record.workspace_id);
  auto row = co_await std::move(selecting);
  // A failed read and an absent row are treated alike: the name then comes from the last component
  // of the checkout's path.
  if (row && *row) {
    info.workspace.name = (*row)->name;
    info.workspace.root_path = (*row)->root_path;
  } else {
    info.workspace.name = lossy_utf8(fs::path(record.path).filename().native());
    info.workspace.root_path = record.path;
  }
  // Only a "ready" worktree is examined on disk; other states are shown as recorded.
  if (record.state != "ready") co_return info;
  auto looking =
      runtime::run_blocking([](fs::path& p) { return examinable(p); }, fs::path(record.path) / ".git");
  // This must come before the repository check: a checkout whose .git can't be examined is
  // "missing", and only one that has it can be "broken".
  if (!co_await std::move(looking)) {
    info.state = "missing";
    co_return info;
  }
  auto checking = runtime::run_blocking(
      [](fs::path& path, fs::path& repository) { return checked_checkout(path, repository); },
      fs::path(record.path), fs::path(record.repository));
  auto checkout = co_await std::move(checking);
  if (!checkout) {
    info.state = "broken";
    co_return info;
  }
  auto program = github::git_path();
  // Without git the recorded branch and head stay, with 0 changes.
  if (!program) co_return info;
  // GIT_OPTIONAL_LOCKS=0 keeps status from taking the index lock to refresh it, which could get in
  // the way of another git command in the same checkout. --untracked-files=all names each new
  // file, so a new folder with three files counts as 3 changes, not 1.
  auto running = git_at(
      *program, std::move(*checkout), {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"},
      {{"GIT_OPTIONAL_LOCKS", "0"}}, git::GIT_TIMEOUT, git::Mode::read, git::listing_limit());
  // A stopped request (a create cancelled after it kept the worktree) is
  // answered without the status, which waits on git.
  auto waiting = runtime::unless_stopped(std::move(running));
  std::optional<Result<git::Out>> ran = co_await std::move(waiting);
  if (!ran) co_return info;
  auto& out = *ran;
  // A cut listing would understate the changes: none is shown rather than a wrong count.
  if (out && out->ok && !out->cut) {
    git::Status status = git::parse_status(out->out);
    // The live branch and head replace the recorded ones even when git reports none, so a recorded
    // branch isn't shown for a checkout that has left it.
    info.branch = status.head;
    info.head = status.oid ? std::optional(short_head(*status.oid)) : std::nullopt;
    info.changes = static_cast<std::uint32_t>(status.changes.size());
  }
  co_return info;
}

// The entries are described one after another, each awaited before the next begins, so the time
// taken grows with the number of worktrees.
asio::awaitable<Result<api::WorktreeListResponse>> Worktrees::worktree_list() {
  auto reading = registry();
  Registry reg = co_await std::move(reading);
  api::WorktreeListResponse response;
  // Walks the registry backwards, so its last entry is shown first.
  for (auto it = reg.worktrees.rbegin(); it != reg.worktrees.rend(); ++it) {
    if (half_made(*it)) continue;
    auto building = worktree_info(*it);
    api::WorktreeInfo info = co_await std::move(building);
    response.worktrees.push_back(std::move(info));
  }
  auto rooting = worktree_root();
  fs::path root = co_await std::move(rooting);
  response.root = lossy_utf8(root.native());
  co_return response;
}

// Gives none for a half-made worktree, just as worktree_list leaves it out. The record can be
// moved out because reg is this coroutine's own object.
asio::awaitable<std::optional<Record>> Worktrees::worktree_of_workspace(std::string workspace_id) {
  auto reading = registry();
  Registry reg = co_await std::move(reading);
  for (auto& r : reg.worktrees)
    if (r.workspace_id == workspace_id && !half_made(r)) co_return std::move(r);
  co_return std::nullopt;
}

asio::awaitable<bool> Worktrees::worktree_chat_running(std::string workspace_id) {
  auto listing = engine_.runs_delegate().agent_list(std::move(workspace_id));
  auto runs = co_await std::move(listing);
  // If the runs can't be listed, the answer is true: an unknown state counts as busy, so a caller
  // that waits for false doesn't go ahead on a failed look-up.
  if (!runs) co_return true;
  // A run being verified counts as running; every other state counts as finished with.
  for (const auto& run : *runs)
    if (run.state == api::AgentRunState::RUNNING || run.state == api::AgentRunState::VERIFYING)
      co_return true;
  co_return false;
}

asio::awaitable<Result<api::EnvironmentListResponse>> Worktrees::environment_list(std::string workspace_id) {
  auto opening = engine_.workspaces().workspace(workspace_id);
  auto ws_r = co_await std::move(opening);
  // An error from opening the workspace is returned to the caller here, before any file is looked
  // at.
  auto ws = CO_TRY(std::move(ws_r));
  fs::path root = ws->root();
  auto finding = worktree_of_workspace(workspace_id);
  auto record = co_await std::move(finding);
  // A worktree's checkout is the chat's to write: its environments are always
  // those of the project it was made from (a worktree's worktree's too).
  if (record) root = record->repository;
  // Reading the folders and files blocks, so it is handed to run_blocking, which gets its own root
  // to work on.
  auto reading =
      runtime::run_blocking([](fs::path& root) { return read_environments(root); }, std::move(root));
  std::vector<api::LocalEnvironment> environments = co_await std::move(reading);
  api::EnvironmentListResponse response;
  response.environments = std::move(environments);
  // The first choice is an "environment.toml" without a problem, in either folder. If the one in
  // .vireo can't be parsed and the one in .codex can, the latter becomes the default, even ahead
  // of a working "a.toml" in .vireo. The slash in the test keeps out names such as
  // "my-environment.toml".
  for (const auto& e : response.environments)
    if (!e.problem && e.file.ends_with("/environment.toml")) {
      response.default_ = e.file;
      break;
    }
  // Otherwise the first entry without a problem is taken, in listing order. When the list is empty
  // or every entry has a problem, no default is set.
  if (!response.default_)
    for (const auto& e : response.environments)
      if (!e.problem) {
        response.default_ = e.file;
        break;
      }
  co_return response;
}

}  // namespace tarn_engine::worktrees
