// Engine: the one engine object of a tarn-core process, opened once on the
// data directory before any request is read and shared (reference-counted) by
// every request task and worker. Operations serving protocol methods are its
// members, named as the method table names them.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarn-engine/src/cancellation.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {

class Engine {
 public:
  // Opens the engine: storage (directory, lock, database, migrations, blob
  // store), the identity rows, the in-memory state, then the settling of work a
  // previous process left half done. Any failed step fails the whole open.
  static boost::asio::awaitable<Result<std::shared_ptr<Engine>>> open(
      std::filesystem::path data_dir, std::string core_version, credentials::CredentialBackend credentials,
      std::optional<std::vector<std::string>> docker_sockets, std::optional<std::string> scripted_provider);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const std::string& event_epoch() const { return event_epoch_; }
  const credentials::CredentialBackend& credentials() const { return credentials_; }

  // Handed over by the session after a successful open.
  void use_gh(std::filesystem::path path);
  void use_import_home(std::filesystem::path path);

  // Background work started by the session once the engine is open. Each
  // returns at once; the subsystems that own them fill these in.
  void start_studio_worker();
  void start_product_worker();
  boost::asio::awaitable<void> remove_orphan_lsp_resources();

  // The session's shutdown steps, in the order it calls them. None reports a
  // failure; a subsystem not built yet has nothing to stop.
  void studio_shutdown();
  void product_shutdown();
  boost::asio::awaitable<void> semantics_shutdown();
  boost::asio::awaitable<void> terminals_shutdown();
  boost::asio::awaitable<void> mcp_shutdown();
  boost::asio::awaitable<void> mcp_hosts_shutdown();
  boost::asio::awaitable<void> connectors_shutdown();
  boost::asio::awaitable<void> egress_shutdown();

  // The engine's own stop signal for long-running work.
  const CancellationToken cancel;

 private:
  Engine(credentials::CredentialBackend credentials, std::optional<std::vector<std::string>> docker_sockets,
         std::optional<std::string> scripted_provider);

  // Settles what a previous process left half done, in this order: apply
  // journals left prepared or applying are rolled back; tasks caught in flight
  // get a new attempt; operations in flight are reconciled, never re-run;
  // CANCELLING tasks become CANCELLED; runs left RUNNING or VERIFYING have
  // their goals settled and become INTERRUPTED; active goals on the newest run
  // of each thread are paused; side-chat threads are deleted; orphaned blobs
  // are collected; a core_started event is recorded.
  boost::asio::awaitable<Result<void>> settle_interrupted_work(const std::string& core_version);

  std::string event_epoch_;
  std::string install_id_;
  credentials::CredentialBackend credentials_;
  std::optional<std::vector<std::string>> docker_sockets_;
  std::optional<std::string> provider_url_;
  std::optional<std::filesystem::path> gh_path_;
  std::optional<std::filesystem::path> import_home_;
};

}  // namespace tarn_engine
