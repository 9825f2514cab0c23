// Semantics: the language servers of the engine. Each runs in a view (a
// container started from its catalogue image, a volume holding its copy of
// the project, and an LSP session over the container's streams), kept in one
// slot per (workspace id or "task:" and a task id, server). Definitions,
// references, a symbol's graph neighbourhood and a task's symbol graph are
// asked of them, with answers from the syntax index when none can answer.
//
// Clean-up of leftover containers and volumes spares every name in the
// registry of views held or starting: names enter before their resources are
// created and leave once removed, so no clean-up ever waits for a slot.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarn-engine/src/semantics/server.hpp"
#include "tarn-engine/src/semantics/session/session.hpp"
#include "tarn-engine/src/snapshots/file_entry.hpp"
#include "tarn-engine/src/util/async_mutex.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_domain::api {
struct IndexStatusRequest;
struct SemanticsStatus;
struct SemanticsInstallRequest;
struct ServerStatus;
struct DefinitionRequest;
struct DefinitionResponse;
struct SymbolRef;
struct ReferencesResponse;
struct NeighborhoodRequest;
struct NeighborhoodResponse;
}  // namespace tarn_domain::api

namespace tarn_engine {
class Engine;
namespace workspace {
class Workspace;
}
namespace agent::tree {
class TaskTree;
}
namespace agent::sce {
class TaskIndex;
}
}  // namespace tarn_engine

namespace tarn_engine::semantics {

using FileEntry = sandbox::docker::FileEntry;
using DigestMap = std::map<std::string, std::string>;

inline constexpr std::size_t VIEW_FILE_LIMIT = 20'000;
inline constexpr std::uint32_t RESTART_LIMIT = 4;

// The long waits of the language-server conversation; tests shorten them all
// with TARN_TEST_LSP_LIMIT_MS, and the first again with TARN_TEST_LSP_INITIALIZE_MS.
struct Limits {
  std::chrono::milliseconds initialize{90'000};
  std::chrono::milliseconds warm_up{180'000};
  std::chrono::milliseconds settle{180'000};
  std::chrono::milliseconds request{60'000};
};

struct View {
  View() = default;
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  ~View();

  std::unique_ptr<session::Session> session;
  Server server;
  std::string container;
  std::string volume;
  std::string image;
  std::string config;
  // Aborts the output pump; shared with the pump's completion, so it
  // outlives the pump's frame.
  std::shared_ptr<boost::asio::cancellation_signal> pump =
      std::make_shared<boost::asio::cancellation_signal>();
  util::AsyncMutex files_mu;
  DigestMap files;

  std::string digest() const;
  void set_digest(std::string d);

 private:
  mutable std::mutex digest_mu_;  // the "digest lock"
  std::string digest_;
};

// A view's files as selected and read, with the digest of each.
struct ViewCopy {
  std::vector<FileEntry> files;
  DigestMap digests;
};

struct Slot {
  util::AsyncMutex mu;
  std::shared_ptr<View> view;
  std::optional<std::string> error;
  std::uint32_t restarts = 0;
  bool starting = false;
};

class Semantics {
 public:
  explicit Semantics(Engine& engine);
  ~Semantics();

  const Limits& limits() const { return limits_; }

  // --- slots and views
  std::shared_ptr<Slot> slot(const std::string& key, Server server);
  boost::asio::awaitable<Result<std::shared_ptr<View>>> view(std::string workspace_id, Server server);
  boost::asio::awaitable<std::expected<std::shared_ptr<View>, std::string>> view_for(std::string workspace_id,
                                                                                     std::string path,
                                                                                     std::string capability);
  boost::asio::awaitable<Result<ViewCopy>> view_files(std::string workspace_id,
                                                      std::shared_ptr<workspace::Workspace> ws,
                                                      Server server);
  boost::asio::awaitable<std::vector<std::string>> configs_for(std::shared_ptr<workspace::Workspace> ws,
                                                               std::string path);
  boost::asio::awaitable<Result<std::shared_ptr<View>>> start_view(Server server,
                                                                   std::vector<FileEntry> files,
                                                                   DigestMap digests);
  boost::asio::awaitable<Result<void>> sync_view(std::shared_ptr<View> view, std::vector<FileEntry> files,
                                                 DigestMap digests);
  boost::asio::awaitable<void> stop_view(std::shared_ptr<View> view);
  // Drops the slots of a workspace the engine forgets (a deleted worktree);
  // their views are stopped in the background. Never waits.
  void forget_workspace(const std::string& workspace_id);

  // --- administration
  boost::asio::awaitable<Result<tarn_domain::api::SemanticsStatus>> semantics_status(
      tarn_domain::api::IndexStatusRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::ServerStatus>> semantics_install(
      tarn_domain::api::SemanticsInstallRequest request);
  boost::asio::awaitable<void> semantics_shutdown();
  boost::asio::awaitable<void> remove_orphan_lsp_resources();
  // Containers and volumes of views held or starting; never waits.
  std::set<std::string> live_lsp_resources_nowait() const;

  // --- questions
  boost::asio::awaitable<Result<tarn_domain::api::DefinitionResponse>> semantics_definition(
      tarn_domain::api::DefinitionRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::ReferencesResponse>> semantics_references(
      tarn_domain::api::SymbolRef request);
  boost::asio::awaitable<Result<tarn_domain::api::NeighborhoodResponse>> graph_neighborhood(
      tarn_domain::api::NeighborhoodRequest request);

  // --- task views, over a run's tree and code index (agent/context/task_graph.cpp)
  boost::asio::awaitable<Result<nlohmann::json>> task_symbol_graph(std::string task_id, std::string name,
                                                                   std::optional<std::string> path,
                                                                   const agent::tree::TaskTree& tree,
                                                                   const agent::sce::TaskIndex& index);
  boost::asio::awaitable<Result<std::shared_ptr<View>>> task_view(std::string task_id, Server server,
                                                                  const agent::tree::TaskTree& tree,
                                                                  const agent::sce::TaskIndex& index);
  boost::asio::awaitable<void> semantics_close_task(std::string task_id);

  Engine& engine() { return engine_; }

 private:
  void hold_names(const std::string& container, const std::string& volume);
  void release_names(const std::string& container, const std::string& volume);

  Engine& engine_;
  Limits limits_;
  // The slot map; held only to find, make or remove entries.
  mutable std::mutex slots_mu_;
  std::map<std::pair<std::string, Server>, std::shared_ptr<Slot>> slots_;
  // Names of the containers and volumes of views held or starting.
  mutable std::mutex live_mu_;
  std::multiset<std::string> live_;
};

std::string view_digest(const DigestMap& digests);
std::string config_digest(Server server, const DigestMap& digests);
error::EngineError stale();
std::string text_of(std::string_view bytes);

}  // namespace tarn_engine::semantics
