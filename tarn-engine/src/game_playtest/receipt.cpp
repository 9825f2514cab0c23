// Playtest receipts and their evidence. A worker's receipt is outside input:
// it is bounded first, must retell the leased job's request action by action,
// must name the build's digest as recomputed from its blobs, and its
// screenshots must be the PNG files staged under exactly this job and lease.
#include <fmt/format.h>

#include <charconv>

#include "domain/json/access.hpp"
#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/game_playtest/game_playtest.hpp"
#include "tarn-engine/src/game_playtest/internal.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/offset.hpp"

namespace tarn_engine::games::playtest {

namespace asio = boost::asio;
using error::EngineError;
using nlohmann::json;

namespace {

// Holds a playtest receipt against the job's script, the build's row and the stored PNG files, and
// turns the screenshots of a succeeded job into message parts for a model. The two coroutines at
// the end gather the inputs and pass them to check_receipt, which runs on the caller's
// transaction, and load_images, which runs as a storage read. Both hash the stored bytes again and
// compare the result with the recorded hash.
constexpr std::size_t MAX_PAYLOAD_BYTES = 102400;
constexpr std::size_t MAX_IMAGES = 8;
// Equals MAX_IMAGES times MAX_SCREENSHOT_BYTES (8 * 2097152), so eight images of the largest size
// just fit. Raising either of those two alone makes this total the tighter limit.
constexpr std::size_t MAX_IMAGE_TOTAL = 16777216;

// Gives one message for each failed comparison, without saying which one failed. Errors from the
// script check, the queries and the blob store keep their own text.
std::unexpected<EngineError> mismatch() {
  return std::unexpected(
      EngineError::invalid("Playtest receipt does not match the leased build and stored screenshots."));
}

using tarn_domain::json::member;

// JSON equality where an integer never equals a fraction of the same value.
bool same(const json& a, const json& b) {
  // Numbers are settled before the type comparison because nlohmann gives signed and unsigned
  // integers different types, though 5 and 5u are equal. 1 and 1.0 stop at the float test.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // Equal sizes plus each key of a being found in b make the key sets identical, so b needs no
    // loop of its own.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool count_is(const json& v, std::uint64_t want) {
  const auto n = tarn_domain::json::integer_as<std::uint64_t>(v);
  return n && *n == want;
}

bool count_at_most(const json& v, std::uint64_t limit) {
  const auto n = tarn_domain::json::integer_as<std::uint64_t>(v);
  return n && *n <= limit;
}

bool text_is(const json& v, std::string_view want) {
  return v.is_string() && v.get_ref<const std::string&>() == want;
}

// Decimal text with an optional sign ("+7" and "07" read as 7).
bool revision_is(const json& v, std::int64_t want) {
  return v.is_string() && util::parse_signed(v.get_ref<const std::string&>()) == want;
}

// The receipt's viewport, read as the script's was (named or positional,
// integers only), is the one the script asked for.
bool viewport_is(const json& v, const PlayRequest& play) {
  const auto shown = viewport_of(v);
  return shown && *shown == play.viewport;
}

// The index is the action's place in the whole script, not a count of screenshots: label "start"
// at action 3 gives ".../evidence/3-start.png". Two screenshots with the same label therefore get
// different paths, and a file staged under another lease does not match.
std::string evidence_path(const std::string& job_id, const std::string& lease, std::size_t index,
                          const std::string& label) {
  return fmt::format("builds/{}/{}/evidence/{}-{}.png", job_id, lease, index, label);
}

// Owns all that check_receipt works on, so the values travel into the transaction's work as a
// single argument.
struct Receipt {
  std::string job_id;
  std::string lease;
  std::string project_id;
  std::int64_t base = 0;
  json request;
  json payload;
};

// Goes from cheap to costly: payload size, header fields, script and build, and last the
// screenshots. Later steps rely on earlier ones, as the script read here supplies the build id,
// the expected actions and the labels.
Result<void> check_receipt(storage::Connection& c, std::shared_ptr<Engine>& self, Receipt& in) {
  const auto& blobs = self->storage().blobs();
  const json& payload = in.payload;
  // The limit applies to the payload written out again as JSON text, not to the bytes as they were
  // received.
  if (tarn_domain::json::write_value(payload).size() > MAX_PAYLOAD_BYTES) return mismatch();
  // The manifest is taken from the build's own row further down, so a payload that brings one is
  // refused.
  if (payload.is_object() && payload.contains("manifest")) return mismatch();
  const json& receipt = member(payload, "receipt");
  // Checking the leased script again means the labels used in paths below hold only letters,
  // digits, "_" and "-", and that at least one screenshot is expected.
  auto play = TRY(validate_request(member(in.request, "playtest")));

  // The elapsed time may pass the script's timeout by 2000 ms: a timeout of 30000 accepts up to
  // 32000.
  if (!count_is(member(receipt, "version"), 1) || !text_is(member(receipt, "status"), "completed") ||
      !text_is(member(receipt, "build_id"), play.build_id) ||
      !text_is(member(receipt, "project_id"), in.project_id) ||
      !revision_is(member(receipt, "revision"), in.base) || !viewport_is(member(receipt, "viewport"), play) ||
      !count_at_most(member(receipt, "elapsed_ms"), std::uint64_t{play.timeout_ms} + 2000))
    return mismatch();

  // Id, project and revision must all fit one row, so a build of another project or another
  // revision is not found.
  auto manifest_text = TRY(
      c.query_one<std::string>("SELECT manifest FROM game_builds WHERE id=? AND project_id=? AND revision=?",
                               play.build_id, in.project_id, in.base));
  auto manifest = tarn_domain::json::read_value(manifest_text);
  if (!manifest || !manifest->is_array()) return mismatch();
  std::vector<json> entries;
  entries.reserve(manifest->size());
  for (auto& entry : *manifest) {
    const json& digest = member(entry, "digest");
    if (!digest.is_string()) return mismatch();
    auto bytes = TRY(blobs.get(digest.get_ref<const std::string&>()));
    // Whatever the row says, the digest is the one of the stored bytes.
    entry["sha256"] = sha(bytes_view(bytes));
    entries.push_back(std::move(entry));
  }
  // The hashes just computed are what this digest covers. An entry with a missing or repeated path
  // ends here with manifest_sha's own error instead of a mismatch.
  auto build_sha = TRY(manifest_sha(entries));
  if (!text_is(member(receipt, "build_sha256"), build_sha)) return mismatch();

  // Held against the script as read, which a positional script names by place.
  const json& done = member(receipt, "actions");
  // Equal length and ascending indexes leave no room to drop, repeat or reorder an action: key,
  // wait, screenshot must come back as 0 key, 1 wait, 2 screenshot.
  if (!done.is_array() || done.size() != play.actions.size()) return mismatch();
  for (std::size_t i = 0; i < done.size(); ++i)
    if (!count_is(member(done[i], "index"), i) || !text_is(member(done[i], "type"), play.actions[i].type))
      return mismatch();

  const json& shots = member(receipt, "screenshots");
  const json& stored = member(payload, "screenshots");
  if (!shots.is_array() || !stored.is_array()) return mismatch();
  // Maps the k-th screenshot to its action index. A script of key, screenshot, wait, screenshot
  // gives {1, 3}, so the first record must say index 1 and the second index 3.
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < play.actions.size(); ++i)
    if (play.actions[i].type == "screenshot") positions.push_back(i);
  // Both lengths must be settled before the loop, which indexes the two arrays by k.
  if (shots.size() != positions.size() || stored.size() != positions.size()) return mismatch();
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const std::size_t i = positions[k];
    const std::string& label = play.actions[i].label;
    const json& r = shots[k];
    const json& s = stored[k];
    if (!count_is(member(r, "index"), i) || !text_is(member(r, "label"), label)) return mismatch();
    // The two records must agree on the hash; the receipt's one is compared with the file's bytes
    // below, which settles both.
    if (!count_is(member(s, "index"), i) || !same(member(s, "sha256"), member(r, "sha256")))
      return mismatch();
    const std::string path = evidence_path(in.job_id, in.lease, i, label);
    // The string test has to come before get_ref, which throws on a value of another type.
    if (!text_is(member(s, "path"), path) || !member(s, "digest").is_string()) return mismatch();
    const auto& digest = member(s, "digest").get_ref<const std::string&>();
    // The asset row ties this digest to the project and to the exact evidence path, so a blob that
    // merely exists in the store is not enough.
    auto size = TRY(c.query_optional<std::int64_t>(
        "SELECT size FROM game_assets WHERE project_id=? AND path=? AND digest=?", in.project_id, path,
        digest));
    auto bytes = TRY(blobs.get(digest));
    const std::string_view file = bytes_view(bytes);
    // The order matters: an absent row is caught before *size is read, and the size limits come
    // before the hash, so an oversized file is not hashed. A negative stored size becomes a huge
    // unsigned number and fails the comparison.
    if (!size || static_cast<std::uint64_t>(*size) != file.size() || file.size() > MAX_SCREENSHOT_BYTES ||
        file.size() < 8 || !file.starts_with(PNG_SIGNATURE) || !count_is(member(r, "bytes"), file.size()) ||
        !text_is(member(r, "sha256"), sha(file)))
      return mismatch();
  }
  return ok();
}

// Owned copies of the selected columns; result is optional because the column can be NULL.
struct Evidence {
  std::string request;
  std::optional<std::string> result;
  std::string workspace_id;
};

// Returns two parts per screenshot, the caption and then its image, so three screenshots give six
// parts. One bad record fails the whole call; no partial list is returned.
Result<std::vector<json>> load_images(storage::Connection& c, std::shared_ptr<Engine>& self,
                                      const std::string& job_id, const std::string& owner,
                                      const std::string& task_id, const std::string& workspace_id) {
  auto st = TRY(c.query(
      "SELECT j.request,j.result,p.workspace_id FROM game_jobs j JOIN game_projects p ON p.id=j.project_id "
      "WHERE j.id=? AND j.owner=? AND p.owner=? AND j.kind='playtest' AND j.state='SUCCEEDED'",
      job_id, owner, owner));
  auto has = TRY(st.step());
  // A job that is absent, has another owner, is of another kind or has not succeeded gets this
  // same answer.
  if (!has) return std::unexpected(EngineError::not_found("Successful task playtest evidence unavailable."));
  const Evidence row{
      .request = st.row().text(0), .result = st.row().opt_text(1), .workspace_id = st.row().text(2)};
  auto request = tarn_domain::json::read_value(row.request);
  if (!request) return std::unexpected(EngineError::corruption("Invalid playtest request."));
  // The query does not filter by task, because the task id sits inside the request's JSON; it is
  // compared here together with the project's workspace.
  if (!text_is(member(*request, "task_id"), task_id) || row.workspace_id != workspace_id)
    return std::unexpected(EngineError::invalid("Screenshot evidence belongs to another task."));
  auto result = tarn_domain::json::read_value(row.result.value_or(""));
  if (!result) return std::unexpected(EngineError::corruption("Invalid playtest result."));
  const json& records = member(*result, "screenshots");
  if (!records.is_array()) return std::unexpected(EngineError::corruption("Missing screenshot record."));

  const json& play = member(*request, "playtest");
  // Writing the values as JSON keeps the viewport in whichever form the script used, named or
  // positional, and puts the build id in quotes in the caption.
  const std::string build = tarn_domain::json::write_value(member(play, "build_id"));
  const std::string viewport = tarn_domain::json::write_value(member(play, "viewport"));
  std::vector<json> parts;
  std::size_t total = 0;
  // Records past the eighth are left out without an error.
  for (std::size_t k = 0; k < records.size() && k < MAX_IMAGES; ++k) {
    const json& record = records[k];
    const json& digest = member(record, "digest");
    if (!digest.is_string()) return std::unexpected(EngineError::corruption("Invalid screenshot digest."));
    auto bytes = TRY(self->storage().blobs().get(digest.get_ref<const std::string&>()));
    const std::string_view file = bytes_view(bytes);
    // The current file is added before the test, so the total covers the image about to be
    // encoded.
    total += file.size();
    if (file.size() > MAX_SCREENSHOT_BYTES || total > MAX_IMAGE_TOTAL || file.size() < 8 ||
        !file.starts_with(PNG_SIGNATURE) || !text_is(member(record, "sha256"), sha(file)))
      return std::unexpected(EngineError::corruption("Screenshot failed integrity bounds."));
    parts.push_back(
        {{"type", "text"},
         {"text",
          fmt::format("Stored playtest capture: job {}, build {}, viewport {}, action {}, file {}. These "
                      "identifiers describe this immutable capture, not the current edited project.",
                      job_id, build, viewport, tarn_domain::json::write_value(member(record, "index")),
                      tarn_domain::json::write_value(member(record, "path")))}});
    parts.push_back(
        {{"type", "image_url"},
         {"image_url", {{"url", "data:image/png;base64," + util::encode_base64(file)}, {"detail", "high"}}}});
  }
  return parts;
}

}  // namespace

asio::awaitable<Result<void>> validate_playtest_receipt(Engine& engine, storage::Transaction& tx,
                                                        std::string job_id, std::string lease_token,
                                                        std::string project_id, std::int64_t base_revision,
                                                        json request, json payload) {
  Receipt in{.job_id = std::move(job_id),
             .lease = std::move(lease_token),
             .project_id = std::move(project_id),
             .base = base_revision,
             .request = std::move(request),
             .payload = std::move(payload)};
  // The shared pointer keeps the engine alive while the check runs.
  auto checking = tx.run(&check_receipt, engine.shared_from_this(), std::move(in));
  co_return co_await std::move(checking);
}

asio::awaitable<Result<std::vector<json>>> game_playtest_images(Engine& engine, std::string task_id,
                                                                std::string job_id) {
  auto asking = engine.games().game_owner();
  auto owner_r = co_await std::move(asking);
  auto owner = CO_TRY(std::move(owner_r));
  auto loading = engine.tasks().get_task(task_id);
  auto task_r = co_await std::move(loading);
  auto task = CO_TRY(std::move(task_r));
  // The owner and the task's workspace had to be fetched first, as load_images compares against
  // both. task_id is moved only here because get_task needed it earlier.
  auto reading =
      engine.storage().read(&load_images, engine.shared_from_this(), std::move(job_id), std::move(owner),
                            std::move(task_id), std::move(task.info.workspace_id));
  co_return co_await std::move(reading);
}

}  // namespace tarn_engine::games::playtest
