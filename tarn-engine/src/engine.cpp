#include "tarn-engine/src/engine.hpp"

namespace tarn_engine {

namespace asio = boost::asio;

Engine::Engine(credentials::CredentialBackend credentials,
               std::optional<std::vector<std::string>> docker_sockets,
               std::optional<std::string> scripted_provider)
    : credentials_(std::move(credentials)),
      docker_sockets_(std::move(docker_sockets)),
      provider_url_(std::move(scripted_provider)) {}

Engine::~Engine() = default;

asio::awaitable<Result<std::shared_ptr<Engine>>> Engine::open(
    std::filesystem::path data_dir, std::string core_version, credentials::CredentialBackend credentials,
    std::optional<std::vector<std::string>> docker_sockets, std::optional<std::string> scripted_provider) {
  if (!data_dir.is_absolute())
    co_return std::unexpected(error::EngineError::storage("data directory must be an absolute path"));
  // The storage module (lock, database, migrations, blob store) is not part of
  // this build yet; without it there is no engine to hand out.
  (void)core_version;
  (void)credentials;
  (void)docker_sockets;
  (void)scripted_provider;
  co_return std::unexpected(error::EngineError::storage("the storage module is not part of this build"));
}

asio::awaitable<Result<void>> Engine::settle_interrupted_work(const std::string&) { co_return ok(); }

void Engine::use_gh(std::filesystem::path path) { gh_path_ = std::move(path); }
void Engine::use_import_home(std::filesystem::path path) { import_home_ = std::move(path); }

void Engine::start_studio_worker() {}
void Engine::start_product_worker() {}
asio::awaitable<void> Engine::remove_orphan_lsp_resources() { co_return; }

void Engine::studio_shutdown() {}
void Engine::product_shutdown() {}
asio::awaitable<void> Engine::semantics_shutdown() { co_return; }
asio::awaitable<void> Engine::terminals_shutdown() { co_return; }
asio::awaitable<void> Engine::mcp_shutdown() { co_return; }
asio::awaitable<void> Engine::mcp_hosts_shutdown() { co_return; }
asio::awaitable<void> Engine::connectors_shutdown() { co_return; }
asio::awaitable<void> Engine::egress_shutdown() { co_return; }

}  // namespace tarn_engine
