// Terminal containers and the removal of the egress proxy with its network.
#include <fmt/format.h>

#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/sandbox/docker/wire.hpp"

namespace tarn_engine::sandbox::docker {
namespace asio = boost::asio;
using json = nlohmann::json;

// The name follows from the id alone, so a terminal's container can be addressed without a lookup:
// id "t1" gives "tarn-t1".
std::string terminal_container(std::string_view terminal_id) { return "tarn-" + std::string(terminal_id); }

// Runs an interactive shell on the workspace and hands its streams to the caller. `writable` is
// turned round for the mount, whose flag means read-only.
asio::awaitable<DockerResult<StartedTerminal>> DockerSandbox::start_terminal(
    std::string terminal_id, std::string image, std::string workspace, bool writable, std::int64_t columns,
    std::int64_t rows) {
  const std::string name = terminal_container(terminal_id);
  // The default limits; their time-out plays no part for a shell.
  const HostConfig host = locked_down({workspace_mount(workspace, !writable)}, Limits{});
  // "Tty" has to agree with the `true` passed as `raw` below: a TTY's output comes as one plain
  // stream, without Docker's stdout/stderr frames. "StdinOnce" false keeps the shell's input open
  // after a client detaches.
  json config = {{"Image", image},
                 {"Cmd", {"/bin/sh", "-i"}},
                 {"WorkingDir", "/workspace"},
                 {"User", container_user(workspace)},
                 {"Env",
                  {"HOME=/tmp", "TERM=xterm-256color", "PS1=sandbox$ ",
                   "PATH=/usr/local/cargo/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}},
                 {"Labels", labels_json(labels("terminal"))},
                 {"AttachStdin", true},
                 {"AttachStdout", true},
                 {"AttachStderr", true},
                 {"Tty", true},
                 {"OpenStdin", true},
                 {"StdinOnce", false},
                 {"NetworkDisabled", true},
                 {"HostConfig", host_config_json(host)}};
  // A named local, since GCC 12 destroys a temporary inside a co_await twice.
  std::string what = "terminal";
  auto started = co_await create_attach_start(*this, name, std::move(config), std::move(what), true);
  // Nothing to remove here, as a failed start leaves no container. The size can be set once the
  // shell runs, and a resize that fails does not fail the terminal.
  if (!started) co_return std::unexpected(std::move(started.error()));
  (void)co_await resize(started->id, columns, rows);
  co_return StartedTerminal{std::move(started->id), std::move(started->streams)};
}

// A network already gone (404) counts as removed, so repeating the call does no harm; other
// failures are returned.
asio::awaitable<DockerResult<void>> DockerSandbox::remove_network(std::string name) {
  auto answer = co_await api_.call("DELETE", "/networks/" + encode(name));
  if (!answer && answer.error().status != 404)
    co_return std::unexpected(err("removing network", answer.error()));
  co_return DockerResult<void>{};
}

asio::awaitable<void> DockerSandbox::remove_egress() {
  // Cleared before the first request, so no new grant is signed while the proxy goes away, and it
  // stays cleared even if the removal fails.
  set_egress_key(std::nullopt);
  // A proxy that cannot be removed still holds the network: leave both.
  auto removed = co_await api_.call(
      "DELETE", fmt::format("/containers/{}?v=false&force=true&link=false", encode(egress_container())));
  if (!removed && removed.error().status != 404) co_return;
  (void)co_await remove_network(egress_network());
}

}  // namespace tarn_engine::sandbox::docker
