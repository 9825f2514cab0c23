/*
 * Turns the snapshot module's entries into the smaller records that capture compares with the
 * workspace, moving the strings across and keeping the order the entries arrive in.
 */
#include "tarn-engine/src/tasks/manifest.hpp"

#include "tarn-engine/src/snapshots/snapshots.hpp"

namespace tarn_engine::tasks::detail {

Result<std::vector<BaseFile>> base_files(storage::Connection& c, std::string_view snapshot_id) {
  auto entries = TRY(snapshots::snapshot_entries(c, snapshot_id));
  std::vector<BaseFile> out;
  out.reserve(entries.size());
  for (auto& e : entries)
    out.push_back(
        BaseFile{.path = std::move(e.path), .blob_digest = std::move(e.blob_digest), .mode = e.file_mode});
  return out;
}

}  // namespace tarn_engine::tasks::detail
