/*
 * Finds the gh program, runs it with a controlled environment and turns its outcome into text or
 * an error sentence. The layers build on each other: the lower one reports a non-zero exit as a
 * plain result, and the upper one converts that into an error taken from gh's own error output.
 * The remaining helpers read a clone's config and HEAD directly, without starting git, and choose
 * a folder name for a new clone without creating it.
 */
#include "tarn-engine/src/github/gh.hpp"

#include <fstream>
#include <sstream>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/github/names.hpp"
#include "tarn-engine/src/runtime/process.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::github {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

constexpr std::string_view FIXED_FOLDERS[] = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
// gh's PATH: what it runs (git, credential helpers) comes from fixed places.
constexpr std::string_view GH_PATH = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
constexpr std::string_view OPERATOR_VARS[] = {"TARN_HOST_OPERATOR_TOKEN", "TARN_HOST_OPERATOR_URL"};

using util::trim;

using error::refused;

bool gh_in(const fs::path& folder) {
  std::error_code ec;
  // Links are followed, so a link to a regular file counts. The error code overload makes a
  // missing or unreadable folder a plain no.
  return fs::is_regular_file(folder / "gh", ec);
}

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace

std::optional<fs::path> gh_path_in(std::optional<std::string_view> path) {
  if (path) {
    std::string_view rest = *path;
    while (true) {
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // Empty entries are skipped, because joining one with the file name would search the current
      // directory. For "/a::/b" only /a/gh and /b/gh are tried, in that order, before the fixed
      // folders.
      if (!entry.empty() && gh_in(fs::path(entry))) return fs::path(entry) / "gh";
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (auto folder : FIXED_FOLDERS)
    if (gh_in(fs::path(folder))) return fs::path(folder) / "gh";
  return std::nullopt;
}

std::optional<fs::path> gh_path() {
  const char* path = std::getenv("PATH");
  return gh_path_in(path ? std::optional<std::string_view>(path) : std::nullopt);
}

asio::awaitable<Result<GhOut>> gh_output(std::chrono::seconds timeout, fs::path program,
                                         std::vector<std::string> args, std::optional<fs::path> cwd) {
  std::vector<std::string> env = runtime::own_environment();
  for (auto name : OPERATOR_VARS) runtime::set_env(env, name, std::nullopt);
  runtime::set_env(env, "GH_PROMPT_DISABLED", "1");
  runtime::set_env(env, "GH_NO_UPDATE_NOTIFIER", "1");
  runtime::set_env(env, "NO_COLOR", "1");
  runtime::set_env(env, "GIT_TERMINAL_PROMPT", "0");
  runtime::set_env(env, "PATH", GH_PATH);
  // A limit too large to count in nanoseconds is no limit.
  constexpr auto most = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
  // Converting seconds to nanoseconds multiplies by 1,000,000,000 and would overflow 64 bits from
  // about 9.2 billion seconds on. Such limits become the maximum instead, while 60 seconds
  // converts normally to 60,000,000,000.
  runtime::ProcessSpec spec{
      .program = std::move(program),
      .args = std::move(args),
      .env = std::move(env),
      .timeout = timeout >= most ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(timeout),
      .cwd = std::move(cwd)};
  auto run = co_await runtime::run_process(std::move(spec));
  if (!run) {
    if (run.error().fault == runtime::ProcessFault::timeout)
      co_return std::unexpected(refused("GitHub did not answer in time"));
    co_return std::unexpected(refused("could not run gh: " + run.error().reason));
  }
  co_return GhOut{.ok = run->succeeded(), .out = std::move(run->out), .err = std::move(run->err)};
}

asio::awaitable<Result<std::string>> gh(std::optional<fs::path> program, std::vector<std::string> args,
                                        std::chrono::seconds timeout) {
  if (!program) co_return std::unexpected(refused("the GitHub CLI (gh) is not installed"));
  auto running = gh_output(timeout, std::move(*program), std::move(args), std::nullopt);
  auto ran = co_await std::move(running);
  auto out = CO_TRY(std::move(ran));
  if (!out.ok) co_return std::unexpected(gh_failure(out.err));
  co_return tarn_domain::json::lossy_utf8(out.out);
}

// Only the first line that isn't blank counts: both the sign-in check and the message use it, and
// later lines are ignored. The text is made valid UTF-8 first, so the cut at 300 bytes can find
// character boundaries.
EngineError gh_failure(std::string_view err) {
  const std::string text = tarn_domain::json::lossy_utf8(err);
  std::string_view rest = text;
  std::string_view line;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view candidate = trim(rest.substr(0, nl));
    if (!candidate.empty()) {
      line = candidate;
      break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (line.empty()) return refused("gh failed");
  if (line.find("gh auth login") != std::string_view::npos ||
      line.find("not logged") != std::string_view::npos)
    return refused("sign in to GitHub first: run `gh auth login` in a terminal");
  return refused(truncate(line, 300));
}

// The limit covers the kept text, not the mark, which adds three bytes in UTF-8. When the first
// byte to drop is a continuation byte, the cut moves back to the start of that character: "aéb"
// with limit 2 would split the two-byte é, so it gives "a…".
std::string truncate(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::string cut(text.substr(0, n));
  cut += "\u2026";
  return cut;
}

std::optional<std::pair<std::string, std::optional<std::string>>> repo_of(const fs::path& folder) {
  const fs::path git = folder / ".git";
  std::error_code ec;
  // A worktree or submodule, where .git is a file that points elsewhere, gives none.
  if (!fs::is_directory(git, ec)) return std::nullopt;
  auto config = read_text(git / "config");
  if (!config || !tarn_domain::json::valid_utf8(*config)) return std::nullopt;
  std::optional<std::string> full_name;
  bool origin = false;
  std::string_view rest = *config;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    if (nl == std::string_view::npos)
      rest = {};
    else
      rest.remove_prefix(nl + 1);
    if (line.empty()) continue;
    if (line.starts_with('[')) {
      // The section header must match exactly, and any other header ends the section, so addresses
      // of other remotes are passed over.
      origin = line == R"([remote "origin"])";
      continue;
    }
    if (!origin || !line.starts_with("url")) continue;
    std::string_view after = line.substr(3);
    after = util::trim_start(after);
    // After "url" only spaces may come before the equals sign, which keeps longer keys that begin
    // with the same letters out. If the section has several url lines, the last one wins.
    if (!after.starts_with('=')) continue;
    full_name = github_remote(after.substr(1));
  }
  if (!full_name) return std::nullopt;
  std::optional<std::string> branch;
  if (auto head = read_text(git / "HEAD")) {
    std::string_view h = trim(*head);
    // The prefix is 16 characters long, so "ref: refs/heads/feature/x" gives "feature/x" with its
    // slash. A detached HEAD holds a commit hash instead and leaves the branch empty, while the
    // repository name is still returned.
    if (h.size() > 15 && h.starts_with("ref: refs/heads/")) branch = std::string(h.substr(16));
  }
  return std::pair{std::move(*full_name), std::move(branch)};
}

fs::path free_folder(const fs::path& parent, std::string_view name) {
  auto free = [](const fs::path& p) {
    std::error_code ec;
    // The link itself is examined, so a dangling link counts as taken. A failed lookup counts as
    // free.
    auto st = fs::symlink_status(p, ec);
    return ec || st.type() == fs::file_type::not_found;
  };
  fs::path first = parent / std::string(name);
  if (free(first)) return first;
  for (int n = 2; n <= 999; ++n) {
    fs::path next = parent / (std::string(name) + "-" + std::to_string(n));
    if (free(next)) return next;
  }
  // With every numbered name taken, the plain name comes back although it exists, so callers can't
  // treat the result as proof of a free folder.
  return first;
}

}  // namespace tarn_engine::github
