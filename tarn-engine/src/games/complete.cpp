// "game.complete": the worker's report on a leased job, settled in one write
// transaction. The lease is checked first; the job's final state follows from
// the report, a cancellation and whether the project moved on; a success
// stores what the job made (a revision, a build); the staged files are kept
// or dropped; the job is closed with one event. A refused report changes
// nothing: the worker may correct it while its lease lasts.
#include <fmt/format.h>

#include <memory>
#include <set>

#include "domain/json/access.hpp"
#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/games/internal.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/read_json.hpp"

namespace tarn_engine::games {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::api::GameRequest;

namespace {

// Measured on the document as written back to compact JSON, the same bytes that are stored, not on
// the report as it arrived.
constexpr std::size_t MAX_DOCUMENT_BYTES = 2097152;
constexpr std::size_t MAX_MANIFEST_ENTRIES = 1000;
// 100 MiB, compared with the sum of the sizes recorded for the listed files. A digest listed under
// two paths counts twice.
constexpr std::int64_t MAX_BUILD_BYTES = 104857600;

// The job and its project's head, both read on the completion's write transaction, so that settle
// can compare the head with the job's base revision before anything is stored.
struct Leased {
  JobRow job;
  std::int64_t head = 0;
};

// The lease end is inclusive: with lease_until_ms 5000 a report at 5000 is accepted and one at
// 5001 refused. Recovery in "game.claim" picks up leases with lease_until_ms below its own time,
// so at one instant a lease is either reportable or expired. CANCELLING is accepted too, since the
// worker's report is what closes a job cancelled while it ran.
Result<Leased> leased_job(storage::Connection& c, const std::string& job_id, const std::string& owner,
                          const std::string& lease, std::int64_t now) {
  auto job = TRY(c.row<JobRow>(
      fmt::format(
          "SELECT {} FROM game_jobs WHERE id=? AND owner=? AND lease_token=? AND lease_until_ms>=? AND "
          "state IN ('RUNNING','CANCELLING')",
          JOB_COLUMNS),
      job_id, owner, lease, now));
  // A wrong token, another owner, a lease run out and a closed job look alike.
  if (!job) return std::unexpected(conflict());
  auto head = TRY(c.query_one<std::int64_t>("SELECT head_revision FROM game_projects WHERE id=? AND owner=?",
                                            job->project_id, owner));
  return Leased{.job = std::move(*job), .head = head};
}

// How the job will end. The defaults describe a success; settle overwrites state and result where
// the job failed or was cancelled. The state goes unchanged into the job's row, its event and the
// answer.
struct Outcome {
  std::string state = "SUCCEEDED";
  nlohmann::json result;
  // The revision the result and build belong to: the job's base, or base + 1 once a new revision
  // is saved.
  std::int64_t target = 0;
  // A playtest's receipt is checked before its build is recorded.
  bool check_receipt = false;
};

// Leaves `out` untouched and returns false when the member is missing or is not an integer that
// fits.
bool integer(const nlohmann::json& object, std::string_view key, std::int64_t& out) {
  const auto n = tarn_domain::json::integer_as<std::int64_t>(tarn_domain::json::member(object, key));
  if (n) out = *n;
  return n.has_value();
}

// A GDevelop 5.6 document of build 283 or older, validated by the pinned engine.
bool supported_engine(const nlohmann::json& payload) {
  if (payload_text(payload, "engine_revision") != PINNED_ENGINE_REVISION) return false;
  auto snapshot = payload.find("snapshot");
  if (snapshot == payload.end() || !snapshot->is_object()) return false;
  auto layouts = snapshot->find("layouts");
  if (layouts == snapshot->end() || !layouts->is_array() || layouts->empty()) return false;
  auto version = snapshot->find("gdVersion");
  if (version == snapshot->end() || !version->is_object()) return false;
  std::int64_t major = 0, minor = 0, build = 0;
  // The numbers are compared only after all three were read. 5.6.283 passes; 5.6.284 and 5.7.0 do
  // not.
  return integer(*version, "major", major) && integer(*version, "minor", minor) &&
         integer(*version, "build", build) && major == 5 && minor == 6 && build <= 283;
}

// A new revision holding the payload's document.
Result<void> save_revision(storage::Connection& c, const blobs::BlobStore& blobs, const JobRow& job,
                           const nlohmann::json& payload, std::int64_t now) {
  // A refusal here is an error, not a FAILED outcome: it leaves game_complete before the commit,
  // so the job stays leased. Passing this check also means "snapshot" exists and is an object,
  // which the at() below relies on.
  if (!supported_engine(payload))
    return std::unexpected(EngineError::invalid("The worker did not validate a compatible engine project."));
  const std::string bytes = tarn_domain::json::write_value(payload.at("snapshot"));
  if (bytes.size() > MAX_DOCUMENT_BYTES)
    return std::unexpected(EngineError::invalid("Project exceeds the storage limit."));
  auto digest = TRY(blobs.put(std::string_view(bytes)));
  // The same document can be saved more than once, for example by a restore, and then its digest
  // already has a row; OR IGNORE keeps that row.
  TRY(c.execute("INSERT OR IGNORE INTO blobs(digest,size,created_at_ms) VALUES(?,?,?)", digest,
                static_cast<std::int64_t>(bytes.size()), now));
  // The worker's summary if it is a string, else the job's kind, cut to 300 code points rather
  // than bytes.
  const std::string summary = first_chars(payload.contains("summary") && payload["summary"].is_string()
                                              ? payload["summary"].get<std::string>()
                                              : job.kind,
                                          300);
  // Only "save" is recorded as a person's work; create, restore and operations count as the
  // agent's.
  const std::string_view author = job.kind == "save" ? "human" : "agent";
  TRY(c.execute(
      "INSERT INTO game_revisions(project_id,revision,parent_revision,snapshot_digest,author,job_id,summary,"
      "created_at_ms) VALUES(?,?,?,?,?,?,?,?)",
      job.project_id, job.base_revision + 1, job.base_revision, digest, author, job.id, summary, now));
  // The head_revision condition repeats the comparison settle made on this transaction: the head
  // moves only from the job's base, say from 4 to 5.
  TRY(c.execute("UPDATE game_projects SET head_revision=?,updated_at_ms=? WHERE id=? AND head_revision=?",
                job.base_revision + 1, now, job.project_id, job.base_revision));
  return ok();
}

// The build a successful job's manifest names, from the files it staged
// under its lease; then the result's revision, without document or manifest.
Result<void> record_build(storage::Connection& c, const JobRow& job, const std::string& lease, Outcome& out,
                          std::int64_t now) {
  // A reference: the edits below change the outcome that is later written to the job and returned.
  nlohmann::json& result = out.result;
  auto manifest = result.find("manifest");
  const bool listed = manifest != result.end() && manifest->is_array();
  // Only a "build" job must have a manifest. Other kinds may leave it out and get no build, but an
  // empty list from them still fails below for want of a start page.
  if (job.kind == "build" && (!listed || manifest->empty()))
    return std::unexpected(EngineError::invalid("The engine did not produce a playable build."));
  if (listed) {
    if (manifest->size() > MAX_MANIFEST_ENTRIES)
      return std::unexpected(EngineError::invalid("Build exceeds the file limit."));
    // The lease is part of the path, so files staged under an earlier lease of the same job are
    // not found. For job j1 and lease l1, "index.html" is looked up as "builds/j1/l1/index.html".
    const std::string staged = fmt::format("builds/{}/{}/", job.id, lease);
    std::set<std::string, std::less<>> seen;
    std::int64_t total = 0;
    bool start_page = false;
    for (const auto& entry : *manifest) {
      const std::string path = payload_text(entry, "path");
      const std::string digest = payload_text(entry, "digest");
      // A missing or non-text path reads as "", which safe_path refuses; a path listed twice fails
      // the insert.
      if (!safe_path(path) || !seen.insert(path).second)
        return std::unexpected(EngineError::invalid("Invalid build manifest."));
      // The size is taken from the stored asset, not from the manifest, and path and digest must
      // both match.
      auto size = TRY(c.query_optional<std::int64_t>(
          "SELECT size FROM game_assets WHERE project_id=? AND path=? AND digest=?", job.project_id,
          staged + path, digest));
      if (!size) return std::unexpected(EngineError::not_found("Build content was not stored."));
      total += *size;
      // Only the page at the build's root counts; "game/index.html" does not.
      start_page = start_page || path == "index.html";
    }
    if (total > MAX_BUILD_BYTES || !start_page)
      return std::unexpected(EngineError::invalid("Invalid or oversized build."));
    const std::string id = util::new_id("build");
    TRY(
        c.execute("INSERT INTO game_builds(id,project_id,revision,engine_revision,manifest,created_at_ms) "
                  "VALUES(?,?,?,?,?,?)",
                  id, job.project_id, out.target, PINNED_ENGINE_REVISION,
                  tarn_domain::json::write_value(*manifest), now));
    result["build_id"] = id;
  }
  // Replaces any revision the worker sent. The document and manifest are dropped because the
  // result is stored in the job's row.
  result["revision"] = out.target;
  result.erase("snapshot");
  result.erase("manifest");
  return ok();
}

// Steps up to the build, on the completion's transaction.
Result<Outcome> settle(storage::Connection& c, std::shared_ptr<Engine>& self, const Leased& leased,
                       const std::string& lease, nlohmann::json& payload, std::int64_t now) {
  // The order of the cases matters: a cancellation wins even over a reported success, then a
  // reported failure, then a moved head. Only after these may anything be stored. These endings
  // are outcomes, not errors, so the job is closed with them.
  const JobRow& job = leased.job;
  Outcome out{.target = job.base_revision};
  if (job.state == "CANCELLING") {
    out.state = "CANCELLED";
    out.result = {{"message", "Cancelled; the saved project is intact."}};
    return out;
  }
  // Success takes the boolean true: a missing "ok", 1 or "true" all count as failure.
  auto ok_mark = payload.is_object() ? payload.find("ok") : payload.end();
  if (!payload.is_object() || ok_mark == payload.end() || *ok_mark != true) {
    const std::string message = payload_text(payload, "message");
    // Tells an empty message the worker did send, which is kept, from none at all, which gets the
    // default text.
    const bool given = payload.is_object() && payload.contains("message") && payload["message"].is_string();
    out.state = "FAILED";
    out.result = {
        {"message", first_chars(given ? message : "The engine could not complete this job.", 1000)}};
    return out;
  }
  // With base 4 and head 5, another change was saved meanwhile, and base + 1 is already taken.
  if (leased.head != job.base_revision) {
    // Nothing the job produced is stored.
    out.state = "FAILED";
    out.result = {{"message", "The project changed while this job ran. Reload and retry."},
                  {"conflict", true}};
    return out;
  }
  // The receipt check is a coroutine of another module and cannot run inside this blocking step.
  // game_complete awaits it, then records the build through build_after_receipt.
  if (job.kind == "playtest") {
    out.check_receipt = true;
    out.result = std::move(payload);
    return out;
  }
  if (job.kind == "create" || job.kind == "save" || job.kind == "restore" || job.kind == "operations") {
    TRY(save_revision(c, self->storage().blobs(), job, payload, now));
    out.target = job.base_revision + 1;
  }
  // Moved only now, since save_revision still reads the payload.
  out.result = std::move(payload);
  TRY(record_build(c, job, lease, out, now));
  return out;
}

Result<Outcome> build_after_receipt(storage::Connection& c, const JobRow& job, const std::string& lease,
                                    Outcome& out, std::int64_t now) {
  TRY(record_build(c, job, lease, out, now));
  return std::move(out);
}

// Clearing the token and leaving the leased states means a second report with the same lease no
// longer matches in leased_job and gets the conflict error.
Result<void> close_job(storage::Connection& c, const std::string& job_id, const Outcome& out,
                       std::int64_t now) {
  TRY(c.execute("UPDATE game_jobs SET state=?,result=?,lease_token=NULL,updated_at_ms=? WHERE id=?",
                out.state, tarn_domain::json::write_value(out.result), now, job_id));
  TRY(add_event(c, job_id, out.state,
                out.state == "SUCCEEDED" ? "Engine validation completed"
                                         : "Saved project retained; inspect job details",
                now));
  return ok();
}

}  // namespace

asio::awaitable<Result<nlohmann::json>> Games::game_complete(std::string owner, GameRequest request) {
  auto job_id = CO_TRY(text(request.job_id, "a job"));
  auto lease = CO_TRY(text(request.lease_token, "a lease"));
  // One reading of the clock serves the lease check and all stamps, so a lease valid here does not
  // run out halfway through the work.
  const std::int64_t at = now();
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto loading = tx.run(&leased_job, job_id, std::move(owner), lease, at);
  auto leased_r = co_await std::move(loading);
  auto leased = CO_TRY(std::move(leased_r));
  const std::string project_id = leased.job.project_id;

  auto settling = tx.run(&settle, engine_.shared_from_this(), leased, lease, std::move(request.payload), at);
  auto outcome_r = co_await std::move(settling);
  auto outcome = CO_TRY(std::move(outcome_r));
  if (outcome.check_receipt) {
    auto parsing = util::read_json_on_pool(leased.job.request);
    auto stored = co_await std::move(parsing);
    // An error here, as in the steps below, returns before the commit and leaves the job
    // unsettled.
    if (!stored) co_return std::unexpected(EngineError::corruption("Invalid playtest request."));
    if (!playtests_)
      co_return std::unexpected(
          EngineError::storage("no playtest checks are registered with the game store"));
    // The result is passed without a move because record_build still needs its manifest.
    auto checking = playtests_->validate_playtest_receipt(
        tx, job_id, lease, project_id, leased.job.base_revision, std::move(*stored), outcome.result);
    auto checked = co_await std::move(checking);
    CO_TRY(std::move(checked));
    auto building = tx.run(&build_after_receipt, leased.job, lease, std::move(outcome), at);
    auto built_r = co_await std::move(building);
    outcome = CO_TRY(std::move(built_r));
  }
  const bool succeeded = outcome.state == "SUCCEEDED";
  // Must follow the recording of the build: record_build looks the files up under their staged
  // paths, and this step keeps them under another path or drops them. FAILED and CANCELLED both
  // drop them.
  auto finishing =
      finish_build_assets(tx, project_id, job_id, lease, engine_.storage().data_dir(), succeeded);
  auto finished = co_await std::move(finishing);
  CO_TRY(std::move(finished));
  auto closing = tx.run(&close_job, job_id, outcome, at);
  auto closed = co_await std::move(closing);
  CO_TRY(std::move(closed));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  // The result is moved out only after close_job has written it and the commit has succeeded.
  co_return nlohmann::json{{"state", outcome.state}, {"result", std::move(outcome.result)}};
}

}  // namespace tarn_engine::games
