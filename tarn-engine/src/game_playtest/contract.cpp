// The browser delivery gate. It only judges stored receipts: the latest
// playtest of the task's browser build at the head (which must be the build
// of the sources the run ends with) and the latest of the other layout, with
// real input between screenshots, passing visible assertions and clean
// diagnostics. A newer failure is never hidden by an older pass.
#include <fmt/format.h>

#include "domain/json/access.hpp"
#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/game_playtest/game_playtest.hpp"
#include "tarn-engine/src/game_playtest/internal.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/read_json.hpp"

namespace tarn_engine::games::playtest {

namespace asio = boost::asio;
using error::EngineError;
using nlohmann::json;

namespace {

constexpr std::string_view NO_PLAYTEST = "Run game_playtest on this build before claiming game QA.";
constexpr std::string_view MULTITOUCH =
    "Requested multitouch gameplay needs narrow-device simultaneous touch input, a visible-result assertion "
    "and release. Mouse/keyboard evidence cannot substitute.";

std::unexpected<EngineError> refuse(std::string_view message) {
  return std::unexpected(EngineError::invalid(std::string(message)));
}

using tarn_domain::json::member;

// Gives an empty string when "type" is missing or not a string, so a malformed action matches none
// of the names compared below.
std::string type_of(const json& entry) {
  const json& t = member(entry, "type");
  return t.is_string() ? t.get<std::string>() : std::string();
}

// Only a JSON true in detail.passed counts; a missing or non-boolean value reads as a failed
// assertion.
bool passed(const json& entry) { return member(member(entry, "detail"), "passed") == true; }

// Wider than the gameplay test in verify_browser_contract, which leaves out "text": typing can
// stand between the screenshots here but does not count as playing there.
bool real_input(const std::string& type) {
  return type == "key" || type == "text" || type == "touch" || type == "pointer";
}

// Empty errors and not truncated; a missing "errors" key is not clean.
bool clean(const json& receipt) {
  const json& errors = member(receipt, "errors");
  return errors.is_array() && errors.empty() && member(receipt, "truncated") != true;
}

struct Latest {
  std::string state;
  std::optional<std::string> result;
};

// Takes the newest job by rowid whatever its state, so a rerun that did not succeed hides an
// earlier success and the caller sees that state. An empty answer means no playtest is recorded
// for this owner at this revision.
Result<std::optional<Latest>> latest_playtest(storage::Connection& c, const std::string& project_id,
                                              const std::string& owner, std::int64_t revision) {
  auto st =
      TRY(c.query("SELECT state,result FROM game_jobs WHERE project_id=? AND owner=? AND base_revision=? AND "
                  "kind='playtest' ORDER BY rowid DESC LIMIT 1",
                  project_id, owner, revision));
  auto has = TRY(st.step());
  if (!has) return std::optional<Latest>();
  return std::optional<Latest>(Latest{.state = st.row().text(0), .result = st.row().opt_text(1)});
}

// Finds the newest playtest on the other side of the 720 line: for width 1280 it looks for a
// requested width below 720, for 390 one of at least 720. The outer optional is empty when no job
// matches, the inner one when the job has no result. A job whose request has no viewport width
// matches neither side.
Result<std::optional<std::optional<std::string>>> other_layout(storage::Connection& c,
                                                               const std::string& project_id,
                                                               std::int64_t revision, std::int64_t width) {
  auto st =
      TRY(c.query("SELECT result FROM game_jobs WHERE project_id=? AND base_revision=? AND kind='playtest' "
                  "AND ((? >= 720 "
                  "AND json_extract(request,'$.playtest.viewport.width') < 720) OR (? < 720 AND "
                  "json_extract(request,'$.playtest.viewport.width') >= 720)) ORDER BY rowid DESC LIMIT 1",
                  project_id, revision, width, width));
  auto has = TRY(st.step());
  if (!has) return std::optional<std::optional<std::string>>();
  return std::optional<std::optional<std::string>>(st.row().opt_text(0));
}

}  // namespace

// Judges one receipt by the order of its actions. With two entries in "screenshots", the sequence
// observe, screenshot, key, assert_text, screenshot is accepted: the first input at index 2 lies
// between the screenshots at 1 and 4, and the assertion at 3 passes after it.
Result<void> validate_delivery_receipt(const json& receipt, bool persistence) {
  const json& actions = member(receipt, "actions");
  if (!actions.is_array()) return refuse("Missing browser actions");
  std::vector<std::string> types;
  types.reserve(actions.size());
  for (const auto& a : actions) types.push_back(type_of(a));
  // One failed assertion refuses the whole receipt, even when a later one passes.
  for (std::size_t i = 0; i < types.size(); ++i)
    if (types[i] == "assert_text" && !passed(actions[i]))
      return refuse("Browser assertion failed; repair actual user flow.");
  const bool observed = std::find(types.begin(), types.end(), "observe") != types.end();
  const bool asserted = std::find(types.begin(), types.end(), "assert_text") != types.end();
  const json& shots = member(receipt, "screenshots");
  if (!observed || !asserted || !shots.is_array() || shots.size() < 2)
    return refuse(
        "Browser delivery needs observation, visible-result assertions and at least two screenshots "
        "before/after real input.");
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::size_t input = NONE, first_shot = NONE, last_shot = NONE;
  for (std::size_t i = 0; i < types.size(); ++i) {
    // Only the first real input is kept, so a key pressed before the first screenshot refuses the
    // receipt even if later input lies between two screenshots.
    if (input == NONE && real_input(types[i])) input = i;
    if (types[i] == "screenshot") {
      if (first_shot == NONE) first_shot = i;
      last_shot = i;
    }
  }
  if (input == NONE || first_shot == NONE || !(first_shot < input && input < last_shot))
    return refuse("Capture a screenshot before real input and another after it.");
  const auto passes_after = [&](std::size_t from) {
    for (std::size_t i = from + 1; i < types.size(); ++i)
      if (types[i] == "assert_text" && passed(actions[i])) return true;
    return false;
  };
  if (!passes_after(input)) return refuse("Assert a visible result after actual user input.");
  if (persistence) {
    // The first reload counts: the first input must come before it and a passing assertion after
    // it. With input at 1 and reload at 4, an assertion at 3 alone is not enough, since it saw the
    // page before the reload.
    auto reload = std::find(types.begin(), types.end(), "reload");
    const std::size_t f = static_cast<std::size_t>(reload - types.begin());
    if (reload == types.end() || input > f || !passes_after(f))
      return refuse(
          "Saved data must be entered via UI, reloaded and asserted after reload in the same isolated "
          "session.");
  }
  return ok();
}

// A touch down with two or more points must be followed by a passed assertion and a touch up, in
// either order.
Result<void> validate_multitouch_receipt(const json& receipt) {
  const json& actions = member(receipt, "actions");
  if (!actions.is_array()) return refuse("Missing touch evidence");
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const json& detail = member(actions[i], "detail");
    const json& points = member(detail, "points");
    if (type_of(actions[i]) != "touch" || member(detail, "phase") != "down" || !points.is_array() ||
        points.size() < 2)
      continue;
    bool asserted = false, released = false;
    for (std::size_t j = i + 1; j < actions.size(); ++j) {
      asserted = asserted || (type_of(actions[j]) == "assert_text" && passed(actions[j]));
      released = released ||
                 (type_of(actions[j]) == "touch" && member(member(actions[j], "detail"), "phase") == "up");
    }
    if (asserted && released) return ok();
    // Trying later downs could not help: the actions after them are part of those just searched,
    // so what is missing here is missing there too.
    break;
  }
  return refuse(MULTITOUCH);
}

// Checks run from the build's identity to the newest playtest, then to the other layout, and the
// first that fails ends the gate. Success returns evidence from the newest playtest alone; the
// other layout's receipt is checked but not included.
asio::awaitable<Result<json>> verify_browser_contract(Engine& engine, std::string task_id,
                                                      std::string source_digest, bool persistence,
                                                      bool multitouch) {
  auto asking = engine.games().game_owner();
  auto owner_r = co_await std::move(asking);
  auto owner = CO_TRY(std::move(owner_r));
  const std::string project_id = browser_project_id(owner, task_id);
  auto loading = engine.games().game_project_row(project_id, owner);
  auto project_r = co_await std::move(loading);
  auto project = CO_TRY(std::move(project_r));
  const std::int64_t head = project.head_revision;
  auto reading = engine.games().game_snapshot(project_id, head);
  auto doc_r = co_await std::move(reading);
  auto doc = CO_TRY(std::move(doc_r));
  // The snapshot must name this task and the digest the caller passed, otherwise a pass recorded
  // for older sources could vouch for changed ones.
  const json& doc_task = member(doc, "task_id");
  const json& doc_sources = member(doc, "source_digest");
  if (!doc_task.is_string() || doc_task != task_id || !doc_sources.is_string() ||
      doc_sources != source_digest)
    co_return refuse("Game sources changed after their browser build. Snapshot and playtest again.");

  auto finding = engine.storage().read(&latest_playtest, project_id, owner, head);
  auto latest_r = co_await std::move(finding);
  auto latest = CO_TRY(std::move(latest_r));
  if (!latest) co_return refuse(NO_PLAYTEST);
  if (latest->state != "SUCCEEDED")
    co_return refuse(fmt::format("Latest browser check is {}; no older passing receipt can supersede it. {}",
                                 latest->state, latest->result.value_or("")));
  if (!latest->result) co_return refuse(NO_PLAYTEST);
  // The text is moved out, so latest->result must not be read after this. receipt and actions
  // below are references into the parsed result, which has to outlive them.
  auto parsing = util::read_json_on_pool(std::move(*latest->result));
  auto result = co_await std::move(parsing);
  if (!result) co_return std::unexpected(EngineError::corruption("Invalid playtest record."));
  const json& receipt = member(*result, "receipt");
  const json& actions = member(receipt, "actions");
  bool gameplay = false;
  if (actions.is_array())
    for (const auto& a : actions) {
      const std::string t = type_of(a);
      gameplay = gameplay || t == "key" || t == "pointer" || t == "touch";
    }
  if (!gameplay) co_return refuse("Playtest must include real keyboard or pointer gameplay input.");
  if (!clean(receipt))
    co_return refuse(
        "Playtest has runtime/load/network errors or truncated diagnostics. Repair and replay before game "
        "handoff. Diagnostics: " +
        tarn_domain::json::write_value(member(receipt, "errors")));
  // Built before the remaining checks but returned only once they have passed.
  json evidence = {{"project_id", project_id},
                   {"revision", head},
                   {"receipt", receipt},
                   {"screenshots", member(*result, "screenshots")},
                   {"meaning", "Recorded input/capture sequence, not automatic proof of game correctness."}};

  CO_TRY(validate_delivery_receipt(receipt, persistence));
  const json& width_v = member(member(receipt, "viewport"), "width");
  // A width that does not read as an unsigned integer becomes 0 and so counts as narrow. The cap
  // at INT64_MAX keeps the signed value from turning negative.
  const std::int64_t width = static_cast<std::int64_t>(
      std::min<std::uint64_t>(tarn_domain::json::integer_as<std::uint64_t>(width_v).value_or(0), INT64_MAX));
  auto searching = engine.storage().read(&other_layout, project_id, head, width);
  auto other_r = co_await std::move(searching);
  auto other_row = CO_TRY(std::move(other_r));
  if (!other_row)
    co_return refuse(
        "Verify both desktop (width >=720) and narrow layouts (width <720) on the same source/build.");
  auto other_parsing = util::read_json_on_pool(other_row->value_or(""));
  auto other_result = co_await std::move(other_parsing);
  if (!other_result) co_return refuse("Invalid layout receipt");
  const json& other = member(*other_result, "receipt");
  if (member(other, "build_sha256") != member(receipt, "build_sha256") ||
      member(other, "status") != "completed")
    co_return refuse("Other layout has no completed receipt for this exact build.");
  if (!clean(other)) co_return refuse("Other layout has runtime/load/network errors.");
  // The reload proof is asked of the newest playtest only, so persistence is false here whatever
  // the caller passed.
  CO_TRY(validate_delivery_receipt(other, false));
  // Touch evidence comes from whichever receipt is the narrow one: with width 1280 that is the
  // other layout, with 390 the newest playtest itself.
  if (multitouch) CO_TRY(validate_multitouch_receipt(width >= 720 ? other : receipt));
  co_return evidence;
}

}  // namespace tarn_engine::games::playtest
