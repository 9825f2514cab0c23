// DockerRuntime: the sandbox runtime of a task whose files live in a Docker
// volume or a bound project folder, on the engine's one daemon connection.
#pragma once
#include <memory>

#include "tarn-engine/src/sandbox/runtime.hpp"

namespace tarn_engine::sandbox::docker {

class DockerSandbox;

class DockerRuntime final : public Runtime {
 public:
  explicit DockerRuntime(std::shared_ptr<DockerSandbox> docker) : docker_(std::move(docker)) {}

  // The volume is labelled as the owner's workspace.
  boost::asio::awaitable<RuntimeResult<void>> prepare(std::string workspace, std::string image,
                                                      std::vector<FileEntry> files,
                                                      WorkspaceOwner owner) override;
  boost::asio::awaitable<RuntimeResult<bool>> exists(std::string workspace) override;
  boost::asio::awaitable<RuntimeResult<void>> sync(std::string workspace, std::string image,
                                                   std::vector<FileEntry> files,
                                                   std::vector<std::string> deletions) override;
  boost::asio::awaitable<RuntimeResult<std::vector<FileEntry>>> capture(std::string workspace,
                                                                        std::string image) override;
  // A bound folder is never removed.
  boost::asio::awaitable<RuntimeResult<void>> remove(std::string workspace) override;

 private:
  std::shared_ptr<DockerSandbox> docker_;
};

}  // namespace tarn_engine::sandbox::docker
