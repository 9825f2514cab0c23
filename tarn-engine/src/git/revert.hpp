// A kept discard: the patches "git.apply" took out of a workspace, so that
// "git.undo_revert" can put them back. Kept in the data directory, so that a
// restart loses none: under reverts/, "{seq}.patch" holds the combined patch
// and "{seq}.json" the rest, written after the patch, so that it marks a
// whole record. The list in memory holds the records without their patches;
// an undo reads its patch back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::git_review {

struct RevertRecord {
  std::string id;  // "rv_" and 16 hexadecimal characters
  std::string workspace_id;
  std::string patch;  // empty in the list
  std::vector<std::string> paths;
  bool staged = false;    // taken out of the index too
  std::uint64_t seq = 0;  // names its files; a later discard has a higher one
};

// How many discards are kept for undo, oldest dropped first.
inline constexpr std::size_t REVERTS_KEPT = 20;
// The longest combined patch kept for undo (16 MiB; tests may lower it).
std::size_t kept_patch_limit();
// The folder of the kept discards, in the data directory.
inline constexpr std::string_view REVERTS_DIR = "reverts";

// Blocking, for the pool. The folder is made when missing.
Result<void> store_revert(const std::filesystem::path& dir, const RevertRecord& record);
// The patch of the record `seq`, up to `limit` bytes.
Result<std::string> read_revert_patch(const std::filesystem::path& dir, std::uint64_t seq, std::size_t limit);
// Its record first, so that a stop between the two leaves no record.
void remove_revert(const std::filesystem::path& dir, std::uint64_t seq);
// The kept records, oldest first and without their patches. Removes what no
// whole record names (a stop mid-write, an unreadable record, a patch over
// `limit`) and the oldest past REVERTS_KEPT.
Result<std::vector<RevertRecord>> load_reverts(const std::filesystem::path& dir, std::size_t limit);

}  // namespace tarn_engine::git_review
