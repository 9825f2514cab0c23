// The workspace registry: the `workspaces` rows of the folders the person
// opened, and the engine's cache of open Workspace handles.
#include "tarn-engine/src/workspace/registry.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include "domain/api/workspace.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/platform/rename.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/must_finish.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::workspace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::ListDirRequest;
using tarn_domain::api::ListDirResponse;
using tarn_domain::api::WorkspaceInfo;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

constexpr int RECENT_LIMIT = 200;

// The coarse clock stamps file times, so every temporary this process writes
// is stamped at or after this; older ones were left by an earlier process.
FileTime process_start() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return FileTime{static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}
// Set once and never changed, so a workspace first opened hours later is still swept against the
// process start, not against the time of its opening.
const FileTime PROCESS_START = process_start();

// A workspace handle the engine has not used yet in this process: an earlier
// process's write may have stopped half-way in it.
std::uint64_t sweep(const Workspace& ws) { return ws.remove_stale_temporaries(PROCESS_START); }

// A folder after links are resolved: path for file-system calls, text for the root_path column,
// name for display. Each place that builds one first checks that text is valid UTF-8, so the
// stored text names exactly the same folder as path.
struct Canonical {
  fs::path path;
  std::string text;
  std::string name;
};

// The last component as text, or the whole path for the file-system root.
std::string name_of(const fs::path& canonical, const std::string& text) {
  const fs::path last = canonical.filename();
  if (last.empty()) return text;
  return lossy_utf8(last.native());
}

}  // namespace

Result<std::optional<StoredWorkspace>> stored_workspace(Connection& c, const std::string& workspace_id) {
  return c.row<StoredWorkspace>("SELECT name, root_path FROM workspaces WHERE id = ?", workspace_id);
}

void Registry::cache_workspace(std::shared_ptr<Workspace> ws) {
  std::lock_guard lock(workspaces_mu_);
  // std::move is only a cast here, so ws->id() still reads a live handle. A handle already cached
  // under the id is replaced, and holders of the old shared_ptr keep it alive until they let go.
  workspace_cache_.insert_or_assign(ws->id(), std::move(ws));
}

bool Registry::reserve_workspace(const std::string& workspace_id) {
  std::lock_guard lock(apply_mu_);
  // The test and the claim are one step under the lock, so of two callers just one gets true. A
  // caller that got false must not call release_workspace, which would end the other one's
  // reservation.
  return applying_.insert(workspace_id).second;
}

void Registry::release_workspace(const std::string& workspace_id) {
  std::lock_guard lock(apply_mu_);
  applying_.erase(workspace_id);
}

// Resolves the folder on a blocking thread, finds or makes its row in a write transaction, then
// commits, sweeps, caches and starts the indexer in a part that cancellation does not cut short.
// Opening a folder already registered keeps its id.
asio::awaitable<Result<WorkspaceInfo>> Registry::open_workspace(std::string root_path) {
  if (!fs::path(root_path).is_absolute())
    co_return std::unexpected(EngineError::path("workspace root must be an absolute path"));
  auto resolve = [](auto& root_path) -> Result<Canonical> {
    const fs::path given = TRY(paths::fs_path(root_path, "workspace root"));
    std::error_code ec;
    // Links and ".." are resolved before the row is looked up, so two spellings of one folder meet
    // in one row. It fails when the folder does not exist.
    fs::path canonical = fs::canonical(given, ec);
    if (ec) return std::unexpected(error::io_error("workspace root", ec));
    struct stat st {};
    // canonical succeeds for a plain file as well, so the type needs its own test.
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::unexpected(EngineError::path("workspace root is not a directory"));
    std::string text = canonical.native();
    // lossy_utf8 changes text that is not valid UTF-8. Storing the changed text would make the row
    // name a different path, so such a root is refused.
    if (lossy_utf8(text) != text)
      return std::unexpected(EngineError::path("workspace root is not valid UTF-8"));
    std::string name = name_of(canonical, text);
    return Canonical{std::move(canonical), std::move(text), std::move(name)};
  };
  auto resolved_r = co_await runtime::run_blocking(resolve, root_path);
  auto root = CO_TRY(std::move(resolved_r));

  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto upsert = [](Connection& c, auto& root) -> Result<std::shared_ptr<Workspace>> {
    const std::int64_t now = util::now_ms();
    auto found =
        TRY(c.query_optional<std::string>("SELECT id FROM workspaces WHERE root_path = ?", root.text));
    std::string id;
    if (found) {
      id = std::move(*found);
      // Also brings back a workspace that was forgotten or was made hidden for a worktree. The
      // stored name and creation time stay as they were.
      TRY(c.execute("UPDATE workspaces SET last_opened_at_ms = ?, hidden = 0 WHERE id = ?", now, id));
    } else {
      id = util::new_id("ws");
      TRY(
          c.execute("INSERT INTO workspaces (id, root_path, name, created_at_ms, last_opened_at_ms) "
                    "VALUES (?, ?, ?, ?, ?)",
                    id, root.text, root.name, now, now));
    }
    // Opened before the commit, so a folder that cannot be opened returns its error while the row
    // is still uncommitted. The event is pushed on the same connection and is committed together
    // with the row.
    auto ws = TRY(Workspace::open(std::move(id), root.name, root.path));
    TRY(events::push(c, tarn_domain::api::Event::WorkspaceOpened{.workspace = ws->info()}));
    return ws;
  };
  auto ws_r = co_await tx.run(upsert, root);
  auto ws = CO_TRY(std::move(ws_r));

  // From the commit on, the steps run to their end even when the request is
  // cancelled meanwhile: a kept registration must be cached and indexed too.
  // (The commit itself wakes the event readers.)
  auto finish = [](std::shared_ptr<Engine> self, storage::Transaction tx,
                   std::shared_ptr<Workspace> ws) -> asio::awaitable<Result<WorkspaceInfo>> {
    WorkspaceInfo info = ws->info();
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
    // The result of the sweep is dropped: leftover temporaries are no reason to fail an open whose
    // row is already committed.
    auto swept = [](const std::shared_ptr<Workspace>& ws) { return sweep(*ws); };
    (void)co_await runtime::run_blocking(swept, ws);
    // Reached only after a successful commit, so the cache never gets a handle from here whose row
    // was not kept. It comes before the indexer, which is given just the id. If the indexer then
    // fails, the caller gets an error but the row and the cached handle stay.
    self->workspaces().cache_workspace(ws);
    auto indexer = co_await self->workspaces().followers_->start_indexer(info.workspace_id);
    CO_TRY(std::move(indexer));
    co_return info;
  };
  // The lambda captures nothing; the engine, the transaction and the handle go in as parameters.
  // They live in the coroutine's own frame and stay valid if this function's frame goes away
  // before the steps are done.
  auto finishing = finish(engine_.shared_from_this(), std::move(tx), std::move(ws));
  auto info_r = co_await util::must_finish(std::move(finishing));
  co_return info_r;
}

// Differs from open_workspace in that it pushes no event and leaves an existing row as it is. Only
// a new row is made hidden.
asio::awaitable<Result<WorkspaceInfo>> Registry::open_hidden_workspace(fs::path folder) {
  auto resolve = [](fs::path& folder) -> Result<Canonical> {
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    if (ec)
      return std::unexpected(
          EngineError(ErrorCode::InvalidTransition, RetryClass::USER_ACTION,
                      fmt::format("Couldn't open the worktree: {}.", error::os_error_text(ec.value()))));
    std::string text = canonical.native();
    if (lossy_utf8(text) != text)
      return std::unexpected(EngineError::path("worktree path is not valid UTF-8"));
    std::string name = name_of(canonical, text);
    return Canonical{std::move(canonical), std::move(text), std::move(name)};
  };
  auto resolving = runtime::run_blocking(resolve, std::move(folder));
  auto resolved_r = co_await std::move(resolving);
  auto root = CO_TRY(std::move(resolved_r));

  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto upsert = [](Connection& c, auto& root) -> Result<std::string> {
    auto found =
        TRY(c.query_optional<std::string>("SELECT id FROM workspaces WHERE root_path = ?", root.text));
    // Neither hidden nor last_opened_at_ms is touched, so a folder the person already has in the
    // list stays there, in its place.
    if (found) return std::move(*found);
    const std::int64_t now = util::now_ms();
    std::string id = util::new_id("ws");
    TRY(
        c.execute("INSERT INTO workspaces (id, root_path, name, created_at_ms, last_opened_at_ms, hidden) "
                  "VALUES (?, ?, ?, ?, ?, 1)",
                  id, root.text, root.name, now, now));
    return id;
  };
  auto id_r = co_await tx.run(upsert, root);
  std::string id = CO_TRY(std::move(id_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));

  // A handle cached earlier for this id may have been opened on a previous checkout at the same
  // path. Without this, workspace() would return it and the indexer already running would be kept.
  forget_cached_workspace(id);
  auto opening = workspace(id);
  auto ws_r = co_await std::move(opening);
  auto ws = CO_TRY(std::move(ws_r));
  auto indexing = followers_->start_indexer(id);
  auto indexer = co_await std::move(indexing);
  CO_TRY(std::move(indexer));
  co_return ws->info();
}

void Registry::forget_cached_workspace(const std::string& workspace_id) {
  {
    // The lock covers only the erase; the followers are called after it is released, so they may
    // use the registry without a deadlock on it. The row is not touched, and the next workspace()
    // call opens the folder again from it.
    std::lock_guard lock(workspaces_mu_);
    workspace_cache_.erase(workspace_id);
  }
  followers_->stop_indexer(workspace_id);
  followers_->forget_views(workspace_id);
}

asio::awaitable<Result<std::vector<WorkspaceInfo>>> Registry::list_workspaces() {
  auto select = [](Connection& c) {
    using InfoRow = TARN_COLUMNS(WorkspaceInfo, workspace_id, name, root_path);
    // The columns are in the order of InfoRow's fields: id goes to workspace_id, then name, then
    // root_path. Change both together.
    return c.rows<InfoRow>(
        "SELECT id, name, root_path FROM workspaces WHERE hidden = 0 ORDER BY last_opened_at_ms DESC LIMIT ?",
        RECENT_LIMIT);
  };
  co_return co_await engine_.storage().read(std::move(select));
}

asio::awaitable<Result<bool>> Registry::forget_workspace(std::string workspace_id) {
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto hide = [](Connection& c, auto& workspace_id) -> Result<bool> {
    // The row is kept, so opening the folder later finds the same id. The "hidden = 0" condition
    // makes the count zero for an unknown id or a second call, and the result is then false.
    return TRY(c.execute("UPDATE workspaces SET hidden = 1 WHERE id = ? AND hidden = 0", workspace_id)) > 0;
  };
  auto hidden_r = co_await tx.run(hide, workspace_id);
  const bool hidden = CO_TRY(std::move(hidden_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return hidden;
}

asio::awaitable<Result<std::shared_ptr<Workspace>>> Registry::workspace(std::string workspace_id) {
  {
    // The lock ends with this block, before the first co_await: a std::mutex must not be held
    // across a suspension, as the coroutine may resume on another thread. Two callers that miss at
    // once may therefore both open the folder; each gets a working handle and the later one stays
    // cached.
    std::lock_guard lock(workspaces_mu_);
    if (auto it = workspace_cache_.find(workspace_id); it != workspace_cache_.end()) co_return it->second;
  }
  auto row_r = co_await engine_.storage().read(stored_workspace, workspace_id);
  auto row = CO_TRY(std::move(row_r));
  // Hidden rows are found as well, so a forgotten workspace can still be reached by its id.
  if (!row) co_return std::unexpected(EngineError::not_found("unknown workspace"));
  auto open = [](auto& workspace_id, auto& row) -> Result<std::shared_ptr<Workspace>> {
    // A failed open returns before anything is cached, so the next call tries again. The sweep
    // runs on each cache miss, and PROCESS_START keeps it off temporaries this process is still
    // writing.
    auto ws = TRY(Workspace::open(workspace_id, row.name, row.root_path));
    (void)sweep(*ws);
    return ws;
  };
  auto ws_r = co_await runtime::run_blocking(open, workspace_id, *row);
  auto ws = CO_TRY(std::move(ws_r));
  cache_workspace(ws);
  co_return ws;
}

asio::awaitable<Result<ListDirResponse>> Registry::list_dir(ListDirRequest request) {
  auto ws_r = co_await workspace(std::move(request.workspace_id));
  // This shared_ptr keeps the handle alive through the listing, even if a relocation drops it from
  // the cache meanwhile.
  auto ws = CO_TRY(std::move(ws_r));
  auto list = [](auto& ws, auto& path) { return ws->list_dir(path); };
  co_return co_await runtime::run_blocking(list, ws, std::move(request.path));
}

// Order matters here: reserve, move the folder, commit the rows, drop the old handle and indexer,
// reopen, push the event, start the new indexer. Until the rows are committed a failure tries to
// put the folder back; after that the move stands, and a later failure only returns its error.
asio::awaitable<Result<WorkspaceInfo>> Registry::relocate_workspace(std::string workspace_id,
                                                                    std::string new_root) {
  // Reserved against applies for the whole move, not only tested at its start.
  if (!reserve_workspace(workspace_id))
    co_return std::unexpected(
        EngineError(ErrorCode::Busy, RetryClass::AFTER_BACKOFF, "an apply is running in this project"));
  // Held by the relocation's own frame, so the reservation ends with the
  // relocation and not with a caller that stopped waiting for it.
  struct Reservation {
    // Shared ownership keeps the engine, and with it the registry, alive until the destructor has
    // released the id.
    std::shared_ptr<Engine> engine;
    std::string id;
    Reservation(std::shared_ptr<Engine> e, std::string i) : engine(std::move(e)), id(std::move(i)) {}
    // Moving leaves the source's engine pointer null, and the destructor skips a null one. The
    // object is moved from the argument into the coroutine's frame, so without this an emptied
    // copy would release the id while the relocation still runs.
    Reservation(Reservation&& o) noexcept : engine(std::move(o.engine)), id(std::move(o.id)) {}
    ~Reservation() {
      if (engine) engine->workspaces().release_workspace(id);
    }
  };

  // Once the folder may have moved, every step must run: a relocation
  // cancelled halfway would leave the row, the cache and the event naming the
  // old place.
  auto relocate = [](std::shared_ptr<Engine> self, Reservation reservation,
                     std::string new_root) -> asio::awaitable<Result<WorkspaceInfo>> {
    const std::string workspace_id = reservation.id;
    Registry& registry = self->workspaces();
    auto ws_r = co_await registry.workspace(workspace_id);
    auto ws = CO_TRY(std::move(ws_r));
    const fs::path old_root = ws->root();

    // Undoes a move whose rows could not follow, so that the rows and the
    // folder keep naming one place.
    auto move_back = [old_root](fs::path moved_to) -> Result<void> {
      std::error_code ec;
      // The move deletes the old parent folder when it becomes empty, so it may have to be made
      // again. An error here is not looked at, because the rename then fails and reports its own.
      if (old_root.has_parent_path()) fs::create_directories(old_root.parent_path(), ec);
      if (auto err = platform::rename_no_replace(moved_to, old_root))
        return std::unexpected(EngineError::path(
            fmt::format("cannot move the chat folder back: {}", error::os_error_text(err.value()))));
      return ok();
    };
    auto move = [](auto& old_root, auto& new_root, auto& move_back) -> Result<Canonical> {
      // Checked before anything moves: a name the rows cannot hold must not
      // move the folder.
      if (lossy_utf8(new_root) != new_root)
        return std::unexpected(EngineError::path("folder name is not valid UTF-8"));
      auto given = paths::fs_path(new_root, "cannot move the chat folder");
      if (!given) return std::unexpected(EngineError::path(std::move(given.error().message)));
      const fs::path target = std::move(*given);
      std::error_code ec;
      // symlink_status does not follow links, so even a dangling link at the target counts as
      // existing.
      if (fs::exists(fs::symlink_status(target, ec)))
        return std::unexpected(EngineError::invalid("the new project folder already exists"));
      // The parent of "/" is "/" itself, which the second test leaves out.
      if (target.has_parent_path() && target.parent_path() != target) {
        fs::create_directories(target.parent_path(), ec);
        if (ec)
          return std::unexpected(EngineError::path(fmt::format(
              "cannot create {}: {}", target.parent_path().string(), error::os_error_text(ec.value()))));
      }
      // Never onto something that appeared since the check: two chats naming
      // one app at once must not end up in one folder.
      if (auto err = platform::rename_no_replace(old_root, target)) {
        // Something took the name after the check above; the caller gets the same message as if
        // the check had found it.
        if (err == std::errc::file_exists || err == std::errc::directory_not_empty)
          return std::unexpected(EngineError::invalid("the new project folder already exists"));
        return std::unexpected(EngineError::path(
            fmt::format("cannot move the chat folder: {}", error::os_error_text(err.value()))));
      }
      // Resolved again after the move because the target's parents may be links: with "/data"
      // linked to "/mnt/d", a move to "/data/app" must be stored as "/mnt/d/app", the form
      // open_workspace looks up.
      fs::path canonical = fs::canonical(target, ec);
      if (ec) {
        auto back = move_back(target);
        if (!back) return std::unexpected(std::move(back.error()));
        return std::unexpected(EngineError::path(error::os_error_text(ec.value())));
      }
      std::string text = canonical.native();
      // The requested name was checked at the start, but resolving links can bring in folder names
      // that were not part of it.
      if (lossy_utf8(text) != text) {
        auto back = move_back(canonical);
        if (!back) return std::unexpected(std::move(back.error()));
        return std::unexpected(EngineError::path("folder name is not valid UTF-8"));
      }
      std::error_code ignored;
      // Moving "/p/chat-1/app" away also removes "/p/chat-1" if nothing else is in it. fs::remove
      // takes only an empty folder, so a file that appears after the test makes it fail and is
      // kept. Errors are ignored since the move itself is done.
      if (old_root.has_parent_path() && fs::is_empty(old_root.parent_path(), ignored) && !ignored)
        fs::remove(old_root.parent_path(), ignored);
      std::string name = name_of(canonical, text);
      return Canonical{std::move(canonical), std::move(text), std::move(name)};
    };
    auto moved_r = co_await runtime::run_blocking(move, old_root, new_root, move_back);
    auto moved = CO_TRY(std::move(moved_r));

    // Capturing by reference works because the coroutine is awaited just below, while the locals
    // it uses are still in this frame. Its transaction is also gone by the time a failure is
    // handled.
    auto rows = [&]() -> asio::awaitable<Result<void>> {
      auto tx_r = co_await self->storage().write_tx();
      auto tx = CO_TRY(std::move(tx_r));
      auto update = [](Connection& c, auto& workspace_id, auto& moved, auto& old) -> Result<void> {
        TRY(c.execute(
            "UPDATE workspaces SET root_path = ?, name = ?, hidden = 0, last_opened_at_ms = ? WHERE id = ?",
            moved.text, moved.name, util::now_ms(), workspace_id));
        // Sandbox volumes name the folder by its path, so "bind:/a/app" becomes "bind:/b/app" in
        // the same transaction as the workspace row. Neither can be committed without the other.
        TRY(c.execute("UPDATE sandbox_workspaces SET volume = ? WHERE volume = ?", "bind:" + moved.text,
                      "bind:" + old));
        return ok();
      };
      auto updated = co_await tx.run(update, workspace_id, moved, old_root.native());
      CO_TRY(std::move(updated));
      co_return co_await tx.commit();
    };
    auto written = co_await rows();
    if (!written) {
      auto back = [](auto& move_back, auto& to) { return move_back(to); };
      // The caller gets the error that stopped the rows, whatever comes of moving the folder back.
      auto back_r = co_await runtime::run_blocking(back, move_back, moved.path);
      (void)back_r;
      co_return std::unexpected(std::move(written.error()));
    }

    {
      std::lock_guard lock(registry.workspaces_mu_);
      // The cached handle still belongs to the old root. With it gone, the workspace() call below
      // reads the committed row and opens the new folder.
      registry.workspace_cache_.erase(workspace_id);
    }
    // The old indexer watches and reads the old folder; its successor waits for it to end.
    registry.followers_->stop_indexer(workspace_id);
    auto reopened_r = co_await registry.workspace(workspace_id);
    auto reopened = CO_TRY(std::move(reopened_r));
    WorkspaceInfo info = reopened->info();

    // The move is committed already; the event says where the workspace now
    // is, and its commit wakes the event readers.
    auto event_tx_r = co_await self->storage().write_tx();
    // A second transaction is needed because info comes from the reopened handle, which exists
    // only once the new row is committed. Do not move the folder back on a failure from here on:
    // the row already names the new place.
    auto event_tx = CO_TRY(std::move(event_tx_r));
    auto append = [](Connection& c, auto& info) -> Result<void> {
      TRY(events::push(c, tarn_domain::api::Event::WorkspaceOpened{.workspace = info}));
      return ok();
    };
    auto appended = co_await event_tx.run(append, info);
    CO_TRY(std::move(appended));
    auto event_committed = co_await event_tx.commit();
    CO_TRY(std::move(event_committed));

    auto indexer = co_await registry.followers_->start_indexer(workspace_id);
    CO_TRY(std::move(indexer));
    co_return info;
  };
  // The frame and the reservation each hold the engine. Everything is passed by value, so the
  // relocation does not depend on this caller's frame while must_finish runs it to the end.
  auto relocation =
      relocate(engine_.shared_from_this(), Reservation(engine_.shared_from_this(), std::move(workspace_id)),
               std::move(new_root));
  auto info_r = co_await util::must_finish(std::move(relocation));
  co_return info_r;
}

}  // namespace tarn_engine::workspace
