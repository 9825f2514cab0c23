// Runtime: what the engine asks of whichever sandbox holds a task's files: a
// Docker volume (or a bound project folder) on the daemon, a private copy
// folder for the local sandbox, and later a cloud sandbox. A workspace is
// named by its spec ("macos:" a copy folder, "bind:" a host folder, else a
// volume name). Failures are texts; the callers turn them into engine errors.
// The implementations keep heavy work (packing, unpacking, walking and
// removing folders) off the calling thread.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tarn-engine/src/sandbox/file_entry.hpp"

namespace tarn_engine::sandbox {

using docker::FileEntry;

template <class T>
using RuntimeResult = std::expected<T, std::string>;

// Whose workspace it is, for the runtimes that label what they make.
struct WorkspaceOwner {
  std::string task_id;
  std::int64_t epoch = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // A fresh workspace holding exactly `files`, run under `image` where the
  // runtime has images. A leftover of the same name is the caller's to remove
  // first (`remove`).
  virtual boost::asio::awaitable<RuntimeResult<void>> prepare(std::string workspace, std::string image,
                                                              std::vector<FileEntry> files,
                                                              WorkspaceOwner owner) = 0;
  virtual boost::asio::awaitable<RuntimeResult<bool>> exists(std::string workspace) = 0;
  // Deletions first, then the writes.
  virtual boost::asio::awaitable<RuntimeResult<void>> sync(std::string workspace, std::string image,
                                                           std::vector<FileEntry> files,
                                                           std::vector<std::string> deletions) = 0;
  // Every regular file of the workspace.
  virtual boost::asio::awaitable<RuntimeResult<std::vector<FileEntry>>> capture(std::string workspace,
                                                                                std::string image) = 0;
  // Removes the workspace; one already gone is removed.
  virtual boost::asio::awaitable<RuntimeResult<void>> remove(std::string workspace) = 0;
};

}  // namespace tarn_engine::sandbox
