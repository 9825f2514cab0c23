/*
 * Works out which Docker sockets to try, from the constructor's list or else the environment, and
 * connects to the first that answers. sandbox() fills slot_, current() reads it and drop() clears
 * it, each under slot_lock_. connect() never touches the slot, so its caller decides whether the
 * result is kept: sandbox() stores it, held_or_own() does not.
 */
#include "tarn-engine/src/sandbox/docker/connection.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"

namespace tarn_engine::sandbox::docker {
namespace asio = boost::asio;

SocketSearch socket_search() {
  SocketSearch search;
  const char* host = std::getenv("DOCKER_HOST");
  // A blank value, or one that is not valid UTF-8, counts as unset and falls through to the
  // default places. Any other value ends the search here, even when it yields no path.
  if (host != nullptr) {
    const std::string value(host);
    const bool text = tarn_domain::json::lossy_utf8(value) == value;
    const bool blank = value.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
    if (text && !blank) {
      if (value.starts_with("unix://")) {
        search.paths.push_back(value.substr(7));
      } else if (value.size() > 8 && value.starts_with("npipe://")) {
        search.paths.push_back(value.substr(8));
      } else {
        search.ignored = "DOCKER_HOST \"" + value +
                         "\" is not a unix:// address, so it was ignored and no other socket was tried";
      }
      return search;
    }
  }
  auto& out = search.paths;
  const char* home = std::getenv("HOME");
  const bool home_text = home != nullptr && tarn_domain::json::lossy_utf8(home) == home;
  // `rest` must be relative: joining an absolute path would discard `root`.
  const auto under = [](const std::string& root, const char* rest) {
    return tarn_domain::json::lossy_utf8((std::filesystem::path(root) / rest).string());
  };
  if (home_text) {
    out.push_back(under(home, ".docker/run/docker.sock"));
    out.push_back(under(home, ".colima/default/docker.sock"));
  }
  out.push_back("/var/run/docker.sock");
  // Where Linux installs put a user's daemon: rootless Docker and Podman in
  // the session's runtime folder, Docker Desktop for Linux under HOME.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime != '\0' && tarn_domain::json::lossy_utf8(runtime) == runtime) {
    out.push_back(under(runtime, "docker.sock"));
    out.push_back(under(runtime, "podman/podman.sock"));
  }
  if (home_text) out.push_back(under(home, ".docker/desktop/docker.sock"));
  return search;
}

std::vector<std::string> socket_candidates() { return socket_search().paths; }

DockerConnection::DockerConnection(std::optional<std::vector<std::string>> docker_sockets, std::string owner)
    : docker_sockets_(std::move(docker_sockets)), owner_(std::move(owner)) {}

DockerConnection::~DockerConnection() = default;

asio::awaitable<Result<std::shared_ptr<DockerSandbox>>> DockerConnection::sandbox() {
  // Held across connect(), so a second caller waits here and then finds the slot filled instead of
  // connecting again.
  auto guard = co_await slot_lock_.lock();
  if (slot_) co_return slot_;
  auto made = co_await connect();
  if (made) slot_ = *made;
  co_return made;
}

asio::awaitable<Result<std::shared_ptr<DockerSandbox>>> DockerConnection::held_or_own() {
  {
    // The lock ends with this block, so the private attempt below does not hold up callers of
    // sandbox().
    auto guard = co_await slot_lock_.lock();
    if (slot_) co_return slot_;
  }
  co_return co_await connect();
}

asio::awaitable<Result<std::shared_ptr<DockerSandbox>>> DockerConnection::connect() {
  SocketSearch search;
  if (docker_sockets_)
    search.paths = *docker_sockets_;
  else
    search = socket_search();
  std::string failure;
  for (const auto& path : search.paths) {
    struct stat st {};
    // A path that does not exist is skipped without setting `failure`, so the error reported is
    // that of the last socket that was there but could not be used.
    if (::stat(path.c_str(), &st) != 0) continue;
    auto connected = co_await DockerSandbox::connect(path, owner_);
    if (connected) co_return std::move(*connected);
    failure = std::move(connected.error());
  }
  // Callers match the first words; the rest tells the person where to look.
  if (failure.empty()) {
    failure = "no Docker socket found";
    if (!search.ignored.empty()) {
      failure += ": " + search.ignored;
    } else if (!search.paths.empty()) {
      std::string tried;
      for (const auto& path : search.paths) tried += (tried.empty() ? "" : ", ") + path;
      failure += " (tried " + tried + ")";
    }
  }
  co_return std::unexpected(error::EngineError(error::ErrorCode::SandboxUnavailable,
                                               error::RetryClass::USER_ACTION, std::move(failure)));
}

asio::awaitable<std::shared_ptr<DockerSandbox>> DockerConnection::current() {
  auto guard = co_await slot_lock_.lock();
  co_return slot_;
}

asio::awaitable<void> DockerConnection::drop() {
  // Waits for an attempt under way in sandbox(). Only this reference is released: callers still
  // holding the pointer keep their sandbox alive.
  auto guard = co_await slot_lock_.lock();
  slot_.reset();
}

}  // namespace tarn_engine::sandbox::docker
