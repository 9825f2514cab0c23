/*
 * Reads a browser build folder into memory and refuses the whole folder at the first entry that
 * breaks a rule. stable_capture runs capture_folder twice and returns the files when both walks
 * agree, while volume_filter trims entries that were read by another route. No state is shared
 * between the functions, and none of them validates root, so callers pass one already checked.
 */
#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "tarn-engine/src/agent/game_playtest/playtest.hpp"
#include "tarn-engine/src/game_playtest/game_playtest.hpp"
#include "tarn-engine/src/util/offset.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::agent::game_studio::playtest {

namespace {

using error::EngineError;
using tarn_domain::api::EntryKind;

// An optional "+", then digits only; none on anything else or an overflow.
std::optional<std::uint64_t> listed_size(std::string_view text) { return util::parse_offset(text); }

EngineError over_limits() { return EngineError::invalid("Browser output exceeds bounded storage limits."); }

}  // namespace

EngineError not_a_file() {
  return EngineError::path("Symlinks and special files cannot enter browser snapshots.");
}

Result<std::vector<FileEntry>> capture_folder(const workspace::Workspace& ws, std::string_view root) {
  std::vector<std::string> waiting{std::string(root)};
  std::vector<FileEntry> files;
  std::uint64_t total = 0;
  // The trailing slash ties the match to the folder itself: with root "dist", "dist/app.js" passes
  // and "dist2/app.js" does not.
  const std::string prefix = std::string(root) + "/";
  while (!waiting.empty()) {
    const std::string folder = std::move(waiting.back());
    waiting.pop_back();
    auto listing = TRY(ws.list_dir(folder));
    if (listing.truncated)
      return std::unexpected(EngineError::invalid("Browser build directory exceeds listing limits."));
    for (const auto& entry : listing.entries) {
      if (entry.kind != EntryKind::file && entry.kind != EntryKind::dir) return std::unexpected(not_a_file());
      if (entry.kind == EntryKind::dir) {
        // Waiting folders and files already taken count together, which bounds the queue even for
        // a tree made of folders alone.
        if (waiting.size() + files.size() > MAX_FILES || (!entry.name.empty() && entry.name.starts_with('.')))
          return std::unexpected(
              EngineError::invalid("Build contains too many directories or hidden content."));
        waiting.push_back(entry.path);
        continue;
      }
      if (!entry.path.starts_with(prefix))
        return std::unexpected(EngineError::path("Build escaped its folder."));
      std::string relative = entry.path.substr(prefix.size());
      if (!games::playtest::browser_asset(relative))
        return std::unexpected(
            EngineError::invalid("Use a clean browser output directory with supported web assets only."));
      const auto size = listed_size(entry.size);
      if (!size) return std::unexpected(over_limits());
      // The sum sticks at the maximum instead of wrapping: a total of 10 plus a listed size of
      // 2^64-1 would otherwise come out as 9.
      total = *size > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + *size;
      // Tested before the read, so a file listed as too large is never loaded. With 999 files
      // taken one more fits; with 1000 the next is refused.
      if (*size > MAX_FILE_BYTES || total > MAX_TOTAL_BYTES || files.size() >= MAX_FILES)
        return std::unexpected(over_limits());
      util::pause_point("playtest.capture.read");
      // The listed size is only what the folder said: the read holds the limit itself.
      auto read = TRY(ws.read_stable(entry.path, MAX_FILE_BYTES));
      if (!read) return std::unexpected(EngineError::invalid("Build changed during capture."));
      auto& [bytes, stat] = *read;
      if (bytes.size() > MAX_FILE_BYTES) return std::unexpected(over_limits());
      // Swaps the listed size for the bytes really read: a total of 500 that counted 100 for this
      // file becomes 520 when 120 bytes arrive. It cannot drop below zero, since the total already
      // includes the listed size.
      total = total - *size + bytes.size();
      if (total > MAX_TOTAL_BYTES) return std::unexpected(over_limits());
      files.push_back(FileEntry{std::move(relative), std::string(bytes.begin(), bytes.end()), stat.mode});
    }
  }
  return files;
}

Result<std::vector<FileEntry>> stable_capture(const workspace::Workspace& ws, std::string_view root) {
  auto first = TRY(capture_folder(ws, root));
  util::pause_point("playtest.capture.between");
  auto second = TRY(capture_folder(ws, root));
  // Sorting both lists first keeps a mere difference in listing order between the walks from
  // counting as a change.
  const auto by_path = [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; };
  std::stable_sort(first.begin(), first.end(), by_path);
  std::stable_sort(second.begin(), second.end(), by_path);
  if (first != second)
    return std::unexpected(
        EngineError::invalid("Browser build files changed during capture. Finish the build and retry."));
  return first;
}

// No match gives an empty list, not an error. Under "dist", "dist/js/a.js" becomes "js/a.js", the
// form capture_folder returns.
std::vector<FileEntry> volume_filter(std::vector<FileEntry> files, std::string_view root) {
  const std::string prefix = std::string(root) + "/";
  std::vector<FileEntry> out;
  for (auto& file : files) {
    if (!file.path.starts_with(prefix)) continue;
    file.path.erase(0, prefix.size());
    out.push_back(std::move(file));
  }
  return out;
}

}  // namespace tarn_engine::agent::game_studio::playtest
