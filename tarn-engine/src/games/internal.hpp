// What the files of the games module share among themselves: statements run
// inside their blocking jobs, payload readers and the fixed numbers.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "domain/json/access.hpp"
#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/storage/sqlite.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::games {

inline constexpr std::int64_t LEASE_MS = 120000;
// The most a job's listed request takes as compact JSON: a hundred of them
// fit one frame.
inline constexpr std::size_t LISTED_BYTES = 32768;

// A job's request as lists show it, as compact JSON of at most LISTED_BYTES:
// without its "snapshot" document; when still longer, its longest members
// each cut to the text of their JSON with a note of what is left out (and
// the whole request so when its members are too many). Made once, with the
// job, on the blocking pool: a request may be megabytes.
std::string listed_request(const nlohmann::json& request);

// The saved document of a revision, on the job's connection (null for 0).
Result<nlohmann::json> read_snapshot(storage::Connection& c, const blobs::BlobStore& blobs,
                                     const std::string& project_id, std::int64_t revision);
// Its two steps: the blob of a saved revision with the size its row records
// (none when there is no such revision), and the document that blob holds,
// read no further than that size.
struct RevisionBlob {
  std::string digest;
  std::optional<std::int64_t> size;
};
Result<std::optional<RevisionBlob>> revision_blob(storage::Connection& c, const std::string& project_id,
                                                  std::int64_t revision);
Result<nlohmann::json> read_document(const blobs::BlobStore& blobs, const RevisionBlob& blob);

inline storage::SqlResult<std::int64_t> add_event(storage::Connection& c, const std::string& job_id,
                                                  std::string_view state, std::string_view summary,
                                                  std::int64_t at_ms) {
  return c.execute("INSERT INTO game_job_events(job_id,state,summary,at_ms) VALUES(?,?,?,?)", job_id, state,
                   summary, at_ms);
}

// A payload member read by key: a missing key or one of another type reads as "".
inline std::string payload_text(const nlohmann::json& payload, std::string_view key) {
  const nlohmann::json* found = tarn_domain::json::find_member(payload, key);
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

// The first `limit` characters (code points) of a text.
std::string first_chars(std::string_view text, std::size_t limit);

}  // namespace tarn_engine::games
