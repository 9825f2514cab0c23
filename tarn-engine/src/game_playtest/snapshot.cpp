// Browser build snapshots: a task's static build folder frozen into a
// revision and a build of the task's own browser project, every file a
// content-addressed blob under "builds/content/". Snapshotting what the head
// already holds reuses its build and writes nothing.
#include <fmt/format.h>

#include <set>

#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/game_playtest/game_playtest.hpp"
#include "tarn-engine/src/game_playtest/internal.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::games::playtest {

namespace asio = boost::asio;
using error::EngineError;
using nlohmann::json;
using sandbox::docker::FileEntry;

namespace {

// Turns a list of in-memory files into stored blobs and database rows, in two phases. store_files
// checks and stores the contents on the blocking pool and returns a manifest with its hash. record
// then works inside one write transaction: it either finds that the head revision already matches,
// or adds a revision and a build and moves the head. validate_playtest_build stands apart from
// that path and only reads, accepting a script when the build it names belongs to the project and
// sits at the caller's base revision.
constexpr std::size_t MAX_FILES = 1000;
constexpr std::size_t MAX_FILE_BYTES = 2097152;
constexpr std::uint64_t MAX_SNAPSHOT_BYTES = 104857600;
// Both project limits count distinct contents, not files: a digest kept under several paths is
// charged once. Landing exactly on a limit is allowed, since record compares with greater-than.
constexpr std::int64_t MAX_PROJECT_BLOBS = 5000;
constexpr std::int64_t MAX_PROJECT_BYTES = 268435456;

// What store_files hands to record: one JSON object per file, in the order the files came, and a
// hash over that list. In each object "digest" is the key the blob store returned, while "sha256"
// is computed separately from the same bytes.
struct Stored {
  std::vector<json> manifest;
  std::string build_sha256;
};

// Checks each file and stores its contents; before any transaction.
Result<Stored> store_files(std::vector<FileEntry>& files, std::shared_ptr<Engine>& self) {
  Stored out;
  out.manifest.reserve(files.size());
  std::set<std::string, std::less<>> seen;
  std::uint64_t total = 0;
  bool start_page = false;
  for (const auto& f : files) {
    auto media = browser_asset(f.path);
    if (!media)
      return std::unexpected(EngineError::invalid("Build contains unsupported, hidden or unsafe files."));
    // The size is added before the comparison, so the file that takes the total past the limit is
    // refused before it is stored. Files from earlier rounds are in the blob store by then, but no
    // row names them yet.
    total += f.contents.size();
    // Empty files are refused along with oversized ones. The insert stands last because it has a
    // side effect; it runs once the size tests have passed, and a false second value means the
    // path came earlier in the list.
    if (f.contents.empty() || f.contents.size() > MAX_FILE_BYTES || total > MAX_SNAPSHOT_BYTES ||
        !seen.insert(f.path).second)
      return std::unexpected(
          EngineError::invalid("Build exceeds 2 MB/file, 100 MB total or has duplicate paths."));
    auto digest = TRY(self->storage().blobs().put(std::string_view(f.contents)));
    out.manifest.push_back({{"digest", std::move(digest)},
                            {"media_type", std::move(*media)},
                            {"path", f.path},
                            {"sha256", sha(f.contents)},
                            {"size", f.contents.size()}});
    start_page = start_page || f.path == "index.html";
  }
  // The comparison is exact, so "docs/index.html" does not count as a start page. The entry named
  // in record's result relies on this check.
  if (!start_page)
    return std::unexpected(EngineError::invalid("Build directory needs index.html at its root."));
  out.build_sha256 = TRY(manifest_sha(out.manifest));
  return out;
}

// Everything record needs, moved into the transaction as one value. The field order matters:
// snapshot_browser_game fills project_id from owner and task_id before those two strings are moved
// into their own fields.
struct Snapshot {
  std::string project_id;
  std::string owner;
  std::string workspace_id;
  std::string task_id;
  std::string source_digest;
  std::string root;
  Stored stored;
};

// A document that is not an object, lacks the key or holds another type there compares as
// different instead of throwing, so record goes on to write a new revision.
bool same_text(const json& doc, std::string_view key, std::string_view want) {
  auto it = doc.is_object() ? doc.find(key) : doc.end();
  return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// Steps after the files are stored, on the snapshot's write transaction.
Result<json> record(storage::Connection& c, std::shared_ptr<Engine>& self, Snapshot& s) {
  const auto& blobs = self->storage().blobs();
  const std::int64_t now = util::now_ms();
  const std::string build_id = util::new_id("build");
  // Creates the project on its first snapshot; OR IGNORE leaves an existing row, with its times,
  // untouched. The head is read afterwards so that both cases take the same path.
  TRY(c.execute(
      "INSERT OR IGNORE INTO game_projects(id,owner,workspace_id,name,engine_revision,created_at_ms,"
      "updated_at_ms) VALUES(?,?,?,'Browser game','browser-code-v1',?,?)",
      s.project_id, s.owner, s.workspace_id, now, now));
  // A project kept under another workspace has no row here: the database's error.
  auto head = TRY(c.query_one<std::int64_t>(
      "SELECT head_revision FROM game_projects WHERE id=? AND owner=? AND workspace_id=?", s.project_id,
      s.owner, s.workspace_id));
  json result = {{"project_id", s.project_id},       {"build_sha256", s.stored.build_sha256},
                 {"source_digest", s.source_digest}, {"entry", "index.html"},
                 {"preview_available", true},        {"playtested", false}};

  auto head_doc = TRY(c.query_optional<std::string>(
      "SELECT snapshot_digest FROM game_revisions WHERE project_id=? AND revision=?", s.project_id, head));
  // No revision row at the head means there is nothing to compare with, and the full write
  // follows. A snapshot document that exists but cannot be parsed stops with a corruption error
  // rather than being covered by a newer revision.
  if (head_doc) {
    auto bytes = TRY(blobs.get(*head_doc));
    auto doc = tarn_domain::json::read_value(bytes_view(bytes));
    if (!doc) return std::unexpected(EngineError::corruption("Invalid browser snapshot."));
    // All four values must match. The same bytes built from a different source_digest, or from
    // another root, still get a revision of their own.
    if (same_text(*doc, "task_id", s.task_id) && same_text(*doc, "source_digest", s.source_digest) &&
        same_text(*doc, "root", s.root) && same_text(*doc, "build_sha256", s.stored.build_sha256)) {
      auto reused = TRY(c.query_one<std::string>(
          "SELECT id FROM game_builds WHERE project_id=? AND revision=? ORDER BY created_at_ms DESC LIMIT 1",
          s.project_id, head));
      result["build_id"] = std::move(reused);
      result["revision"] = head;
      result["reused"] = true;
      return result;
    }
  }

  auto quota = TRY(c.query(
      "SELECT COUNT(*),COALESCE(SUM(size),0) FROM (SELECT digest,MAX(size) AS size FROM game_assets WHERE "
      "project_id=? GROUP BY digest)",
      s.project_id));
  TRY(quota.step());
  std::int64_t count = quota.row().i64(0);
  std::int64_t bytes = quota.row().i64(1);
  std::set<std::string, std::less<>> fresh;
  // Adds to the stored totals only what this build brings in. With 10 digests held and a manifest
  // of three files, two of them identical and new and one already held, count ends at 11 and the
  // new size is added once.
  for (const auto& entry : s.stored.manifest) {
    const auto& digest = entry["digest"].get_ref<const std::string&>();
    if (fresh.contains(digest)) continue;
    auto known = TRY(c.query_one<std::int64_t>(
        "SELECT COUNT(*) FROM game_assets WHERE project_id=? AND digest=?", s.project_id, digest));
    if (known > 0) continue;
    fresh.insert(digest);
    ++count;
    bytes += entry["size"].get<std::int64_t>();
  }
  if (count > MAX_PROJECT_BLOBS || bytes > MAX_PROJECT_BYTES)
    return std::unexpected(EngineError::invalid("Browser game exceeds durable asset storage limits."));

  // The reuse test above reads task_id, source_digest, root and build_sha256 back from this
  // document. Renaming or dropping one of these keys here would make each later snapshot look
  // changed.
  const json document = {{"browser_code", true},
                         {"build_sha256", s.stored.build_sha256},
                         {"layouts", json::array({{{"name", "Browser game"}}})},
                         {"root", s.root},
                         {"source_digest", s.source_digest},
                         {"task_id", s.task_id}};
  const std::string doc_bytes = tarn_domain::json::write_value(document);
  auto doc_digest = TRY(blobs.put(std::string_view(doc_bytes)));
  for (const auto& entry : s.stored.manifest) {
    const auto& digest = entry["digest"].get_ref<const std::string&>();
    const auto size = entry["size"].get<std::int64_t>();
    TRY(c.execute("INSERT OR IGNORE INTO blobs(digest,size,created_at_ms) VALUES(?,?,?)", digest, size, now));
    // The path is built from the digest, so identical files share one content path. The names the
    // files had in the build folder are kept in the manifest of the game_builds row.
    TRY(c.execute(
        "INSERT OR IGNORE INTO game_assets(project_id,path,digest,media_type,size,provenance,license,"
        "created_at_ms) VALUES(?,?,?,?,?,'Task-scoped browser build','Project-owned; verify assets before "
        "sharing',?)",
        s.project_id, "builds/content/" + digest, digest, entry["media_type"].get_ref<const std::string&>(),
        size, now));
  }
  TRY(c.execute("INSERT OR IGNORE INTO blobs(digest,size,created_at_ms) VALUES(?,?,?)", doc_digest,
                static_cast<std::int64_t>(doc_bytes.size()), now));
  // With the head at 3 this writes revision 4 with parent 3. The revision, the head update and the
  // build row below share one transaction, so the head cannot be committed without the build it
  // stands for.
  TRY(c.execute(
      "INSERT INTO game_revisions(project_id,revision,parent_revision,snapshot_digest,author,job_id,summary,"
      "created_at_ms) VALUES(?,?,?,?,'agent',?,'Immutable browser build',?)",
      s.project_id, head + 1, head, doc_digest, build_id, now));
  TRY(c.execute("UPDATE game_projects SET head_revision=?,updated_at_ms=? WHERE id=?", head + 1, now,
                s.project_id));
  TRY(c.execute(
      "INSERT INTO game_builds(id,project_id,revision,engine_revision,manifest,created_at_ms) "
      "VALUES(?,?,?,'browser-code-v1',?,?)",
      build_id, s.project_id, head + 1, tarn_domain::json::write_value(json(s.stored.manifest)), now));
  result["build_id"] = build_id;
  result["revision"] = head + 1;
  return result;
}

}  // namespace

asio::awaitable<Result<json>> snapshot_browser_game(Engine& engine, std::string task_id,
                                                    std::string workspace_id, std::vector<FileEntry> files,
                                                    std::string source_digest, std::string root) {
  auto loading = engine.tasks().get_task(task_id);
  auto task_r = co_await std::move(loading);
  auto task = CO_TRY(std::move(task_r));
  if (task.info.workspace_id != workspace_id)
    co_return std::unexpected(EngineError::invalid("Game task belongs to another workspace."));
  if (files.empty() || files.size() > MAX_FILES || source_digest.size() != 64)
    co_return std::unexpected(EngineError::invalid("Invalid browser build snapshot."));
  auto asking = engine.games().game_owner();
  auto owner_r = co_await std::move(asking);
  auto owner = CO_TRY(std::move(owner_r));

  // Hashing and blob writes happen before the write transaction is opened, so a large build does
  // not hold it during that work.
  auto storing = runtime::run_blocking(&store_files, std::move(files), engine.shared_from_this());
  auto stored_r = co_await std::move(storing);
  auto stored = CO_TRY(std::move(stored_r));
  util::pause_point("playtest.snapshot.stored");

  // Initializers run in the order written, so browser_project_id still sees owner and task_id
  // intact. Moving that line below the two moves would derive the id from moved-from strings.
  Snapshot s{.project_id = browser_project_id(owner, task_id),
             .owner = std::move(owner),
             .workspace_id = std::move(workspace_id),
             .task_id = std::move(task_id),
             .source_digest = std::move(source_digest),
             .root = std::move(root),
             .stored = std::move(stored)};
  auto tx_r = co_await engine.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto recording = tx.run(&record, engine.shared_from_this(), std::move(s));
  auto result_r = co_await std::move(recording);
  auto result = CO_TRY(std::move(result_r));
  // Reached only when record succeeded; an error from any of its steps returns above, before the
  // commit.
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return result;
}

asio::awaitable<Result<void>> validate_playtest_build(Engine& engine, std::string project_id, json payload,
                                                      std::int64_t base_revision) {
  // The script is read on the pool: its size is the submitter's.
  auto check = [](storage::Connection& c, const json& payload, const std::string& project,
                  std::int64_t base) -> Result<void> {
    const json play = payload.is_object() && payload.contains("playtest") ? payload["playtest"] : json();
    // The build the check read, in whichever form the script names it.
    const PlayRequest checked = TRY(validate_request(play));
    auto revision = TRY(c.query_optional<std::int64_t>(
        "SELECT revision FROM game_builds WHERE id=? AND project_id=?", checked.build_id, project));
    // A build that is unknown or belongs to another project yields no revision and gets the same
    // answer as a build from a revision other than base.
    if (!revision || *revision != base)
      return std::unexpected(EngineError::invalid("Playtest must use the current project's saved build."));
    return ok();
  };
  auto checking = engine.storage().read(check, std::move(payload), std::move(project_id), base_revision);
  co_return co_await std::move(checking);
}

}  // namespace tarn_engine::games::playtest
