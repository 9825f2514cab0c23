/*
 * Runs a private D-Bus bus and a gnome-keyring daemon as child processes and drives them through
 * command-line helpers and one direct GDBus conversation. The bus comes first: its printed address
 * goes into address_, which child_env hands to the keyring daemon and the helpers. Both pids live
 * in the object, with -1 meaning that nothing runs, and stop resets them. The daemons' files and
 * logs sit in one temporary folder, so both must have ended before that folder is removed.
 */
#include "tests/support/session_keyring.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tarn_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Given to the daemon at start and sent again by unlock_default_collection; the two must agree, or
// the unlock is refused.
constexpr std::string_view PASSWORD = "keyring-test-password";

// Plain numbers without a destructor: the caller closes the descriptors and reaps the pid. An end
// that was not asked for stays -1.
struct Spawned {
  pid_t pid = -1;
  int in = -1;   // write end of the child's stdin, when asked for
  int out = -1;  // read end of the child's stdout, when asked for
};

// Starts `argv` with `env`; stdout goes to a pipe or to `log`, stderr to `log`.
// The daemons go through setpriv so that they end with a test process that
// crashes or is killed before its destructors run.
Spawned spawn(std::vector<std::string> argv, const std::vector<std::string>& env, bool pipe_in, bool pipe_out,
              const fs::path& log, bool die_with_us = false) {
  // setpriv replaces itself with the command, so the pid stays that of the daemon. Linux ties this
  // signal to the thread that started the child, so that thread has to live as long as the daemon
  // should.
  if (die_with_us) argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "TERM"});
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // O_CLOEXEC keeps the parent's ends out of this and other children; a stray copy of a write end
  // would hold back end of file. The dup2 actions below give the child copies without the flag.
  if (pipe_in && ::pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  if (pipe_out && ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipe_in)
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // O_APPEND lets successive helpers share one log without overwriting each other. This must
  // precede the dup2 of 2 onto 1 below, which copies whatever 2 is by then.
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (pipe_out)
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  else
    posix_spawn_file_actions_adddup2(&fa, 2, 1);

  // posix_spawnp wants arrays of mutable char pointers ended by a null, so the pointers are taken
  // from local copies that outlive the call.
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  Spawned s;
  // The error comes back as the result, not in errno. With setpriv in front, a missing daemon
  // program is no error here: setpriv starts, fails and exits, and the caller notices by the
  // silence.
  int rc = posix_spawnp(&s.pid, a[0].c_str(), &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  // The child has its own copies. If the parent kept out[1] open, reading out[0] would never reach
  // end of file.
  if (pipe_in) ::close(in[0]);
  if (pipe_out) ::close(out[1]);
  if (rc != 0) {
    if (pipe_in) ::close(in[1]);
    if (pipe_out) ::close(out[0]);
    throw std::runtime_error("cannot start " + a[0] + ": " + std::strerror(rc));
  }
  s.in = in[1];
  s.out = out[0];
  return s;
}

// Runs a short helper to its end; its exit status and stdout.
std::pair<int, std::string> run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                const fs::path& log) {
  // Output is read to its end before waiting, since a child that fills the pipe would otherwise
  // block while we wait for its exit.
  Spawned s = spawn(argv, env, false, true, log);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(s.out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(s.out);
  int st = 0;
  while (::waitpid(s.pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A helper killed by a signal has no exit status and reports -1, which callers treat like any
  // other non-zero failure.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Signals the child and blocks until it has ended, then clears the caller's pid so that a second
// call does nothing. The guard matters because kill with 0 or -1 addresses whole groups of
// processes. A frozen child does not act on SIGTERM until it is continued, so callers resume it
// first.
void stop(pid_t& pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

// At most the last 2000 bytes: a log of 5000 is cut to start at byte 3000. An unreadable log gives
// an empty string, so the error being built around it still gets thrown.
std::string log_tail(const fs::path& log) {
  try {
    std::string text = read_file(log);
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  } catch (...) {
    return {};
  }
}

}  // namespace

SessionKeyring::SessionKeyring() : dir_("tarn-keyring") {
  for (auto sub : {"home", "data", "config", "cache", "run"}) fs::create_directories(dir_ / sub);
  // The runtime folder is for its owner alone; replace drops any group or other bits the umask
  // left.
  fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  // Our own bus configuration: no service files, so nothing on it is ever
  // activated behind the test's back (the system's keyring included).
  write_file(dir_ / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:dir=" +
                 dir_.path().string() +
                 "</listen><auth>EXTERNAL</auth>\n"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  start_bus();
  try {
    start_keyring();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the bus has to be ended here.
    // start_keyring has already ended its own daemon when it reports a failed start.
    stop(bus_pid_, SIGTERM);
    throw;
  }
}

void SessionKeyring::start_bus() {
  Spawned bus =
      spawn({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--print-address=1", "--nofork"},
            {"PATH=/usr/bin:/bin"}, false, true, dir_ / "bus.log", /*die_with_us=*/true);
  bus_pid_ = bus.pid;
  // The daemon prints its address once it listens.
  std::string line;
  // One deadline for the whole line, not for each read: if the first part arrives after 3 seconds,
  // 7 remain for the rest.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (line.find('\n') == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{bus.out, POLLIN, 0};
    // A timeout, a poll error and end of file all just leave the loop; the newline check after it
    // decides whether the address arrived whole.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = ::read(bus.out, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(bus.out);
  if (line.find('\n') == std::string::npos) {
    stop(bus_pid_, SIGKILL);
    throw std::runtime_error("dbus-daemon printed no address: " + log_tail(dir_ / "bus.log"));
  }
  // Kept for child_env and for our own connection, and exported so that D-Bus clients inside this
  // process find the bus as well.
  address_ = line.substr(0, line.find('\n'));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

void SessionKeyring::restart_bus() {
  // The keyring goes first because stop_keyring asks the bus whether the name is gone, which needs
  // a live bus.
  stop_keyring();
  stop(bus_pid_, SIGTERM);
  start_bus();
  start_keyring();
}

// Uses plain stop rather than stop_keyring, which can throw. Both waits finish before dir_ is
// destroyed, so neither daemon is still writing there during the removal.
SessionKeyring::~SessionKeyring() {
  resume_keyring();
  stop(keyring_pid_, SIGTERM);
  stop(bus_pid_, SIGTERM);
}

// Built anew on each call, so children started after restart_bus get the new address.
std::vector<std::string> SessionKeyring::child_env() const {
  // No DISPLAY and no user folders: the daemon sees only the temporary ones.
  return {"PATH=/usr/bin:/bin",
          "DBUS_SESSION_BUS_ADDRESS=" + address_,
          "HOME=" + (dir_ / "home").string(),
          "XDG_DATA_HOME=" + (dir_ / "data").string(),
          "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
          "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
          "XDG_RUNTIME_DIR=" + (dir_ / "run").string()};
}

std::string SessionKeyring::secrets_owner() const {
  auto [rc, out] =
      run({"dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
           "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner", "string:org.freedesktop.secrets"},
          child_env(), dir_ / "tools.log");
  // The bus answers with an error when nobody owns the name, and dbus-send then exits non-zero;
  // any other failure reads as "no owner" too.
  if (rc != 0) return {};
  // Strips the padding of the literal reply: for "   :1.3\n", b is 3 and e is 6, which leaves the
  // four characters ":1.3".
  auto b = out.find_first_not_of(" \n");
  auto e = out.find_last_not_of(" \n");
  return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

// Call it only while no daemon runs, since keyring_pid_ is overwritten. It returns once the Secret
// Service name has an owner on the bus.
void SessionKeyring::start_keyring(bool unlock) {
  std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (unlock) argv.push_back("--unlock");
  Spawned k = spawn(argv, child_env(), true, false, dir_ / "keyring.log", /*die_with_us=*/true);
  keyring_pid_ = k.pid;
  // Without unlock the view is empty and the check below compares 0 with 0. Closing the pipe
  // afterwards gives the daemon the end of its input.
  std::string_view pw = unlock ? PASSWORD : std::string_view();
  bool wrote = ::write(k.in, pw.data(), pw.size()) == static_cast<ssize_t>(pw.size());
  ::close(k.in);
  // gdbus waits on the bus's own name-owner signal rather than polling.
  auto [rc, out] = run({"gdbus", "wait", "--session", "--timeout", "10", "org.freedesktop.secrets"},
                       child_env(), dir_ / "tools.log");
  if (!wrote || rc != 0) {
    stop(keyring_pid_, SIGKILL);
    throw std::runtime_error("gnome-keyring-daemon did not come up on the test bus: " +
                             log_tail(dir_ / "keyring.log") + log_tail(dir_ / "tools.log"));
  }
}

void SessionKeyring::stop_keyring() {
  // A frozen daemon would leave SIGTERM pending, and the wait inside stop would not end.
  resume_keyring();
  stop(keyring_pid_, SIGTERM);
  // The bus drops the name when it notices the closed connection; a short
  // bounded wait for that.
  for (int i = 0; i < 500 && !secrets_owner().empty(); ++i) {
  }
  // The loop needs no sleep, as each turn starts a dbus-send and waits for it; 500 therefore
  // bounds queries, not time. This last query tells a released name from turns that ran out.
  if (!secrets_owner().empty())
    throw std::runtime_error("the stopped keyring daemon still owns its bus name");
}

void SessionKeyring::erase_keyrings() {
  if (keyring_pid_ > 0) throw std::logic_error("erase_keyrings while the daemon runs");
  // The folder follows from XDG_DATA_HOME in child_env. Removing it when it does not exist is no
  // error.
  fs::remove_all(dir_ / "data" / "keyrings");
}

// Asking for a reply makes dbus-send wait, so an error from the service shows up in its exit
// status.
void SessionKeyring::lock_default_collection() {
  auto [rc, out] = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                        "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                        "array:objpath:/org/freedesktop/secrets/aliases/default"},
                       child_env(), dir_ / "tools.log");
  if (rc != 0)
    throw std::runtime_error("locking the default collection failed: " + log_tail(dir_ / "tools.log"));
}

void SessionKeyring::unlock_default_collection() {
  // gnome-keyring's own unlock by password: the secret travels in a plain
  // session, which lives only as long as the connection that opened it.
  GError* err = nullptr;
  // Does not return: it copies the message out of err, frees err and throws.
  const auto fail = [&](const char* step) {
    std::string why = std::string(step) + ": " + (err ? err->message : "no answer");
    if (err) g_error_free(err);
    throw std::runtime_error("unlocking the default collection failed: " + why);
  };
  // A connection of its own rather than GDBus's shared one, so dropping it at the end also ends
  // the session. The message-bus flag makes GDBus register with the bus, which is needed before
  // calls are routed.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus) fail("connecting to the bus");
  const auto call = [&](const char* interface, const char* method, GVariant* args, const char* type) {
    // The call takes over the floating args. A reply whose signature differs from type counts as
    // an error, so the unpacking below can rely on its shape.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                              interface, method, args, G_VARIANT_TYPE(type),
                                              G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &err);
    if (!r) {
      g_object_unref(bus);
      fail(method);
    }
    return r;
  };
  GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession",
                          g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  GVariant* alias =
      call("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  GVariant* output = nullptr;
  const char* session = nullptr;
  const char* collection = nullptr;
  // output is a new reference to release, but the "&o" strings point into opened and alias, which
  // must stay alive until the last call is built.
  g_variant_get(opened, "(v&o)", &output, &session);
  g_variant_get(alias, "(&o)", &collection);
  // A Secret Service secret: session path, cipher parameters (none in a plain session), the value
  // and its content type. The arrays are copied, and the outer g_variant_new below takes over this
  // floating value.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, PASSWORD.data(), PASSWORD.size(), 1), "text/plain");
  GVariant* done = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                        "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection, secret), "()");
  g_variant_unref(done);
  g_variant_unref(output);
  g_variant_unref(opened);
  g_variant_unref(alias);
  g_object_unref(bus);
}

// The frozen daemon keeps its connection, so the bus still lists the name and calls go unanswered
// instead of failing.
void SessionKeyring::pause_keyring() {
  if (keyring_pid_ > 0) ::kill(keyring_pid_, SIGSTOP);
}

// Continuing a process that is not frozen has no effect, so the stopping paths call this without
// checking.
void SessionKeyring::resume_keyring() {
  if (keyring_pid_ > 0) ::kill(keyring_pid_, SIGCONT);
}

}  // namespace tarn_test
