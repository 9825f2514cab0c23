// FileEntry: one file of a workspace image as it moves between the host,
// Docker volumes, remote sandboxes and an agent's task tree. Declared once: the
// snapshot tree reader and the tar routines share it, so it sits with the
// snapshots, below the sandbox, and keeps the sandbox's namespace.
#pragma once
#include <cstdint>
#include <string>

namespace tarn_engine::sandbox::docker {

struct FileEntry {
  // Relative to the workspace root, "/" separated.
  std::string path;
  // The bytes, not necessarily UTF-8.
  std::string contents;
  // Writers honour only the permission bits.
  std::uint32_t mode = 0644;

  bool operator==(const FileEntry&) const = default;
};

}  // namespace tarn_engine::sandbox::docker
