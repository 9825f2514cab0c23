// The workspace registry: the `workspaces` rows of the folders the person
// opened, the cache of their open Workspace handles ("workspaces lock") and
// the apply reservation ("apply lock": at most one apply or relocation per
// workspace at a time). Reached as engine.workspaces().
#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarn-engine/src/storage/columns.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_domain::api {
struct ListDirRequest;
struct ListDirResponse;
struct WorkspaceInfo;
}  // namespace tarn_domain::api

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::storage {
class Connection;
}

namespace tarn_engine::workspace {

class Workspace;

// A workspace's row as its handle is opened from it.
struct StoredWorkspace {
  std::string name, root_path;
};
TARN_ROW(StoredWorkspace, name, root_path);
// The row of a registered workspace (hidden or not), or none.
Result<std::optional<StoredWorkspace>> stored_workspace(storage::Connection& c,
                                                        const std::string& workspace_id);

// What the registry tells the modules above it that keep something per open
// workspace: the syntax index runs an indexer for each, the language servers
// keep views of it. The engine registers them at open (engine.cpp), so the
// registry includes none of their headers.
class Followers {
 public:
  virtual ~Followers() = default;
  // The workspace's indexer, started when none runs.
  virtual boost::asio::awaitable<Result<void>> start_indexer(std::string workspace_id) = 0;
  // Stops its indexer; the next one starts once it has ended.
  virtual void stop_indexer(const std::string& workspace_id) = 0;
  // Drops the language servers' views of a workspace the engine forgets.
  virtual void forget_views(const std::string& workspace_id) = 0;
};

class Registry {
 public:
  explicit Registry(Engine& engine) : engine_(engine) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers (or re-opens and un-hides) the folder at an absolute path.
  boost::asio::awaitable<Result<tarn_domain::api::WorkspaceInfo>> open_workspace(std::string root_path);
  // The 200 most recently opened workspaces that were not forgotten.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::WorkspaceInfo>>> list_workspaces();
  // True when a listed workspace was hidden.
  boost::asio::awaitable<Result<bool>> forget_workspace(std::string workspace_id);
  boost::asio::awaitable<Result<tarn_domain::api::ListDirResponse>> list_dir(
      tarn_domain::api::ListDirRequest request);
  // The open Workspace of an id, cached; NOT_FOUND "unknown workspace".
  boost::asio::awaitable<Result<std::shared_ptr<Workspace>>> workspace(std::string workspace_id);
  // Moves a workspace's folder to a new path and re-registers it there.
  boost::asio::awaitable<Result<tarn_domain::api::WorkspaceInfo>> relocate_workspace(std::string workspace_id,
                                                                                     std::string new_root);

  // A hidden workspace (left out of the person's list) on a worktree's
  // checkout folder: the folder's row, made when missing, opened afresh with
  // its syntax indexer.
  boost::asio::awaitable<Result<tarn_domain::api::WorkspaceInfo>> open_hidden_workspace(
      std::filesystem::path folder);
  // Drops what the engine keeps in memory for a workspace: its cached handle
  // and its indexer. Never fails.
  void forget_cached_workspace(const std::string& workspace_id);

  // False when the workspace is already reserved.
  bool reserve_workspace(const std::string& workspace_id);
  void release_workspace(const std::string& workspace_id);

  void use_followers(std::unique_ptr<Followers> followers) { followers_ = std::move(followers); }

 private:
  void cache_workspace(std::shared_ptr<Workspace> ws);

  Engine& engine_;
  std::unique_ptr<Followers> followers_;
  // Held only for a lookup, insertion or removal.
  std::mutex workspaces_mu_;
  std::map<std::string, std::shared_ptr<Workspace>, std::less<>> workspace_cache_;
  std::mutex apply_mu_;
  std::set<std::string, std::less<>> applying_;
};

}  // namespace tarn_engine::workspace
