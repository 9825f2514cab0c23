// File work inside a checkout, confined to it: every folder made, file
// written or name deleted is reached from the checkout's own descriptor
// without leaving it, so a tracked link that points outward (a hostile
// commit, a chat's change) cannot turn a copy or a delete into one outside.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarn_engine::worktrees {

// Copies the relative paths from source into target (files with their
// permissions, links as links); names with an empty, "..", or ".git"
// component and missing entries are skipped. The first failure as
// "Couldn't copy {path}: {reason}".
std::optional<std::string> copy_files(const std::filesystem::path& source,
                                      const std::filesystem::path& target,
                                      const std::vector<std::string>& paths);

// Deletes each relative path (no ".." component) beneath the folder; failures
// are ignored.
void delete_beneath(const std::filesystem::path& folder, const std::vector<std::string>& paths);

}  // namespace tarn_engine::worktrees
