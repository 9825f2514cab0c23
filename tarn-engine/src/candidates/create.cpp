// Candidate creation: the base snapshot's manifest with the changes in place
// becomes a new snapshot, and the candidate with one row per changed file is
// written beside it in one transaction. The project folder is not touched.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "tarn-engine/src/candidates/candidates.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/snapshots/snapshots.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/workspace/policy.hpp"

namespace tarn_engine::candidates {

namespace asio = boost::asio;
using error::EngineError;
using snapshots::ManifestEntry;
using storage::Connection;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using namespace tarn_domain::api;

namespace {

// Classed as never to be retried, because sending the same oversized request again would fail in
// the same way.
EngineError limit(std::string message) {
  return EngineError(ErrorCode::LimitExceeded, RetryClass::NEVER, std::move(message));
}

using Manifest = std::map<std::string, ManifestEntry, std::less<>>;

// The base's files by path, built on the pool: a tree of 20,000 files takes
// milliseconds to arrange, and the engine's thread must not wait on it.
struct Base {
  // Owner of the base snapshot; the new snapshot and the candidate are both recorded under it.
  std::string workspace_id;
  // Starts as the base's files and is edited in place, change by change, until it is the
  // candidate's full file list.
  Manifest manifest;
};

// The candidate's manifest as written, with its digest and size.
struct Listed {
  std::vector<ManifestEntry> entries;
  std::string digest;
  std::uint64_t bytes = 0;
};

// Outcome of hashing one change. When `unchanged` is set, nothing was put in the blob store,
// `encoding` is not filled in and the length returned beside it is 0, so the caller must test the
// flag before using the rest.
struct Stored {
  std::string digest;
  std::string_view encoding;
  bool unchanged = false;
};

}  // namespace

// Applies the tighter request limits, converts the contents to bytes and hands over without a
// guard; path checks and all writing are left to create_candidate_bytes.
asio::awaitable<Result<CandidateInfo>> Candidates::create_candidate(CandidateCreateRequest request) {
  if (request.changes.empty() || request.changes.size() > MAX_REQUEST_CHANGES)
    co_return std::unexpected(
        EngineError::invalid(fmt::format("a candidate needs 1..={} changes", MAX_REQUEST_CHANGES)));
  // Deletions carry no content and add nothing. A total of exactly 64 MiB still passes; one byte
  // more is refused.
  std::uint64_t total = 0;
  for (const auto& c : request.changes)
    if (c.content) total += c.content->size();
  if (total > MAX_REQUEST_BYTES) co_return std::unexpected(limit("candidate content is too large"));
  std::vector<Change> changes;
  changes.reserve(request.changes.size());
  for (auto& c : request.changes) {
    Change change{.path = std::move(c.path), .content = std::nullopt};
    // An empty content becomes a present but empty vector, so a request to write an empty file is
    // not mistaken for a deletion.
    if (c.content) change.content.emplace(c.content->begin(), c.content->end());
    changes.push_back(std::move(change));
  }
  co_return co_await create_candidate_bytes(std::move(request.base_snapshot_id), std::move(request.summary),
                                            std::move(changes));
}

// Splits the list with the same path check create_candidate_bytes makes, so what stays in
// `changes` cannot fail on that check later. Both halves keep their relative order, and `changes`
// may end up empty, which create_candidate_bytes refuses.
std::vector<std::string> take_unnamable(std::vector<Change>& changes) {
  std::vector<std::string> out;
  std::vector<Change> kept;
  kept.reserve(changes.size());
  for (auto& c : changes) {
    if (paths::validate(c.path, false))
      kept.push_back(std::move(c));
    else
      out.push_back(std::move(c.path));
  }
  changes = std::move(kept);
  return out;
}

asio::awaitable<Result<CandidateInfo>> Candidates::create_candidate_bytes(std::string base_snapshot_id,
                                                                          std::string summary,
                                                                          std::vector<Change> changes,
                                                                          Guard guard) {
  if (changes.empty() || changes.size() > MAX_CHANGES)
    co_return std::unexpected(limit(
        fmt::format("a candidate needs 1..={} changes (this one has {})", MAX_CHANGES, changes.size())));
  std::uint64_t total = 0;
  for (const auto& c : changes)
    if (c.content) total += c.content->size();
  if (total > MAX_CONTENT_BYTES) co_return std::unexpected(limit("candidate content is too large"));

  auto read_base = [](Connection& c, auto& base_snapshot_id) -> Result<Base> {
    auto ws = TRY(
        c.query_optional<std::string>("SELECT workspace_id FROM snapshots WHERE id = ?", base_snapshot_id));
    if (!ws) return std::unexpected(EngineError::not_found("unknown base snapshot"));
    Base base{std::move(*ws), {}};
    auto entries = TRY(snapshots::snapshot_entries(c, base_snapshot_id));
    // emplace receives both arguments by reference and builds the key first, so the path is copied
    // before the entry is moved from.
    for (auto& e : entries) base.manifest.emplace(e.path, std::move(e));
    return base;
  };
  auto base_r = co_await engine_.storage().read(read_base, base_snapshot_id);
  auto base = CO_TRY(std::move(base_r));
  Manifest& manifest = base.manifest;
  // Holds each path met so far, including deleted and unchanged ones. Deleting a file and writing
  // it again in one candidate is therefore refused as a double change, whatever the order.
  std::set<std::string, std::less<>> seen;
  std::vector<FileRow> rows;
  const auto blobs = engine_.storage().blobs();
  for (auto& change : changes) {
    CO_TRY(paths::validate(change.path, false));
    if (snapshots::in_git(change.path))
      co_return std::unexpected(
          EngineError::invalid(fmt::format("{} is git metadata and is never written", change.path)));
    if (!seen.insert(change.path).second)
      co_return std::unexpected(EngineError::invalid(fmt::format("{} is changed twice", change.path)));
    auto found = manifest.find(change.path);
    if (!change.content) {
      if (found == manifest.end())
        co_return std::unexpected(
            EngineError::not_found(fmt::format("{} is not in the base snapshot", change.path)));
      // The base mode is kept, so an undo puts the file back as it was.
      rows.push_back(FileRow{change.path, found->second.blob_digest, std::nullopt, found->second.file_mode});
      // Erasing invalidates `found`, so the row above has to copy the digest and mode first.
      manifest.erase(found);
      continue;
    }
    std::optional<std::string> base_digest;
    if (found != manifest.end()) base_digest = found->second.blob_digest;
    auto store = [](auto& blobs, auto& bytes, auto& base_digest) -> Result<std::pair<Stored, std::uint64_t>> {
      Stored s;
      s.digest =
          util::digest_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      // An absent base digest never equals a present one, so a new file is always stored, even an
      // empty one. For an existing file, equal digests mean the content is already the base's and
      // the put is skipped.
      if (base_digest == s.digest) {
        s.unchanged = true;
        return std::pair{std::move(s), std::uint64_t{0}};
      }
      s.encoding = snapshots::encoding_of(bytes);
      TRY(blobs.put(bytes));
      return std::pair{std::move(s), static_cast<std::uint64_t>(bytes.size())};
    };
    // Hashing and storing run on the pool, one change at a time; `found` stays valid across the
    // wait because nothing else touches this manifest. Content is stored before the transaction
    // opens, so the rows written later name only blobs whose put succeeded.
    auto stored_r = co_await runtime::run_blocking(store, blobs, std::move(*change.content), base_digest);
    auto [stored, length] = CO_TRY(std::move(stored_r));
    if (stored.unchanged) continue;
    // An existing file keeps its mode; only a file new to the base gets the default.
    const std::uint32_t mode = found != manifest.end() ? found->second.file_mode : snapshots::DEFAULT_MODE;
    ManifestEntry entry{.path = change.path,
                        .blob_digest = stored.digest,
                        .byte_length = length,
                        .file_mode = mode,
                        .encoding = stored.encoding,
                        .buffer_revision = std::nullopt,
                        .source_kind = "candidate"};
    // Replacing content D1 of a file with mode 0755 by D2 gives the row {path, D1, D2, 0755}. For
    // a new file the before digest is absent, which marks a creation.
    rows.push_back(FileRow{change.path, base_digest, stored.digest, mode});
    manifest.insert_or_assign(change.path, std::move(entry));
  }
  // Reached when each change rewrote a file with the bytes it already had; a deletion always
  // leaves a row.
  if (rows.empty()) co_return std::unexpected(EngineError::invalid("the candidate changes nothing"));

  auto list = [](Manifest& manifest) {
    Listed out;
    out.entries.reserve(manifest.size());
    // The map is walked in ascending path order, so the entries, and the digest taken over them,
    // do not depend on the order in which the changes were given.
    for (auto& [_, e] : manifest) {
      out.bytes += e.byte_length;
      out.entries.push_back(std::move(e));
    }
    manifest.clear();  // freed here too, not on the engine's thread
    out.digest = snapshots::manifest_digest(out.entries);
    return out;
  };
  // Only the manifest is moved out of `base`; its workspace_id is still needed below.
  auto listed = co_await runtime::run_blocking(list, std::move(manifest));
  std::vector<ManifestEntry> entries = std::move(listed.entries);
  // Counts and sizes cover the whole resulting tree, not just the changes. With base files of 10
  // and 20 bytes, deleting the first and adding one of 5 gives file_count 2 and total_bytes "25".
  SnapshotInfo snapshot{.snapshot_id = util::new_id("snap"),
                        .workspace_id = base.workspace_id,
                        .parent_id = base_snapshot_id,
                        .manifest_digest = std::move(listed.digest),
                        .file_count = static_cast<std::uint32_t>(entries.size()),
                        .total_bytes = std::to_string(listed.bytes),
                        .buffer_files = 0,
                        .excluded = {}};
  const std::string candidate_id = util::new_id("cand");

  // Opened only once hashing, blob storage and the manifest are done, so the write transaction
  // spans little more than the inserts.
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  // The candidate's row, its files and its snapshot, with the snapshot's entries moved in.
  auto write = [](Connection& c, const Guard& guard, const SnapshotInfo& snapshot,
                  const std::vector<ManifestEntry>& entries, const std::string& candidate_id,
                  const std::string& workspace_id, const std::string& base_snapshot_id,
                  const std::string& summary, const std::vector<FileRow>& rows) -> Result<CandidateInfo> {
    // An empty guard tests false and is skipped, as for calls from create_candidate. A failing one
    // returns before the first insert.
    if (guard) TRY(guard(c));
    TRY(snapshots::insert_snapshot(c, snapshot, "candidate", entries));
    TRY(c.execute(
        "INSERT INTO candidates (id, workspace_id, base_snapshot_id, snapshot_id, summary, state, "
        "created_at_ms) "
        "VALUES (?, ?, ?, ?, ?, 'proposed', ?)",
        candidate_id, workspace_id, base_snapshot_id, snapshot.snapshot_id, summary, util::now_ms()));
    for (const auto& row : rows)
      TRY(c.execute(
          "INSERT INTO candidate_files (candidate_id, path, before_digest, after_digest, file_mode) "
          "VALUES (?, ?, ?, ?, ?)",
          candidate_id, row.path, row.before_digest, row.after_digest,
          static_cast<std::int64_t>(row.file_mode)));
    // Read back over the transaction's own connection, which sees the rows just inserted; the
    // event and the caller get the same description.
    auto info = TRY(candidate_info(c, candidate_id));
    TRY(events::push(c, Event::CandidateCreated{.candidate = info}));
    return info;
  };
  auto info_r = co_await tx.run(write, std::move(guard), std::move(snapshot), std::move(entries),
                                candidate_id, base.workspace_id, base_snapshot_id, summary, std::move(rows));
  auto info = CO_TRY(std::move(info_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  // Comes after the commit, so that nobody is woken for an event whose transaction is still open
  // or has failed.
  engine_.notify_events();
  co_return info;
}

}  // namespace tarn_engine::candidates
