// Change candidates: proposed file changes to one workspace between two
// snapshots, written into the project folder through an apply journal under
// the workspace's apply lock, undone, rejected, or rolled back after a failure
// or a crash.
//
// Journaled writes: the journal and its entries are committed before the
// first file is touched; each file is written atomically and read back
// against its digest; no transaction is open while files are written; a
// roll-back puts a file back only while it still holds the applied content.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/candidates.hpp"
#include "tarn-engine/src/storage/columns.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::storage {
class Connection;
}

namespace tarn_engine::candidates {

inline constexpr std::size_t MAX_REQUEST_CHANGES = 1000;
inline constexpr std::uint64_t MAX_REQUEST_BYTES = 64ull * 1024 * 1024;
inline constexpr std::size_t MAX_CHANGES = 20'000;
inline constexpr std::uint64_t MAX_CONTENT_BYTES = 256ull * 1024 * 1024;
inline constexpr int LIST_LIMIT = 100;

// One candidate_files row (also the shape of a journal entry's file).
struct FileRow {
  std::string path;
  std::optional<std::string> before_digest;  // absent: the candidate creates the file
  std::optional<std::string> after_digest;   // absent: the candidate deletes it
  std::uint32_t file_mode = 0644;

  bool operator==(const FileRow&) const = default;
};
TARN_ROW(FileRow, path, before_digest, after_digest, file_mode);

// One proposed change: new bytes, or none to delete the file.
struct Change {
  std::string path;
  std::optional<std::vector<std::uint8_t>> content;
};

// Takes out the changes whose path a candidate refuses (a backslash, an
// empty, "." or ".." segment, a NUL, too long) and returns those paths in
// order. Files a command wrote can have such names; the rest can still be
// handed over.
std::vector<std::string> take_unnamable(std::vector<Change>& changes);

// The paths a roll-back put back and those it left for the person, in
// ascending journal order.
struct RollBack {
  std::vector<std::string> restored;
  std::vector<std::string> needs_attention;
};

// Holds a workspace's apply lock; dropping it releases the lock.
class ApplyLock {
 public:
  ApplyLock(Engine& engine, std::string workspace_id)
      : engine_(&engine), workspace_id_(std::move(workspace_id)) {}
  ApplyLock(ApplyLock&& o) noexcept
      : engine_(std::exchange(o.engine_, nullptr)), workspace_id_(std::move(o.workspace_id_)) {}
  ApplyLock& operator=(ApplyLock&&) = delete;
  ApplyLock(const ApplyLock&) = delete;
  ~ApplyLock();
  const std::string& workspace_id() const { return workspace_id_; }

 private:
  Engine* engine_;
  std::string workspace_id_;
};

// BUSY "another apply is running in this workspace" when it is taken; never waits.
Result<ApplyLock> apply_lock(Engine& engine, std::string workspace_id);

// The candidate's description; NOT_FOUND "unknown candidate".
Result<tarn_domain::api::CandidateInfo> candidate_info(storage::Connection& c, std::string_view candidate_id);
// Its file rows in path order; empty for an unknown id.
Result<std::vector<FileRow>> candidate_files(storage::Connection& c, std::string_view candidate_id);

class Candidates {
 public:
  explicit Candidates(Engine& engine) : engine_(engine) {}

  // "candidate.create": 1..=1000 changes of at most 64 MiB in all.
  boost::asio::awaitable<Result<tarn_domain::api::CandidateInfo>> create_candidate(
      tarn_domain::api::CandidateCreateRequest request);
  // Every candidate is made here: 1..=20000 changes of at most 256 MiB.
  // `guard`, when given, runs first inside the candidate's transaction; its
  // failure writes nothing (a caller's own last check, such as an attempt's epoch).
  using Guard = std::function<Result<void>(storage::Connection&)>;
  boost::asio::awaitable<Result<tarn_domain::api::CandidateInfo>> create_candidate_bytes(
      std::string base_snapshot_id, std::string summary, std::vector<Change> changes, Guard guard = {});

  boost::asio::awaitable<Result<tarn_domain::api::CandidateListResponse>> list_candidates(
      tarn_domain::api::CandidateListRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::CandidateDiffResponse>> candidate_diff(
      tarn_domain::api::CandidateRef request);
  boost::asio::awaitable<Result<tarn_domain::api::CandidateFileResponse>> candidate_file(
      tarn_domain::api::CandidateFileRequest request);

  // `raw` is the params as received (the ledger's digest is taken over it).
  boost::asio::awaitable<Result<tarn_domain::api::CandidateApplyResponse>> apply_candidate(
      tarn_domain::api::CandidateApplyRequest request, const nlohmann::json& raw);
  // Records changes an agent run already wrote into the folder as applied.
  boost::asio::awaitable<Result<void>> record_applied_candidate(std::string candidate_id);
  boost::asio::awaitable<Result<tarn_domain::api::CandidateUndoResponse>> undo_candidate(
      tarn_domain::api::CandidateUndoRequest request, const nlohmann::json& raw);
  boost::asio::awaitable<Result<tarn_domain::api::CandidateInfo>> reject_candidate(
      tarn_domain::api::CandidateRef request);

  // Undoes one journal's file changes, newest entry first; the caller holds
  // the apply lock (or runs before requests are served). Leaves the
  // candidate's state alone. With `tolerate_missing_blobs` a before content
  // that cannot be fetched leaves its entry needing attention instead of
  // ending the roll-back.
  boost::asio::awaitable<Result<RollBack>> roll_back(std::string journal_id,
                                                     bool tolerate_missing_blobs = false);
  // Engine open: rolls back every journal a previous process left unfinished.
  boost::asio::awaitable<Result<void>> recover_interrupted_applies();

 private:
  boost::asio::awaitable<Result<tarn_domain::api::CandidateApplyResponse>> apply_locked(
      tarn_domain::api::CandidateApplyRequest request, std::string digest_key,
      tarn_domain::api::CandidateInfo info, std::vector<FileRow> files);
  boost::asio::awaitable<Result<tarn_domain::api::CandidateUndoResponse>> undo_locked(
      tarn_domain::api::CandidateUndoRequest request, std::string digest_key,
      tarn_domain::api::CandidateInfo info, std::string journal_id, bool roll_back_first);

  Engine& engine_;
};

}  // namespace tarn_engine::candidates
