// A project's files in and out: "game.asset.put" (one checked file, or a
// build file under the lease of the job that made it), "game.asset.read" (in
// 256 KiB chunks), "game.build" and "game.release" (a local mark only).
#include <fmt/format.h>

#include <memory>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/games/internal.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/paths.hpp"

namespace tarn_engine::games {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::api::GameRequest;

namespace {

// Serves four project requests: storing a file, reading one back in pieces, looking up a build and
// marking a local release. An upload passes through game_asset_put, which checks path and encoded
// size, then decode_and_store on the blocking pool, then record_upload inside a write transaction.
// Only that last step consults the project's rows, so lease, limits and path conflicts are judged
// against the state being written to. The other three each run one lambda on a storage connection,
// with their arguments moved in.
constexpr std::size_t MAX_BASE64_BYTES = 3145728;
// Applies to the decoded bytes. A file of exactly 2097152 bytes takes 2796204 characters in padded
// base64, which fits under MAX_BASE64_BYTES; text that fills the encoded limit would decode to
// more than this, so both checks are needed.
constexpr std::size_t MAX_CONTENT_BYTES = 2097152;
constexpr std::size_t MAX_ATTRIBUTION_BYTES = 1000;
constexpr std::int64_t MAX_CONTENTS = 5000;
constexpr std::int64_t MAX_CONTENT_TOTAL = 268435456;
constexpr std::int64_t MAX_ASSET_ROWS = 5000;
// Not a multiple of three, so the base64 texts of successive chunks cannot simply be joined: a
// reader decodes each chunk and then joins the bytes.
constexpr std::uint64_t CHUNK_BYTES = 262144;

// The facts record_upload writes. The digest and size come from the stored content, not from the
// request, so a caller cannot state them wrongly.
struct Upload {
  std::string owner;
  std::string project_id;
  std::string path;
  std::string media_type;
  std::string provenance;
  std::string license;
  std::string digest;
  std::int64_t size = 0;
};

// Decoded, checked and stored on the blocking pool. The content stays in
// the blob store even when the upload is refused later.
struct Stored {
  std::string digest;
  std::int64_t size = 0;
};

Result<Stored> decode_and_store(std::shared_ptr<Engine>& self, const std::string& path,
                                const std::string& media, std::string& data, bool attribution_too_long) {
  auto content = util::decode_base64(data);
  data.clear();
  if (!content) return std::unexpected(EngineError::invalid("Invalid asset encoding."));
  // valid_asset receives the decoded bytes as well as the path and media type, so this test has to
  // wait until decoding is done. Like the attribution test below, it comes before the put, and
  // content refused by either never enters the blob store.
  if (content->empty() || content->size() > MAX_CONTENT_BYTES || !valid_asset(path, media, *content))
    return std::unexpected(EngineError::invalid("Invalid asset content."));
  if (attribution_too_long) return std::unexpected(EngineError::invalid("Asset attribution is too long."));
  auto digest = TRY(self->storage().blobs().put(std::string_view(*content)));
  return Stored{.digest = std::move(digest), .size = static_cast<std::int64_t>(content->size())};
}

// Runs in the write transaction, so the counts it reads and the rows it adds belong together.
// Build paths prove their lease first; then a new path is tested against the limits, and a known
// path must carry the same digest.
Result<void> record_upload(storage::Connection& c, const Upload& up, std::int64_t now) {
  if (up.path.starts_with("builds/")) {
    // Build files are only taken from the worker holding the job's current lease.
    const auto parts = paths::segments(up.path);
    // For "builds/job1/tok/index.html" the parts are "builds", "job1", "tok" and "index.html".
    // Missing parts become empty strings here, and the size test below demands at least one name
    // after the lease.
    const std::string job_id(parts.size() > 1 ? parts[1] : "");
    const std::string lease(parts.size() > 2 ? parts[2] : "");
    // The job must be running and match id, project, owner and lease together. A lease that ends
    // exactly at now still counts as held.
    auto held = TRY(c.query_one<std::int64_t>(
        "SELECT COUNT(*) FROM game_jobs WHERE id=? AND project_id=? AND owner=? AND lease_token=? AND "
        "lease_until_ms>=? AND state='RUNNING'",
        job_id, up.project_id, up.owner, lease, now));
    if (held != 1 || parts.size() < 4) return std::unexpected(conflict());
  }
  auto bound = TRY(c.query_optional<std::string>(
      "SELECT digest FROM game_assets WHERE project_id=? AND path=?", up.project_id, up.path));
  struct Totals {
    std::int64_t count = 0;
    std::int64_t size = 0;
  };
  using TotalsRow = TARN_COLUMNS(Totals, count, size);
  // Groups by digest so that content kept under several paths is counted once. COALESCE turns the
  // null sum of a project without assets into 0.
  auto totals = TRY(c.row<TotalsRow>(
      "SELECT COUNT(*), COALESCE(SUM(size),0) FROM (SELECT digest,MAX(size) AS size FROM game_assets WHERE "
      "project_id=? GROUP BY digest)",
      up.project_id));
  auto known = TRY(c.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM game_assets WHERE project_id=? AND digest=?", up.project_id, up.digest));
  auto asset_rows = TRY(c.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM game_assets WHERE project_id=? AND path LIKE 'assets/%'", up.project_id));
  // Limits apply only to a path not yet in use. Repeating an upload with the same path and content
  // therefore succeeds even when the project is full.
  if (!bound) {
    // Content the project already has costs nothing against the limits.
    const bool new_content = known == 0;
    // The minus one leaves room for the content about to be added: with 4999 contents held the
    // upload passes and makes 5000, with 5000 it is refused. The byte total includes the new size
    // already, so it is compared with the limit itself.
    const bool over_contents =
        new_content && totals &&
        (totals->count > MAX_CONTENTS - 1 || totals->size + up.size > MAX_CONTENT_TOTAL);
    // Rows are limited apart from contents, because known content under a new name adds no bytes
    // but still adds a row. Paths under "builds/" are not held to this row limit.
    const bool over_rows = up.path.starts_with("assets/") && asset_rows > MAX_ASSET_ROWS - 1;
    if (over_contents || over_rows)
      return std::unexpected(EngineError::invalid("This project exceeds its asset storage limit."));
  } else if (*bound != up.digest) {
    // A path keeps the content it was first stored with.
    return std::unexpected(conflict());
  }
  TRY(c.execute("INSERT OR IGNORE INTO blobs(digest,size,created_at_ms) VALUES(?,?,?)", up.digest, up.size,
                now));
  // For a repeated upload the row written first stays as it is, so provenance or license text sent
  // the second time does not replace the first.
  TRY(
      c.execute("INSERT OR IGNORE INTO "
                "game_assets(project_id,path,digest,media_type,size,provenance,license,created_at_ms) "
                "VALUES(?,?,?,?,?,?,?,?)",
                up.project_id, up.path, up.digest, up.media_type, up.size, up.provenance, up.license, now));
  return ok();
}

// A missing or non-string value falls back to the default text, while an empty string is kept as
// given. too_long is only ever set, never cleared, so one flag can collect the outcome of both
// calls; 1000 bytes pass and 1001 do not.
std::string attribution(const nlohmann::json& payload, std::string_view key, bool& too_long) {
  if (payload.is_object()) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) {
      if (it->get_ref<const std::string&>().size() > MAX_ATTRIBUTION_BYTES) too_long = true;
      return it->get<std::string>();
    }
  }
  return "user-provided";
}

}  // namespace

asio::awaitable<Result<nlohmann::json>> Games::game_asset_put(std::string owner, ProjectRow project,
                                                              GameRequest request) {
  nlohmann::json& payload = request.payload;
  std::string path = payload_text(payload, "path");
  std::string media = payload_text(payload, "media_type");
  std::string data;
  if (payload.is_object()) {
    auto it = payload.find("data_base64");
    // Moves the text out of the payload to avoid copying up to several megabytes. If the field is
    // missing, data stays empty and decode_and_store refuses it.
    if (it != payload.end() && it->is_string()) data = std::move(it->get_ref<std::string&>());
  }
  // Tests the encoded size and the path before any decoding is scheduled. The prefix rule matters
  // later: record_upload asks for a lease under "builds/" and counts rows under "assets/".
  if (data.size() > MAX_BASE64_BYTES || !safe_path(path) ||
      !(path.starts_with("assets/") || path.starts_with("builds/")))
    co_return std::unexpected(EngineError::invalid("Invalid asset path or size."));
  bool too_long = false;
  std::string provenance = attribution(payload, "provenance", too_long);
  std::string license = attribution(payload, "license", too_long);
  auto storing = runtime::run_blocking(&decode_and_store, engine_.shared_from_this(), path, media,
                                       std::move(data), too_long);
  auto stored_r = co_await std::move(storing);
  auto stored = CO_TRY(std::move(stored_r));

  Upload up{.owner = std::move(owner),
            .project_id = project.id,
            .path = path,
            .media_type = std::move(media),
            .provenance = std::move(provenance),
            .license = std::move(license),
            .digest = stored.digest,
            .size = stored.size};
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto recording = tx.run(&record_upload, std::move(up), now());
  auto recorded = co_await std::move(recording);
  CO_TRY(std::move(recorded));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return nlohmann::json{{"digest", stored.digest}, {"size", stored.size}, {"path", std::move(path)}};
}

asio::awaitable<Result<nlohmann::json>> Games::game_asset_read(ProjectRow project, GameRequest request) {
  std::string digest = payload_text(request.payload, "digest");
  // An offset that is absent or cannot be read as an unsigned integer counts as 0, so such a
  // request gets the first chunk.
  const std::uint64_t offset =
      tarn_domain::json::integer_as<std::uint64_t>(tarn_domain::json::member(request.payload, "offset"))
          .value_or(0);
  auto read = [](storage::Connection& c, std::shared_ptr<Engine>& self, const std::string& project,
                 const std::string& digest, std::uint64_t offset) -> Result<nlohmann::json> {
    auto held = TRY(c.query_one<std::int64_t>(
        "SELECT COUNT(*) FROM game_assets WHERE project_id=? AND digest=?", project, digest));
    // Only content the project holds under some path is read through it.
    if (held == 0) return std::unexpected(EngineError::not_found("Asset unavailable."));
    auto bytes = TRY(self->storage().blobs().get(digest));
    const std::uint64_t size = bytes.size();
    // Has to come before the arithmetic below, which relies on offset being at most size. An
    // offset equal to size is accepted and gives an empty chunk with done set.
    if (offset > size) return std::unexpected(EngineError::invalid("Invalid asset offset."));
    // For 600000 bytes, offset 0 ends at 262144 and offset 524288 ends at 600000. The second reply
    // is done, since 524288 + 262144 is past the size; next_offset is what the caller sends next.
    const std::uint64_t end = std::min(size, offset + CHUNK_BYTES);
    std::span<const std::uint8_t> chunk(bytes.data() + offset, end - offset);
    return nlohmann::json{{"data_base64", util::encode_base64(chunk)},
                          {"next_offset", end},
                          {"size", size},
                          {"done", offset + CHUNK_BYTES >= size}};
  };
  auto reading = engine_.storage().read(read, engine_.shared_from_this(), std::move(project.id),
                                        std::move(digest), offset);
  co_return co_await std::move(reading);
}

asio::awaitable<Result<nlohmann::json>> Games::game_build(ProjectRow project, GameRequest request) {
  auto select = [](storage::Connection& c, const std::string& project,
                   const std::string& build_id) -> Result<nlohmann::json> {
    struct Build {
      std::string id;
      std::int64_t revision = 0;
      std::string engine_revision, manifest;
    };
    using BuildRow = TARN_COLUMNS(Build, id, revision, engine_revision, manifest);
    // An empty build_id switches the id test off and selects the newest build, which is why the
    // value is bound twice. With an id given, only that build of this project can match.
    auto row = TRY(c.row<BuildRow>(
        "SELECT id,revision,engine_revision,manifest FROM game_builds WHERE project_id=? AND (?='' OR id=?) "
        "ORDER BY created_at_ms DESC LIMIT 1",
        project, build_id, build_id));
    // Having no matching build is a normal answer here, a JSON null, unlike in game_release, where
    // it is an error.
    if (!row) return nlohmann::json();
    auto manifest = tarn_domain::json::read_value(row->manifest);
    // A manifest that cannot be parsed is returned as null, and the other fields still reach the
    // caller.
    return nlohmann::json{{"id", row->id},
                          {"revision", row->revision},
                          {"engine_revision", row->engine_revision},
                          {"manifest", manifest ? std::move(*manifest) : nlohmann::json()}};
  };
  auto reading =
      engine_.storage().read(select, std::move(project.id), payload_text(request.payload, "build_id"));
  co_return co_await std::move(reading);
}

asio::awaitable<Result<nlohmann::json>> Games::game_release(ProjectRow project, GameRequest request) {
  if (payload_text(request.payload, "visibility") != "local")
    co_return std::unexpected(
        EngineError::invalid("Public publishing is not configured. Export a ZIP or create a local release."));
  auto release = [](storage::Connection& c, const std::string& project, const std::string& build_id,
                    std::int64_t now) -> Result<nlohmann::json> {
    // The project is part of the test, so a build id from another project is answered as
    // unavailable.
    auto count = TRY(c.query_one<std::int64_t>("SELECT COUNT(*) FROM game_builds WHERE project_id=? AND id=?",
                                               project, build_id));
    if (count != 1) return std::unexpected(EngineError::not_found("Build unavailable."));
    const std::string id = util::new_id("release");
    TRY(c.execute(
        "INSERT INTO game_releases(id,project_id,build_id,visibility,created_at_ms) VALUES(?,?,?,'local',?)",
        id, project, build_id, now));
    return nlohmann::json{{"id", id}, {"build_id", build_id}, {"visibility", "local"}, {"published", false}};
  };
  auto releasing = engine_.storage().read(release, std::move(project.id),
                                          payload_text(request.payload, "build_id"), now());
  co_return co_await std::move(releasing);
}

}  // namespace tarn_engine::games
