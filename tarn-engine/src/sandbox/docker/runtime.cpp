#include "tarn-engine/src/sandbox/docker/runtime.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <utility>

#include "tarn-engine/src/sandbox/docker/sandbox.hpp"

namespace tarn_engine::sandbox::docker {
namespace asio = boost::asio;

asio::awaitable<RuntimeResult<void>> DockerRuntime::prepare(std::string workspace, std::string image,
                                                            std::vector<FileEntry> files,
                                                            WorkspaceOwner owner) {
  auto labels = docker_->labels(
      "workspace", {{"tarn.task", std::move(owner.task_id)}, {"tarn.epoch", std::to_string(owner.epoch)}});
  co_return co_await docker_->prepare_volume(std::move(workspace), std::move(image), std::move(files),
                                             std::move(labels));
}

asio::awaitable<RuntimeResult<bool>> DockerRuntime::exists(std::string workspace) {
  co_return co_await docker_->volume_exists(std::move(workspace));
}

asio::awaitable<RuntimeResult<void>> DockerRuntime::sync(std::string workspace, std::string image,
                                                         std::vector<FileEntry> files,
                                                         std::vector<std::string> deletions) {
  co_return co_await docker_->sync_files(std::move(workspace), std::move(image), std::move(files),
                                         std::move(deletions));
}

asio::awaitable<RuntimeResult<std::vector<FileEntry>>> DockerRuntime::capture(std::string workspace,
                                                                              std::string image) {
  co_return co_await docker_->capture(std::move(workspace), std::move(image));
}

asio::awaitable<RuntimeResult<void>> DockerRuntime::remove(std::string workspace) {
  co_return co_await docker_->remove_volume(std::move(workspace));
}

}  // namespace tarn_engine::sandbox::docker
