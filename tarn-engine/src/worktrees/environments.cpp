/*
 * Finds a project's environment files, turns each into an entry and runs the scripts they hold.
 * Paths from environment_files go to environment_text, which opens them without following links,
 * and the text goes on to read_environment, which parses it. read_environments takes that path for
 * the whole listing, and read_listed_environment takes it for one file and adds a digest. A file
 * that can't be parsed still gives an entry, with the reason in its problem field. run_script
 * stands apart: it gets the script as text and reports the outcome as a value.
 */
#include "tarn-engine/src/worktrees/environments.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/git/runner.hpp"
#include "tarn-engine/src/github/names.hpp"
#include "tarn-engine/src/runtime/process.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/text.hpp"
#include "tarn-engine/src/worktrees/toml.hpp"

namespace tarn_engine::worktrees {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace api = tarn_domain::api;
using tarn_domain::json::lossy_utf8;

namespace {

// The order counts: files of the first folder are listed first, so they survive the cap on the
// listing before those of the second.
constexpr std::string_view FOLDERS[] = {".vireo/environments", ".codex/environments"};

// Counts code points, not bytes, so a cut never falls inside a multi-byte character: one character
// of "éa" gives the two bytes of "é".
std::string first_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < count && i < s.size(); ++k) tarn_domain::json::next_code_point(s, i);
  return std::string(s.substr(0, i));
}

// The display name used until the file gives one of its own: ".codex/environments/web.toml"
// becomes "web".
std::string stem_of(std::string_view file) {
  std::string stem = fs::path(std::string(file)).stem().string();
  return stem.empty() ? "environment" : stem;
}

// A "darwin" sub-table's script wins over the table's general one. The choice falls on the first
// string found, even a blank one: with script = "make" and a darwin script of only spaces, the
// answer is none, not "make". A darwin table without a string script falls through to the general
// one.
std::optional<std::string> script_of(const TomlTable& root, const std::string& key) {
  auto it = root.find(key);
  if (it == root.end()) return std::nullopt;
  const TomlTable* table = it->second.table();
  if (!table) return std::nullopt;
  auto pick = [](const std::string& s) -> std::optional<std::string> {
    std::string t(util::trim_unicode(s));
    if (t.empty()) return std::nullopt;
    return t;
  };
  if (auto d = table->find("darwin"); d != table->end())
    if (const TomlTable* darwin = d->second.table())
      if (auto s = darwin->find("script"); s != darwin->end() && s->second.string())
        return pick(*s->second.string());
  if (auto s = table->find("script"); s != table->end() && s->second.string())
    return pick(*s->second.string());
  return std::nullopt;
}

}  // namespace

// Names are sorted within their folder and the folders joined in the order of FOLDERS. Both
// read_listed_environment and read_environments depend on this list.
std::vector<std::string> environment_files(const fs::path& root) {
  std::vector<std::string> out;
  for (std::string_view folder : FOLDERS) {
    std::error_code ec;
    fs::directory_iterator it(root / folder, ec);
    // A folder that is missing or can't be opened adds nothing and doesn't stop the other one.
    if (ec) continue;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code tec;
      // symlink_status looks at the entry itself, so a link to a regular file is left out, which
      // matches the link-free opening in environment_text.
      if (it->symlink_status(tec).type() != fs::file_type::regular) continue;
      std::string name = lossy_utf8(it->path().filename().native());
      if (name.size() < 5 || !name.ends_with(".toml") || name.starts_with(".")) continue;
      names.push_back(std::move(name));
    }
    // false sorts before true, so "environment.toml" leads its folder and the rest follow in byte
    // order: a, b and environment come out as environment, a, b.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      const bool ae = a != "environment.toml", be = b != "environment.toml";
      if (ae != be) return ae < be;
      return a < b;
    });
    for (auto& n : names) out.push_back(fmt::format("{}/{}", folder, n));
  }
  // The cap covers both folders together: 30 files in the first and 5 in the second leave only 2
  // of the second.
  if (out.size() > ENVIRONMENT_FILES_MAX) out.resize(ENVIRONMENT_FILES_MAX);
  return out;
}

// Fills the entry with defaults from the path first, then replaces them with what the text
// supplies. Values of the wrong type are passed over rather than reported; only a parse error or
// an unsupported version sets problem.
api::LocalEnvironment read_environment(std::string_view file, std::string_view text) {
  api::LocalEnvironment env{.file = std::string(file), .name = stem_of(file)};
  auto parsed = parse_toml(text);
  if (!parsed) {
    env.problem = fmt::format("This environment file isn't valid TOML ({}).", parsed.error());
    return env;
  }
  const TomlTable& root = *parsed;
  if (auto it = root.find("actions"); it != root.end())
    if (const TomlArray* actions = it->second.array())
      for (const Toml& element : *actions) {
        const TomlTable* t = element.table();
        if (!t) continue;
        // A missing or non-string platform counts as a match; only a string other than "darwin"
        // drops the action.
        if (auto p = t->find("platform");
            p != t->end() && p->second.string() && *p->second.string() != "darwin")
          continue;
        auto n = t->find("name");
        auto c = t->find("command");
        // An unusable action is dropped by itself and the ones after it are still read.
        if (n == t->end() || c == t->end() || !n->second.string() || !c->second.string()) continue;
        std::string name(util::trim_unicode(*n->second.string()));
        std::string command(util::trim_unicode(*c->second.string()));
        if (name.empty() || command.empty()) continue;
        std::string icon = "tool";
        if (auto i = t->find("icon"); i != t->end() && i->second.string()) {
          const std::string& s = *i->second.string();
          if (s == "run" || s == "debug" || s == "tool" || s == "test") icon = s;
        }
        // Only the name is shortened, to 80 code points; the command is kept whole, since a cut
        // one would run as something else.
        env.actions.push_back(
            {.name = first_chars(name, 80), .icon = std::move(icon), .command = std::move(command)});
      }
  // No version at all is accepted. One that is present must be an integer of at least 1, so 0 and
  // the string "1" are both unsupported.
  bool supported = true;
  if (auto v = root.find("version"); v != root.end())
    supported = v->second.integer() && *v->second.integer() >= 1;
  if (auto n = root.find("name"); n != root.end() && n->second.string())
    if (std::string name(util::trim_unicode(*n->second.string())); !name.empty()) env.name = std::move(name);
  env.setup = script_of(root, "setup");
  env.cleanup = script_of(root, "cleanup");
  // Set last and without an early return, so an unsupported file still shows its name, actions and
  // scripts beside the problem.
  if (!supported) env.problem = "This environment file's version isn't supported.";
  return env;
}

// There are two kinds of failure. None means the path was refused, couldn't be opened or is over
// the size limit; an empty string means the file was opened but a read failed or the bytes aren't
// valid UTF-8.
std::optional<std::string> environment_text(const fs::path& root, std::string_view file) {
  struct stat st {};
  const fs::path path = root / std::string(file);
  // An early refusal by path. The file can change before it is opened, so the same test is
  // repeated on the descriptor below.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > ENVIRONMENT_FILE_BYTES)
    return std::nullopt;
  // No link anywhere on the way: the folders are opened one by one without
  // following links, as the listing saw them.
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  std::string rel(file);
  std::size_t start = 0;
  int fd = -1;
  // Each part is opened relative to the folder before it: ".codex", then "environments", then
  // "web.toml". The previous descriptor is closed in each round, so only fd is left open after the
  // loop.
  while (true) {
    auto slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const bool last = slash == std::string::npos;
    // O_NOFOLLOW guards just the final component of an openat path, hence one part per call.
    // O_NONBLOCK keeps the open from hanging if the last name is a FIFO.
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? O_NONBLOCK : O_DIRECTORY);
    // Refusing ".." and "." keeps the walk going downwards. An absolute path is refused too,
    // because its first part is empty.
    int next = part.empty() || part == ".." || part == "." ? -1 : ::openat(dir, part.c_str(), flags);
    ::close(dir);
    if (next < 0) return std::nullopt;
    if (last) {
      fd = next;
      break;
    }
    dir = next;
    start = slash + 1;
  }
  struct stat fst {};
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) ||
      static_cast<std::uintmax_t>(fst.st_size) > ENVIRONMENT_FILE_BYTES) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  // The file may grow after fstat, so the limit is enforced again here: reading stops once the
  // text has passed it, at most one buffer too far, and the check after the loop refuses the
  // result.
  while (text.size() <= ENVIRONMENT_FILE_BYTES) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::string();
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.size() > ENVIRONMENT_FILE_BYTES) return std::nullopt;
  if (!tarn_domain::json::valid_utf8(text)) return std::string();
  return text;
}

std::vector<api::LocalEnvironment> read_environments(const fs::path& root) {
  std::vector<api::LocalEnvironment> out;
  for (const std::string& file : environment_files(root)) {
    struct stat st {};
    const fs::path path = root / file;
    // Tested here as well because environment_text's none is not a reason to leave a file out
    // below: these files are dropped, while one that fails later is still listed, made from empty
    // text.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > ENVIRONMENT_FILE_BYTES)
      continue;
    std::string text;
    if (auto t = environment_text(root, file)) text = std::move(*t);
    out.push_back(read_environment(file, text));
  }
  return out;
}

std::optional<ReadEnvironment> read_listed_environment(const fs::path& root, std::string_view file) {
  auto listed = environment_files(root);
  // The exact listed string is required before anything is opened, so a path outside the two
  // folders, or one cut off by the cap, gives none.
  if (std::find(listed.begin(), listed.end(), file) == listed.end()) return std::nullopt;
  auto text = environment_text(root, file);
  if (!text) return std::nullopt;
  // Entry and digest come from the same string; reading the file a second time could pair the
  // digest with other contents.
  return ReadEnvironment{read_environment(file, *text), util::digest_hex(*text)};
}

// Only appends an "s", so it suits regular nouns; zero takes the plural, as in "0 files".
std::string plural(std::uint64_t n, std::string_view word) {
  if (n == 1) return fmt::format("1 {}", word);
  return fmt::format("{} {}s", n, word);
}

// Failures come back as ok = false with a message in output, so a caller has one result to look at
// for a timeout, a failed start and a failed script.
asio::awaitable<ScriptRun> run_script(std::string script, fs::path worktree, fs::path source,
                                      std::string host_path, std::chrono::nanoseconds timeout) {
  fs::path shell = "/bin/sh";
  for (const char* candidate : {"/bin/zsh", "/bin/bash"}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
      shell = candidate;
      break;
    }
  }
  std::vector<std::string> env;
  if (auto git = github::git_path()) {
    auto inheriting = git::child_environment(*git);
    env = co_await std::move(inheriting);
  } else {
    env = git::shell_environment();
  }
  const std::string src = lossy_utf8(source.native());
  const std::string wt = lossy_utf8(worktree.native());
  runtime::set_env(env, "PATH", host_path);
  // Both pairs of names carry the same two paths, so a script may read either.
  runtime::set_env(env, "CODEX_SOURCE_TREE_PATH", src);
  runtime::set_env(env, "CODEX_WORKTREE_PATH", wt);
  runtime::set_env(env, "VIREO_SOURCE_TREE_PATH", src);
  runtime::set_env(env, "VIREO_WORKTREE_PATH", wt);
  // Makes git fail instead of waiting for credentials on a terminal.
  runtime::set_env(env, "GIT_TERMINAL_PROMPT", "0");
  runtime::ProcessSpec spec{.program = shell,
                            .args = {"-c", std::move(script)},
                            .env = std::move(env),
                            .timeout = timeout,
                            .cwd = worktree};
  auto running = runtime::run_process(std::move(spec));
  auto run = co_await std::move(running);
  if (!run) {
    if (run.error().fault == runtime::ProcessFault::timeout) {
      // The cast rounds down: a timeout of 90 seconds is reported as 1 minute.
      const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(timeout).count();
      co_return ScriptRun{
          .ok = false,
          .output = fmt::format("The script didn't finish within {} minutes and was stopped.", minutes)};
    }
    co_return ScriptRun{.ok = false,
                        .output = fmt::format("Couldn't run the script: {}", run.error().reason)};
  }
  // Standard error follows all of standard output, so the two are not in the order they were
  // written. A script that ran but failed is still answered with this text.
  std::string output = lossy_utf8(run->out) + lossy_utf8(run->err);
  co_return ScriptRun{.ok = run->succeeded(), .output = git::tail(output, 16'000)};
}

}  // namespace tarn_engine::worktrees
