// Games: game projects kept as immutable saved revisions (each a project
// document in the blob store) with their assets, builds and local releases,
// and the leased job queue that the desktop application's game worker works
// off. Every row carries the owner key of the identity the engine runs for
// ("local", or "cloud:" and a digest of the signed-in person), and every
// method sees only its own owner's rows. One operation, game_request, serves
// every "game." method; none of them writes an event (the desktop application
// polls "game.jobs" and "game.events"). Recovery of jobs whose worker
// vanished is lazy: it runs inside "game.claim".
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "domain/api/games.hpp"
#include "tarn-engine/src/storage/columns.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::storage {
class Transaction;
}

namespace tarn_engine::games {

class UnreadableJobs;

// The GDevelop engine revision projects are stamped with and worker results must name.
inline constexpr std::string_view PINNED_ENGINE_REVISION = "2ff7e45b40f52fbb2f90968e2cf1a91b248e8fcc";

struct ProjectRow {
  std::string id;
  std::string owner;
  std::string workspace_id;
  std::string name;
  std::string engine_revision;
  std::int64_t head_revision = 0;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};
TARN_ROW(ProjectRow, id, owner, workspace_id, name, engine_revision, head_revision, created_at_ms,
         updated_at_ms);
// "SELECT <PROJECT_COLUMNS> FROM game_projects ..." reads a ProjectRow.
inline constexpr std::string_view PROJECT_COLUMNS =
    "id,owner,workspace_id,name,engine_revision,head_revision,created_at_ms,updated_at_ms";

struct JobRow {
  std::string id;
  std::string project_id;
  std::string owner;
  std::string kind;
  std::string state;
  std::int64_t base_revision = 0;
  std::string request_digest;
  std::string request;
  std::optional<std::string> result;
  std::string command_id;
  std::optional<std::string> lease_token;
  std::int64_t lease_until_ms = 0;
  std::int64_t attempts = 0;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};
TARN_ROW(JobRow, id, project_id, owner, kind, state, base_revision, request_digest, request, result,
         command_id, lease_token, lease_until_ms, attempts, created_at_ms, updated_at_ms);
inline constexpr std::string_view JOB_COLUMNS =
    "id,project_id,owner,kind,state,base_revision,request_digest,request,result,command_id,lease_token,"
    "lease_until_ms,attempts,created_at_ms,updated_at_ms";

// A job as lists show it, read without the whole request: the request's
// listed form (at most 32 KiB) is stored when the job is made. A row kept
// before that (its form missing, or the whole request stored as it) reads
// what its form is made from, once, and has `listed` false.
struct ListedJobRow {
  std::string id;
  std::string project_id;
  std::string kind;
  std::string state;
  std::int64_t base_revision = 0;
  std::int64_t attempts = 0;
  std::int64_t updated_at_ms = 0;
  std::string request;
  std::optional<std::string> result;
  bool listed = false;
};
TARN_ROW(ListedJobRow, id, project_id, kind, state, base_revision, attempts, updated_at_ms, request, result,
         listed);
inline constexpr std::string_view LISTED_JOB_COLUMNS =
    "id,project_id,kind,state,base_revision,attempts,updated_at_ms,COALESCE(listed_request,request),result,"
    "listed_request IS NOT NULL";

// The JSON forms handed to the desktop application and the agent's tools.
nlohmann::json project_value(const ProjectRow& row);
// Without lease, command id and digest; the request's "snapshot" (a whole
// project document) left out so that job lists stay small.
nlohmann::json job_value(const JobRow& row);
// The form of a listed row, with its listed request.
nlohmann::json job_value(const ListedJobRow& row);

// A required text field of 1 to 160 bytes, else "Choose {phrase}.".
Result<std::string> text(const std::optional<std::string>& field, std::string_view phrase);
// The one error of every stale or clashing game write.
error::EngineError conflict();
// A relative path of plain ASCII names: no empty or dot-led segment, 1 to 239 bytes.
bool safe_path(std::string_view path);
// Whether the content fits the path's extension and the declared media type;
// build files ("builds/...") only need a media type of 1 to 99 bytes.
bool valid_asset(std::string_view path, std::string_view media_type, std::string_view content);
// The owner key of a stored cloud session: "cloud:" and the digest of its
// token's "sub" claim.
Result<std::string> session_owner(std::string_view secret);

// What the playtest checks above this module offer; engine.cpp registers them.
class Playtests {
 public:
  virtual ~Playtests() = default;
  // "game.submit" of kind "playtest": the payload's "playtest" must name a
  // build of the base revision.
  virtual boost::asio::awaitable<Result<void>> validate_playtest_build(ProjectRow project,
                                                                       std::int64_t base_revision,
                                                                       nlohmann::json payload) = 0;
  // "game.complete" of a playtest job, on the completion's transaction.
  virtual boost::asio::awaitable<Result<void>> validate_playtest_receipt(
      storage::Transaction& tx, std::string job_id, std::string lease_token, std::string project_id,
      std::int64_t base_revision, nlohmann::json request, nlohmann::json payload) = 0;
};

class Games {
 public:
  explicit Games(Engine& engine);
  ~Games();

  void use_playtests(std::unique_ptr<Playtests> playtests);
  // Milliseconds since the epoch for leases and stamps; tests set their own.
  void use_clock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

  // Serves every "game." method; the owner key is resolved before the name is
  // looked at, so a bad session fails every method alike.
  boost::asio::awaitable<Result<nlohmann::json>> game_request(std::string method,
                                                              tarn_domain::api::GameRequest request);
  // "game.complete", for the owner game_request resolved.
  boost::asio::awaitable<Result<nlohmann::json>> game_complete(std::string owner,
                                                               tarn_domain::api::GameRequest request);

  boost::asio::awaitable<Result<std::string>> game_owner();
  // Another owner's project is reported as missing.
  boost::asio::awaitable<Result<ProjectRow>> game_project_row(std::string project_id, std::string owner);
  // The saved project document of a revision; null for revision 0.
  boost::asio::awaitable<Result<nlohmann::json>> game_snapshot(std::string project_id, std::int64_t revision);
  // One job of a project as "game.jobs" lists it, found by its id (null when
  // the project has no such job), after the owner and project checks
  // "game.jobs" makes: what a waiting job tool reads once a second.
  boost::asio::awaitable<Result<nlohmann::json>> game_job(std::string project_id, std::string job_id);

 private:
  using Request = tarn_domain::api::GameRequest;
  boost::asio::awaitable<Result<nlohmann::json>> game_list(std::string owner);
  boost::asio::awaitable<Result<nlohmann::json>> game_get(ProjectRow project, Request request);
  boost::asio::awaitable<Result<nlohmann::json>> game_create(std::string owner, Request request);
  boost::asio::awaitable<Result<nlohmann::json>> game_submit(std::string owner, ProjectRow project,
                                                             Request request);
  boost::asio::awaitable<Result<nlohmann::json>> game_claim(std::string owner);
  boost::asio::awaitable<Result<nlohmann::json>> game_heartbeat(std::string owner, Request request);
  boost::asio::awaitable<Result<nlohmann::json>> game_cancel(std::string owner, Request request);
  boost::asio::awaitable<Result<nlohmann::json>> game_import_ready(std::string owner, Request request);
  boost::asio::awaitable<Result<nlohmann::json>> game_jobs(std::string owner, ProjectRow project);
  boost::asio::awaitable<Result<nlohmann::json>> game_events(std::string owner, ProjectRow project,
                                                             Request request);
  boost::asio::awaitable<Result<nlohmann::json>> game_asset_put(std::string owner, ProjectRow project,
                                                                Request request);
  boost::asio::awaitable<Result<nlohmann::json>> game_asset_read(ProjectRow project, Request request);
  boost::asio::awaitable<Result<nlohmann::json>> game_build(ProjectRow project, Request request);
  boost::asio::awaitable<Result<nlohmann::json>> game_release(ProjectRow project, Request request);

  std::int64_t now() const;

  Engine& engine_;
  std::unique_ptr<Playtests> playtests_;
  std::function<std::int64_t()> clock_;
  // The jobs whose documents claims could not read, and the store's reads.
  std::unique_ptr<UnreadableJobs> unreadable_;
};

// Settles the files a job staged under its lease, on the caller's write
// transaction: a success keeps them under "builds/content/<digest>", anything
// else drops them and the blob rows nothing else still names (nor a
// pre-upgrade backup lists; unreadable backups keep every row).
boost::asio::awaitable<Result<void>> finish_build_assets(storage::Transaction& tx, std::string project_id,
                                                         std::string job_id, std::string lease_token,
                                                         std::filesystem::path data_dir, bool succeeded);

}  // namespace tarn_engine::games
