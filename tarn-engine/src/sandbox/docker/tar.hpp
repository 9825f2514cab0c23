// Workspace files as they travel between the host, Docker volumes and other
// sandboxes, and the two tar routines every archive exchanged with the daemon
// passes through.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/snapshots/file_entry.hpp"

namespace tarn_engine::sandbox::docker {

// A GNU tar archive in memory: every ancestor folder first (sorted, 0755),
// then the files in order (mode & 0777), all owned by 1000:1000. Fails on an
// empty, absolute or ".." path, or one holding a NUL byte.
std::expected<std::string, std::string> build_tar(const std::vector<FileEntry>& files);
// The regular files of any tar archive, in archive order, with leading "./"
// and "/" removed from their paths; every other kind of entry is skipped.
std::expected<std::vector<FileEntry>, std::string> read_tar(std::string_view archive);
// Whether an archive of a folder names nothing but the folder itself (as
// "." or "./"): false for any other entry, of whatever kind, and for bytes
// that are not a whole archive.
bool names_only_root(std::string_view archive);

}  // namespace tarn_engine::sandbox::docker
