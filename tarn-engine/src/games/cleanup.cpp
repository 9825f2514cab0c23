// What becomes of the files a job staged under its lease once the job ends:
// kept under content paths after a success, dropped otherwise together with
// the blob rows that nothing else in the database (nor a pre-upgrade copy of
// it) still names. Only rows go; files without a row are collected when the
// engine next opens.
#include <fmt/format.h>

#include <vector>

#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/storage/backup.hpp"
#include "tarn-engine/src/storage/storage.hpp"

namespace tarn_engine::games {

namespace asio = boost::asio;

namespace {

// Every place a blob row is named from; a row is removed only when none holds it.
constexpr std::string_view UNREFERENCED_BLOB =
    "DELETE FROM blobs WHERE digest=?1"
    " AND NOT EXISTS(SELECT 1 FROM documents WHERE base_blob=?1)"
    " AND NOT EXISTS(SELECT 1 FROM snapshot_files WHERE blob_digest=?1)"
    " AND NOT EXISTS(SELECT 1 FROM candidate_files WHERE before_digest=?1 OR after_digest=?1)"
    " AND NOT EXISTS(SELECT 1 FROM apply_journal_entries WHERE before_digest=?1 OR after_digest=?1)"
    " AND NOT EXISTS(SELECT 1 FROM operations WHERE output_blob=?1)"
    " AND NOT EXISTS(SELECT 1 FROM studio_jobs WHERE digest=?1)"
    " AND NOT EXISTS(SELECT 1 FROM task_attachments WHERE digest=?1)"
    " AND NOT EXISTS(SELECT 1 FROM artifacts WHERE digest=?1)"
    " AND NOT EXISTS(SELECT 1 FROM game_assets WHERE digest=?1)"
    " AND NOT EXISTS(SELECT 1 FROM game_revisions WHERE snapshot_digest=?1)"
    " AND NOT EXISTS(SELECT 1 FROM agent_checkpoints WHERE instr(changes,?1)>0)"
    " AND NOT EXISTS(SELECT 1 FROM queued_messages WHERE instr(payload,?1)>0)"
    " AND NOT EXISTS(SELECT 1 FROM game_builds WHERE instr(manifest,?1)>0)";

// The staged rows go (promoted first after a success); the digests they held.
Result<std::vector<std::string>> settle_staged(storage::Connection& c, const std::string& project_id,
                                               const std::string& prefix, bool succeeded) {
  const auto length = static_cast<std::int64_t>(prefix.size());
  auto digests = TRY(c.query_column<std::string>(
      "SELECT DISTINCT digest FROM game_assets WHERE project_id=? AND substr(path,1,?)=?", project_id, length,
      prefix));
  if (succeeded)
    TRY(
        c.execute("INSERT OR IGNORE INTO "
                  "game_assets(project_id,path,digest,media_type,size,provenance,license,created_at_ms) "
                  "SELECT project_id,'builds/content/' || "
                  "digest,digest,media_type,size,provenance,license,created_at_ms "
                  "FROM game_assets WHERE project_id=? AND substr(path,1,?)=?",
                  project_id, length, prefix));
  TRY(c.execute("DELETE FROM game_assets WHERE project_id=? AND substr(path,1,?)=?", project_id, length,
                prefix));
  return digests;
}

Result<void> drop_blob_rows(storage::Connection& c, const std::vector<std::string>& digests,
                            const backup::DigestSet& kept) {
  for (const auto& digest : digests) {
    if (kept.contains(digest)) continue;
    TRY(c.execute(UNREFERENCED_BLOB, digest));
  }
  return ok();
}

}  // namespace

asio::awaitable<Result<void>> finish_build_assets(storage::Transaction& tx, std::string project_id,
                                                  std::string job_id, std::string lease_token,
                                                  std::filesystem::path data_dir, bool succeeded) {
  std::string prefix = fmt::format("builds/{}/{}/", job_id, lease_token);
  auto settling = tx.run(&settle_staged, std::move(project_id), std::move(prefix), succeeded);
  auto staged_r = co_await std::move(settling);
  auto staged = CO_TRY(std::move(staged_r));
  if (succeeded || staged.empty()) co_return ok();
  // Read while the transaction is held, so no reference can appear meanwhile.
  auto listing = backup::upgrade_backup_blobs(std::move(data_dir));
  auto kept = co_await std::move(listing);
  if (!kept) co_return ok();
  auto dropping = tx.run(&drop_blob_rows, std::move(staged), std::move(*kept));
  co_return co_await std::move(dropping);
}

}  // namespace tarn_engine::games
