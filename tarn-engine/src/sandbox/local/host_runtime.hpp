// HostRuntime: the local sandbox's runtime. A task's files live in a private
// copy folder ("macos:" specs) or the project folder itself ("bind:"); its
// commands run confined on the host by the runner, each with scratch folders
// of its own, in the task's one loopback namespace for the loopback and egress
// forms, behind an egress proxy of its own for the egress form. Every file
// system step and every namespace set-up runs on the blocking pool. Nothing
// it runs outlives the engine, so a restart finds none of it.
#pragma once
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tarn-engine/src/sandbox/local/copies.hpp"
#include "tarn-engine/src/sandbox/runtime.hpp"

namespace tarn_engine::platform {
class NetNamespace;
}
namespace tarn_engine::sandbox::macos {
class MacosRuntime;
}

namespace tarn_engine::local_sandbox {

using sandbox::RuntimeResult;
using sandbox::WorkspaceOwner;

class HostRuntime final : public sandbox::Runtime {
 public:
  // Scratch folders are made in `scratch_base`; `runner` outlives the runtime.
  HostRuntime(sandbox::macos::MacosRuntime& runner, std::filesystem::path scratch_base)
      : runner_(runner), scratch_base_(std::move(scratch_base)) {}

  // A leftover folder of the same name is replaced; there is no image.
  boost::asio::awaitable<RuntimeResult<void>> prepare(std::string workspace, std::string image,
                                                      std::vector<sandbox::FileEntry> files,
                                                      WorkspaceOwner owner) override;
  boost::asio::awaitable<RuntimeResult<bool>> exists(std::string workspace) override;
  boost::asio::awaitable<RuntimeResult<std::vector<sandbox::Unwritten>>> sync(
      std::string workspace, std::string image, std::vector<sandbox::FileEntry> files,
      std::vector<std::string> deletions) override;
  boost::asio::awaitable<RuntimeResult<std::vector<sandbox::FileEntry>>> capture(std::string workspace,
                                                                                 std::string image) override;
  // Only a real folder is removed, never what a link points to.
  boost::asio::awaitable<RuntimeResult<void>> remove(std::string workspace) override;
  // "macos": commands run on the host, not in an image.
  boost::asio::awaitable<RuntimeResult<std::string>> image(std::string image) override;

  boost::asio::awaitable<RuntimeResult<std::unique_ptr<sandbox::CommandSetup>>> set_up(
      std::string task_id, std::string operation_id, sandbox::Policy policy,
      std::int64_t grant_expires) override;
  // An operation runs when it is waited for, in the workspace's host folder;
  // its locator is "macos". A process starts at once, named by the runner.
  boost::asio::awaitable<RuntimeResult<std::unique_ptr<sandbox::Command>>> start_command(
      sandbox::CommandSpec spec, std::unique_ptr<sandbox::CommandSetup> setup) override;
  boost::asio::awaitable<RuntimeResult<std::unique_ptr<sandbox::Command>>> start_process_network(
      std::string task_id, std::string image, const sandbox::CommandSetup& setup) override;
  boost::asio::awaitable<RuntimeResult<sandbox::FoundCommand>> find_command(
      std::string operation_id, std::optional<std::string> locator) override;
  // Its copies are cleaned up by their task rows, not by what it holds.
  boost::asio::awaitable<RuntimeResult<sandbox::Leftovers>> leftovers() override;
  boost::asio::awaitable<RuntimeResult<void>> remove_command(std::string name) override;
  boost::asio::awaitable<RuntimeResult<std::vector<std::string>>> networks() override;
  boost::asio::awaitable<RuntimeResult<void>> remove_network(std::string name) override;
  boost::asio::awaitable<void> shut_down() override;

  // Counts the steps that may write a copy folder: writes, removals and every
  // command or process started. The fill of a new copy reads it before it
  // starts.
  std::uint64_t writes() const;
  // What the fill of `folder` wrote, as a read of it gives (fill_copy's
  // `known`), kept for `take_filled`; `since` is the count when the fill began.
  void filled(const std::filesystem::path& folder, std::optional<std::vector<FileEntry>> files,
              std::uint64_t since);
  // The files the fill of `folder` wrote, once, while no step was counted
  // since the fill began and no capture read the folder since: what a
  // capture would read now, unread. Nothing otherwise.
  std::optional<std::vector<FileEntry>> take_filled(const std::filesystem::path& folder);
  // Drops what is kept for `folder`: its copy is deleted, by `remove` or by a
  // clean-up that deletes the folder itself.
  void forget(const std::filesystem::path& folder);
  // The contents kept for captures and fills of every copy together; never
  // more than KEPT_BYTES, the oldest copy's going first.
  std::uint64_t kept_bytes() const;
  std::size_t kept_copies() const;

 private:
  // The task's loopback namespace under `policy`: made when none of its
  // commands or processes holds one, for the loopback and egress forms;
  // nothing for the others.
  boost::asio::awaitable<RuntimeResult<std::shared_ptr<const platform::NetNamespace>>> task_net(
      std::string task_id, const sandbox::Policy& policy);

  sandbox::macos::MacosRuntime& runner_;
  std::filesystem::path scratch_base_;
  // Each task's loopback namespace, alive while a command or process holds it.
  std::mutex nets_mu_;
  std::map<std::string, std::weak_ptr<const platform::NetNamespace>> nets_;
  // What the last capture of each copy folder kept for the next; a capture
  // takes its folder's out and puts back its own unless the folder was
  // prepared or removed meanwhile (counted by `forgotten_`).
  mutable std::mutex stamps_mu_;
  std::map<std::filesystem::path, CopyStamps> stamps_;
  // Each filled folder's files, kept for its first capture, with the writes
  // count at which the fill began.
  struct Fill {
    std::uint64_t since = 0;
    std::vector<FileEntry> files;
    std::uint64_t bytes = 0;
  };
  std::map<std::filesystem::path, Fill> fills_;
  // One budget over every copy: what stamps_ and fills_ hold in all, and
  // their folders from the least recently kept on.
  std::uint64_t kept_bytes_ = 0;
  std::list<std::filesystem::path> kept_order_;
  std::uint64_t forgotten_ = 0;
  std::uint64_t writes_ = 0;
  void forget_stamps(const std::filesystem::path& folder);
  void count_write();
  // Under stamps_mu_: drops the folder's kept contents, or records new ones
  // as the newest and lets the oldest go while the budget is passed.
  void drop_kept_locked(const std::filesystem::path& folder);
  void keep_locked(const std::filesystem::path& folder);
};

}  // namespace tarn_engine::local_sandbox
