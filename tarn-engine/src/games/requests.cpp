// game_request: the owner key, the method by name, its required fields and
// project, then the method; and the project methods "game.list", "game.get",
// "game.create" and "game.submit" with their repeat-safe job creation.
#include <fmt/format.h>

#include <array>
#include <memory>

#include "domain/json/utf8.hpp"
#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/games/internal.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/registry.hpp"

namespace tarn_engine::games {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::api::GameRequest;

namespace {

// Starters that "game.create" accepts in the payload's "template". "import" passes the same check
// but gives the job another first state.
constexpr std::array<std::string_view, 4> TEMPLATES = {"platformer", "arena", "runner", "import"};
// Kinds a caller may name in "game.submit". "retry" is not here because it is swapped for the
// earlier job's kind before this list is searched.
constexpr std::array<std::string_view, 6> SUBMIT_KINDS = {"save",    "operations", "build",
                                                          "restore", "validate",   "playtest"};
// Limit on the payload as serialized by texts_of, in bytes. The test is "greater than", so a
// payload of exactly 4194304 bytes still passes and 4194305 fails.
constexpr std::size_t MAX_PAYLOAD_BYTES = 4194304;

// What a job keeps of the request that made it: the digest of the whole
// request, the text of the payload it carries, and the size of the payload as
// submitted. Made on the blocking pool: a payload may be megabytes.
struct Texts {
  std::string digest;
  std::string request;
  // The request as lists show it (listed_request).
  std::string listed;
  // Measured on what the caller sent, so for a retry it is the size of the short retry payload and
  // not of the request it brings back.
  std::size_t submitted_bytes = 0;
  nlohmann::json working;
};

// Uses up both arguments: the payload or the replacement is moved into the result. When `working`
// holds a value, it takes the payload's place as the job's request, while the digest and the size
// still describe what was submitted.
Texts texts_of(GameRequest& request, std::optional<nlohmann::json>& working) {
  Texts out;
  // The digest has to come before the payload is moved out below. Taken afterwards, it would cover
  // an emptied payload, and requests that differ only there would look the same to `repeated`.
  out.digest = util::digest_hex(tarn_domain::json::to_text(request));
  const std::string submitted = tarn_domain::json::write_value(request.payload);
  out.submitted_bytes = submitted.size();
  if (working) {
    out.request = tarn_domain::json::write_value(*working);
    out.working = std::move(*working);
  } else {
    out.request = submitted;
    out.working = std::move(request.payload);
  }
  // Read from out.working, which both branches have filled by now, so a retry is listed by the
  // request it repeats.
  out.listed = listed_request(out.working);
  return out;
}

// What "game.create" and "game.submit" answer about the job they made.
nlohmann::json made_job(std::string id, std::string project_id, std::string state,
                        std::int64_t base_revision) {
  // Shared by the first answer and the repeated one, so both have the same four fields.
  return nlohmann::json{{"id", std::move(id)},
                        {"project_id", std::move(project_id)},
                        {"state", std::move(state)},
                        {"base_revision", base_revision}};
}

// The first statement of a job-creating transaction: the job this owner's
// command id already made, when the request is the same; a conflict when not.
// A repeat answers as the first did (with the job's state now): a request
// near the frame's size must still learn its job, so the answer never
// carries the request.
Result<std::optional<nlohmann::json>> repeated(storage::Connection& c, const std::string& owner,
                                               const std::string& command_id, const std::string& digest) {
  struct Made {
    std::string id, project_id, state;
    std::int64_t base_revision = 0;
    std::string request_digest;
  };
  using MadeRow = TARN_COLUMNS(Made, id, project_id, state, base_revision, request_digest);
  // The lookup is by owner and command id together, so two owners can use the same command id
  // without seeing each other's jobs.
  auto row = TRY(c.row<MadeRow>(
      "SELECT id,project_id,state,base_revision,request_digest FROM game_jobs WHERE owner=? AND command_id=?",
      owner, command_id));
  // An empty optional inside a successful result means the command is new and the caller goes on
  // to insert. It is not an error.
  if (!row) return std::optional<nlohmann::json>();
  // The same command id with a different digest means another request under a used id. It gets a
  // conflict instead of a second job.
  if (row->request_digest != digest) return std::unexpected(conflict());
  return std::optional<nlohmann::json>(
      made_job(std::move(row->id), std::move(row->project_id), std::move(row->state), row->base_revision));
}

// Everything insert_job writes. In game_create the project_id stays empty until the transaction
// makes one, and base_revision keeps its 0.
struct NewJob {
  std::string owner;
  std::string project_id;
  std::string kind;
  std::string state;
  std::int64_t base_revision = 0;
  std::string digest;
  std::string request;
  std::string listed;
  std::string command_id;
  // Goes into the job's first event, not into its game_jobs row.
  std::string summary;
};

// Must run inside the caller's transaction, after `repeated` has found nothing. It does not look
// for an earlier job itself.
Result<nlohmann::json> insert_job(storage::Connection& c, const NewJob& job, std::int64_t now) {
  const std::string id = util::new_id("gamejob");
  // `now` fills both the created and the updated time, and the event below gets it too, so a new
  // job's three times agree.
  TRY(c.execute(
      "INSERT INTO game_jobs(id,project_id,owner,kind,state,base_revision,request_digest,request,command_id,"
      "created_at_ms,updated_at_ms,listed_request) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
      id, job.project_id, job.owner, job.kind, job.state, job.base_revision, job.digest, job.request,
      job.command_id, now, now, job.listed));
  // The history starts with the state the row was given. A failure here is returned, so the caller
  // leaves without committing the row either.
  TRY(add_event(c, id, job.state, job.summary, now));
  return made_job(id, job.project_id, job.state, job.base_revision);
}

}  // namespace

// Counts code points but cuts by bytes, so a character is never split. For "héllo" in UTF-8 with a
// limit of 2, `i` moves 0, 1, 3 and the result is the three bytes of "hé". A shorter text comes
// back whole, and a limit of 0 gives an empty string.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0, n = 0;
  while (i < text.size() && n < limit) {
    (void)tarn_domain::json::next_code_point(text, i);
    ++n;
  }
  return std::string(text.substr(0, i));
}

asio::awaitable<Result<nlohmann::json>> Games::game_request(std::string method, GameRequest request) {
  // The owner is settled before the method name is looked at, so a failure here is reported even
  // for an unknown method.
  auto owning = game_owner();
  auto owner_r = co_await std::move(owning);
  auto owner = CO_TRY(std::move(owner_r));

  // Methods down to "game.complete" need no project loaded here. Those below get a project row
  // that was looked up with the owner.
  if (method == "game.list") co_return co_await game_list(std::move(owner));
  if (method == "game.create") co_return co_await game_create(std::move(owner), std::move(request));
  if (method == "game.import.ready")
    co_return co_await game_import_ready(std::move(owner), std::move(request));
  if (method == "game.claim") co_return co_await game_claim(std::move(owner));
  if (method == "game.heartbeat") co_return co_await game_heartbeat(std::move(owner), std::move(request));
  if (method == "game.cancel") co_return co_await game_cancel(std::move(owner), std::move(request));
  if (method == "game.complete") co_return co_await game_complete(std::move(owner), std::move(request));

  // Names that need a project. The check comes before the project is read, so an unknown method is
  // reported as such and not as a missing project. A name added here also needs its own branch
  // below, or it would fall through to game_release.
  static constexpr std::array<std::string_view, 8> WITH_PROJECT = {
      "game.get",       "game.submit",     "game.jobs",  "game.events",
      "game.asset.put", "game.asset.read", "game.build", "game.release"};
  if (std::find(WITH_PROJECT.begin(), WITH_PROJECT.end(), method) == WITH_PROJECT.end())
    co_return std::unexpected(EngineError::invalid("Unknown game method."));
  auto project_id = CO_TRY(text(request.project_id, "a project"));
  // `owner` is not moved here because several of the branches below still hand it on.
  auto loading = game_project_row(std::move(project_id), owner);
  auto project_r = co_await std::move(loading);
  auto project = CO_TRY(std::move(project_r));
  if (method == "game.get") co_return co_await game_get(std::move(project), std::move(request));
  if (method == "game.submit")
    co_return co_await game_submit(std::move(owner), std::move(project), std::move(request));
  if (method == "game.jobs") co_return co_await game_jobs(std::move(owner), std::move(project));
  if (method == "game.events")
    co_return co_await game_events(std::move(owner), std::move(project), std::move(request));
  if (method == "game.asset.put")
    co_return co_await game_asset_put(std::move(owner), std::move(project), std::move(request));
  if (method == "game.asset.read") co_return co_await game_asset_read(std::move(project), std::move(request));
  if (method == "game.build") co_return co_await game_build(std::move(project), std::move(request));
  // Only "game.release" can reach this line, since the list above let eight names through and
  // seven have returned.
  co_return co_await game_release(std::move(project), std::move(request));
}

asio::awaitable<Result<nlohmann::json>> Games::game_list(std::string owner) {
  // Most recently updated projects first, at most 100; older ones are left out without a mark in
  // the answer.
  auto select = [](storage::Connection& c, const std::string& owner) {
    return c.rows<ProjectRow>(
        fmt::format("SELECT {} FROM game_projects WHERE owner=? ORDER BY updated_at_ms DESC LIMIT 100",
                    PROJECT_COLUMNS),
        owner);
  };
  auto reading = engine_.storage().read(select, std::move(owner));
  auto rows_r = co_await std::move(reading);
  auto rows = CO_TRY(std::move(rows_r));
  // Started as an array so that an owner without projects gets an empty list and not null.
  nlohmann::json projects = nlohmann::json::array();
  for (const auto& row : rows) projects.push_back(project_value(row));
  co_return nlohmann::json{{"projects", std::move(projects)}, {"engine_revision", PINNED_ENGINE_REVISION}};
}

asio::awaitable<Result<nlohmann::json>> Games::game_get(ProjectRow project, GameRequest request) {
  // With the head at 7 and a request for 5, the snapshot is that of revision 5. Without a base
  // revision it is that of 7.
  const std::int64_t loaded = request.base_revision ? *request.base_revision : project.head_revision;
  auto load = [](storage::Connection& c, std::shared_ptr<Engine>& self, const std::string& id,
                 std::int64_t loaded) -> Result<nlohmann::json> {
    // Only the snapshot depends on `loaded`. The history and the assets below are read for the
    // project as a whole, whichever revision was asked for.
    auto snapshot = TRY(read_snapshot(c, self->storage().blobs(), id, loaded));
    struct Entry {
      std::int64_t revision = 0;
      std::string summary;
      std::string author;
      std::int64_t created_at_ms = 0;
    };
    using EntryRow = TARN_COLUMNS(Entry, revision, summary, author, created_at_ms);
    auto entries = TRY(c.rows<EntryRow>(
        "SELECT revision,summary,author,created_at_ms FROM game_revisions WHERE project_id=? "
        "ORDER BY revision DESC LIMIT 100",
        id));
    nlohmann::json history = nlohmann::json::array();
    // Each entry is a plain array in the order revision, summary, author, time, so readers depend
    // on the positions.
    for (auto& e : entries)
      history.push_back({e.revision, std::move(e.summary), std::move(e.author), e.created_at_ms});
    struct Asset {
      std::string path, digest, media_type;
      std::int64_t size = 0;
      std::string provenance, license;
    };
    using AssetRow = TARN_COLUMNS(Asset, path, digest, media_type, size, provenance, license);
    // Rows of the table whose path lies outside "assets/" are not listed.
    auto assets = TRY(c.rows<AssetRow>(
        "SELECT path,digest,media_type,size,provenance,license FROM game_assets WHERE project_id=? "
        "AND path LIKE 'assets/%'",
        id));
    nlohmann::json listed = nlohmann::json::array();
    for (auto& a : assets)
      listed.push_back({{"path", a.path},
                        {"digest", a.digest},
                        {"media_type", a.media_type},
                        {"size", a.size},
                        {"provenance", a.provenance},
                        {"license", a.license}});
    return nlohmann::json{
        {"snapshot", std::move(snapshot)}, {"history", std::move(history)}, {"assets", std::move(listed)}};
  };
  auto reading = engine_.storage().read(load, engine_.shared_from_this(), project.id, loaded);
  auto parts_r = co_await std::move(reading);
  auto parts = CO_TRY(std::move(parts_r));
  nlohmann::json out = project_value(project);
  out["snapshot"] = std::move(parts["snapshot"]);
  // Tells the caller which revision the snapshot shows, as it can differ from the project's head.
  out["loaded_revision"] = loaded;
  out["history"] = std::move(parts["history"]);
  out["assets"] = std::move(parts["assets"]);
  co_return out;
}

asio::awaitable<Result<nlohmann::json>> Games::game_create(std::string owner, GameRequest request) {
  auto workspace_id = CO_TRY(text(request.workspace_id, "a workspace"));
  // Only the success of this lookup matters. A workspace that can't be found ends the request
  // before any work is done on the payload.
  auto finding = engine_.workspaces().workspace(workspace_id);
  auto found = co_await std::move(finding);
  CO_TRY(std::move(found));
  auto name = CO_TRY(text(request.name, "a game name"));
  const std::string chosen = payload_text(request.payload, "template");
  if (std::find(TEMPLATES.begin(), TEMPLATES.end(), chosen) == TEMPLATES.end())
    co_return std::unexpected(EngineError::invalid("Choose a starter or import a game."));
  // Taken now because the whole request is moved into the blocking call next.
  auto command_id = CO_TRY(text(request.command_id, "a command ID"));
  auto preparing = runtime::run_blocking(&texts_of, std::move(request), std::optional<nlohmann::json>());
  Texts texts = co_await std::move(preparing);
  // Freeing a large payload's nodes takes as long as reading them did.
  runtime::free_on_pool(std::move(texts.working));

  // The project id is missing on purpose: it is made in the transaction, once the command is known
  // to be new. "import" starts the job as IMPORTING, while "arena", for example, starts it as
  // QUEUED.
  NewJob job{.owner = std::move(owner),
             .kind = "create",
             .state = chosen == "import" ? "IMPORTING" : "QUEUED",
             .digest = std::move(texts.digest),
             .request = std::move(texts.request),
             .listed = std::move(texts.listed),
             .command_id = std::move(command_id),
             .summary = "Preparing a GDevelop project"};
  auto create = [](storage::Connection& c, NewJob& job, const std::string& workspace_id,
                   const std::string& name, std::int64_t now) -> Result<nlohmann::json> {
    // Comes before the project insert, so a repeated command returns its first job and adds no
    // second project.
    auto first = TRY(repeated(c, job.owner, job.command_id, job.digest));
    if (first) return std::move(*first);
    job.project_id = util::new_id("game");
    // The project and its job are written in one transaction, so a failure in either leaves
    // neither behind.
    TRY(c.execute(
        "INSERT INTO game_projects(id,owner,workspace_id,name,engine_revision,created_at_ms,updated_at_ms) "
        "VALUES(?,?,?,?,?,?,?)",
        job.project_id, job.owner, workspace_id, name, PINNED_ENGINE_REVISION, now, now));
    return insert_job(c, job, now);
  };
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto running = tx.run(create, std::move(job), std::move(workspace_id), std::move(name), now());
  auto answer_r = co_await std::move(running);
  auto answer = CO_TRY(std::move(answer_r));
  // The answer is returned only once the commit has succeeded, so a caller never receives the id
  // of a job that was not saved.
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return answer;
}

asio::awaitable<Result<nlohmann::json>> Games::game_submit(std::string owner, ProjectRow project,
                                                           GameRequest request) {
  // Tests whether a revision was given, not its value, so 0 counts as specified.
  if (!request.base_revision) co_return std::unexpected(EngineError::invalid("Specify the saved revision."));
  const std::int64_t base = *request.base_revision;
  std::string kind = payload_text(request.payload, "kind");
  const bool retry = kind == "retry";
  // A retry carries the request of the job it repeats, under that job's kind.
  std::optional<nlohmann::json> replaced;
  if (retry) {
    struct Earlier {
      std::string kind, request;
      std::int64_t base_revision = 0;
      std::string state;
    };
    using EarlierRow = TARN_COLUMNS(Earlier, kind, request, base_revision, state);
    auto select = [](storage::Connection& c, const std::string& id, const std::string& project,
                     const std::string& owner)
        -> Result<std::optional<std::pair<Earlier, std::optional<nlohmann::json>>>> {
      // Matching id, project and owner together makes a job of another project or owner look the
      // same as one that does not exist.
      auto row = TRY(c.row<EarlierRow>(
          "SELECT kind,request,base_revision,state FROM game_jobs WHERE id=? AND project_id=? AND owner=?",
          id, project, owner));
      if (!row) return std::nullopt;
      // A request that can't be parsed leaves `parsed` empty but still returns the row, so the
      // caller can tell a damaged job from a missing one.
      auto stored = tarn_domain::json::read_value(row->request);
      std::optional<nlohmann::json> parsed;
      if (stored) parsed = std::move(*stored);
      row->request.clear();
      return std::make_pair(std::move(*row), std::move(parsed));
    };
    auto reading = engine_.storage().read(select, payload_text(request.payload, "job_id"), project.id, owner);
    auto earlier_r = co_await std::move(reading);
    auto earlier = CO_TRY(std::move(earlier_r));
    if (!earlier) co_return std::unexpected(EngineError::not_found("Job unavailable."));
    auto& [row, stored] = *earlier;
    // A retry must name the same base revision as the earlier job, and that job must have ended as
    // CANCELLED or FAILED. A job still QUEUED gives a conflict.
    if (row.base_revision != base || (row.state != "CANCELLED" && row.state != "FAILED"))
      co_return std::unexpected(conflict());
    if (!stored) co_return std::unexpected(EngineError::corruption("Invalid saved job."));
    // Setting a key by name throws on an array or a string, so any other stored value is replaced
    // by an empty object first.
    if (!stored->is_object()) *stored = nlohmann::json::object();
    (*stored)["kind"] = row.kind;
    // From here on the job is treated as the earlier kind, so a retried "playtest" goes through
    // the playtest check again.
    kind = row.kind;
    replaced = std::move(*stored);
  }
  // "create" is accepted only through a retry. Submitted directly as a kind, it is refused.
  const bool known = std::find(SUBMIT_KINDS.begin(), SUBMIT_KINDS.end(), kind) != SUBMIT_KINDS.end() ||
                     (retry && kind == "create");
  if (!known) co_return std::unexpected(EngineError::invalid("Invalid game action."));
  // Copied out before the request is moved, and checked only after the payload checks, so their
  // errors are reported first.
  const std::optional<std::string> command_field = request.command_id;
  auto preparing = runtime::run_blocking(&texts_of, std::move(request), std::move(replaced));
  Texts texts = co_await std::move(preparing);
  // What the playtest check reads, then freed on the pool: freeing a large
  // payload's nodes takes as long as reading them did.
  nlohmann::json working = std::move(texts.working);
  // The outcome is kept instead of returned at once, so that the payload is handed to the pool on
  // failure as well as on success.
  Result<void> checked = ok();
  if (texts.submitted_bytes > MAX_PAYLOAD_BYTES) {
    checked = std::unexpected(EngineError::invalid("Invalid game action."));
  } else if (kind == "playtest" && !playtests_) {
    checked = std::unexpected(EngineError::storage("no playtest checks are registered with the game store"));
  } else if (kind == "playtest") {
    auto checking = playtests_->validate_playtest_build(project, base, working);
    checked = co_await std::move(checking);
  }
  // Must stay after the awaited check, which reads `working`.
  runtime::free_on_pool(std::move(working));
  CO_TRY(std::move(checked));
  auto command_id = CO_TRY(text(command_field, "a command ID"));

  NewJob job{.owner = std::move(owner),
             .project_id = project.id,
             .kind = kind,
             .state = "QUEUED",
             .base_revision = base,
             .digest = std::move(texts.digest),
             .request = std::move(texts.request),
             .listed = std::move(texts.listed),
             .command_id = std::move(command_id),
             .summary = "Queued " + kind};
  auto submit = [](storage::Connection& c, const NewJob& job, std::int64_t now) -> Result<nlohmann::json> {
    // Comes before the head check: if a job made at base 4 has since moved the head to 5,
    // repeating its command still answers with that job and not with a conflict.
    auto first = TRY(repeated(c, job.owner, job.command_id, job.digest));
    if (first) return std::move(*first);
    // Read again inside the write transaction, because the head in `project` was loaded earlier
    // and may have moved during the checks.
    auto head = TRY(c.query_one<std::int64_t>(
        "SELECT head_revision FROM game_projects WHERE id=? AND owner=?", job.project_id, job.owner));
    // Work is only queued against the current head.
    if (head != job.base_revision) return std::unexpected(conflict());
    return insert_job(c, job, now);
  };
  // Opened only after the hashing and the playtest check, so the slow work does not hold a write
  // transaction.
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto running = tx.run(submit, std::move(job), now());
  auto answer_r = co_await std::move(running);
  auto answer = CO_TRY(std::move(answer_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return answer;
}

}  // namespace tarn_engine::games
