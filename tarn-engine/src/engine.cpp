#include "tarn-engine/src/engine.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "tarn-engine/src/backup.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/sandbox/docker/connection.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace.hpp"

namespace tarn_engine {

namespace asio = boost::asio;

namespace {

// Read once at open: only an https:// address (compared exactly) replaces the default.
std::string daytona_from_env() {
  const char* value = std::getenv("DAYTONA_API_URL");
  if (value == nullptr) return std::string(DEFAULT_DAYTONA_URL);
  std::string text(value);
  if (!text.starts_with("https://") || workspace::lossy_utf8(text) != text)
    return std::string(DEFAULT_DAYTONA_URL);
  return text;
}

}  // namespace

Engine::Engine(std::shared_ptr<storage::Storage> storage, credentials::CredentialBackend credentials,
               std::optional<std::vector<std::string>> docker_sockets,
               std::optional<std::string> scripted_provider)
    : storage_(std::move(storage)),
      credentials_(std::move(credentials)),
      docker_sockets_(std::move(docker_sockets)),
      provider_url_(scripted_provider ? std::move(*scripted_provider) : std::string(DEFAULT_PROVIDER_URL)),
      jev_url_(fmt::format("{}{}", CLOUD_API_URL, JEV_PATH)) {
  daytona_url_ = daytona_from_env();
}

Engine::~Engine() = default;

asio::awaitable<Result<std::shared_ptr<Engine>>> Engine::open(
    std::filesystem::path data_dir, std::string core_version, credentials::CredentialBackend credentials,
    std::optional<std::vector<std::string>> docker_sockets, std::optional<std::string> scripted_provider) {
  // Any failure drops what was built so far, and with the storage the lock.
  auto storage_r = co_await storage::Storage::open(std::move(data_dir));
  auto storage = CO_TRY(std::move(storage_r));

  auto epoch_r = co_await storage->set_meta_if_missing("event_epoch", util::new_id("ep"));
  auto epoch = CO_TRY(std::move(epoch_r));
  auto install_r = co_await storage->set_meta_if_missing("install_id", util::new_id("inst"));
  auto install = CO_TRY(std::move(install_r));

  std::shared_ptr<Engine> engine(new Engine(std::move(storage), std::move(credentials),
                                            std::move(docker_sockets), std::move(scripted_provider)));
  engine->executor_ = co_await asio::this_coro::executor;
  engine->event_epoch_ = std::move(epoch);
  engine->install_id_ = std::move(install);
  engine->docker_ = std::make_unique<sandbox::docker::DockerConnection>(engine->docker_sockets_, engine->install_id_);

  auto settled = co_await engine->settle_interrupted_work(core_version);
  CO_TRY(std::move(settled));
  co_return engine;
}

asio::awaitable<Result<void>> Engine::settle_interrupted_work(const std::string& core_version) {
  auto applies = co_await recover_interrupted_applies();
  CO_TRY(std::move(applies));
  auto tasks = co_await recover_tasks();
  CO_TRY(std::move(tasks));
  auto runs = co_await interrupt_agent_runs();
  CO_TRY(std::move(runs));
  auto side = co_await discard_side_chats();
  CO_TRY(std::move(side));
  auto collected = co_await backup::collect_garbage(*storage_);
  CO_TRY(std::move(collected));
  // The last step of opening; its failure fails the open.
  // Named first: GCC 12 destroys an aggregate temporary inside co_await twice.
  tarn_domain::api::Event started{tarn_domain::api::Event::CoreStarted{.core_version = core_version}};
  auto emitting = emit(std::move(started));
  auto emitted = co_await std::move(emitting);
  CO_TRY(std::move(emitted));
  co_return ok();
}

// The steps below belong to modules that own the rows they settle; each is
// filled by that module. Until a module exists nothing can have left its rows
// in flight, so its step has nothing to do:
// - applies: journals in 'prepared' or 'applying' are rolled back (roll_back),
//   with "[tarn-core] rolling back interrupted apply {}" on standard error first;
// - tasks: PREPARING, RUNNING, VALIDATING and CANCELLING tasks get a new
//   attempt ("core restart") and move to RECOVERING or CANCELLING, operations in
//   flight are reconciled without being run again (one operations_reconciled
//   event), CANCELLING tasks become CANCELLED, then the event readers are woken;
// - runs: RUNNING and VERIFYING runs have their goal settled and become
//   INTERRUPTED in one write transaction (two would let a failed open settle
//   the same goal twice), then active goals on the newest run of each thread
//   are paused;
// - side chats: threads whose runs carry run_options.side_of are deleted.
asio::awaitable<Result<void>> Engine::recover_interrupted_applies() { co_return ok(); }
asio::awaitable<Result<void>> Engine::recover_tasks() { co_return ok(); }
asio::awaitable<Result<void>> Engine::interrupt_agent_runs() { co_return ok(); }
asio::awaitable<Result<void>> Engine::discard_side_chats() { co_return ok(); }

std::string Engine::provider_url() const {
  std::lock_guard lock(provider_mu_);
  return provider_url_;
}

std::string Engine::daytona_url() const { return daytona_url_; }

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
