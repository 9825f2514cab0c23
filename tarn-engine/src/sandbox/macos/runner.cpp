#include "tarn-engine/src/sandbox/macos/runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/platform/net_namespace.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/seatbelt.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/util/remove_tree.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::sandbox::macos {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

bool available(const fs::path& bwrap) { return platform::sandbox_available(bwrap); }

void kill_group(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
}

// --- scratch folders

namespace {

constexpr std::string_view SCRATCH_PREFIX = "macsb-";

// The names of the scratch folders live Scratch values hold; a name is
// registered before its folder is made and forgotten after it is removed, so
// a sweep spares a folder whose removal is still under way.
std::mutex scratch_mu;
std::condition_variable scratch_removed;
std::size_t removals_pending = 0;  // under scratch_mu
std::set<std::string>& live_scratch() {
  static std::set<std::string> names;
  return names;
}

void forget_scratch(const std::string& name) {
  std::lock_guard lock(scratch_mu);
  live_scratch().erase(name);
}

// The job that removes a dropped Scratch's folders; counted from before it is
// handed to the pool until its name is forgotten.
void remove_dropped(const fs::path& root) {
  util::pause_point("sandbox.scratch.removing");
  util::remove_tree(root);
  std::lock_guard lock(scratch_mu);
  live_scratch().erase(root.filename().string());
  --removals_pending;
  scratch_removed.notify_all();
}

void count_removal() {
  std::lock_guard lock(scratch_mu);
  ++removals_pending;
}

}  // namespace

std::expected<Scratch, std::error_code> Scratch::create(const fs::path& base) { return create(base, {}); }

std::expected<Scratch, std::error_code> Scratch::create(const fs::path& base, const fs::path& cache) {
  const std::string name = std::string(SCRATCH_PREFIX) + util::new_id("s").substr(2);
  {
    std::lock_guard lock(scratch_mu);
    live_scratch().insert(name);
  }
  const fs::path folder = base / name;
  const auto fail = [&](std::error_code ec) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    forget_scratch(name);
    return std::unexpected(ec);
  };
  std::error_code ec;
  fs::create_directories(folder / "tmp", ec);
  if (!ec) fs::create_directories(cache.empty() ? folder / "cache" : cache, ec);
  if (ec) return fail(ec);
  Scratch s;
  s.root = fs::canonical(folder, ec);
  if (!ec) s.cache = fs::canonical(cache.empty() ? folder / "cache" : cache, ec);
  if (ec) {
    s.root.clear();
    return fail(ec);
  }
  s.tmp = s.root / "tmp";
  return s;
}

Scratch::Scratch(Scratch&& other) noexcept
    : root(std::move(other.root)), tmp(std::move(other.tmp)), cache(std::move(other.cache)) {
  other.root.clear();
}

Scratch::~Scratch() {
  if (root.empty()) return;
  // What the command left there can be any number of files: the removal is
  // the pool's, and the name stays registered until it is done.
  count_removal();
  asio::post(runtime::blocking_pool(), [root = std::move(root)] { remove_dropped(root); });
}

void Scratch::remove_now() {
  if (root.empty()) return;
  count_removal();
  remove_dropped(std::exchange(root, {}));
}

asio::awaitable<void> remove_scratch(Scratch scratch) {
  if (scratch.root.empty()) co_return;
  // The job owns the Scratch: one that never runs (its caller cancelled
  // first) hands the removal to the pool from its destructor instead.
  auto removing = [](Scratch& s) {
    s.remove_now();
    return true;
  };
  (void)co_await runtime::run_blocking(removing, std::move(scratch));
}

void wait_scratch_removals() {
  std::unique_lock lock(scratch_mu);
  scratch_removed.wait(lock, [] { return removals_pending == 0; });
}

std::size_t sweep_scratch(const fs::path& base) {
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(SCRATCH_PREFIX)) continue;
    std::lock_guard lock(scratch_mu);
    if (!live_scratch().contains(name)) stale.push_back(it->path());
  }
  // Ids are never reused, so a folder found unregistered stays nobody's.
  std::size_t removed = 0;
  for (const auto& folder : stale) {
    std::error_code rm;
    if (!fs::is_directory(fs::symlink_status(folder, rm))) continue;
    util::remove_tree(folder);
    if (!fs::exists(fs::symlink_status(folder, rm))) ++removed;
  }
  return removed;
}

// --- the command line and environment

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !tarn_domain::json::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

std::string choose_shell(const HostEnv& env) {
  std::error_code ec;
  if (env.shell && fs::is_regular_file(*env.shell, ec)) return *env.shell;
  if (fs::exists(env.zsh, ec)) return env.zsh.string();
  return "/bin/sh";
}

std::string search_path(const HostEnv& env) {
  std::vector<std::string> entries{"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin"};
  if (env.home) {
    entries.push_back(*env.home + "/.cargo/bin");
    entries.push_back(*env.home + "/.local/bin");
  }
  for (const char* e : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) entries.emplace_back(e);
  auto seen = [&](const std::string& e) {
    return std::find(entries.begin(), entries.end(), e) != entries.end();
  };
  if (env.path) {
    std::string_view rest = *env.path;
    while (true) {
      auto colon = rest.find(':');
      std::string entry(rest.substr(0, colon));
      if (!entry.empty() && !seen(entry)) entries.push_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::string joined;
  for (const auto& e : entries) {
    if (!joined.empty()) joined += ':';
    joined += e;
  }
  return joined;
}

}  // namespace

HostEnv HostEnv::current() {
  return HostEnv{.shell = env_text("SHELL"),
                 .path = env_text("PATH"),
                 .home = env_text("HOME"),
                 .lang = env_text("LANG"),
                 .lc_all = env_text("LC_ALL"),
                 .user = env_text("USER"),
                 .logname = env_text("LOGNAME")};
}

std::expected<Command, std::string> build_command_in(
    const fs::path& workdir, const std::string& command, const sandbox::Policy& policy,
    const fs::path& scratch_tmp, const fs::path& scratch_cache, const std::optional<ProxyAddress>& proxy,
    const std::optional<fs::path>& home, const HostEnv& env, const std::optional<fs::path>& project) {
  fs::path cwd = resolved(workdir);
  std::optional<fs::path> home_dir;
  if (home) home_dir = resolved(*home);
  std::optional<fs::path> project_dir;
  if (project) project_dir = resolved(*project);
  const std::vector<fs::path> writable{scratch_tmp, scratch_cache};
  // The project's secret files are looked for where the command sees the
  // project: it is the working folder, or a copy's command cannot be kept
  // from it whole.
  std::optional<fs::path> searched;
  if (!project_dir || *project_dir == cwd)
    searched = cwd;
  else if (!seatbelt::hides_project(cwd, writable, home_dir, *project_dir))
    searched = *project_dir;
  auto found = seatbelt::find_secrets(searched, home_dir);
  if (!found) return std::unexpected(std::move(found.error()));
  auto profile = seatbelt::build(policy, cwd, writable, home_dir, project_dir, *found);

  Command c;
  c.sandbox_exec_args = seatbelt::sandbox_exec_args(profile);
  c.sandbox_exec_args.push_back("--");
  std::string shell = choose_shell(env);
  c.sandbox_exec_args.push_back(shell);
  if (shell.ends_with("/zsh")) c.sandbox_exec_args.insert(c.sandbox_exec_args.end(), {"+o", "bgnice"});
  c.sandbox_exec_args.insert(c.sandbox_exec_args.end(), {"-lc", command});
  c.cwd = cwd;

  auto set = [&](const char* name, const std::string& value) {
    c.env.push_back(std::string(name) + "=" + value);
  };
  std::string tmp = tarn_domain::json::lossy_utf8(scratch_tmp.native());
  std::string cache = tarn_domain::json::lossy_utf8(scratch_cache.native());
  set("PATH", search_path(env));
  set("TMPDIR", tmp);
  set("TMP", tmp);
  set("TEMP", tmp);
  set("npm_config_cache", cache + "/npm");
  set("PIP_CACHE_DIR", cache + "/pip");
  set("CARGO_HOME", cache + "/cargo");
  set("GIT_TERMINAL_PROMPT", "0");
  if (env.home) set("HOME", *env.home);
  if (env.lang) set("LANG", *env.lang);
  if (env.lc_all) set("LC_ALL", *env.lc_all);
  if (env.user) set("USER", *env.user);
  if (env.logname) set("LOGNAME", *env.logname);
  if (proxy) {
    // The token keeps other local programs from using this command's grant.
    std::string url = "http://tarn:" + proxy->token + "@127.0.0.1:" + std::to_string(proxy->port);
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "npm_config_proxy",
                             "npm_config_https_proxy"})
      set(name, url);
    set("NO_PROXY", "localhost,127.0.0.1,::1");
    set("no_proxy", "localhost,127.0.0.1,::1");
  }
  return c;
}

std::expected<Command, std::string> build_command(const fs::path& workdir, const std::string& command,
                                                  const sandbox::Policy& policy, const Scratch& scratch,
                                                  const std::optional<ProxyAddress>& proxy,
                                                  const std::optional<fs::path>& home, const HostEnv& env,
                                                  const std::optional<fs::path>& project) {
  return build_command_in(workdir, command, policy, scratch.tmp, scratch.cache, proxy, home, env, project);
}

// --- output

void append(OutputBuffer& buffer, const std::uint8_t* data, std::size_t n) {
  std::lock_guard lock(buffer.mu);
  // The byte at position p of the output lives at p % BUFFER_CUT.
  std::uint64_t at = buffer.total;
  buffer.total += n;
  buffer.kept += n;
  if (buffer.kept > BUFFER_CUT) {
    buffer.kept = OUTPUT_LIMIT;
    buffer.truncated = true;
  }
  // Only the newest BUFFER_CUT bytes of a longer append can be kept.
  if (n > BUFFER_CUT) {
    at += n - BUFFER_CUT;
    data += n - BUFFER_CUT;
    n = BUFFER_CUT;
  }
  auto& ring = buffer.ring;
  if (ring.size() < BUFFER_CUT) {
    // Room for the whole ring at once: its pages are touched only as written.
    if (ring.capacity() < BUFFER_CUT) ring.reserve(BUFFER_CUT);
    if (at + n <= BUFFER_CUT) {
      ring.insert(ring.end(), data, data + n);
      return;
    }
    ring.resize(BUFFER_CUT);
  }
  auto index = static_cast<std::size_t>(at % BUFFER_CUT);
  while (n > 0) {
    const std::size_t run = std::min(n, BUFFER_CUT - index);
    std::memcpy(ring.data() + index, data, run);
    data += run;
    n -= run;
    index = 0;
  }
}

std::pair<std::string, bool> finish(OutputBuffer& buffer) {
  std::lock_guard lock(buffer.mu);
  std::string bytes;
  const std::size_t n = std::min(buffer.kept, OUTPUT_LIMIT);
  bytes.reserve(n);
  buffer.copy_newest(n, bytes);
  const bool cut = buffer.truncated || buffer.kept > OUTPUT_LIMIT;
  buffer.ring = {};
  buffer.kept = 0;
  return {std::move(bytes), cut};
}

namespace {

asio::awaitable<void> pump(asio::posix::stream_descriptor& d, OutputBuffer& buffer) {
  std::array<std::uint8_t, 8192> chunk;
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return;
    append(buffer, chunk.data(), n);
  }
}

// Blocks until `pid` has ended and reaps it; for the blocking pool.
bool reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// Kills the child when the run is left early, and reaps it on the blocking
// pool: a killed child may take a while to go, and the engine thread waits
// for no child.
struct ChildGuard {
  pid_t pid;
  bool reaped = false;
  // Released once the sandbox is gone.
  std::shared_ptr<platform::Placeholders> placeholders;
  ~ChildGuard() {
    if (reaped) return;
    kill_group(pid);
    asio::post(runtime::blocking_pool(), [pid = pid, held = std::move(placeholders)] { reap(pid); });
  }
};

struct DrainState {
  explicit DrainState(asio::any_io_executor ex) : wake(ex) {}
  bool done = false;
  bool truncated = false;
  asio::steady_timer wake;
};

// How long the output may go on after the group kill: only a process that
// escaped the sandbox's process namespace could keep the pipes open.
constexpr auto DRAIN_AFTER_KILL = std::chrono::seconds(5);

}  // namespace

asio::awaitable<bool> drain(int out, int err, std::shared_ptr<OutputBuffer> buffer) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor o(ex, out), e(ex, err);
  co_await (pump(o, *buffer) && pump(e, *buffer));
  std::lock_guard lock(buffer->mu);
  co_return buffer->truncated;
}

std::optional<fs::path> MacosRuntime::home() const {
  if (home_) return home_;
  if (auto h = env_text("HOME")) return fs::path(*h);
  return std::nullopt;
}

namespace {

// bwrap reads the host's mount table and then remounts every mount beneath
// the root read-only; a mount that goes away in between (a container
// stopping) fails the set-up. Nothing of the command has run then, so the
// sandbox is made again, a few times.
constexpr int SETUP_ATTEMPTS = 4;
constexpr auto SETUP_PAUSE = std::chrono::milliseconds(50);

}  // namespace

asio::awaitable<std::expected<Outcome, std::string>> MacosRuntime::run(
    fs::path workdir, std::string command, sandbox::Policy policy, const Scratch& scratch,
    std::optional<ProxyAddress> proxy, std::uint32_t timeout_ms, CancellationToken cancel,
    std::shared_ptr<const platform::NetNamespace> loopback, std::optional<fs::path> project) const {
  auto ex = co_await asio::this_coro::executor;
  // A look for the project's secrets waits on the disk: on the pool.
  auto built = co_await runtime::run_blocking(&build_command_in, std::move(workdir), std::move(command),
                                              std::move(policy), scratch.tmp, scratch.cache, std::move(proxy),
                                              home(), HostEnv::current(), std::move(project));
  if (!built) co_return std::unexpected(std::move(built.error()));
  const Command& cmd = *built;
  platform::SandboxExecOptions options{
      .bwrap = bwrap_, .cwd = cmd.cwd, .env = cmd.env, .loopback = loopback.get()};
  const auto deadline_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);

  for (int attempt = 1;; ++attempt) {
    auto child = platform::sandbox_exec(cmd.sandbox_exec_args, options);
    if (!child) co_return std::unexpected("could not start sandbox-exec: " + child.error());
    ChildGuard guard{child->pid, false, std::move(child->placeholders)};
    asio::posix::stream_descriptor report(ex, child->status);

    auto buffer = std::make_shared<OutputBuffer>();
    auto state = std::make_shared<DrainState>(ex);
    auto drain_task = [](int out, int err, std::shared_ptr<OutputBuffer> buffer,
                         std::shared_ptr<DrainState> state) -> asio::awaitable<void> {
      bool cut = co_await drain(out, err, buffer);
      state->done = true;
      state->truncated = cut;
      state->wake.cancel();
    };
    asio::co_spawn(ex, drain_task(child->out, child->err, buffer, state), asio::detached);

    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child->pid, 0));
    if (pidfd < 0) co_return std::unexpected("waiting for the command: " + std::string(std::strerror(errno)));
    asio::posix::stream_descriptor exited(ex, pidfd);
    asio::steady_timer deadline(ex, deadline_at);

    Outcome outcome;
    auto first =
        co_await (exited.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
                  deadline.async_wait(asio::use_awaitable) || cancel.cancelled());
    if (first.index() != 0) {
      (first.index() == 1 ? outcome.timed_out : outcome.cancelled) = true;
      kill_group(child->pid);
      // Its end is awaited, so the reaping below finds it gone and waits for nothing.
      boost::system::error_code ec;
      co_await exited.async_wait(asio::posix::stream_descriptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected("waiting for the command: " + ec.message());
    }
    int status = 0;
    pid_t got;
    while ((got = waitpid(child->pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == 0) co_return std::unexpected("waiting for the command: it had not ended");
    if (got < 0) {
      std::string why = std::strerror(errno);
      co_return std::unexpected(first.index() == 0 ? "waiting for the command: " + why : why);
    }
    guard.reaped = true;
    // What the command left running in the background ends with it.
    kill_group(child->pid);
    // The placeholder folders go at once: just after the sandbox has ended
    // their removal is quick, while a moment later each one waits on the
    // kernel's tear-down of the sandbox's mounts (a millisecond or more).
    // Even so a removal can wait tens of milliseconds, so it runs on the
    // pool, awaited: they are gone when the command's outcome is.
    auto release = [](std::shared_ptr<platform::Placeholders>& held) {
      held.reset();
      return true;
    };
    co_await runtime::run_blocking(release, std::move(guard.placeholders));

    if (!state->done) {
      state->wake.expires_after(DRAIN_AFTER_KILL);
      boost::system::error_code ignored;
      co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    auto finishing = [](std::shared_ptr<OutputBuffer>& b) { return finish(*b); };
    auto [bytes, cut] = co_await runtime::run_blocking(finishing, buffer);
    bool set_up_failed = first.index() == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 1 &&
                         !platform::sandbox_started(report.native_handle());
    if (set_up_failed) {
      const std::string why(util::trim_end(bytes, "\r\n"));
      if (attempt == SETUP_ATTEMPTS)
        co_return std::unexpected("could not set up the sandbox: " + tarn_domain::json::lossy_utf8(why));
      asio::steady_timer pause(ex, SETUP_PAUSE * attempt);
      auto waited = co_await (pause.async_wait(asio::use_awaitable) ||
                              deadline.async_wait(asio::use_awaitable) || cancel.cancelled());
      if (waited.index() != 0) {
        Outcome ended;
        (waited.index() == 1 ? ended.timed_out : ended.cancelled) = true;
        co_return ended;
      }
      continue;
    }
    outcome.output = std::move(bytes);
    outcome.output_truncated = cut || (state->done && state->truncated);
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    co_return outcome;
  }
}

}  // namespace tarn_engine::sandbox::macos
