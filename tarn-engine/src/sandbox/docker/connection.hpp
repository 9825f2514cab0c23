// DockerConnection: the engine's shared Docker connection, made on first use
// from the candidate sockets and kept for the engine's life. One attempt runs
// at a time; concurrent first callers wait for it.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarn-engine/src/util/async_mutex.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::sandbox::docker {

class DockerSandbox;

// The sockets to try when the engine was given none: DOCKER_HOST's socket
// alone when it is set, else Docker Desktop's and Colima's under HOME, the
// system socket, then rootless Docker's and Podman's under XDG_RUNTIME_DIR and
// Docker Desktop for Linux's under HOME. `ignored` says why a set DOCKER_HOST
// gave no socket.
struct SocketSearch {
  std::vector<std::string> paths;
  std::string ignored;
};
SocketSearch socket_search();
std::vector<std::string> socket_candidates();

class DockerConnection {
 public:
  DockerConnection(std::optional<std::vector<std::string>> docker_sockets, std::string owner);
  ~DockerConnection();

  // The one DockerSandbox, connecting on first use; SANDBOX_UNAVAILABLE with
  // the last candidate's failure otherwise (nothing is kept: the next call
  // tries again).
  boost::asio::awaitable<Result<std::shared_ptr<DockerSandbox>>> sandbox();
  // The connection held now, without connecting; null when there is none.
  boost::asio::awaitable<std::shared_ptr<DockerSandbox>> current();
  // The held connection, else one made for this caller alone and not kept:
  // background housekeeping that must not count as the session using Docker
  // (the session's end removes the egress proxy only when a connection is held).
  boost::asio::awaitable<Result<std::shared_ptr<DockerSandbox>>> held_or_own();
  // Drops the held connection: the next user connects afresh.
  boost::asio::awaitable<void> drop();

 private:
  // Tries the candidates in order; keeps nothing.
  boost::asio::awaitable<Result<std::shared_ptr<DockerSandbox>>> connect();

  std::optional<std::vector<std::string>> docker_sockets_;
  std::string owner_;
  // The "docker slot": held for a whole attempt.
  util::AsyncMutex slot_lock_;
  std::shared_ptr<DockerSandbox> slot_;
};

}  // namespace tarn_engine::sandbox::docker
