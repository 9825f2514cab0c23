// Running the GitHub command-line tool: finding it, one command with a fixed
// non-prompting environment under a time-out, and its failures as sentences
// for the person. Also the small helpers the GitHub features share: the text
// shortener, a clone's GitHub name read from its git files, and the folder a
// new clone goes to.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::github {

// The result of one finished gh process.
struct GhOut {
  bool ok = false;  // exited normally with status 0
  std::string out;  // standard output, bytes
  std::string err;  // standard error, bytes
};

// The first directory of the engine's PATH, then /opt/homebrew/bin,
// /usr/local/bin and /usr/bin, holding a regular file named "gh".
std::optional<std::filesystem::path> gh_path();
// Same search over the given PATH value (none: the fixed folders only).
std::optional<std::filesystem::path> gh_path_in(std::optional<std::string_view> path);

// One gh command, never prompting; a non-zero exit is not an error here.
boost::asio::awaitable<Result<GhOut>> gh_output(std::chrono::seconds timeout, std::filesystem::path program,
                                                std::vector<std::string> args,
                                                std::optional<std::filesystem::path> cwd);
// gh's standard output as text when it exits successfully.
boost::asio::awaitable<Result<std::string>> gh(std::optional<std::filesystem::path> program,
                                               std::vector<std::string> args, std::chrono::seconds timeout);
// The error to report for a failed gh command, from its error output.
error::EngineError gh_failure(std::string_view err);

// At most `limit` bytes cut at a character boundary, "…" appended when cut.
std::string truncate(std::string_view text, std::size_t limit);

// The GitHub full name of a folder's origin remote and its current branch,
// from the ".git" files alone.
std::optional<std::pair<std::string, std::optional<std::string>>> repo_of(
    const std::filesystem::path& folder);
// parent/name, else parent/name-2 ... name-999, the first that does not exist.
std::filesystem::path free_folder(const std::filesystem::path& parent, std::string_view name);

}  // namespace tarn_engine::github
