// Project environment files (.vireo/environments and .codex/environments):
// finding them, turning one file into its entry, and running an
// environment's setup or clean-up script for a worktree.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/api/worktrees.hpp"

namespace tarn_engine::worktrees {

inline constexpr std::size_t ENVIRONMENT_FILES_MAX = 32;
inline constexpr std::uintmax_t ENVIRONMENT_FILE_BYTES = 262'144;

// Relative paths ("{folder}/{name}") of the environment files under a project.
std::vector<std::string> environment_files(const std::filesystem::path& root);
// One file's entry from its listed path and its text; never fails.
tarn_domain::api::LocalEnvironment read_environment(std::string_view file, std::string_view text);
// Every listed, readable environment of a project folder, in listing order.
std::vector<tarn_domain::api::LocalEnvironment> read_environments(const std::filesystem::path& root);
// The text of a listed environment file, read as "environment.list" reads it
// (a regular file reached through no link, within the size limit); none else.
std::optional<std::string> environment_text(const std::filesystem::path& root, std::string_view file);

// A listed environment file read once: its entry and the digest (BLAKE3, as
// the blob store names contents) of the text it was made from, so that what
// is checked is what runs.
struct ReadEnvironment {
  tarn_domain::api::LocalEnvironment environment;
  std::string digest;
};
// None when the file is not among the project's listed environment files or
// cannot be read as "environment.list" reads it.
std::optional<ReadEnvironment> read_listed_environment(const std::filesystem::path& root,
                                                       std::string_view file);

// "1 file", "3 files".
std::string plural(std::uint64_t n, std::string_view word);

struct ScriptRun {
  bool ok = false;
  std::string output;
};
// Runs a script with the first of /bin/zsh, /bin/bash, /bin/sh in the worktree.
boost::asio::awaitable<ScriptRun> run_script(std::string script, std::filesystem::path worktree,
                                             std::filesystem::path source, std::string host_path,
                                             std::chrono::nanoseconds timeout);

}  // namespace tarn_engine::worktrees
