// FileEntry: one file of a workspace image as it moves between the host,
// Docker volumes and remote sandboxes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tarn_engine::sandbox::docker {

struct FileEntry {
  std::string path;  // workspace-relative, components joined by "/"
  std::vector<std::uint8_t> contents;
  std::uint32_t mode = 0644;  // permission bits

  bool operator==(const FileEntry&) const = default;
};

}  // namespace tarn_engine::sandbox::docker
