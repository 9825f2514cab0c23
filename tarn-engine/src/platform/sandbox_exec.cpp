#include "tarn-engine/src/platform/sandbox_exec.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

#include "tarn-engine/src/platform/net_namespace.hpp"
#include "tarn-engine/src/platform/seatbelt_rules.hpp"

extern char** environ;

namespace tarn_engine::platform {

namespace {

namespace fs = std::filesystem;
using namespace seatbelt_rules;

bool take(std::string_view& rest, std::string_view exact) {
  if (!rest.starts_with(exact)) return false;
  rest.remove_prefix(exact.size());
  return true;
}

// "(HEAD (subpath (param "NAME")))\n": the parameter's name.
std::optional<std::string> take_param_rule(std::string_view& rest, std::string_view head) {
  std::string open = "(" + std::string(head) + " (subpath (param \"";
  if (!rest.starts_with(open)) return std::nullopt;
  auto after = rest.substr(open.size());
  auto end = after.find("\")))\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string name(after.substr(0, end));
  if (name.find_first_of("\"\n") != std::string::npos) return std::nullopt;
  rest = after.substr(end + 5);
  return name;
}

std::unexpected<std::string> refused(std::string_view why) {
  return std::unexpected("profile not understood: " + std::string(why));
}

}  // namespace

std::expected<SandboxPlan, std::string> parse_sandbox_exec(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "-p") return refused("no -p profile");
  std::map<std::string, std::string, std::less<>> params;
  std::size_t i = 2;
  for (; i < args.size() && args[i] != "--"; ++i) {
    std::string_view a = args[i];
    auto eq = a.find('=');
    std::string expected_name = "TARN_P" + std::to_string(params.size());
    if (!a.starts_with("-D") || eq == std::string_view::npos || a.substr(2, eq - 2) != expected_name)
      return refused("unexpected argument");
    std::string value(a.substr(eq + 1));
    if (value.empty() || value.front() != '/') return refused("a parameter that is not an absolute path");
    params.emplace(expected_name, std::move(value));
  }
  if (i + 1 >= args.size()) return refused("no command");
  SandboxPlan plan;
  plan.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());

  std::map<std::string, int, std::less<>> uses;
  auto lookup = [&](const std::string& name) -> std::optional<fs::path> {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    ++uses[name];
    return fs::path(it->second);
  };

  std::string_view rest = args[1];
  if (!take(rest, BASE)) return refused("unknown base");
  while (auto name = take_param_rule(rest, "allow file-write*")) {
    auto path = lookup(*name);
    if (!path) return refused("an undefined parameter");
    plan.writable.push_back(*path);
  }
  if (!take(rest, TMP_RULE) || !take(rest, DEV_RULE) || !take(rest, XCRUN_RULE))
    return refused("unknown rule");
  while (auto name = take_param_rule(rest, "deny file-write*")) {
    auto path = lookup(*name);
    if (!path) return refused("an undefined parameter");
    plan.read_only.push_back(*path);
  }
  while (auto name = take_param_rule(rest, "deny file-read* file-write*")) {
    auto path = lookup(*name);
    if (!path) return refused("an undefined parameter");
    plan.hidden.push_back(*path);
  }
  if (!take(rest, KEYCHAIN_RULE)) return refused("unknown rule");
  if (rest.empty())
    plan.network = ProfileNetwork::none;
  else if (rest == LOOPBACK)
    plan.network = ProfileNetwork::loopback;
  else if (rest == FULL)
    plan.network = ProfileNetwork::full;
  else
    return refused("unknown network rules");
  for (const auto& [name, _] : params)
    if (uses[name] != 1) return refused("a parameter used other than once");
  return plan;
}

std::vector<std::string> bwrap_args(const SandboxPlan& plan, const SandboxExecOptions& options) {
  // As root bwrap keeps its capabilities and /proc/sys stays writable unless told.
  // A session of its own: without one, a command could push input into the
  // terminal the engine was started from (TIOCSTI).
  std::vector<std::string> a{options.bwrap.string(),
                             "--ro-bind",
                             "/",
                             "/",
                             "--dev",
                             "/dev",
                             "--proc",
                             "/proc",
                             "--ro-bind",
                             "/proc/sys",
                             "/proc/sys",
                             "--unshare-pid",
                             "--unshare-ipc",
                             "--die-with-parent",
                             "--new-session",
                             "--cap-drop",
                             "ALL"};
  // A loopback profile outside any task gets a private loopback of its own.
  if (plan.network == ProfileNetwork::none ||
      (plan.network == ProfileNetwork::loopback && options.loopback == nullptr))
    a.push_back("--unshare-net");
  for (const auto& p : plan.writable) a.insert(a.end(), {"--bind-try", p.string(), p.string()});
  a.insert(a.end(), {"--bind", "/tmp", "/tmp"});
  // Covers only what exists: a cover over a missing path would make it
  // appear (sandbox_exec makes the placeholders a command could have made).
  std::error_code ec;
  for (const auto& p : plan.read_only)
    if (fs::exists(p, ec)) a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
  // A path in a hidden folder goes with it: once the folder is covered, the
  // path is no longer there to be covered.
  auto in_other = [&](const fs::path& p) {
    return std::any_of(plan.hidden.begin(), plan.hidden.end(), [&](const fs::path& q) {
      auto rel = p.lexically_relative(q);
      return !rel.empty() && rel != "." && *rel.begin() != "..";
    });
  };
  for (const auto& p : plan.hidden) {
    if (in_other(p)) continue;
    auto st = fs::status(p, ec);
    if (ec) continue;
    if (fs::is_directory(st))
      a.insert(a.end(), {"--perms", "0555", "--tmpfs", p.string(), "--remount-ro", p.string()});
    else
      a.insert(a.end(), {"--ro-bind", "/dev/null", p.string()});
  }
  if (!options.cwd.empty()) a.insert(a.end(), {"--chdir", options.cwd.string()});
  a.insert(a.end(), {"--json-status-fd", "4", "--seccomp", "3", "--"});
  a.insert(a.end(), plan.command.begin(), plan.command.end());
  return a;
}

namespace {

std::mutex placeholder_mu;
// Each placeholder the engine made and how many sandboxes stand on it.
std::map<fs::path, int>& placeholder_uses() {
  static std::map<fs::path, int> uses;
  return uses;
}

bool beneath_any(const fs::path& p, const std::vector<fs::path>& folders) {
  for (const auto& f : folders) {
    auto rel = p.lexically_relative(f);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

// Made under the lock that removes them, so a placeholder found in use is
// never one that is going.
std::shared_ptr<Placeholders> hold_placeholders(const SandboxPlan& plan) {
  std::vector<fs::path> held;
  std::lock_guard lock(placeholder_mu);
  auto& uses = placeholder_uses();
  for (const auto& p : plan.read_only) {
    if (!beneath_any(p.parent_path(), plan.writable)) continue;
    if (auto it = uses.find(p); it != uses.end()) {
      ++it->second;
      held.push_back(p);
      continue;
    }
    // What exists is covered as it is; where the engine cannot make the
    // path, the command, its own user, cannot either.
    if (mkdir(p.c_str(), 0755) != 0) continue;
    uses.emplace(p, 1);
    held.push_back(p);
  }
  if (held.empty()) return nullptr;
  return std::make_shared<Placeholders>(std::move(held));
}

}  // namespace

Placeholders::~Placeholders() {
  std::lock_guard lock(placeholder_mu);
  auto& uses = placeholder_uses();
  for (const auto& p : held_) {
    auto it = uses.find(p);
    if (it == uses.end() || --it->second > 0) continue;
    uses.erase(it);
    // Only while empty: what the person put there meanwhile is theirs.
    rmdir(p.c_str());
  }
}

namespace {

// The seccomp program, exported once: Unix sockets are refused (socket
// creation is how the host's daemons are reached), and so is io_uring, which
// could make a socket without the system call. A socket pair of any type but
// stream is refused too: the kernel makes a raw pair a datagram pair, and a
// datagram or sequenced-packet end can send to or connect a socket path (the
// journal, /dev/log); stream pairs, which address no path, stay for the
// pipes node and Python give their children. The kernel keyring belongs to
// the host user, so its three calls are refused, as container runtimes do.
std::expected<std::string, std::string> seccomp_program() {
  static std::mutex mu;
  static std::string program;
  std::lock_guard lock(mu);
  if (!program.empty()) return program;
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) return std::unexpected(std::string("seccomp_init failed"));
  int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socket), 1,
                            SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffffu, AF_UNIX));
  if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(io_uring_setup), 0);
  // The type is its low four bits; SOCK_CLOEXEC and SOCK_NONBLOCK ride above
  // them, and the kernel refuses any other bit. Every type but stream.
  for (unsigned type = 0; type <= 0xfu; ++type)
    if (rc == 0 && type != SOCK_STREAM)
      rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socketpair), 2,
                            SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffffu, AF_UNIX),
                            SCMP_A1(SCMP_CMP_MASKED_EQ, 0xfu, type));
  for (int call : {SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(keyctl)})
    if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), call, 0);
  int fd = rc == 0 ? memfd_create("tarn-seccomp", MFD_CLOEXEC) : -1;
  if (fd >= 0) rc = seccomp_export_bpf(ctx, fd);
  seccomp_release(ctx);
  if (rc != 0 || fd < 0) {
    if (fd >= 0) close(fd);
    return std::unexpected(std::string("building the seccomp filter: ") +
                           std::strerror(rc < 0 ? -rc : errno));
  }
  off_t size = lseek(fd, 0, SEEK_END);
  std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  bool ok = size > 0 && pread(fd, bytes.data(), bytes.size(), 0) == size;
  close(fd);
  if (!ok) return std::unexpected(std::string("building the seccomp filter: short export"));
  program = std::move(bytes);
  return program;
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

namespace {

void put_fd(int from, int to) {
  if (from == to) {
    fcntl(to, F_SETFD, 0);
  } else {
    dup2(from, to);
  }
}

// What the child of spawn_in_namespace works from, on its own stack.
struct NamespaceChild {
  const NetNamespace* ns;
  char* const* argv;
  char* const* envp;
  int out, err, filter, status, report;
};

int namespace_child(void* arg) {
  const auto& c = *static_cast<const NamespaceChild*>(arg);
  int e = c.ns->enter();
  if (e == 0) {
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) e = errno;
    if (e == 0) put_fd(null, 0);
  }
  if (e == 0) {
    put_fd(c.out, 1);
    put_fd(c.err, 2);
    put_fd(c.filter, 3);
    put_fd(c.status, 4);
    setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(c.argv[0], c.argv, c.envp);
    e = errno;
  }
  (void)!write(c.report, &e, sizeof e);
  _exit(127);
}

// bwrap's --die-with-parent is bound to the thread that spawned it, so the
// child joins the namespace itself: spawned from a thread that joined it and
// then ended, bwrap would be killed whenever it armed that signal first (and
// a thread of the engine could not join a user namespace at all). The child
// shares the engine's memory until it execs, as posix_spawn's does, and this
// thread waits meanwhile: copying the engine's page tables for a fork cost
// more than the sandbox's own start. Every signal stays blocked until the
// child has put back the default handlers, so none of the engine's runs
// there, and it makes only async-signal-safe calls.
int spawn_in_namespace(const NetNamespace& ns, char* const* argv, char* const* envp, int out, int err,
                       int filter, int status, pid_t& pid) {
  constexpr std::size_t STACK = 256 * 1024;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  void* stack = mmap(nullptr, STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    int e = errno;
    close(report[0]), close(report[1]);
    return e;
  }
  NamespaceChild child{&ns, argv, envp, out, err, filter, status, report[1]};
  sigset_t all, was;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &was);
  pid = clone(namespace_child, static_cast<char*>(stack) + STACK, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
  const int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
  munmap(stack, STACK);
  if (pid < 0) {
    close(report[0]), close(report[1]);
    return clone_errno;
  }
  // Set from both sides so the group exists before either goes on.
  setpgid(pid, pid);
  close(report[1]);
  int e = 0;
  ssize_t got;
  while ((got = read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof e)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return e != 0 ? e : EPERM;
  }
  return 0;
}

}  // namespace

std::expected<SandboxedChild, std::string> sandbox_exec(const std::vector<std::string>& args,
                                                        const SandboxExecOptions& options) {
  auto plan = parse_sandbox_exec(args);
  if (!plan) return std::unexpected(plan.error());
  auto program = seccomp_program();
  if (!program) return std::unexpected(program.error());
  int filter = memfd_create("tarn-seccomp", MFD_CLOEXEC);
  if (filter < 0) return std::unexpected(errno_text(errno));
  if (write(filter, program->data(), program->size()) != static_cast<ssize_t>(program->size()) ||
      lseek(filter, 0, SEEK_SET) != 0) {
    int e = errno;
    close(filter);
    return std::unexpected(errno_text(e));
  }
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    close(filter);
    return std::unexpected(errno_text(e));
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close(filter), close(out[0]), close(out[1]);
    return std::unexpected(errno_text(e));
  }

  // bwrap writes its "exit-code" here only once the command was started.
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    int e = errno;
    close(filter), close(out[0]), close(out[1]), close(err[0]), close(err[1]);
    return std::unexpected(errno_text(e));
  }
  fcntl(status[0], F_SETFL, fcntl(status[0], F_GETFL) | O_NONBLOCK);

  auto placeholders = hold_placeholders(*plan);
  auto argv_text = bwrap_args(*plan, options);
  std::vector<char*> argv, envp;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = options.env;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_adddup2(&fa, filter, 3);
  posix_spawn_file_actions_adddup2(&fa, status[1], 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = 0;
  if (plan->network == ProfileNetwork::loopback && options.loopback != nullptr) {
    rc = spawn_in_namespace(*options.loopback, argv.data(), envp.data(), out[1], err[1], filter, status[1],
                            pid);
  } else {
    rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(filter), close(out[1]), close(err[1]), close(status[1]);
  if (rc != 0) {
    close(out[0]), close(err[0]), close(status[0]);
    return std::unexpected(errno_text(rc));
  }
  return SandboxedChild{pid, out[0], err[0], status[0], std::move(placeholders)};
}

bool sandbox_started(int status) {
  std::string text;
  char chunk[512];
  for (;;) {
    ssize_t n = read(status, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return text.find("\"exit-code\"") != std::string::npos;
}

bool sandbox_available(const fs::path& bwrap) {
  static std::mutex mu;
  static std::map<fs::path, bool> known;
  std::lock_guard lock(mu);
  if (auto it = known.find(bwrap); it != known.end()) return it->second;
  bool ok = access(bwrap.c_str(), X_OK) == 0;
  if (ok) {
    // A task's namespace as the runtime makes it for this user, and inside it
    // the namespaces bwrap makes, tried in a child that does nothing else.
    auto ns = NetNamespace::create();
    ok = ns.has_value();
    int flags = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWNET;
    if (geteuid() != 0) flags |= CLONE_NEWUSER;
    pid_t pid = ok ? fork() : -1;
    if (pid == 0) _exit((*ns)->enter() == 0 && unshare(flags) == 0 ? 0 : 1);
    int status = 0;
    ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  known.emplace(bwrap, ok);
  return ok;
}

}  // namespace tarn_engine::platform
