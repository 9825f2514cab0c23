/*
 * Runs git commands and asks the login shell for its PATH and variables. run_git builds an
 * environment cleared of variables that would redirect git, lists the config keys that name
 * programs or files, lets guard_of turn them into extra options or a refusal, and then starts the
 * real command; the listing comes first because the options depend on it. Both processes go
 * through spawn, which maps process failures to engine errors, while a non-zero exit comes back as
 * output. The shell queries print a marker so that startup chatter can be skipped, and a shell
 * that gives nothing is no error.
 */
#include "tarn-engine/src/git/runner.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/wait.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <set>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/git/once.hpp"
#include "tarn-engine/src/runtime/process.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"
#include "tarn-engine/src/util/text.hpp"
#include "tarn-engine/src/workspace/policy.hpp"

namespace tarn_engine::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

using util::trim;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // With "aé" and a max of 2, byte 2 is a UTF-8 continuation byte (10xxxxxx), so n steps back to 1
  // and the result is "a".
  std::size_t n = max;
  while (n > 0 && continuation(s[n])) --n;
  return s.substr(0, n);
}

// The views point into `text`, which must outlive them. A final line feed adds no empty line, but
// empty lines inside the text are kept: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Variables that point git at another repository or index, whatever the
// engine was started with. Git's own list is asked once and added to these.
constexpr std::string_view LOCAL_VARS[] = {"GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                           "GIT_CONFIG",
                                           "GIT_CONFIG_PARAMETERS",
                                           "GIT_CONFIG_COUNT",
                                           "GIT_OBJECT_DIRECTORY",
                                           "GIT_DIR",
                                           "GIT_WORK_TREE",
                                           "GIT_IMPLICIT_WORK_TREE",
                                           "GIT_GRAFT_FILE",
                                           "GIT_INDEX_FILE",
                                           "GIT_NO_REPLACE_OBJECTS",
                                           "GIT_REPLACE_REF_BASE",
                                           "GIT_PREFIX",
                                           "GIT_INTERNAL_SUPER_PREFIX",
                                           "GIT_SHALLOW_FILE",
                                           "GIT_COMMON_DIR"};
constexpr std::string_view OPERATOR_VARS[] = {"TARN_HOST_OPERATOR_TOKEN", "TARN_HOST_OPERATOR_URL"};

std::vector<std::string> without(std::vector<std::string> env,
                                 const std::set<std::string, std::less<>>& names) {
  std::erase_if(env, [&](const std::string& entry) {
    auto eq = entry.find('=');
    return names.contains(std::string_view(entry).substr(0, eq));
  });
  return env;
}

// Adds git's answer to the built-in names, which are returned alone if git fails. run_git can't
// serve for this query, since it waits for this very set through child_environment.
asio::awaitable<std::set<std::string, std::less<>>> ask_local_vars(fs::path git) {
  std::set<std::string, std::less<>> names(std::begin(LOCAL_VARS), std::end(LOCAL_VARS));
  std::vector<std::string> env = runtime::own_environment();
  // The full set isn't known yet, so everything that starts with GIT_ goes: an inherited GIT_DIR
  // could otherwise steer the query.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("GIT_"); });
  runtime::ProcessSpec spec{.program = std::move(git),
                            .args = {"rev-parse", "--local-env-vars"},
                            .env = std::move(env),
                            .capture_stderr = false,
                            .timeout = GIT_TIMEOUT};
  auto run = co_await runtime::run_process(std::move(spec));
  if (run && run->succeeded())
    for (auto line : lines_of(run->out))
      if (auto name = trim(line); !name.empty()) names.emplace(name);
  co_return names;
}

AsyncOnce<std::set<std::string, std::less<>>>& local_vars_once() {
  static AsyncOnce<std::set<std::string, std::less<>>> once;
  return once;
}

using error::refused;

// A login, interactive shell running `script`; its standard output, or none.
asio::awaitable<std::optional<std::string>> ask_shell(fs::path shell, std::string script,
                                                      std::vector<std::string> env) {
  // Login and interactive, so that the startup files where people set PATH are read. Those files
  // may print or hang, hence the markers in the scripts and the short time-out.
  runtime::ProcessSpec spec{.program = std::move(shell),
                            .args = {"-l", "-i", "-c", std::move(script)},
                            .env = std::move(env),
                            .capture_stderr = false,
                            .timeout = std::chrono::seconds(5)};
  auto run = co_await runtime::run_process(std::move(spec));
  if (!run) co_return std::nullopt;
  // The exit status isn't looked at: the loop sent by host_env_with ends in failure when its last
  // name is unset, yet what it printed before still counts.
  co_return std::move(run->out);
}

// Where a read looks for hooks: nothing can ever be created under it.
constexpr std::string_view NO_HOOKS = "/dev/null";
// The values of the --config-env options that empty the filters: unlike -c,
// --config-env takes a filter's name whole even when it holds "=".
constexpr std::string_view EMPTY_VAR = "TARN_GIT_EMPTY";
constexpr std::string_view FALSE_VAR = "TARN_GIT_FALSE";
// The config that names programs or files the agent could write: every
// filter setting, every include and the hooks folder.
constexpr std::string_view NAMING_KEYS =
    "^(filter\\..+\\..+|include\\.path|includeif\\..+\\.path|core\\.hookspath)$";

// One entry of `git config -z --show-origin`: origin NUL key LF value NUL.
struct ConfigEntry {
  std::string origin;
  std::string key;
  std::string value;
};

// The bytes "file:.git/config" NUL "core.hookspath" LF "hooks" NUL give one entry. The piece is
// split at its first line feed, since a value may hold more; a key without one keeps an empty
// value. Order is kept because guard_of lets the last hooks setting win.
std::vector<ConfigEntry> origin_entries(std::string_view raw) {
  std::vector<ConfigEntry> out;
  while (!raw.empty()) {
    const auto z = raw.find('\0');
    if (z == std::string_view::npos) break;
    ConfigEntry e{.origin = std::string(raw.substr(0, z)), .key = {}, .value = {}};
    raw.remove_prefix(z + 1);
    const auto end = raw.find('\0');
    const std::string_view piece = raw.substr(0, end);
    const auto nl = piece.find('\n');
    e.key = std::string(piece.substr(0, nl));
    if (nl != std::string_view::npos) e.value = std::string(piece.substr(nl + 1));
    out.push_back(std::move(e));
    if (end == std::string_view::npos) break;
    raw.remove_prefix(end + 1);
  }
  return out;
}

// The options a run adds for what the repository's config names, or the
// refusal of a change that config makes unsafe.
struct Guard {
  std::vector<std::string> options;
  std::optional<std::string> refusal;
};

// The home folder of a user name, as git expands "~name/".
std::optional<std::string> home_of(const std::string& user) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  // The strings of `entry` lie in this buffer, so the folder is copied out before returning. An
  // unknown user and a failed lookup both give none.
  std::vector<char> buffer(16384);
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return std::nullopt;
  return std::string(found->pw_dir);
}

// A path the config gives: "~/" is the home folder, "~name/" that user's, a
// relative path is taken from `base`. None for "%(prefix)/", git's own folder.
std::optional<fs::path> config_path(const std::string& value, const fs::path& base,
                                    const std::optional<std::string>& home) {
  if (value.empty() || value.starts_with("%(")) return std::nullopt;
  if (value.starts_with('~')) {
    // "~/hooks" has its slash at 1, so the user is empty and `home` is used; "~dev/hooks" has it
    // at 4, which gives "dev"; a lone "~" is the home folder itself.
    const auto slash = value.find('/');
    const std::string user = value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const auto folder = user.empty() ? home : home_of(user);
    if (!folder) return std::nullopt;
    return slash == std::string::npos ? fs::path(*folder) : fs::path(*folder) / value.substr(slash + 1);
  }
  const fs::path p(value);
  return p.is_absolute() ? p : base / p;
}

// Whether `path` lies in the working tree outside every ".git": where the
// agent's writes land.
bool agent_writable(const fs::path& tree, const fs::path& path) {
  std::error_code ec;
  // Links and ".." are resolved in the part of each path that exists, so the two compare by where
  // they lead. If that fails, the path is tidied as text, without the disk.
  fs::path t = fs::weakly_canonical(tree, ec);
  if (ec) t = tree.lexically_normal();
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) p = path.lexically_normal();
  const fs::path rel = p.lexically_relative(t);
  // For a tree /w, /w/tools/hooks gives "tools/hooks" and goes on to the check below, while
  // /etc/hooks gives "../etc/hooks" and is outside. Equal paths give ".", which counts as inside.
  if (rel.empty() || *rel.begin() == "..") return false;
  for (const auto& part : rel)
    if (snapshots::is_git_name(part.native())) return false;
  return true;
}

// Blocking: what the listed config asks of a run in `mode` at `root`.
Guard guard_of(std::vector<ConfigEntry>& entries, std::string& root, Mode& mode,
               std::optional<std::string>& home) {
  Guard guard;
  // A read answers by switching programs off and is not refused. A change keeps them, so it has to
  // look at where the includes and hooks lie.
  if (mode == Mode::read) {
    // These apply even when the config lists nothing. With log.showSignature on, `git log` would
    // start the signature program the config names.
    guard.options = {"-c", "core.hooksPath=" + std::string(NO_HOOKS), "-c", "log.showSignature=false"};
    std::set<std::string> named;
    for (const auto& e : entries) {
      const auto last = e.key.rfind('.');
      if (!e.key.starts_with("filter.") || last == std::string::npos || last <= 7) continue;
      // The name lies between "filter." (7 characters) and the last dot. In "filter.lfs.clean"
      // that dot is at 10, so three characters from 7 give "lfs"; searching from the end keeps a
      // name with dots whole.
      std::string name = e.key.substr(7, last - 7);
      if (!named.insert(name).second) continue;
      for (std::string_view var : {"clean", "smudge", "process"})
        guard.options.push_back(fmt::format("--config-env=filter.{}.{}={}", name, var, EMPTY_VAR));
      // Git fails when a required filter has no command, so emptying the commands without this
      // would break reads in a repository that marks its filter as required.
      guard.options.push_back(fmt::format("--config-env=filter.{}.required={}", name, FALSE_VAR));
    }
    return guard;
  }
  const fs::path tree(root);
  std::optional<fs::path> hooks;
  for (const auto& e : entries) {
    // Git lists section and key names in lower case, so the tests here use that form although the
    // option is written core.hooksPath.
    if (e.key == "core.hookspath") {
      // The last setting is the one git uses; a relative one is taken from the top of the working tree.
      hooks = config_path(e.value, tree, home);
      continue;
    }
    const bool include =
        e.key == "include.path" || (e.key.starts_with("includeif.") && e.key.ends_with(".path"));
    if (!include || !e.origin.starts_with("file:")) continue;
    // Every include counts whatever its condition: the condition is config too.
    const fs::path from = tree / fs::path(e.origin.substr(5));
    // A relative include is taken from the folder of the file that names it: "../extra.inc" in
    // .git/config means extra.inc at the top of the tree, which leads to the refusal.
    auto target = config_path(e.value, from.parent_path(), home);
    if (target && agent_writable(tree, *target)) {
      guard.refusal = fmt::format(
          "This repository's git config includes {}, a file inside the project that the agent can change, so "
          "git won't change the repository here. Move that file out of the project.",
          tarn_domain::json::lossy_utf8(target->lexically_normal().native()));
      return guard;
    }
  }
  // Judged after the loop, when the last core.hooksPath is known. Hooks inside the working tree
  // are switched off without refusing the run; with no such setting git's usual hooks folder stays
  // in use.
  if (hooks && agent_writable(tree, *hooks))
    guard.options = {"-c", "core.hooksPath=" + std::string(NO_HOOKS)};
  return guard;
}

// WEXITSTATUS has a meaning only after a normal exit, so a child ended by a signal matches no
// code.
bool exited_with(const runtime::ProcessOutput& run, int code) {
  return WIFEXITED(run.status) && WEXITSTATUS(run.status) == code;
}

// The process run of one git command: its output, or the runner's failure.
asio::awaitable<Result<runtime::ProcessOutput>> spawn(runtime::ProcessSpec spec) {
  auto run = co_await runtime::run_process(std::move(spec));
  if (!run) {
    const auto& f = run.error();
    switch (f.fault) {
      case runtime::ProcessFault::timeout:
        co_return std::unexpected(
            EngineError(ErrorCode::Timeout, RetryClass::USER_ACTION, "git didn't finish in time"));
      case runtime::ProcessFault::input:
        co_return std::unexpected(refused("Couldn't talk to git: " + f.reason + "."));
      default:
        co_return std::unexpected(refused("Couldn't run git: " + f.reason + "."));
    }
  }
  co_return std::move(*run);
}

Out out_of(runtime::ProcessOutput run) {
  const bool ok = run.succeeded();
  return Out{.out = std::move(run.out),
             .err = tarn_domain::json::lossy_utf8(run.err),
             .ok = ok,
             .cut = run.out_dropped > 0};
}

constexpr runtime::Keep ERR_KEEP{.head = ERR_KEPT, .tail = ERR_KEPT};

// Names that pass are pasted unquoted into the script of host_env_with, so this check is what
// keeps spaces, quotes and semicolons out of it. "PATH2" passes, "2PATH" doesn't.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (name[0] >= '0' && name[0] <= '9') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

}  // namespace

std::size_t listing_limit() {
  // Read once and kept for the life of the process, so the knob must be set before the first call.
  // Text that isn't a number parses as 0; an unset or empty knob gives 64 MiB.
  static const std::size_t limit = [] {
    const auto v = util::test_knob("TARN_TEST_LISTING_LIMIT");
    return v && !v->empty() ? static_cast<std::size_t>(std::strtoull(v->c_str(), nullptr, 10)) : 64U << 20;
  }();
  return limit;
}

std::string Out::text() const { return std::string(trim(tarn_domain::json::lossy_utf8(out))); }

std::string Out::output() const {
  std::string whole = tarn_domain::json::lossy_utf8(out);
  if (cut) whole += "\n… [more output not shown]";
  whole += '\n';
  whole += err;
  return std::string(trim(whole));
}

asio::awaitable<std::vector<std::string>> child_environment(fs::path git) {
  auto asking = local_vars_once().get([git = std::move(git)] { return ask_local_vars(git); });
  auto names = co_await std::move(asking);
  names.insert(std::begin(OPERATOR_VARS), std::end(OPERATOR_VARS));
  co_return without(runtime::own_environment(), names);
}

std::vector<std::string> shell_environment() {
  return without(runtime::own_environment(), {std::begin(OPERATOR_VARS), std::end(OPERATOR_VARS)});
}

asio::awaitable<Result<Out>> run_git(RunParams params) {
  auto inheriting = child_environment(params.program);
  std::vector<std::string> env = co_await std::move(inheriting);
  // Order decides who wins: params.env can replace these defaults but not the two filter variables
  // set last. Prompts are off, and the editor is `true`, which exits at once and leaves a proposed
  // message as it is. English is asked for because first_error looks for git's English prefixes.
  runtime::set_env(env, "GIT_TERMINAL_PROMPT", "0");
  runtime::set_env(env, "GCM_INTERACTIVE", "never");
  runtime::set_env(env, "GIT_EDITOR", "true");
  runtime::set_env(env, "LANGUAGE", "en");
  bool caller_path = false;
  // The inherited PATH gives way to the fixed list unless the caller brings one, so what git finds
  // doesn't hang on how the engine was started.
  for (const auto& [name, value] : params.env) caller_path = caller_path || name == "PATH";
  if (!caller_path) runtime::set_env(env, "PATH", FALLBACK_PATH);
  for (const auto& [name, value] : params.env) runtime::set_env(env, name, value);
  // Set after the caller's variables, so that none of them can change what the --config-env
  // options read.
  runtime::set_env(env, EMPTY_VAR, "");
  runtime::set_env(env, FALSE_VAR, "false");

  // Learned afresh for each run, so a config changed since the last one
  // cannot slip a filter past it. `git config` itself starts no hooks,
  // filters or monitor; exit 1 means nothing matched.
  runtime::ProcessSpec listing{
      .program = params.program,
      .args = {"-C", params.root, "config", "-z", "--show-origin", "--get-regexp", std::string(NAMING_KEYS)},
      .env = env,
      .keep_out = {.head = OUT_LIMIT, .tail = 0},
      .keep_err = ERR_KEEP,
      .timeout = std::min<std::chrono::nanoseconds>(params.timeout, GIT_TIMEOUT)};
  // The listing has a time-out of its own, so the whole call can take longer than params.timeout.
  auto listing_run = spawn(std::move(listing));
  auto listed_r = co_await std::move(listing_run);
  auto listed = CO_TRY(std::move(listed_r));
  // A part of the list could miss the very filter it is read for.
  if (listed.out_dropped > 0)
    co_return std::unexpected(refused("This repository's git config is too large to read."));
  // A config git cannot read fails the run as git would, before it starts.
  if (!listed.succeeded() && !exited_with(listed, 1)) co_return out_of(std::move(listed));
  // guard_of touches the disk and the user database, so it goes through run_blocking. HOME comes
  // from the child's environment, the one git itself expands "~/" with.
  auto guarding = runtime::run_blocking(&guard_of, origin_entries(listed.out), params.root, params.mode,
                                        runtime::env_value(env, "HOME"));
  Guard guard = co_await std::move(guarding);
  if (guard.refusal) co_return std::unexpected(refused(std::move(*guard.refusal)));

  // Git takes its global options before the subcommand, so they go in front of params.args.
  // Literal pathspecs make "a*.txt" match just the file of that name, and quotePath off leaves
  // non-ASCII names unescaped.
  std::vector<std::string> args = {
      "-C", params.root, "--literal-pathspecs", "-c", "core.quotePath=false", "-c", "core.fsmonitor=false"};
  args.insert(args.end(), std::make_move_iterator(guard.options.begin()),
              std::make_move_iterator(guard.options.end()));
  args.insert(args.end(), std::make_move_iterator(params.args.begin()),
              std::make_move_iterator(params.args.end()));
  runtime::ProcessSpec spec{.program = std::move(params.program),
                            .args = std::move(args),
                            .env = std::move(env),
                            .input = std::move(params.input),
                            .keep_out = {.head = params.out_limit, .tail = 0},
                            .keep_err = ERR_KEEP,
                            .timeout = params.timeout};
  auto running = spawn(std::move(spec));
  auto run_r = co_await std::move(running);
  co_return out_of(CO_TRY(std::move(run_r)));
}

std::string first_error(std::string_view text) {
  std::vector<std::string_view> kept;
  for (auto line : lines_of(text)) {
    line = trim(line);
    if (line.empty() || line.starts_with("hint:")) continue;
    kept.push_back(line);
  }
  if (kept.empty()) return "git gave no reason";
  // The last line serves when none has a prefix; otherwise the first marked line wins. From "hint:
  // x" and "fatal: not a git repository" comes "not a git repository."
  std::string_view chosen = kept.back();
  for (auto line : kept)
    if (line.starts_with("error:") || line.starts_with("fatal:")) {
      chosen = line;
      break;
    }
  while (chosen.starts_with("error:")) chosen.remove_prefix(6);
  while (chosen.starts_with("fatal:")) chosen.remove_prefix(6);
  chosen = cut(trim(chosen), 300);
  std::string result(chosen);
  if (!result.ends_with('.')) result += '.';
  return result;
}

std::string tail(std::string_view text, std::size_t max) {
  text = trim(text);
  if (text.size() <= max) return std::string(text);
  // For "one\ntwo\nthree" and a max of 7, start is 6 and the piece is "o\nthree"; dropping through
  // the line feed leaves "three". A piece without a line feed is kept, so one overlong line still
  // shows its end.
  std::size_t start = text.size() - max;
  while (start < text.size() && continuation(text[start])) ++start;
  std::string_view kept = text.substr(start);
  if (auto nl = kept.find('\n'); nl != std::string_view::npos) kept.remove_prefix(nl + 1);
  return std::string(kept);
}

std::optional<fs::path> login_shell() {
  for (const char* shell : {"/bin/zsh", "/bin/bash"}) {
    std::error_code ec;
    if (fs::is_regular_file(shell, ec)) return fs::path(shell);
  }
  return std::nullopt;
}

std::string merge_path(std::string_view found) {
  std::vector<std::string> entries;
  // Entries that aren't absolute, such as "." or an empty one, are dropped, so that no command is
  // looked up in the current folder.
  auto add_from = [&](std::string_view list, bool only_new) {
    while (true) {
      auto colon = list.find(':');
      std::string_view entry = list.substr(0, colon);
      if (!entry.empty() && entry.front() == '/' &&
          (!only_new || std::find(entries.begin(), entries.end(), entry) == entries.end()))
        entries.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  };
  // The found list goes first, so the person's order wins. "/opt/x:.:/usr/bin" becomes
  // "/opt/x:/usr/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin"; an empty `found`
  // gives the fallback list itself.
  add_from(found, false);
  add_from(FALLBACK_PATH, true);
  std::string joined;
  for (const auto& e : entries) {
    if (!joined.empty()) joined += ':';
    joined += e;
  }
  return joined;
}

asio::awaitable<std::string> login_path(std::optional<fs::path> shell, std::vector<std::string> env) {
  constexpr std::string_view MARKER = "__VIREO_PATH__";
  std::string found;
  if (shell) {
    // The leading line feed puts the marker on a fresh line even if a startup file printed without
    // ending its own. The script spells the marker out, so it and MARKER must change together.
    auto asking = ask_shell(*shell, "printf '\\n__VIREO_PATH__%s\\n' \"$PATH\"", std::move(env));
    auto out = co_await std::move(asking);
    if (out) {
      std::string text = tarn_domain::json::lossy_utf8(*out);
      for (auto line : lines_of(text))
        if (line.starts_with(MARKER)) {
          found = std::string(line.substr(MARKER.size()));
          break;
        }
    }
  }
  co_return merge_path(found);
}

asio::awaitable<std::map<std::string, std::string>> host_env_with(std::vector<std::string> names,
                                                                  std::optional<fs::path> shell,
                                                                  std::vector<std::string> env) {
  std::map<std::string, std::string> values;
  std::vector<std::string> ask;
  for (const auto& name : names) {
    if (!valid_name(name)) continue;
    auto own = runtime::env_value(env, name);
    // An own value that isn't valid UTF-8 is asked of the shell instead, whose output is made
    // valid below.
    if (own && tarn_domain::json::valid_utf8(*own))
      values[name] = *own;
    else
      ask.push_back(name);
  }
  if (ask.empty() || !shell) co_return values;
  std::string script = "printf '\\n__VIREO_ENV__'; for n in";
  script += ' ';
  for (std::size_t i = 0; i < ask.size(); ++i) {
    if (i) script += ' ';
    script += ask[i];
  }
  // printenv fails for an unset name, so that name stays absent from the result, while one set to
  // nothing comes back empty. NUL ends each value because a value may hold line feeds.
  script += "; do v=$(printenv \"$n\") && printf '%s=%s\\0' \"$n\" \"$v\"; done";
  auto asking = ask_shell(*shell, std::move(script), std::move(env));
  auto out = co_await std::move(asking);
  if (!out) co_return values;
  std::string text = tarn_domain::json::lossy_utf8(*out);
  constexpr std::string_view MARKER = "__VIREO_ENV__";
  auto at = text.find(MARKER);
  if (at == std::string::npos) co_return values;
  // If BAR is "a=b", the text after the marker is "BAR=a=b" and a NUL. The split is at the first
  // "=", position 3, so the value keeps its own. What startup files printed before the marker is
  // skipped.
  std::string_view rest = std::string_view(text).substr(at + MARKER.size());
  const std::set<std::string, std::less<>> asked(ask.begin(), ask.end());
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view name = piece.substr(0, eq);
      // Text printed after the loop can end up here too, so a name that wasn't asked for is
      // ignored.
      if (asked.contains(name)) values[std::string(name)] = std::string(piece.substr(eq + 1));
    }
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  co_return values;
}

asio::awaitable<std::map<std::string, std::string>> host_env(std::vector<std::string> names) {
  auto asking = host_env_with(std::move(names), login_shell(), shell_environment());
  co_return co_await std::move(asking);
}

}  // namespace tarn_engine::git
