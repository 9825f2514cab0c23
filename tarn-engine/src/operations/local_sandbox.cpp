
/*
 * Decides whether local work runs in Docker or in the bubblewrap sandbox, and routes workspace
 * files to the runtime that holds them. The choice methods combine the backend setting, the stored
 * word and two probes, while the transfer methods go by the spec alone, so a changed choice leaves
 * the route to an existing copy as it was. They share the cached probe answers, the engine's one
 * Docker connection and a single HostRuntime. fill_copy leaves its result with that HostRuntime,
 * where take_filled picks it up and forget_copy lets it go.
 */
#include "tarn-engine/src/operations/local_sandbox.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "domain/api/events.hpp"
#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/cloud/sandbox_backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/preferences/preferences.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/daytona/client.hpp"
#include "tarn-engine/src/sandbox/docker/connection.hpp"
#include "tarn-engine/src/sandbox/docker/runtime.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/sandbox/local/copies.hpp"
#include "tarn-engine/src/sandbox/local/host_runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::local_sandbox {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using error::EngineError;
using error::ErrorCode;
using error::RetryClass;
using sandbox::docker::FileEntry;
using tarn_domain::api::LocalRuntime;
using tarn_domain::api::SandboxBackend;
using tarn_domain::api::SandboxStatus;

namespace {

// A cached answer is used while it is at most this old (also when the clock went back).
constexpr std::int64_t PROBE_FRESH_MS = 3'999;
// Bounds the ping on a connection already held; the branch that connects anew passes no deadline
// of its own.
constexpr auto PING_WAIT = std::chrono::seconds(2);

// The word configure_sandbox stores. local_runtime compares against the same "macos" and "docker"
// literals, so both places must change together.
std::string_view wire_name(LocalRuntime r) {
  switch (r) {
    case LocalRuntime::macos:
      return "macos";
    case LocalRuntime::docker:
      return "docker";
    case LocalRuntime::automatic:
      break;
  }
  return "automatic";
}

// Empty when the key is missing or its value is not a string, so a sparse reply from the daemon
// still gives a status line.
std::string text_of(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

LocalSandbox::LocalSandbox(Engine& engine) : engine_(engine), now_(&util::now_ms) {}

std::uint64_t LocalSandbox::probes() const {
  std::lock_guard lock(probe_mu_);
  return probes_;
}

// --- task copies

fs::path LocalSandbox::macos_scratch_base() const { return engine_.storage().data_dir() / "macos-sandbox"; }

// The epoch is part of the name, so two epochs of one task never share a folder: task "t1" at
// epoch 3 gives "workspaces/tarn-ws-t1-e3".
fs::path LocalSandbox::macos_copy_dir(const std::string& task_id, std::int64_t epoch) const {
  return macos_scratch_base() / "workspaces" / fmt::format("tarn-ws-{}-e{}", task_id, epoch);
}

asio::awaitable<Result<std::shared_ptr<sandbox::Runtime>>> LocalSandbox::runtime_for(std::string spec) {
  if (macos_copy_path(spec)) co_return macos_runtime();
  co_return co_await docker_runtime();
}

// Each call makes a new wrapper; the connection underneath is the engine's. A failure to connect
// goes to the caller unchanged.
asio::awaitable<Result<std::shared_ptr<sandbox::Runtime>>> LocalSandbox::docker_runtime() {
  auto docker_r = co_await engine_.docker().sandbox();
  auto docker = CO_TRY(std::move(docker_r));
  co_return std::make_shared<sandbox::docker::DockerRuntime>(std::move(docker));
}

asio::awaitable<std::shared_ptr<sandbox::Runtime>> LocalSandbox::docker_runtime_held() {
  auto docker = co_await engine_.docker().current();
  if (!docker) co_return std::shared_ptr<sandbox::Runtime>();
  co_return std::make_shared<sandbox::docker::DockerRuntime>(std::move(docker));
}

std::shared_ptr<sandbox::Runtime> LocalSandbox::macos_runtime() { return host_runtime(); }

// fill_copy, take_filled and forget_copy must all reach the same object, since what a fill wrote
// is remembered in it; a new one for each call would lose that.
std::shared_ptr<HostRuntime> LocalSandbox::host_runtime() {
  if (!macos_runtime_) macos_runtime_ = std::make_shared<HostRuntime>(runtime_, macos_scratch_base());
  return macos_runtime_;
}

asio::awaitable<std::expected<void, FillError>> LocalSandbox::fill_copy(std::string spec,
                                                                        std::vector<CopySource> files) {
  auto folder = macos_copy_path(spec);
  if (!folder) co_return std::unexpected(FillError("not a local workspace copy: " + spec));
  // What the fill wrote is kept for the run's first look at the copy, which
  // would otherwise read every file back right away.
  auto host = host_runtime();
  // Read before the job starts, so that filled() is given the state from before the fill and not
  // one that already includes it.
  const std::uint64_t since = host->writes();
  using Known = std::optional<std::vector<FileEntry>>;
  // The files are the job's own: a cancelled caller stops waiting while it runs on.
  auto fill = [](const fs::path& folder, const blobs::BlobStore& blobs, const std::vector<CopySource>& files,
                 const std::shared_ptr<Known>& known) -> std::expected<void, FillError> {
    std::error_code ec;
    fs::remove_all(folder, ec);  // a leftover of the same name; a failure shows in the writes
    // Saved now because create_directories reuses `ec` and would overwrite the outcome of the
    // removal.
    const bool emptied = !ec;
    // An existing folder is no error here, so a leftover that could not be removed gets past this
    // check; `emptied` is what remembers it.
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(FillError(ec.message()));
    auto filled = local_sandbox::fill_copy(folder, blobs, files, 8, known.get());
    // A leftover that stayed would be read too.
    if (!emptied) known->reset();
    return filled;
  };
  // Shared with the job, which may outlive this coroutine when the caller is cancelled; a plain
  // local would be gone while the job still writes to it.
  auto known = std::make_shared<Known>();
  auto filled =
      co_await runtime::run_blocking(fill, *folder, engine_.storage().blobs(), std::move(files), known);
  // Reported after a failed fill too. When the folder could not be made, `known` is still empty at
  // this point.
  host->filled(*folder, std::move(*known), since);
  co_return filled;
}

// Nothing for a Docker volume: no fill is remembered for one, so the caller has to capture it.
std::optional<std::vector<FileEntry>> LocalSandbox::take_filled(const std::string& spec) {
  auto folder = macos_copy_path(spec);
  if (!folder) return std::nullopt;
  return host_runtime()->take_filled(*folder);
}

void LocalSandbox::forget_copy(const std::string& spec) {
  if (auto folder = macos_copy_path(spec)) host_runtime()->forget(*folder);
}

// Looks at the file system, hence the blocking pool. An empty answer means no refusal.
asio::awaitable<std::optional<std::string>> LocalSandbox::write_refusal(std::string spec, std::string path) {
  auto folder = macos_copy_path(spec);
  if (!folder) co_return std::nullopt;
  // Named: GCC 12 destroys a temporary inside co_await twice.
  auto look = [](const fs::path& root, const std::string& rel) {
    return local_sandbox::write_refusal(root, rel);
  };
  co_return co_await runtime::run_blocking(look, std::move(*folder), std::move(path));
}

// Like the two captures below, picks the runtime from the spec and reduces a failure to reach it
// to its message. `runtime_r` stays in the coroutine frame and keeps the runtime alive until the
// inner call ends.
asio::awaitable<std::expected<std::vector<sandbox::Unwritten>, std::string>> LocalSandbox::sync_volume(
    std::string spec, std::string image, std::vector<FileEntry> files, std::vector<std::string> deletions) {
  auto runtime_r = co_await runtime_for(spec);
  if (!runtime_r) co_return std::unexpected(std::move(runtime_r.error().message));
  co_return co_await (*runtime_r)
      ->sync(std::move(spec), std::move(image), std::move(files), std::move(deletions));
}

asio::awaitable<std::expected<std::vector<FileEntry>, std::string>> LocalSandbox::capture_volume(
    std::string spec, std::string image) {
  auto runtime_r = co_await runtime_for(spec);
  if (!runtime_r) co_return std::unexpected(std::move(runtime_r.error().message));
  co_return co_await (*runtime_r)->capture(std::move(spec), std::move(image));
}

asio::awaitable<std::expected<std::vector<FileEntry>, std::string>> LocalSandbox::capture_folder(
    std::string spec, std::string image, std::string folder) {
  auto runtime_r = co_await runtime_for(spec);
  if (!runtime_r) co_return std::unexpected(std::move(runtime_r.error().message));
  co_return co_await (*runtime_r)->capture_folder(std::move(spec), std::move(image), std::move(folder));
}

asio::awaitable<std::shared_ptr<sandbox::PendingCapture>> LocalSandbox::begin_capture(std::string spec,
                                                                                      std::string image) {
  auto runtime_r = co_await runtime_for(spec);
  // The error is dropped because beginning early is optional; a later capture_volume looks for the
  // runtime again and reports what it finds.
  if (!runtime_r) co_return nullptr;
  co_return co_await (*runtime_r)->begin_capture(std::move(spec), std::move(image));
}

// --- runtime choice

asio::awaitable<Result<SandboxBackend>> LocalSandbox::sandbox_backend() {
  co_return co_await cloud::sandbox_backend(engine_);
}

asio::awaitable<Result<void>> LocalSandbox::require_runtime() {
  auto backend_r = co_await sandbox_backend();
  auto backend = CO_TRY(std::move(backend_r));
  if (backend != SandboxBackend::docker) {
    auto building = cloud::daytona(engine_);
    auto client = co_await std::move(building);
    // Only success matters here: the client that was built is let go at once.
    CO_TRY(std::move(client));
    co_return ok();
  }
  auto macos_r = co_await local_is_macos();
  if (CO_TRY(std::move(macos_r))) {
    // The local sandbox runs without Docker: only its own tool must be present.
    auto probing = macos_available();
    if (co_await std::move(probing)) co_return ok();
    co_return std::unexpected(
        error::unavailable("The macOS sandbox is not available on this system; start Docker instead"));
  }
  // Asks for a real connection instead of the cached probe, so an answer a few seconds old cannot
  // decide this check.
  auto docker_r = co_await engine_.docker().sandbox();
  CO_TRY(std::move(docker_r));
  co_return ok();
}

// Only a failed read is an error. A missing value, "automatic" and any unknown word all read as
// automatic.
asio::awaitable<Result<LocalRuntime>> LocalSandbox::local_runtime() {
  auto stored_r = co_await engine_.storage().meta(std::string(RUNTIME_KEY));
  auto stored = CO_TRY(std::move(stored_r));
  if (stored == "macos") co_return LocalRuntime::macos;
  if (stored == "docker") co_return LocalRuntime::docker;
  co_return LocalRuntime::automatic;
}

asio::awaitable<bool> LocalSandbox::docker_reachable() {
  {
    std::lock_guard lock(probe_mu_);
    // With a probe stored at 10,000, the answer serves up to 13,999 and a call at 14,000 probes
    // again. The lock ends with this block because a coroutine may resume on another thread, and a
    // std::mutex must be unlocked by the thread that locked it. Callers that miss together
    // therefore each probe.
    if (probe_ && now_() - probe_->first <= PROBE_FRESH_MS) co_return probe_->second;
    ++probes_;
  }
  bool reachable = false;
  auto& slot = engine_.docker();
  if (auto held = co_await slot.current()) {
    auto ping = co_await held->api().send_raw("GET", "/_ping", http::Clock::now() + PING_WAIT);
    reachable = ping.has_value();
    // Dropping the silent connection makes the next request for the sandbox connect anew instead
    // of reusing it.
    if (!reachable) co_await slot.drop();
  } else {
    auto connected = co_await engine_.docker().sandbox();
    reachable = connected.has_value();
  }
  std::lock_guard lock(probe_mu_);
  // The clock is read again, so the age counts from the end of the probe: one begun at 10,000 and
  // ended at 12,000 serves until 15,999.
  probe_ = std::make_pair(now_(), reachable);
  co_return reachable;
}

// Always gives an answer: a choice that cannot be read counts as automatic, and Docker is the
// result when neither runtime works. An explicit choice is returned without checking that it can
// run.
asio::awaitable<LocalRuntime> LocalSandbox::active_local_runtime() {
  auto choice = co_await local_runtime();
  if (choice && *choice != LocalRuntime::automatic) co_return *choice;
  if (co_await docker_reachable()) co_return LocalRuntime::docker;
  auto probing = macos_available();
  co_return co_await std::move(probing) ? LocalRuntime::macos : LocalRuntime::docker;
}

// Unlike active_local_runtime, takes the backend into account: a cloud backend gives false, and a
// failure to read it is passed on. An explicit macOS choice gives true even where the tool does
// not run; require_runtime checks that separately.
asio::awaitable<Result<bool>> LocalSandbox::local_is_macos() {
  auto backend_r = co_await sandbox_backend();
  auto backend = CO_TRY(std::move(backend_r));
  if (backend != SandboxBackend::docker) co_return false;
  auto choice = co_await local_runtime();
  if (choice && *choice == LocalRuntime::macos) co_return true;
  if (choice && *choice == LocalRuntime::docker) co_return false;
  if (co_await docker_reachable()) co_return false;
  auto probing = macos_available();
  co_return co_await std::move(probing);
}

// The answer is kept, true or false, with no time limit, until use_bwrap names another path.
asio::awaitable<bool> LocalSandbox::macos_available() {
  // A copy taken before the wait, so the answer is stored under the tool that was really probed.
  std::filesystem::path bwrap = runtime_.bwrap();
  if (macos_probe_ && macos_probe_->first == bwrap) co_return macos_probe_->second;
  auto probing = tarn_engine::runtime::run_blocking(
      [](const std::filesystem::path& tool) { return sandbox::macos::available(tool); }, bwrap);
  const bool found = co_await std::move(probing);
  macos_probe_ = std::make_pair(std::move(bwrap), found);
  co_return found;
}

asio::awaitable<Result<void>> LocalSandbox::require_docker_for(std::string feature, std::string hint) {
  auto macos_r = co_await local_is_macos();
  auto macos = CO_TRY(std::move(macos_r));
  // The daemon is asked only when the macOS sandbox is the local runtime; a cloud backend or a
  // Docker choice passes at once. `feature` opens the message and `hint` closes it, so the hint
  // should be a whole sentence.
  if (!macos || co_await docker_reachable()) co_return ok();
  co_return std::unexpected(
      EngineError(ErrorCode::SandboxUnavailable, RetryClass::USER_ACTION,
                  fmt::format("{} needs Docker, which isn\u2019t running on this Mac. {}", feature, hint)));
}

// --- methods

asio::awaitable<SandboxStatus> LocalSandbox::sandbox_status() {
  auto backend_r = co_await sandbox_backend();
  // Status has no error to return, so a backend that cannot be read is reported as the local one,
  // and an unreadable choice as automatic.
  SandboxBackend backend = backend_r ? *backend_r : SandboxBackend::docker;
  auto choice_r = co_await local_runtime();
  SandboxStatus status;
  status.local_runtime = choice_r ? *choice_r : LocalRuntime::automatic;

  if (backend != SandboxBackend::docker) {
    auto building = cloud::daytona(engine_);
    auto client = co_await std::move(building);
    if (client) {
      status.available = true;
      status.runtime = backend == SandboxBackend::daytona ? "Daytona (cloud)" : "Corvane Cloud";
    } else {
      status.reason = client.error().message;
    }
    co_return status;
  }

  // Filled in even when the macOS sandbox is active. The automatic choice below normally finds
  // this answer still in the cache.
  status.docker_available = co_await docker_reachable();
  auto active = co_await active_local_runtime();
  status.active = active;
  if (active == LocalRuntime::macos) {
    auto probing = macos_available();
    if (co_await std::move(probing)) {
      status.available = true;
      status.runtime = "macOS sandbox";
    } else {
      status.reason = "The macOS sandbox is not available on this system.";
    }
    co_return status;
  }
  auto docker_r = co_await engine_.docker().sandbox();
  if (!docker_r) {
    status.reason = docker_r.error().message;
    co_return status;
  }
  auto version = co_await (*docker_r)->api().call("GET", "/version");
  if (!version) {
    status.reason = fmt::format("docker version: {}", sandbox::docker::describe(version.error()));
    // The call failed on this connection, so it is let go and the next use connects afresh.
    co_await engine_.docker().drop();
    co_return status;
  }
  // Parsing without exceptions: a malformed body gives a value that is no object, and the next
  // line turns it into an empty record.
  auto record = nlohmann::json::parse(version->body, nullptr, false);
  if (!record.is_object()) record = nlohmann::json::object();
  std::string platform = "Docker";
  if (auto it = record.find("Platform"); it != record.end() && it->is_object()) {
    std::string name = text_of(*it, "Name");
    if (!name.empty()) platform = name;
  }
  status.available = true;
  // Set again because the probe above may have said no, perhaps from its cache, before this
  // connection answered.
  status.docker_available = true;
  // A name of "Docker Engine", version "1.2", API "1.4", "linux" and "arm64" give "Docker Engine
  // 1.2 (API 1.4, linux/arm64)".
  status.runtime = fmt::format("{} {} (API {}, {}/{})", platform, text_of(record, "Version"),
                               text_of(record, "ApiVersion"), text_of(record, "Os"), text_of(record, "Arch"));
  co_return status;
}

// The choice is stored first: if that fails, the connection stays and no event goes out. Listeners
// that read the choice on the event thus find the new one.
asio::awaitable<Result<void>> LocalSandbox::configure_sandbox(LocalRuntime choice) {
  auto written =
      co_await engine_.storage().set_meta(std::string(RUNTIME_KEY), std::string(wire_name(choice)));
  CO_TRY(std::move(written));
  // The local sandbox never needs the daemon; its connection goes until asked for again.
  if (choice == LocalRuntime::macos) co_await engine_.docker().drop();
  tarn_domain::api::Event changed{tarn_domain::api::Event::SandboxRuntimeChanged{.local_runtime = choice}};
  auto emitting = engine_.emit(std::move(changed));
  auto emitted = co_await std::move(emitting);
  // A failed emit is returned to the caller, though the new choice is already stored by then.
  CO_TRY(std::move(emitted));
  co_return ok();
}

}  // namespace tarn_engine::local_sandbox
