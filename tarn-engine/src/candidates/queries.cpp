// The read side: candidate_info and candidate_files, through which every
// candidate operation reads a candidate, and the list, diff and file methods.
#include <fmt/format.h>

#include "tarn-engine/src/candidates/candidates.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/text/text.hpp"

namespace tarn_engine::candidates {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using namespace tarn_domain::api;

namespace {

// Only the three settled states are matched by name; 'proposed' and any other text read as
// proposed, so an unrecognised state raises no error.
CandidateState state_of(std::string_view s) {
  if (s == "applied") return CandidateState::applied;
  if (s == "rejected") return CandidateState::rejected;
  if (s == "reverted") return CandidateState::reverted;
  return CandidateState::proposed;
}

// A null digest means the file is absent on that side. Before null and after set is an added file,
// before set and after null a deleted one, and both set a modified one. The before side is tested
// first.
ChangeKind kind_of(const FileRow& row) {
  if (!row.before_digest) return ChangeKind::added;
  if (!row.after_digest) return ChangeKind::deleted;
  return ChangeKind::modified;
}

}  // namespace

// Takes the caller's connection, so it can run inside a write transaction: undo and reject call it
// right after their UPDATE to return the new state.
Result<CandidateInfo> candidate_info(Connection& c, std::string_view candidate_id) {
  auto st =
      TRY(c.query("SELECT id, workspace_id, base_snapshot_id, snapshot_id, summary, state, created_at_ms, "
                  "(SELECT COUNT(*) FROM candidate_files WHERE candidate_id = candidates.id) FROM candidates "
                  "WHERE id = ?",
                  candidate_id));
  if (!TRY(st.step())) return std::unexpected(EngineError::not_found("unknown candidate"));
  const auto row = st.row();
  // Columns are read by position and not in SELECT order: 7 is the counting subquery, 6 the
  // creation time, which is handed out as decimal text.
  return CandidateInfo{.candidate_id = row.text(0),
                       .workspace_id = row.text(1),
                       .base_snapshot_id = row.text(2),
                       .snapshot_id = row.text(3),
                       .summary = row.text(4),
                       .state = state_of(row.text(5)),
                       .file_count = static_cast<std::uint32_t>(row.i64(7)),
                       .created_at_unix_ms = std::to_string(row.i64(6))};
}

// An unknown candidate gives an empty list, not an error. Callers that must tell the two apart
// call candidate_info first.
Result<std::vector<FileRow>> candidate_files(Connection& c, std::string_view candidate_id) {
  return c.rows<FileRow>(
      "SELECT path, before_digest, after_digest, file_mode FROM candidate_files WHERE candidate_id = ? ORDER "
      "BY path",
      candidate_id);
}

asio::awaitable<Result<CandidateListResponse>> Candidates::list_candidates(CandidateListRequest request) {
  auto select = [](Connection& c, auto& ws) -> Result<CandidateListResponse> {
    auto ids = TRY(c.query_column<std::string>(
        "SELECT id FROM candidates WHERE workspace_id = ? ORDER BY created_at_ms DESC LIMIT ?", ws,
        LIST_LIMIT));
    CandidateListResponse out;
    // One more query per id, bounded by LIST_LIMIT. A failure on one candidate fails the whole
    // list.
    for (const auto& id : ids) out.candidates.push_back(TRY(candidate_info(c, id)));
    return out;
  };
  co_return co_await engine_.storage().read(select, std::move(request.workspace_id));
}

asio::awaitable<Result<CandidateDiffResponse>> Candidates::candidate_diff(CandidateRef request) {
  auto select = [](Connection& c, auto& id) -> Result<CandidateDiffResponse> {
    CandidateDiffResponse out;
    // Read before the files so that an unknown id ends in not_found instead of an empty diff.
    out.candidate = TRY(candidate_info(c, id));
    for (const auto& row : TRY(candidate_files(c, id))) out.files.push_back({row.path, kind_of(row)});
    return out;
  };
  co_return co_await engine_.storage().read(select, std::move(request.candidate_id));
}

asio::awaitable<Result<CandidateFileResponse>> Candidates::candidate_file(CandidateFileRequest request) {
  auto select = [](Connection& c, auto& request, auto& blobs) -> Result<CandidateFileResponse> {
    const auto rows = TRY(candidate_files(c, request.candidate_id));
    auto row =
        std::find_if(rows.begin(), rows.end(), [&](const FileRow& r) { return r.path == request.path; });
    // An unknown candidate also ends here, since its file list is empty.
    if (row == rows.end())
      return std::unexpected(EngineError::not_found("the candidate does not change this file"));
    CandidateFileResponse out;
    // Gives null for two different reasons: the file is absent on that side, or its bytes do not
    // decode as text. Only the second sets `binary`, so an added image comes back as before null,
    // after null, binary true. A blob that cannot be read fails the request.
    auto side = [&](const std::optional<std::string>& digest) -> Result<std::optional<std::string>> {
      if (!digest) return std::nullopt;
      auto bytes = TRY(blobs.get(*digest));
      auto decoded = text::decode(bytes);
      if (!decoded) {
        // One flag covers both sides: when only one of them fails to decode, the other's text is
        // still returned.
        out.binary = true;
        return std::nullopt;
      }
      return std::move(decoded->text);
    };
    out.before = TRY(side(row->before_digest));
    out.after = TRY(side(row->after_digest));
    return out;
  };
  co_return co_await engine_.storage().read(select, request, engine_.storage().blobs());
}

}  // namespace tarn_engine::candidates
