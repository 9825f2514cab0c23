// The git runner: every git command of the engine runs through run_git, with
// fixed leading options, a fixed non-interactive environment and a time-out.
// A non-zero exit is not a failure here; each caller judges `Out` itself.
// A repository's config is outside input: a run starts none of the programs
// it names unless the run is a change the person asked for (Mode::change).
// Also here: git's error line and output tail for the person, and the
// login shell's PATH and variables.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::git {

// The result of one finished git process.
struct Out {
  std::string out;  // standard output, unchanged up to the run's limit
  // Standard error, lossy UTF-8: its first and last ERR_KEPT bytes, with a
  // line between them giving the number left out.
  std::string err;
  bool ok = false;  // exited normally with status 0
  // Standard output passed the run's limit: `out` is only its beginning, so
  // a caller that reads it as a listing must not take it for the whole.
  bool cut = false;

  // Standard output as lossy UTF-8, trimmed.
  std::string text() const;
  // Standard output, a line feed and standard error, trimmed as a whole;
  // a cut standard output ends in a line that says so.
  std::string output() const;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// What a run keeps of git's output (a hook may print without end): of
// standard output OUT_LIMIT bytes unless the caller asks for more, enough
// for anything the engine shows; of standard error the first and the last
// ERR_KEPT bytes, which hold git's own error line whatever a hook printed.
inline constexpr std::size_t OUT_LIMIT = 4U << 20;
inline constexpr std::size_t ERR_KEPT = 64U << 10;
// For the listings of a whole repository (status, untracked files, refs,
// the review's patch): 64 MiB, unless a test lowers it (so that it need not
// write that much to pass it).
std::size_t listing_limit();

// What a run lets the repository's config start. Git's file-system monitor
// is off for every run. A read (the default) also runs no hooks and no
// clean, smudge or process filter: each filter the config defines, includes
// and all, is emptied for the run. A change the person asked for (commit,
// push, switch, staging) keeps the repository's hooks and filters, which
// make it the change git would make, but is refused while the config
// includes a file inside the working tree, and runs no hooks while
// core.hooksPath names a folder there: the agent writes those files.
enum class Mode { read, change };

struct RunParams {
  std::filesystem::path program;
  std::string root;
  std::vector<std::string> args;
  EnvList env;
  std::optional<std::string> input;
  std::chrono::nanoseconds timeout = std::chrono::seconds(20);
  Mode mode = Mode::read;
  // The most of standard output that is kept; the rest is read and dropped.
  std::size_t out_limit = OUT_LIMIT;
};

// The usual limit of one git run.
inline constexpr auto GIT_TIMEOUT = std::chrono::seconds(20);

boost::asio::awaitable<Result<Out>> run_git(RunParams params);

// The inherited environment a child of the engine starts from: the engine's
// own, without the variables that would point git at another repository (what
// `git rev-parse --local-env-vars` lists) and without the desktop operator's
// address and token.
boost::asio::awaitable<std::vector<std::string>> child_environment(std::filesystem::path git);

// The engine's own environment without the desktop operator's address and
// token: what the login shell probes start from.
std::vector<std::string> shell_environment();

// The line of git's error output to show the person.
std::string first_error(std::string_view text);
// The end of a text within `max` bytes, from a whole line.
std::string tail(std::string_view text, std::size_t max);

// The fixed PATH the runner and host_path fall back on.
inline constexpr std::string_view FALLBACK_PATH =
    "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// The login shell to ask: /bin/zsh, else /bin/bash, else none.
std::optional<std::filesystem::path> login_shell();
// Asks `shell` (login, interactive) for its PATH with `env` as its
// environment and merges it with the fallback list. Never fails.
boost::asio::awaitable<std::string> login_path(std::optional<std::filesystem::path> shell,
                                               std::vector<std::string> env);
// The merge of a found PATH with the fallback list.
std::string merge_path(std::string_view found);
// The named variables: the engine's own values, the rest from the login shell.
boost::asio::awaitable<std::map<std::string, std::string>> host_env(std::vector<std::string> names);
boost::asio::awaitable<std::map<std::string, std::string>> host_env_with(
    std::vector<std::string> names, std::optional<std::filesystem::path> shell, std::vector<std::string> env);

}  // namespace tarn_engine::git
