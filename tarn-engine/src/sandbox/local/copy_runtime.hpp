// CopyRuntime: the sandbox runtime of a task whose files live in a private
// copy folder ("macos:" specs) that the local sandboxed runner works in.
// Every file system step runs on the blocking pool.
#pragma once
#include "tarn-engine/src/sandbox/runtime.hpp"

namespace tarn_engine::local_sandbox {

using sandbox::RuntimeResult;
using sandbox::WorkspaceOwner;

class CopyRuntime final : public sandbox::Runtime {
 public:
  // A leftover folder of the same name is replaced; there is no image.
  boost::asio::awaitable<RuntimeResult<void>> prepare(std::string workspace, std::string image,
                                                      std::vector<sandbox::FileEntry> files,
                                                      WorkspaceOwner owner) override;
  boost::asio::awaitable<RuntimeResult<bool>> exists(std::string workspace) override;
  boost::asio::awaitable<RuntimeResult<void>> sync(std::string workspace, std::string image,
                                                   std::vector<sandbox::FileEntry> files,
                                                   std::vector<std::string> deletions) override;
  boost::asio::awaitable<RuntimeResult<std::vector<sandbox::FileEntry>>> capture(std::string workspace,
                                                                                 std::string image) override;
  // Only a real folder is removed, never what a link points to.
  boost::asio::awaitable<RuntimeResult<void>> remove(std::string workspace) override;
};

}  // namespace tarn_engine::local_sandbox
