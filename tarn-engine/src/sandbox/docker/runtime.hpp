// DockerRuntime: the sandbox runtime of a task whose files live in a Docker
// volume or a bound project folder, on the engine's one daemon connection.
// A command is a container of its own, found again by its id.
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
  // Known when the image put nothing into the new volume.
  boost::asio::awaitable<RuntimeResult<std::optional<std::vector<FileEntry>>>> prepare_known(
      std::string workspace, std::string image, std::vector<FileEntry> files, WorkspaceOwner owner) override;
  boost::asio::awaitable<RuntimeResult<bool>> exists(std::string workspace) override;
  boost::asio::awaitable<RuntimeResult<std::vector<sandbox::Unwritten>>> sync(
      std::string workspace, std::string image, std::vector<FileEntry> files,
      std::vector<std::string> deletions) override;
  boost::asio::awaitable<RuntimeResult<std::vector<FileEntry>>> capture(std::string workspace,
                                                                        std::string image) override;
  boost::asio::awaitable<RuntimeResult<std::vector<FileEntry>>> capture_folder(std::string workspace,
                                                                               std::string image,
                                                                               std::string folder) override;
  // The capture container, made and named at once.
  boost::asio::awaitable<std::unique_ptr<PendingCapture>> begin_capture(std::string workspace,
                                                                        std::string image) override;
  // A bound folder is never removed.
  boost::asio::awaitable<RuntimeResult<void>> remove(std::string workspace) override;
  boost::asio::awaitable<RuntimeResult<std::string>> image(std::string image) override;

  // The egress form joins the egress network with a grant signed for the
  // operation; the full form gets the default bridge unless it joins a container.
  boost::asio::awaitable<RuntimeResult<std::unique_ptr<CommandSetup>>> set_up(
      std::string task_id, std::string operation_id, Policy policy, std::int64_t grant_expires) override;
  boost::asio::awaitable<RuntimeResult<std::unique_ptr<Command>>> start_command(
      CommandSpec spec, std::unique_ptr<CommandSetup> setup) override;
  // A small idle container on the task's network: the default bridge for the
  // full form, the egress network for the egress form, else none.
  boost::asio::awaitable<RuntimeResult<std::unique_ptr<Command>>> start_process_network(
      std::string task_id, std::string image, const CommandSetup& setup) override;
  boost::asio::awaitable<RuntimeResult<FoundCommand>> find_command(
      std::string operation_id, std::optional<std::string> locator) override;
  // The containers and volumes labelled with the engine's owner.
  boost::asio::awaitable<RuntimeResult<Leftovers>> leftovers() override;
  boost::asio::awaitable<RuntimeResult<void>> remove_command(std::string name) override;
  boost::asio::awaitable<RuntimeResult<std::vector<std::string>>> networks() override;
  boost::asio::awaitable<RuntimeResult<void>> remove_network(std::string name) override;
  // The egress proxy, then its network.
  boost::asio::awaitable<void> shut_down() override;

 private:
  std::shared_ptr<DockerSandbox> docker_;
};

}  // namespace tarn_engine::sandbox::docker
