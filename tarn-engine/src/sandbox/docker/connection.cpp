#include "tarn-engine/src/sandbox/docker/connection.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"

namespace tarn_engine::sandbox::docker {
namespace asio = boost::asio;

std::vector<std::string> socket_candidates() {
  const char* host = std::getenv("DOCKER_HOST");
  if (host != nullptr) {
    const std::string value(host);
    const bool text = tarn_domain::json::lossy_utf8(value) == value;
    const bool blank = value.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
    if (text && !blank) {
      if (value.starts_with("unix://")) return {value.substr(7)};
      if (value.size() > 8 && value.starts_with("npipe://")) return {value.substr(8)};
      return {};
    }
  }
  std::vector<std::string> out;
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    const std::string h(home);
    if (tarn_domain::json::lossy_utf8(h) == h) {
      out.push_back(
          tarn_domain::json::lossy_utf8((std::filesystem::path(h) / ".docker/run/docker.sock").string()));
      out.push_back(
          tarn_domain::json::lossy_utf8((std::filesystem::path(h) / ".colima/default/docker.sock").string()));
    }
  }
  out.push_back("/var/run/docker.sock");
  return out;
}

DockerConnection::DockerConnection(std::optional<std::vector<std::string>> docker_sockets, std::string owner)
    : docker_sockets_(std::move(docker_sockets)), owner_(std::move(owner)) {}

DockerConnection::~DockerConnection() = default;

asio::awaitable<Result<std::shared_ptr<DockerSandbox>>> DockerConnection::sandbox() {
  auto guard = co_await slot_lock_.lock();
  if (slot_) co_return slot_;
  auto made = co_await connect();
  if (made) slot_ = *made;
  co_return made;
}

asio::awaitable<Result<std::shared_ptr<DockerSandbox>>> DockerConnection::held_or_own() {
  {
    auto guard = co_await slot_lock_.lock();
    if (slot_) co_return slot_;
  }
  co_return co_await connect();
}

asio::awaitable<Result<std::shared_ptr<DockerSandbox>>> DockerConnection::connect() {
  const auto candidates = docker_sockets_ ? *docker_sockets_ : socket_candidates();
  std::string failure = "no Docker socket found";
  for (const auto& path : candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    auto connected = co_await DockerSandbox::connect(path, owner_);
    if (connected) co_return std::move(*connected);
    failure = std::move(connected.error());
  }
  co_return std::unexpected(error::EngineError(error::ErrorCode::SandboxUnavailable,
                                               error::RetryClass::USER_ACTION, std::move(failure)));
}

asio::awaitable<std::shared_ptr<DockerSandbox>> DockerConnection::current() {
  auto guard = co_await slot_lock_.lock();
  co_return slot_;
}

asio::awaitable<void> DockerConnection::drop() {
  auto guard = co_await slot_lock_.lock();
  slot_.reset();
}

}  // namespace tarn_engine::sandbox::docker
