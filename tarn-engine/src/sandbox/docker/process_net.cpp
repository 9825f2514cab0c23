// The process network container of a task.

#include <fmt/format.h>

#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/sandbox/docker/wire.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::sandbox::docker {

namespace asio = boost::asio;
using json = nlohmann::json;

// Creating and starting are two daemon calls, so a container can exist without running. The id is
// handed back only once the start succeeded; when the start fails, the container is removed first.
asio::awaitable<DockerResult<std::string>> DockerSandbox::start_process_net(
    std::string task_id, std::string image, std::optional<std::string> network_mode) {
  // No mounts and default limits. locked_down leaves the network mode at "none", and only a given
  // mode replaces it; NetworkDisabled below is derived from the same optional, so the two settings
  // agree.
  HostConfig host = locked_down({}, Limits{});
  if (network_mode) host.network_mode = *network_mode;
  const std::string name = "tarn-procnet-" + util::new_id("pn").substr(3);
  json config = {{"Image", image},
                 {"Cmd", {"/bin/sh", "-c", "trap 'exit 0' TERM; while :; do sleep 3600; done"}},
                 {"User", "65534:65534"},
                 {"Labels", labels_json(labels("process-net", {{"tarn.task", task_id}}))},
                 {"NetworkDisabled", !network_mode},
                 {"HostConfig", host_config_json(host)}};
  auto created = co_await api_.call("POST", "/containers/create?name=" + encode(name), config.dump(),
                                    "application/json");
  if (!created) co_return std::unexpected(err("creating the process network", created.error()));
  // An answer without an id becomes an empty string and counts as a failure, because the start and
  // any later removal need the id.
  const std::string id = id_of(created->body).value_or("");
  if (id.empty())
    co_return std::unexpected(err("creating the process network", "the daemon reported no container id"));
  auto started = co_await api_.call("POST", fmt::format("/containers/{}/start", encode(id)));
  // The result of the removal is dropped so that the caller sees why the start failed.
  if (!started) {
    (void)co_await remove_container(id);
    co_return std::unexpected(err("starting the process network", started.error()));
  }
  co_return id;
}

}  // namespace tarn_engine::sandbox::docker
