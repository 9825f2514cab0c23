// The worktree subsystem: the Git worktrees that give a chat its own checkout
// of a project (made, listed, removed after a snapshot commit, restored), the
// registry and settings files they are kept in, and the project environment
// files whose setup and clean-up scripts run in them (only those of the top
// project, and not an agent run's until the person chose it). Reached as
// engine.worktrees(). It keeps nothing in memory between requests but the
// worktree mutex, under which every change to the registry or the settings
// runs.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "domain/api/git.hpp"
#include "domain/api/worktrees.hpp"
#include "tarn-engine/src/util/async_mutex.hpp"
#include "tarn-engine/src/util/result.hpp"
#include "tarn-engine/src/worktrees/common.hpp"
#include "tarn-engine/src/worktrees/store.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::worktrees {

struct Snapshot {
  std::string ref;
  std::string head;
  std::optional<std::string> branch;
};

class Worktrees {
 public:
  explicit Worktrees(Engine& engine) : engine_(engine) {}
  Worktrees(const Worktrees&) = delete;
  Worktrees& operator=(const Worktrees&) = delete;

  std::filesystem::path registry_path() const;
  std::filesystem::path settings_path() const;
  std::filesystem::path default_worktree_root() const;
  std::filesystem::path choices_path() const;

  // The files, read anew each time; never fail (missing or bad: empty, defaults).
  boost::asio::awaitable<Registry> registry();
  boost::asio::awaitable<Result<void>> save_registry(Registry registry);
  boost::asio::awaitable<StoredSettings> stored_settings();
  tarn_domain::api::GitSettings settings_view(const StoredSettings& stored) const;
  // Where worktrees are made: the stored root, or the default one.
  boost::asio::awaitable<std::filesystem::path> worktree_root();

  // "git.settings", "git.settings_update"
  boost::asio::awaitable<Result<tarn_domain::api::GitSettings>> git_settings();
  boost::asio::awaitable<Result<tarn_domain::api::GitSettings>> git_settings_update(
      tarn_domain::api::GitSettingsPatch patch);

  // Whether a script of the environment file `file` of the project at `root`
  // may run, its content having the digest given: not while that content is
  // an agent run's and the person has not chosen it since. `choosing`: the
  // person names the environment now, so a refusal is remembered and the
  // same choice made again with the same content runs it. Callers hold the
  // worktree mutex.
  boost::asio::awaitable<bool> script_allowed(std::string root, std::string file, std::string digest,
                                              bool choosing);

  // "environment.list"
  boost::asio::awaitable<Result<tarn_domain::api::EnvironmentListResponse>> environment_list(
      std::string workspace_id);

  // "worktree.list" and what the other operations share of it.
  boost::asio::awaitable<Result<tarn_domain::api::WorktreeListResponse>> worktree_list();
  boost::asio::awaitable<tarn_domain::api::WorktreeInfo> worktree_info(Record record);
  boost::asio::awaitable<std::optional<Record>> worktree_of_workspace(std::string workspace_id);
  boost::asio::awaitable<bool> worktree_chat_running(std::string workspace_id);

  // "worktree.create"
  boost::asio::awaitable<Result<tarn_domain::api::WorktreeCreateResponse>> worktree_create(
      tarn_domain::api::WorktreeCreateRequest request);
  // Removes the oldest ready worktrees beyond the keep count; the removed ids.
  boost::asio::awaitable<std::vector<std::string>> prune_worktrees(std::string keep_id, std::uint32_t keep);

  // "worktree.delete", "worktree.restore"
  boost::asio::awaitable<Result<tarn_domain::api::WorktreeInfo>> worktree_delete(std::string worktree_id);
  boost::asio::awaitable<Result<tarn_domain::api::WorktreeInfo>> worktree_restore(std::string worktree_id);
  // Snapshot, clean-up, removal; callers hold the worktree mutex.
  boost::asio::awaitable<Result<Record>> remove_worktree(Record record, bool automatic);

  // At open: creations a previous process left half made are undone, and
  // checkouts in the engine's own worktree root whose marker no record
  // names (left by a version that registered a worktree only at its end)
  // are removed. Never fails; what it cannot do is tried again next time.
  boost::asio::awaitable<Result<void>> recover_worktrees();
  // Undoes a half-made creation: its checkout, its reserved folder, git's
  // note of it and its record. Callers hold the worktree mutex.
  boost::asio::awaitable<void> undo_creation(Record record);

 private:
  boost::asio::awaitable<Result<void>> add_record(Record record);

  Engine& engine_;
  // The worktree mutex.
  util::AsyncMutex mu_;
};

// The snapshot commit of a worktree's whole state under its own ref in the
// source repository, made with a scratch index.
boost::asio::awaitable<Result<Snapshot>> snapshot(std::filesystem::path git, Checkout checkout,
                                                  std::string source_root, std::string worktree_id);

}  // namespace tarn_engine::worktrees
