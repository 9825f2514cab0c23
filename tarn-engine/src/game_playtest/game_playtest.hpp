// Browser playtests: a task's browser build frozen into an immutable game
// build (snapshot_browser_game), the typed script a playtest job carries
// (validate_request), the receipt a worker completes such a job with
// (validate_playtest_receipt, checked against the leased build and the
// screenshots it staged), the screenshots turned into model image parts
// (game_playtest_images) and the gate a browser delivery must pass
// (verify_browser_contract). The games module reaches the two job checks
// through the games::Playtests interface that engine.cpp registers.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/snapshots/file_entry.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::storage {
class Transaction;
}

namespace tarn_engine::games::playtest {

struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Viewport&) const = default;
};

struct TouchPoint {
  std::uint32_t id = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const TouchPoint&) const = default;
};

// One typed action; `type` is its tag ("key", "pointer", "touch", "wait",
// "screenshot", "observe", "text", "reload", "assert_text") and only the
// fields of that variant are meaningful.
struct Action {
  std::string type;
  std::vector<std::string> keys;   // key
  std::uint32_t duration_ms = 0;   // key, wait
  std::string phase;               // pointer, touch
  std::uint32_t x = 0;             // pointer
  std::uint32_t y = 0;             // pointer
  std::vector<TouchPoint> points;  // touch
  std::string label;               // screenshot
  std::string text;                // text, assert_text
  bool operator==(const Action&) const = default;
};

struct PlayRequest {
  std::string build_id;
  Viewport viewport;
  std::uint32_t timeout_ms = 0;
  std::vector<Action> actions;
  bool operator==(const PlayRequest&) const = default;
};

// Reads and checks a playtest script (the "playtest" member of a job request
// or of a tool's arguments; null when absent). Pure.
Result<PlayRequest> validate_request(const nlohmann::json& value);

// A viewport as a script gives it (named or positional); none when it is
// not one. Pure.
std::optional<Viewport> viewport_of(const nlohmann::json& value);

// SHA-256 of the bytes, 64 lower-case hex digits.
std::string sha(std::string_view bytes);
// The build digest: SHA-256 of "path NUL sha256 LF" per entry, ordered by path.
Result<std::string> manifest_sha(const std::vector<nlohmann::json>& entries);
// The media type of a file a browser build may hold; none for any other path.
std::optional<std::string> browser_asset(std::string_view path);

// Freezes a task's browser build folder into a game build of the task's own
// browser project, or reuses the head's build when nothing changed.
boost::asio::awaitable<Result<nlohmann::json>> snapshot_browser_game(
    Engine& engine, std::string task_id, std::string workspace_id,
    std::vector<sandbox::docker::FileEntry> files, std::string source_digest, std::string root);

// "game.submit" of kind "playtest": the payload's "playtest" must name a build
// of the project recorded at the base revision.
boost::asio::awaitable<Result<void>> validate_playtest_build(Engine& engine, std::string project_id,
                                                             nlohmann::json payload,
                                                             std::int64_t base_revision);

// "game.complete" of a playtest job, on its write transaction; writes nothing.
boost::asio::awaitable<Result<void>> validate_playtest_receipt(
    Engine& engine, storage::Transaction& tx, std::string job_id, std::string lease_token,
    std::string project_id, std::int64_t base_revision, nlohmann::json request, nlohmann::json payload);

// The caption and image parts of a successful playtest job's screenshots (the
// first eight), for the task's next model request.
boost::asio::awaitable<Result<std::vector<nlohmann::json>>> game_playtest_images(Engine& engine,
                                                                                 std::string task_id,
                                                                                 std::string job_id);

// The browser delivery gate: the latest playtest of the task's browser build
// at the current sources, and of the other layout, judged by their receipts.
// Answers the evidence object; writes nothing.
boost::asio::awaitable<Result<nlohmann::json>> verify_browser_contract(Engine& engine, std::string task_id,
                                                                       std::string source_digest,
                                                                       bool persistence, bool multitouch);
// The delivery rules of one receipt. Pure.
Result<void> validate_delivery_receipt(const nlohmann::json& receipt, bool persistence);
// The multitouch rules of the narrow layout's receipt. Pure.
Result<void> validate_multitouch_receipt(const nlohmann::json& receipt);

}  // namespace tarn_engine::games::playtest
