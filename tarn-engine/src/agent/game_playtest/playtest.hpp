// The agent's browser playtest tools: the snapshot tool freezes a clean
// browser output folder of the task into an immutable game build, and the
// playtest tool has the desktop worker play that build in a fresh isolated
// browser, waiting for the job and answering with it. Both come in a game set
// (offered with the game tools) and a web set (appended to a model call when
// browser checks are due), which differ only in name and description. Also
// here: the capture of the build folder from the task's sandbox (twice, so a
// build still writing is refused rather than frozen half done) and the cut of
// a whole sandbox volume down to that folder.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/agent/game_studio/game_studio.hpp"
#include "tarn-engine/src/snapshots/file_entry.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::workspace {
class Workspace;
}
namespace tarn_engine::agent::game_studio::playtest {

using FileEntry = sandbox::docker::FileEntry;

// The game set: the snapshot tool, then the playtest tool.
std::vector<nlohmann::json> definitions();
// The same two under their web names and descriptions.
std::vector<nlohmann::json> web_definitions();

// Limits of one browser build folder.
inline constexpr std::size_t MAX_FILES = 1000;
inline constexpr std::uint64_t MAX_FILE_BYTES = 2'097'152;
inline constexpr std::uint64_t MAX_TOTAL_BYTES = 104'857'600;

// The refusal of a link or a special file in a build folder, whichever way
// the folder is read.
error::EngineError not_a_file();
// The files of `root` (a checked workspace-relative folder) and its
// subfolders, paths relative to root, in reading order. Blocking.
Result<std::vector<FileEntry>> capture_folder(const workspace::Workspace& ws, std::string_view root);
// Two captures that must agree, sorted by path. Blocking.
Result<std::vector<FileEntry>> stable_capture(const workspace::Workspace& ws, std::string_view root);
// The files under `root` of a whole workspace's, paths made relative to it.
std::vector<FileEntry> volume_filter(std::vector<FileEntry> files, std::string_view root);

// Runs "game_snapshot_browser_build" or "game_playtest" (the web names
// arrive mapped to these) for the run's tool call `call_id`; a waiting
// playtest polls after each `pause`.
boost::asio::awaitable<Result<GameAnswer>> execute_game_playtest(Engine& engine, const RunFacts& facts,
                                                                 const CancellationToken& cancel, Work& work,
                                                                 std::string call_id, std::string name,
                                                                 std::string arguments, Pause pause);

}  // namespace tarn_engine::agent::game_studio::playtest
