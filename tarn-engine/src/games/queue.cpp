// The leased job queue: "game.claim" (which first recovers the jobs whose
// lease ran out), "game.heartbeat", "game.cancel", "game.import.ready",
// "game.jobs" and "game.events". Everything lives in game_jobs and
// game_job_events; a job changes state only inside a write transaction, the
// heartbeat's one guarded update excepted.
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"
#include "domain/protocol/envelope.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/games/internal.hpp"
#include "tarn-engine/src/games/unreadable.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/fit_texts.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::games {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::api::GameRequest;

namespace {

constexpr std::string_view RECOVERY_RESULT =
    R"({"message":"The worker stopped. The saved project is intact."})";
constexpr std::string_view TOO_LARGE_RESULT =
    R"({"message":"This job's request and saved project are too large to hand to the worker in one message. )"
    R"(Submit a smaller change."})";

// A frame less room for the envelope around the body.
constexpr std::size_t ANSWER_BYTES = tarn_domain::protocol::MAX_FRAME_BYTES - 65'536;
// What a claim answer holds beside the request, result, document and name.
constexpr std::size_t CLAIM_FIELDS_BYTES = 4096;

struct Expired {
  std::string id;
  std::string project_id;
  std::optional<std::string> lease_token;
  std::int64_t attempts = 0;
  std::string state;
};
using ExpiredRow = TARN_COLUMNS(Expired, id, project_id, lease_token, attempts, state);

Result<std::vector<Expired>> expired_leases(storage::Connection& c, const std::string& owner,
                                            std::int64_t now) {
  return c.rows<ExpiredRow>(
      "SELECT id,project_id,lease_token,attempts,state FROM game_jobs WHERE owner=? AND state IN "
      "('RUNNING','CANCELLING') AND lease_until_ms<?",
      owner, now);
}

constexpr std::string_view UNCLAIMABLE_SUMMARY = "Cannot be handed to the worker; inspect job details";

std::string unclaimable_result(std::string_view reason) {
  std::string message = fmt::format("This job cannot be handed to the worker: {}", reason);
  if (!message.ends_with('.')) message += '.';
  return tarn_domain::json::write_value(nlohmann::json{{"message", std::move(message)}});
}

// Why a job's claim answer cannot be made.
struct Unclaimable {
  // The job's result and event, should it fail.
  std::string result;
  std::string_view summary = UNCLAIMABLE_SUMMARY;
  // What failed, as each claim that meets it says it.
  std::string error;
  // No later claim would fare better: nothing about the job changes while it
  // waits. Otherwise its base document failed to read with an error that may
  // pass.
  bool lasting = true;
};

// What a claim finds before it takes the writer: the oldest job it may hand
// out and the parts of its answer, read and parsed here, or why they cannot
// be made. The request, the revision's document and the project's name of
// a job never change, so they hold when its row is checked again inside.
struct Found {
  JobRow row;  // its request moved into `request`
  nlohmann::json request;
  nlohmann::json snapshot;
  std::string name;
  // The blob of the base document, when the claim tried it, and whether it
  // read whole.
  std::optional<std::string> digest;
  bool read = false;
  std::optional<Unclaimable> unclaimable;
};

// Whether the claim answer of a job fits a frame. Its request, result and
// the base revision's document (its recorded size, if any) are stored in
// the writer's own compact form, so their stored sizes are what the
// answer's members take.
bool claim_fits(const JobRow& row, const std::optional<RevisionBlob>& blob,
                const std::optional<std::string>& name) {
  // A document without its size fails the answer when it is read; one whose
  // file holds more than its size is damaged, not large.
  const std::uint64_t document =
      blob && blob->size ? static_cast<std::uint64_t>(std::max<std::int64_t>(*blob->size, 0)) : 0;
  const std::uint64_t answer = row.request.size() + (row.result ? row.result->size() : 0) + document +
                               (name ? name->size() : 0) + CLAIM_FIELDS_BYTES;
  return answer <= ANSWER_BYTES;
}

// The parts of a found job's answer. A failure, which is the job's own (its
// request, revision, document or project no longer reads), is noted on it.
void read_parts(const blobs::BlobStore& blobs, const std::optional<RevisionBlob>& blob,
                std::optional<std::string> name, Found& found) {
  const auto cannot = [&](std::string error, bool lasting) {
    found.unclaimable = Unclaimable{.result = unclaimable_result(error), .error = error, .lasting = lasting};
  };
  auto request = tarn_domain::json::read_value(found.row.request);
  std::string().swap(found.row.request);
  if (!request) return cannot("Invalid saved game request.", true);
  found.request = std::move(*request);
  if (found.row.base_revision != 0) {
    if (!blob) return cannot("Revision is unavailable.", true);
    found.digest = blob->digest;
    util::pause_point("games.claim.document");
    auto document = read_document(blobs, *blob);
    if (!document) {
      const EngineError& e = document.error();
      // Corruption (a blob missing, damaged or not matching its digest)
      // stays; an I/O error may pass.
      if (e.code != tarn_domain::protocol::ErrorCode::IoError) return cannot(e.message, true);
      return cannot(fmt::format("blob {} cannot be read: {}", blob->digest, e.message), false);
    }
    found.read = true;
    found.snapshot = std::move(*document);
  }
  if (!name) return cannot("Game project is unavailable.", true);
  found.name = std::move(*name);
}

// The oldest queued job of a project with nothing running, other than those
// this claim passed over (a JSON array of ids), and its answer's parts.
Result<std::optional<Found>> find_claimable(storage::Connection& c, std::shared_ptr<Engine>& self,
                                            const std::string& owner, const std::string& passed) {
  const std::string pick = fmt::format(
      "SELECT {} FROM game_jobs j WHERE j.owner=? AND j.state='QUEUED' AND NOT EXISTS(SELECT 1 FROM "
      "game_jobs a WHERE a.project_id=j.project_id AND a.state IN ('RUNNING','CANCELLING')) "
      "AND j.id NOT IN (SELECT value FROM json_each(?)) ORDER BY j.created_at_ms LIMIT 1",
      JOB_COLUMNS);
  auto row = TRY(c.row<JobRow>(pick, owner, passed));
  if (!row) return std::optional<Found>();
  Found found{.row = std::move(*row)};
  std::optional<RevisionBlob> blob;
  if (found.row.base_revision != 0)
    blob = TRY(revision_blob(c, found.row.project_id, found.row.base_revision));
  auto name = TRY(c.query_optional<std::string>("SELECT name FROM game_projects WHERE id=? AND owner=?",
                                                found.row.project_id, owner));
  if (!claim_fits(found.row, blob, name))
    found.unclaimable = Unclaimable{.result = std::string(TOO_LARGE_RESULT),
                                    .summary = "Too large for the worker; saved revisions retained"};
  else
    read_parts(self->storage().blobs(), blob, std::move(name), found);
  return std::optional<Found>(std::move(found));
}

// What of a found job may have changed since it was read.
struct Current {
  std::int64_t attempts = 0;
  std::int64_t updated_at_ms = 0;
  std::optional<std::string> result;
};
using CurrentRow = TARN_COLUMNS(Current, attempts, updated_at_ms, result);

// A found job checked again inside the writer: none when it is no longer
// queued or its project has a job running now.
Result<std::optional<Current>> still_claimable(storage::Connection& c, const std::string& id) {
  return c.row<CurrentRow>(
      "SELECT j.attempts,j.updated_at_ms,j.result FROM game_jobs j WHERE j.id=? AND j.state='QUEUED' AND NOT "
      "EXISTS(SELECT 1 FROM game_jobs a WHERE a.project_id=j.project_id AND a.state IN "
      "('RUNNING','CANCELLING'))",
      id);
}

// Leases a found job: the row as it was before, none when it changed.
Result<std::optional<Current>> lease_found(storage::Connection& c, const std::string& id,
                                           const std::string& lease_token, std::int64_t now) {
  auto current = TRY(still_claimable(c, id));
  if (!current) return current;
  TRY(c.execute(
      "UPDATE game_jobs SET "
      "state='RUNNING',lease_token=?,lease_until_ms=?,attempts=attempts+1,updated_at_ms=? WHERE id=?",
      lease_token, now + LEASE_MS, now, id));
  TRY(add_event(c, id, "RUNNING", "Validating with the GDevelop engine", now));
  return current;
}

// Fails a found job with its note; false when it changed.
Result<bool> fail_found(storage::Connection& c, const std::string& id, const std::string& result,
                        const std::string& summary, std::int64_t now) {
  if (!TRY(still_claimable(c, id))) return false;
  TRY(c.execute("UPDATE game_jobs SET state='FAILED',result=?,updated_at_ms=? WHERE id=?", result, now, id));
  TRY(add_event(c, id, "FAILED", summary, now));
  return true;
}

Result<void> recover(storage::Connection& c, const std::vector<Expired>& expired, std::int64_t now) {
  for (const auto& job : expired) {
    const std::string_view state = job.state == "CANCELLING" ? "CANCELLED"
                                   : job.attempts > 1        ? "FAILED"
                                                             : "QUEUED";
    TRY(c.execute("UPDATE game_jobs SET state=?,lease_token=NULL,result=?,updated_at_ms=? WHERE id=?", state,
                  RECOVERY_RESULT, now, job.id));
    TRY(add_event(c, job.id, state, "Worker recovery; saved revisions retained", now));
  }
  return ok();
}

// The jobs whose lease ran out before `now` get their new states, with the
// files staged under their leases settled, in one write transaction taken
// only when a read sees such a job.
asio::awaitable<Result<void>> recover_expired(Engine& engine, std::string owner, std::int64_t now) {
  auto looking = engine.storage().read(&expired_leases, owner, now);
  auto seen_r = co_await std::move(looking);
  const auto seen = CO_TRY(std::move(seen_r));
  if (seen.empty()) co_return ok();
  auto tx_r = co_await engine.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto finding = tx.run(&expired_leases, std::move(owner), now);
  auto expired_r = co_await std::move(finding);
  auto expired = CO_TRY(std::move(expired_r));
  for (const auto& job : expired) {
    if (!job.lease_token) continue;
    auto settling =
        finish_build_assets(tx, job.project_id, job.id, *job.lease_token, engine.storage().data_dir(), false);
    auto settled = co_await std::move(settling);
    CO_TRY(std::move(settled));
  }
  auto recovering = tx.run(&recover, std::move(expired), now);
  auto recovered = co_await std::move(recovering);
  CO_TRY(std::move(recovered));
  co_return co_await tx.commit();
}

// When the whole list would not fit a frame, the longest requests and
// results are cut to one length, each then shown as the text of its JSON
// naming the bytes it leaves out.
void fit_jobs(nlohmann::json& jobs) {
  const std::size_t whole = tarn_domain::json::write_value(nlohmann::json{{"jobs", jobs}}).size();
  if (whole <= ANSWER_BYTES) return;
  struct Value {
    nlohmann::json* value;
    std::string text;
    std::size_t size;
  };
  std::vector<Value> values;
  std::size_t taken = 0;
  for (auto& job : jobs)
    for (const char* key : {"request", "result"}) {
      nlohmann::json* v = &job[key];
      std::string text = tarn_domain::json::write_value(*v);
      taken += text.size();
      const std::size_t size = util::json_size(text);
      values.push_back(Value{v, std::move(text), size});
    }
  std::vector<std::string*> texts;
  for (auto& v : values) texts.push_back(&v.text);
  const std::size_t rest = whole > taken ? whole - taken : 0;
  // A value counted as a text is counted with its escapes: never less than it takes.
  util::fit_texts(texts, rest < ANSWER_BYTES ? ANSWER_BYTES - rest : 0);
  for (auto& v : values)
    if (util::json_size(v.text) != v.size) *v.value = std::move(v.text);
}

// A listing, and the listed forms it made for jobs kept before theirs were
// stored (job id, form).
struct Listing {
  nlohmann::json value;
  std::vector<std::pair<std::string, std::string>> made;
};

// The job form of a listed row. A row kept before its small listed form was
// stored has it made here, on the pool, from what the row holds, and noted
// to be stored: that whole parse happens once per job.
nlohmann::json listed_job(ListedJobRow& row, std::vector<std::pair<std::string, std::string>>& made) {
  if (!row.listed || row.request.size() > LISTED_BYTES) {
    auto whole = tarn_domain::json::read_value(row.request);
    row.request = listed_request(whole ? *whole : nlohmann::json());
    made.emplace_back(row.id, row.request);
  }
  return job_value(row);
}

// Stores the listed forms a listing made. The listing stands without them: a
// form not stored (the database busy) is made again by the next.
asio::awaitable<void> store_listed(Engine& engine, std::vector<std::pair<std::string, std::string>> made) {
  if (made.empty()) co_return;
  auto store = [](storage::Connection& c,
                  const std::vector<std::pair<std::string, std::string>>& made) -> Result<void> {
    for (const auto& [id, listed] : made)
      TRY(c.execute("UPDATE game_jobs SET listed_request=? WHERE id=?", listed, id));
    return ok();
  };
  auto storing = engine.storage().write(store, std::move(made));
  auto stored = co_await std::move(storing);
  (void)stored;
}

}  // namespace

// Everything a claim reads and parses (the whole request, the base
// document) happens before it takes the writer, which it holds only to check
// the found job again and lease it (or fail it). A job whose answer cannot
// be made is passed over, so the jobs queued after it are still handed out.
asio::awaitable<Result<nlohmann::json>> Games::game_claim(std::string owner) {
  const std::int64_t at = now();
  auto recovering = recover_expired(engine_, owner, at);
  auto recovered = co_await std::move(recovering);
  CO_TRY(std::move(recovered));
  nlohmann::json passed = nlohmann::json::array();
  UnreadableJobs& unreadable = *unreadable_;
  unreadable.claim_begins();
  // The last error that may pass this claim met.
  std::optional<std::string> met;
  for (;;) {
    auto finding = engine_.storage().read(&find_claimable, engine_.shared_from_this(), owner,
                                          tarn_domain::json::write_value(passed));
    auto found_r = co_await std::move(finding);
    auto found = CO_TRY(std::move(found_r));
    const auto seen = UnreadableJobs::Clock::now();
    if (!found) {
      // Nothing to hand out, and most reads fail: the claim fails, not the jobs.
      if (met && unreadable.store_failing(seen))
        co_return std::unexpected(EngineError(
            tarn_domain::protocol::ErrorCode::IoError, tarn_domain::protocol::RetryClass::AFTER_BACKOFF,
            fmt::format("Saved game projects cannot be read now: {}", *met)));
      co_return nlohmann::json();
    }
    // A request or document parsed for nothing is freed where it was parsed.
    runtime::FreedOnPool parsed(found->request, found->snapshot);
    const std::string id = found->row.id;
    if (found->read) unreadable.read(*found->digest, seen);
    if (found->unclaimable && !found->unclaimable->lasting) {
      met = found->unclaimable->error;
      if (!unreadable.failed(id, found->digest.value_or(""), found->unclaimable->error, seen)) {
        passed.push_back(id);
        continue;
      }
    }
    auto tx_r = co_await engine_.storage().write_tx();
    auto tx = CO_TRY(std::move(tx_r));
    if (found->unclaimable) {
      auto failing = tx.run(&fail_found, id, std::move(found->unclaimable->result),
                            std::string(found->unclaimable->summary), at);
      auto failed_r = co_await std::move(failing);
      const bool failed = CO_TRY(std::move(failed_r));
      auto committed = co_await tx.commit();
      CO_TRY(std::move(committed));
      if (failed) unreadable.forget(id);
      continue;
    }
    std::string lease_token = util::new_id("lease");
    auto leasing = tx.run(&lease_found, id, lease_token, at);
    auto current_r = co_await std::move(leasing);
    auto current = CO_TRY(std::move(current_r));
    // Taken or changed since it was read: the queue is looked at again.
    if (!current) continue;
    auto committed = co_await tx.commit();
    CO_TRY(std::move(committed));
    unreadable.forget(id);
    // The job as it was read before the lease was taken, with its whole request.
    JobRow& row = found->row;
    row.attempts = current->attempts;
    row.updated_at_ms = current->updated_at_ms;
    row.result = std::move(current->result);
    nlohmann::json answer = job_value(row);
    answer["request"] = std::move(found->request);
    answer["state"] = "RUNNING";
    answer["snapshot"] = std::move(found->snapshot);
    answer["name"] = std::move(found->name);
    answer["lease_token"] = std::move(lease_token);
    co_return answer;
  }
}

asio::awaitable<Result<nlohmann::json>> Games::game_heartbeat(std::string owner, GameRequest request) {
  auto job_id = CO_TRY(text(request.job_id, "a job"));
  auto lease = CO_TRY(text(request.lease_token, "a lease"));
  auto extend = [](storage::Connection& c, const std::string& job_id, const std::string& owner,
                   const std::string& lease, std::int64_t now) {
    return c.execute(
        "UPDATE game_jobs SET lease_until_ms=?,updated_at_ms=? WHERE id=? AND owner=? AND lease_token=? AND "
        "state='RUNNING' AND lease_until_ms>=?",
        now + LEASE_MS, now, job_id, owner, lease, now);
  };
  auto extending =
      engine_.storage().read(extend, std::move(job_id), std::move(owner), std::move(lease), now());
  auto changed_r = co_await std::move(extending);
  const auto changed = CO_TRY(std::move(changed_r));
  co_return nlohmann::json{{"continue", changed == 1}};
}

asio::awaitable<Result<nlohmann::json>> Games::game_cancel(std::string owner, GameRequest request) {
  auto job_id = CO_TRY(text(request.job_id, "a job"));
  auto cancel = [](storage::Connection& c, const std::string& job_id, const std::string& owner,
                   std::int64_t now) -> Result<nlohmann::json> {
    auto state = TRY(
        c.query_optional<std::string>("SELECT state FROM game_jobs WHERE id=? AND owner=?", job_id, owner));
    if (!state) return std::unexpected(EngineError::not_found("Job unavailable."));
    std::string next = *state;
    if (next == "RUNNING")
      next = "CANCELLING";
    else if (next == "QUEUED" || next == "IMPORTING")
      next = "CANCELLED";
    // Written even when nothing changes: cancelling a finished job is harmless.
    TRY(c.execute("UPDATE game_jobs SET state=?,updated_at_ms=? WHERE id=?", next, now, job_id));
    TRY(add_event(c, job_id, next, "Cancellation requested", now));
    return nlohmann::json{{"state", next}};
  };
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto running = tx.run(cancel, std::move(job_id), std::move(owner), now());
  auto answer_r = co_await std::move(running);
  auto answer = CO_TRY(std::move(answer_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return answer;
}

asio::awaitable<Result<nlohmann::json>> Games::game_import_ready(std::string owner, GameRequest request) {
  auto job_id = CO_TRY(text(request.job_id, "an import job"));
  auto ready = [](storage::Connection& c, const std::string& job_id, const std::string& owner,
                  std::int64_t now) -> Result<nlohmann::json> {
    const std::string select =
        fmt::format("SELECT {} FROM game_jobs WHERE id=? AND owner=? AND kind='create'", JOB_COLUMNS);
    auto job = TRY(c.row<JobRow>(select, job_id, owner));
    if (!job) return std::unexpected(EngineError::not_found("Import unavailable."));
    auto request = tarn_domain::json::read_value(job->request);
    if (!request) return std::unexpected(EngineError::corruption("Import cannot be read."));
    if (payload_text(*request, "template") != "import")
      return std::unexpected(EngineError::invalid("Choose an imported project."));
    const nlohmann::json* files = nullptr;
    if (request->is_object()) {
      auto snapshot = request->find("snapshot");
      if (snapshot != request->end() && snapshot->is_object()) {
        auto outer = snapshot->find("resources");
        if (outer != snapshot->end() && outer->is_object()) {
          auto inner = outer->find("resources");
          if (inner != outer->end() && inner->is_array()) files = &*inner;
        }
      }
    }
    if (files) {
      for (const auto& entry : *files) {
        const std::string file = payload_text(entry, "file");
        const auto stored = safe_path(file)
                                ? TRY(c.query_one<std::int64_t>(
                                      "SELECT COUNT(*) FROM game_assets WHERE project_id=? AND path=?",
                                      job->project_id, file))
                                : 0;
        if (stored == 0)
          return std::unexpected(EngineError::invalid("Import every resource before preparing the project."));
      }
    }
    if (job->state == "IMPORTING" || job->state == "FAILED" || job->state == "CANCELLED") {
      auto head = TRY(
          c.query_one<std::int64_t>("SELECT head_revision FROM game_projects WHERE id=?", job->project_id));
      // An import is only prepared into an empty project.
      if (head != 0) return std::unexpected(conflict());
      TRY(
          c.execute("UPDATE game_jobs SET "
                    "state='QUEUED',result=NULL,attempts=0,lease_token=NULL,updated_at_ms=? WHERE id=?",
                    now, job_id));
      TRY(add_event(c, job_id, "QUEUED", "Imported resources are ready", now));
    }
    auto after = TRY(c.row<JobRow>(fmt::format("SELECT {} FROM game_jobs WHERE id=?", JOB_COLUMNS), job_id));
    if (!after) return std::unexpected(EngineError::not_found("Import unavailable."));
    return job_value(*after);
  };
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto running = tx.run(ready, std::move(job_id), std::move(owner), now());
  auto answer_r = co_await std::move(running);
  auto answer = CO_TRY(std::move(answer_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return answer;
}

asio::awaitable<Result<nlohmann::json>> Games::game_jobs(std::string owner, ProjectRow project) {
  auto select = [](storage::Connection& c, const std::string& project,
                   const std::string& owner) -> Result<Listing> {
    auto rows = TRY(c.rows<ListedJobRow>(
        fmt::format(
            "SELECT {} FROM game_jobs WHERE project_id=? AND owner=? ORDER BY created_at_ms DESC LIMIT 100",
            LISTED_JOB_COLUMNS),
        project, owner));
    Listing out;
    nlohmann::json jobs = nlohmann::json::array();
    for (auto& row : rows) jobs.push_back(listed_job(row, out.made));
    fit_jobs(jobs);
    out.value = nlohmann::json{{"jobs", std::move(jobs)}};
    return out;
  };
  auto reading = engine_.storage().read(select, std::move(project.id), std::move(owner));
  auto listing_r = co_await std::move(reading);
  auto listing = CO_TRY(std::move(listing_r));
  auto storing = store_listed(engine_, std::move(listing.made));
  co_await std::move(storing);
  co_return std::move(listing.value);
}

asio::awaitable<Result<nlohmann::json>> Games::game_job(std::string project_id, std::string job_id) {
  auto owning = game_owner();
  auto owner_r = co_await std::move(owning);
  auto owner = CO_TRY(std::move(owner_r));
  auto id = CO_TRY(text(project_id, "a project"));
  auto loading = game_project_row(std::move(id), owner);
  auto project_r = co_await std::move(loading);
  auto project = CO_TRY(std::move(project_r));
  auto select = [](storage::Connection& c, const std::string& project, const std::string& owner,
                   const std::string& job) -> Result<Listing> {
    auto row = TRY(c.row<ListedJobRow>(
        fmt::format("SELECT {} FROM game_jobs WHERE id=? AND project_id=? AND owner=?", LISTED_JOB_COLUMNS),
        job, project, owner));
    Listing out;
    if (row) out.value = listed_job(*row, out.made);
    return out;
  };
  auto reading = engine_.storage().read(select, std::move(project.id), std::move(owner), std::move(job_id));
  auto listing_r = co_await std::move(reading);
  auto listing = CO_TRY(std::move(listing_r));
  auto storing = store_listed(engine_, std::move(listing.made));
  co_await std::move(storing);
  co_return std::move(listing.value);
}

asio::awaitable<Result<nlohmann::json>> Games::game_events(std::string owner, ProjectRow project,
                                                           GameRequest request) {
  struct Event {
    std::int64_t seq = 0;
    std::string job_id, state, summary;
    std::int64_t at_ms = 0;
  };
  using EventRow = TARN_COLUMNS(Event, seq, job_id, state, summary, at_ms);
  auto select = [](storage::Connection& c, const std::string& project, const std::string& owner,
                   std::int64_t after) -> Result<nlohmann::json> {
    auto rows = TRY(c.rows<EventRow>(
        "SELECT e.seq,e.job_id,e.state,e.summary,e.at_ms FROM game_job_events e JOIN game_jobs j ON "
        "e.job_id=j.id WHERE j.project_id=? AND j.owner=? AND e.seq>? ORDER BY e.seq LIMIT 200",
        project, owner, after));
    nlohmann::json events = nlohmann::json::array();
    for (auto& e : rows)
      events.push_back({{"seq", e.seq},
                        {"job_id", e.job_id},
                        {"state", e.state},
                        {"summary", e.summary},
                        {"at_ms", e.at_ms}});
    return nlohmann::json{{"events", std::move(events)}};
  };
  const std::int64_t after = request.after_seq ? *request.after_seq : 0;
  auto reading = engine_.storage().read(select, std::move(project.id), std::move(owner), after);
  co_return co_await std::move(reading);
}

}  // namespace tarn_engine::games
