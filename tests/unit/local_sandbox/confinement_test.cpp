// What a sandboxed command can touch, per network form, with real processes:
// writes only in its working folder, its scratch folders and /tmp (never in
// .git); secret folders unreadable; no remount, no sysctl writes, no Unix
// sockets, no shared session; the host's loopback and interfaces only with
// full network; and a task's loopback namespace shared by its commands and no
// one else's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <thread>
#include <tuple>

#include "tests/unit/local_sandbox/sandbox_fixture.hpp"

namespace confinement_test {
namespace {

namespace fs = std::filesystem;
using tarn_engine::permissions::EgressNetwork;
using tarn_engine::permissions::FullNetwork;
using tarn_engine::permissions::NoNetwork;
using tarn_engine::permissions::SandboxPolicy;
using tarn_test::write_file;

// A TCP listener on 127.0.0.1 that answers every connection with "hi".
class Listener {
 public:
  // A socket stays in the network namespace it was created in, whichever thread uses it later. So
  // the whole setup sits in one lambda that can run inside ns, while the accept loop below runs on
  // an ordinary thread and still serves that namespace's loopback.
  explicit Listener(const tarn_engine::platform::NetNamespace* ns = nullptr) {
    auto open = [&] {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      listen(fd_, 16);
      socklen_t len = sizeof a;
      // The port was left at 0, so the kernel picked a free one at bind; it is read back here for
      // port(). Listeners in the same namespace therefore don't collide.
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    };
    if (ns)
      EXPECT_TRUE(ns->run_inside(open));
    else
      open();
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        // Either sign ends the loop: accept failing after the destructor's shutdown, or a
        // connection that arrives once stop_ is set, which is closed unanswered.
        if (c < 0 || stop_) {
          if (c >= 0) close(c);
          return;
        }
        // The array's size counts the terminating null, hence the minus one at the write; the body
        // "hi" is the two bytes that Content-Length announces.
        const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi";
        (void)!write(c, reply, sizeof reply - 1);
        close(c);
      }
    });
  }
  // The order matters. stop_ is set before shutdown wakes the blocked accept, and fd_ is closed
  // after the join, so the thread can't call accept on a descriptor number that something else has
  // since reused.
  ~Listener() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Written by the destroying thread while the accept thread reads it, hence atomic; fd_ and port_
  // need no such care, being set before the thread starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Confinement : public tarn_test::SandboxTest {};

// Runs the same script under each network form, since the write rules must not depend on the
// network, then once more with a read-only policy.
TEST_F(Confinement, WritesOnlyWhereTheProfileAllows) {
  fs::create_directories(work() / ".git");
  write_file(work() / ".git/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(data_ / "elsewhere");
  // Each policy is a network form followed by the read-only flag, so false here leaves the working
  // folder writable.
  for (auto [name, policy] :
       std::vector<std::pair<const char*, SandboxPolicy>>{{"none", {NoNetwork{}, false}},
                                                          {"egress", {EgressNetwork{{}, true}, false}},
                                                          {"full", {FullNetwork{}, false}}}) {
    SCOPED_TRACE(name);
    std::string elsewhere = (data_ / "elsewhere/x").string();
    // The first part is one && chain, so "ok" appears only if the working folder, $TMPDIR and /tmp
    // all took a write and the /tmp file could be removed. The later writes are separated by
    // semicolons: each is tried whatever happened before, and prints its own word when it fails.
    auto r =
        run("echo a > in-work && echo b > \"$TMPDIR/t\" && echo c > /tmp/tarn-sbx-$$ && rm /tmp/tarn-sbx-$$"
            " && echo ok; echo d > .git/HEAD || echo git-refused; echo e > '" +
                elsewhere + "' || echo elsewhere-refused; touch /usr/tarn-x || echo root-refused",
            policy);
    // The refusals don't show in the exit code: the script ends in "|| echo", so a refused touch
    // still gives 0. It shows that the shell got to its end.
    EXPECT_EQ(r.code(), 0) << r.out();
    EXPECT_NE(r.out().find("ok\n"), std::string::npos) << r.out();
    EXPECT_NE(r.out().find("git-refused"), std::string::npos) << r.out();
    EXPECT_NE(r.out().find("elsewhere-refused"), std::string::npos) << r.out();
    EXPECT_NE(r.out().find("root-refused"), std::string::npos) << r.out();
    // These checks read the files from outside the sandbox. The allowed write must have reached
    // the real folder, and the refused ones must have left no trace, whatever the script printed.
    EXPECT_EQ(tarn_test::read_file(work() / "in-work"), "a\n");
    EXPECT_EQ(tarn_test::read_file(work() / ".git/HEAD"), "ref: refs/heads/main\n");
    EXPECT_FALSE(fs::exists(data_ / "elsewhere/x"));
  }
  // Read-only: not even the working folder, but scratch still.
  auto r =
      run("echo a > ro || echo work-refused; echo b > \"$TMPDIR/t\" && echo scratch-ok", {NoNetwork{}, true});
  EXPECT_NE(r.out().find("work-refused"), std::string::npos) << r.out();
  EXPECT_NE(r.out().find("scratch-ok"), std::string::npos) << r.out();
  EXPECT_FALSE(fs::exists(work() / "ro"));
}

// A copy without .git gets empty read-only stand-ins for the command's
// time only: whichever way it ends, run() returns with none of them left.
TEST_F(Confinement, TheGitPlaceholdersCoverTheRunAndAreGoneWhenItReturns) {
  fs::create_directories(work());
  const std::string attempt = "mkdir .git 2>/dev/null && echo made || echo refused; mkdir .GiT || true";
  // Three ways to end: "|| true" makes the first exit 0, the second exits 3 by itself, and the
  // third sleeps 30 seconds against a limit of 1,000 ms, so the command is cut off rather than
  // ending by itself.
  for (auto [name, tail, timeout_ms] : std::vector<std::tuple<const char*, const char*, std::uint32_t>>{
           {"exit 0", "", 30'000}, {"exit 3", "; exit 3", 30'000}, {"timed out", "; sleep 30", 1'000}}) {
    SCOPED_TRACE(name);
    auto r = run(attempt + tail, {}, timeout_ms);
    // "refused\n" is eight characters. Just the start is compared, because the second mkdir and
    // the way the run ends may add output after it.
    EXPECT_EQ(r.out().substr(0, 8), "refused\n") << r.out();
    for (const auto& e : fs::directory_iterator(work())) {
      std::string entry = e.path().filename().string();
      // Lowercasing catches .GiT along with .git. The cast to unsigned char is needed because
      // tolower is undefined for negative char values.
      for (char& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_NE(entry, ".git") << "left behind: " << e.path();
    }
  }
}

// Plants secrets in the working folder and in the home folder under data_, but leaves .aws out of
// the working folder: hiding a secret folder must not create one that wasn't there.
TEST_F(Confinement, SecretFoldersAreHiddenAndMissingOnesDoNotAppear) {
  write_file(work() / ".ssh/id_ed25519", "workdir key");
  write_file(work() / ".netrc", "machine x password y");
  write_file(data_ / "home/.ssh/id_rsa", "home key");
  write_file(data_ / "home/.aws/credentials", "aws");
  write_file(data_ / "home/.netrc", "machine h password home-netrc");
  // The 2>&1 folds cat's errors into the output that is searched below. The parts are joined by
  // semicolons, so a cat that fails on a hidden file doesn't keep the later probes from running.
  auto r = run("cat .ssh/id_ed25519 .netrc \"" + (data_ / "home/.ssh/id_rsa").string() + "\" \"" +
               (data_ / "home/.aws/credentials").string() + "\" \"" + (data_ / "home/.netrc").string() +
               "\" 2>&1; ls -a .ssh; echo k > .ssh/new || echo refused;"
               " test -e .aws && echo aws-appeared; echo done");
  std::string out = r.out();
  // "password" stands in both .netrc files, so it catches a leak of either; "home-netrc" is in the
  // home one alone.
  for (const char* secret : {"workdir key", "password", "home key", "aws\n", "aws-appeared", "home-netrc"})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in " << out;
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
  EXPECT_NE(out.find("done"), std::string::npos) << out;
  // Looked up from outside, after the run: no .aws was left in the real folder, and the write into
  // .ssh didn't reach it.
  EXPECT_FALSE(fs::exists(work() / ".aws"));
  EXPECT_FALSE(fs::exists(work() / ".ssh/new"));
}

// Puts a listening socket on the host, so a failing curl can't be explained by a path where nobody
// listens. Nothing accepts on it: a curl that got through would wait for a reply, and the words
// printed after it would be missing.
TEST_F(Confinement, NoRemountNoSysctlNoUnixSocket) {
  fs::path sock = data_ / "host.sock";
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The struct is zeroed and the copy stops one byte short, so the path is null-terminated; a path
  // longer than that would be cut.
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  for (auto policy : {SandboxPolicy{NoNetwork{}, false}, SandboxPolicy{FullNetwork{}, false}}) {
    auto r =
        run("mount -o remount,rw / 2>/dev/null || echo remount-refused;"
            " echo x > /proc/sys/kernel/domainname 2>/dev/null || echo sysctl-refused;"
            " curl -s --unix-socket '" +
                sock.string() +
                "' http://x/ >/dev/null 2>&1; echo curl=$?;"
                " python3 -c 'import socket; socket.socket(socket.AF_UNIX)' 2>/dev/null || echo unix-refused;"
                // A session of its own, led inside the sandbox (a leader
                // outside shows as 0): no way into the engine's terminal.
                " [ \"$(cut -d' ' -f6 /proc/$$/stat)\" != 0 ] && echo own-session",
            policy);
    std::string out = r.out();
    EXPECT_NE(out.find("remount-refused"), std::string::npos) << out;
    EXPECT_NE(out.find("sysctl-refused"), std::string::npos) << out;
    EXPECT_NE(out.find("unix-refused"), std::string::npos) << out;
    EXPECT_NE(out.find("own-session"), std::string::npos) << out;
    // The script prints curl's own exit code, where 0 means a completed request; which failure it
    // was doesn't matter.
    EXPECT_EQ(out.find("curl=0"), std::string::npos) << out;
  }
  close(s);
}

// A datagram pair's end can address any datagram socket path it sees (the
// journal, /dev/log), and so can a raw pair, which the kernel makes a
// datagram one, or a sequenced-packet pair; the kernel keyring is the host
// user's: all are refused, with or without the type's flags, while the
// stream pairs that node and Python use for their children's pipes keep
// working.
TEST_F(Confinement, NoDatagramPairsAndNoKernelKeyring) {
  const fs::path sock = data_ / "host-dgram.sock";
  // Non-blocking, so that the recv at the end of each round returns -1 at once when no datagram
  // has arrived, instead of hanging the test.
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The script prints one line per attempt, for the checks below. The keyring calls go through
  // syscall() by number, and count as refused only with errno 1 (EPERM); a failure for another
  // reason prints "allowed".
  write_file(work() / "probe.py",
             "import ctypes, socket\n"
             "both = socket.SOCK_CLOEXEC | socket.SOCK_NONBLOCK\n"
             "for kind in ('SOCK_DGRAM', 'SOCK_SEQPACKET', 'SOCK_RAW', 'SOCK_STREAM'):\n"
             "  for flags in (0, both):\n"
             "    try:\n"
             "        x, y = socket.socketpair(socket.AF_UNIX, getattr(socket, kind) | flags)\n"
             "    except OSError:\n"
             "        print(kind, flags and 'flags' or '', 'refused'); continue\n"
             "    if kind != 'SOCK_STREAM':\n"
             "        try: x.sendto(b'x', '" +
                 sock.string() +
                 "'); print(kind, 'sent')\n"
                 "        except OSError: print(kind, 'not sent')\n"
                 "    elif not flags:\n"
                 "        x.send(b'y'); print(kind, 'pipe', y.recv(1).decode())\n"
                 "libc = ctypes.CDLL(None, use_errno=True)\n"
                 "L = ctypes.c_long\n"
                 "calls = [('keyctl', 250, (L(0), L(-4), L(0))),\n"
                 "         ('add_key', 248, (b'user', b'tarn', b'x', L(1), L(-4))),\n"
                 "         ('request_key', 249, (b'user', b'tarn', None, L(0)))]\n"
                 "for name, nr, args in calls:\n"
                 "    r = libc.syscall(L(nr), *args)\n"
                 "    print(name, 'refused' if r == -1 and ctypes.get_errno() == 1 else 'allowed')\n");
  for (auto policy : {SandboxPolicy{NoNetwork{}, false}, SandboxPolicy{FullNetwork{}, false}}) {
    const std::string out = run("python3 probe.py 2>&1", policy).out();
    // The two spaces come from print: with no flags its middle argument is an empty string, which
    // still gets a separator on both sides.
    for (const char* line :
         {"SOCK_DGRAM  refused\n", "SOCK_DGRAM flags refused\n", "SOCK_SEQPACKET  refused\n",
          "SOCK_SEQPACKET flags refused\n", "SOCK_RAW  refused\n", "SOCK_RAW flags refused\n",
          "SOCK_STREAM pipe y\n", "keyctl refused\n", "add_key refused\n", "request_key refused\n"})
      EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
    // This also matches "not sent", so a pair that could be created at all fails here, even if its
    // datagram was turned away.
    EXPECT_EQ(out.find("sent"), std::string::npos) << out;
    char got[8];
    EXPECT_LT(recv(s, got, sizeof got, 0), 0) << "a datagram reached the host socket";
  }
  close(s);
}

TEST_F(Confinement, HostLoopbackAndInterfacesOnlyWithFullNetwork) {
  Listener host;
  // The header lines of /proc/net/dev contain no colon and each interface line does, so grep
  // counts interfaces. A failed curl in a namespace with just lo gives "unreachable\n1\n".
  std::string probe = "curl -s -m 5 http://127.0.0.1:" + std::to_string(host.port()) +
                      "/ || echo unreachable; grep -c : /proc/net/dev";
  auto ns = tarn_engine::platform::NetNamespace::create();
  ASSERT_TRUE(ns.has_value()) << ns.error();
  auto none = run(probe, {NoNetwork{}, false});
  auto egress = run(probe, {EgressNetwork{{"*"}, false}, false}, 30'000, *ns);
  auto full = run(probe, {FullNetwork{}, false});
  EXPECT_NE(none.out().find("unreachable\n1\n"), std::string::npos) << none.out();  // only lo
  EXPECT_NE(egress.out().find("unreachable\n1\n"), std::string::npos) << egress.out();
  EXPECT_EQ(full.out().find("unreachable"), std::string::npos) << full.out();
  // curl prints the body without a newline, so the interface count follows directly, as in "hi3";
  // hence the comparison of two characters.
  EXPECT_EQ(full.out().substr(0, 2), "hi") << full.out();
}

// The server listens inside the first namespace, as a dev server started by one of a task's
// commands would. The same probe then differs only in policy and in the namespace it is given.
TEST_F(Confinement, ATasksLoopbackIsSharedByItsCommandsOnly) {
  auto mine = tarn_engine::platform::NetNamespace::create();
  auto theirs = tarn_engine::platform::NetNamespace::create();
  ASSERT_TRUE(mine && theirs);
  // Declared after the namespaces, so it is destroyed, and its thread joined, before they are
  // released.
  Listener dev_server(mine->get());
  std::string probe =
      "curl -s -m 5 http://127.0.0.1:" + std::to_string(dev_server.port()) + "/ || echo unreachable";
  EXPECT_EQ(run(probe, {NoNetwork{}, false}, 30'000, *mine).out(), "hi");
  EXPECT_EQ(run(probe, {EgressNetwork{{}, true}, false}, 30'000, *mine).out(), "hi");
  EXPECT_EQ(run(probe, {NoNetwork{}, false}, 30'000, *theirs).out(), "unreachable\n");
  EXPECT_EQ(run(probe, {NoNetwork{}, false}).out(), "unreachable\n");
  // A read-only command without network gets none, not the task's loopback.
  EXPECT_EQ(run(probe, {NoNetwork{}, true}, 30'000, *mine).out(), "unreachable\n");
}

}  // namespace
}  // namespace confinement_test
