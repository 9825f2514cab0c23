/*
 * Runs the program under test and a private PulseAudio daemon as child processes, and makes the
 * audio that is fed to them. Child connects the program's standard streams, collects output in a
 * buffer per stream and keeps the exit status once wait() has it; read the output before waiting,
 * or a full pipe can hold the program up. Pulse returns from its constructor once the daemon
 * answers, and a Feeder thread then writes samples into the FIFO of one of its sources. The audio
 * comes from command-line tools run through the shell, with their files in one temporary folder
 * per process. When a tool or process cannot be started, the helpers mostly throw, so the test
 * ends with a message.
 */
#include "tests/dictation/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tarn_dictation_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  // create_directories accepts a folder that already exists, so keeping parallel test processes
  // apart rests on the process id and random number in the name.
  path_ =
      fs::temp_directory_path() / ("tarn-dictation-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing, which in a destructor would end
  // the process.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

int sh(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The command's exit status is dropped and a failed start gives an empty string, so callers have
// to judge by the text.
std::string sh_output(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every pipe end is close-on-exec, and the copies made by dup2 lose that flag, so the program
// inherits just its standard streams. If it also held the write end of its own input, it would
// never see that input end.
Child::Child(const std::vector<std::string>& args, const Env& env, Stdout out_kind) {
  // A child that died must fail the test, not end it on the next write.
  static const bool ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  int in[2], out[2], err[2];
  bool made_out = out_kind == Stdout::Socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) == 0
                                             : pipe2(out, O_CLOEXEC) == 0;
  if (pipe2(in, O_CLOEXEC) || !made_out || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (out_kind == Stdout::Closed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> words{dictation_bin().string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Inherited settings of these two families are left out, so the tests do not depend on the
    // caller's shell; those in env are added afterwards.
    if (v.starts_with("TARN_DICTATION_") || v.starts_with("PULSE_")) continue;
    vars.emplace_back(v);
  }
  for (auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // Pointers are taken once both vectors are complete, since a later push_back could move the
  // strings and leave them dangling.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  // The program starts with the broken-pipe signal's default action, as a
  // caller leaves it; this process ignores it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An ignored signal stays ignored across exec, so the default has to be asked for explicitly.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  int spawned = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: with out[1] still open here, reading would never reach
  // the end of the stream.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_.fd = out[0];
  if (out_kind == Stdout::Closed) close_stdout();
  err_.fd = err[0];
}

Child::~Child() {
  // Once wait() has reaped the child its number may belong to another process, so the kill is tied
  // to a missing status.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  for (int fd : {in_, out_.fd, err_.fd})
    if (fd >= 0) close(fd);
}

void Child::write_stdin(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored, writing to a program that has ended fails here, and the rest of the
    // bytes is dropped silently.
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

void Child::close_stdin() {
  if (in_ >= 0) close(in_);
  // Marking it closed makes a second call harmless and keeps the destructor from closing a
  // descriptor number that has been reused.
  in_ = -1;
}

void Child::close_stdout() {
  if (out_.fd >= 0) close(out_.fd);
  out_.fd = -1;
  out_.eof = true;
}

// Has an effect for Stdout::Socket, where the program's next write fails as a broken pipe; on a
// pipe, shutdown just returns an error.
void Child::stop_reading_stdout() { ::shutdown(out_.fd, SHUT_RD); }

// The kernel rounds up to a power-of-two number of pages, so asking for 5000 gives 8192 with
// 4096-byte pages. Use the returned value.
int Child::resize_stdout_pipe(int bytes) { return fcntl(out_.fd, F_SETPIPE_SZ, bytes); }

// Counts what is still in the kernel; bytes that line() has already moved into its buffer are not
// included.
int Child::unread_stdout() const {
  int n = 0;
  if (ioctl(out_.fd, FIONREAD, &n) != 0) return -1;
  return n;
}

std::optional<std::string> Child::stuff_stdout(int room) {
  // A write end of its own (through /proc), so it can be non-blocking
  // without changing the program's: the program may write meanwhile.
  int fd = ::open(("/proc/self/fd/" + std::to_string(out_.fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const int capacity = fcntl(out_.fd, F_GETPIPE_SZ);
  std::optional<std::string> written;
  // The program may write between the count and the write; the non-blocking write then fails and
  // the next try counts again.
  for (int tries = 0; tries < 100 && !written; ++tries) {
    // With a capacity of 4096, 100 bytes unread and room 50, size is 3946: 3945 spaces and the
    // line feed, which leaves 50 bytes free. The whole-or-nothing write holds up to 4096 bytes on
    // Linux, so shrink the pipe with resize_stdout_pipe() first.
    const int size = capacity - unread_stdout() - room;
    if (size < 1) break;
    std::string line(static_cast<size_t>(size - 1), ' ');
    // At most a page: written whole or not at all.
    if (::write(fd, (line + "\n").data(), static_cast<size_t>(size)) == size) written = line;
  }
  ::close(fd);
  return written;
}

// Buffered lines are served before the end of the stream or the deadline is looked at. "ab\ncd"
// and then the end gives "ab", "cd" and then nothing. After a timeout an unfinished line stays in
// the buffer for the next call.
std::optional<std::string> Child::line(Stream& s, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (auto nl = s.buffer.find('\n'); nl != std::string::npos) {
      std::string line = s.buffer.substr(0, nl);
      s.buffer.erase(0, nl + 1);
      return line;
    }
    if (s.eof) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{s.fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides
    // whether to give up.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n <= 0) {
      s.eof = true;
      if (!s.buffer.empty()) {
        std::string rest = std::exchange(s.buffer, "");
        return rest;
      }
    } else {
      s.buffer.append(buf, static_cast<size_t>(n));
    }
  }
}

std::optional<std::string> Child::out_line(std::chrono::milliseconds timeout) { return line(out_, timeout); }
std::optional<std::string> Child::err_line(std::chrono::milliseconds timeout) { return line(err_, timeout); }

// The timeout applies to each line, not to the whole, and running into it ends the list just as
// the end of the stream does.
std::vector<std::string> Child::rest_of_out(std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  while (auto l = out_line(timeout)) lines.push_back(*l);
  return lines;
}

std::vector<std::string> Child::rest_of_err(std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  while (auto l = err_line(timeout)) lines.push_back(*l);
  return lines;
}

int Child::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped once, so later calls get the stored status.
  if (status_) return *status_;
  auto deadline = Clock::now() + timeout;
  int st = 0;
  rusage usage{};
  while (true) {
    // wait4 has no time limit, so it is polled every 10 ms. It also gives the usage of this one
    // child, where getrusage would add up all those waited for. A child killed at the deadline
    // reads as -1009 through exit_code().
    pid_t r = wait4(pid_, &st, WNOHANG, &usage);
    if (r == pid_) break;
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      wait4(pid_, &st, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  cpu_seconds_ = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  status_ = st;
  return st;
}

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -1000 - WTERMSIG(status);
  return -1;
}

// With -n the daemon loads just the modules listed here, and with --daemonize=no it stays the
// forked process, so pid_ is the one to signal.
Pulse::Pulse(bool with_source) {
  std::string d = dir_.path().string();
  std::vector<std::string> words{"pulseaudio",
                                 "-n",
                                 "--daemonize=no",
                                 "--exit-idle-time=-1",
                                 "--use-pid-file=no",
                                 "--disable-shm=yes",
                                 "--log-target=file:" + d + "/log",
                                 "-L",
                                 "module-native-protocol-unix socket=" + d + "/native auth-anonymous=1"};
  if (with_source) {
    words.push_back("-L");
    words.push_back("module-pipe-source source_name=mic file=" + d +
                    "/mic format=s16le rate=16000 channels=1");
  }
  // This is the daemon's whole environment; home and runtime folder point into the temporary
  // folder, away from the user's own sound settings.
  std::vector<std::string> vars{"HOME=" + d, "XDG_RUNTIME_DIR=" + d, "PATH=/usr/bin:/bin"};
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  // Taken before the fork so the child can notice a parent that died before prctl took effect; the
  // death signal would then never come. That signal follows the forking thread, so create a Pulse
  // on a thread that outlives it.
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("cannot start pulseaudio");
  if (pid_ == 0) {
    // The daemon dies with the test, even one that crashed, and holds none
    // of its output pipes (the test runner waits for those to close).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvpe("pulseaudio", argv.data(), envp.data());
    // Reached when exec fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, which then reports the failure after its 20 seconds.
    _exit(127);
  }
  // Ready when it answers on its socket.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (sh("PULSE_SERVER=" + server() + " pactl info >/dev/null 2>&1") != 0) {
    if (Clock::now() > deadline)
      throw std::runtime_error("pulseaudio did not start: " + read_file(d + "/log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Pulse::~Pulse() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    // Waits for the daemon to end before dir_, destroyed after this body, removes the folder it
    // uses.
    waitpid(pid_, &st, 0);
  }
}

void Pulse::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int st;
  waitpid(pid_, &st, 0);
  // Keeps the destructor, or a second call, from signalling a process number that is no longer the
  // daemon's.
  pid_ = -1;
}

std::string Pulse::pactl(const std::string& args) const {
  return sh_output("PULSE_SERVER=" + server() + " pactl " + args + " 2>&1");
}

std::string Pulse::command(const std::string& line) const {
  const fs::path socket_path = dir_.path() / "cli";
  if (!fs::exists(socket_path)) pactl("load-module module-cli-protocol-unix socket=" + socket_path.string());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the path stays terminated; one too long
  // for sun_path would be cut and the connect below would fail.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("no command socket: " + socket_path.string());
  }
  // The end of what this side writes ends the daemon's side of the session.
  std::string request = line + "\n";
  bool sent =
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (sent) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // The answer normally ends when the daemon closes its side; at the shared 20-second deadline,
    // whatever has arrived is returned.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!sent) throw std::runtime_error("command not sent: " + line);
  return answer;
}

// pactl prints the new module's index, so "23\n" becomes "23". pactl() merges in standard error,
// so a failed load gives the error text instead.
std::string Pulse::add_source(const std::string& name) const {
  std::string index = pactl("load-module module-pipe-source source_name=" + name +
                            " file=" + fifo(name).string() + " format=s16le rate=16000 channels=1");
  while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
  return index;
}

Feeder::Feeder(fs::path fifo, std::string audio, double speed)
    : thread_([fifo = std::move(fifo), audio = std::move(audio), speed, stopped = &stopped_] {
        // Never blocking, as a microphone does not wait: a source that is
        // idle once its last listener ended stops reading the pipe, and
        // what it does not take is dropped.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // Opening a FIFO this way fails when nobody has it open for reading, so the source must be
        // loaded first or nothing is fed.
        if (fd < 0) return;
        // 1024 samples of two bytes, 64 ms at 16 kHz. Being below the pipe's atomic write size, a
        // piece goes in whole or not at all, so samples are not split.
        constexpr size_t kPiece = 1024 * 2;
        auto start = Clock::now();
        for (size_t at = 0; at < audio.size() && !*stopped; at += kPiece) {
          size_t n = std::min(kPiece, audio.size() - at);
          if (::write(fd, audio.data() + at, n) < 0 && errno != EAGAIN) break;
          // The pace of a microphone: each piece when its time has come.
          auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>((at + n) / 2.0 / 16000.0 / speed));
          // Due times count from the start, so late wake-ups do not add up. The first piece is due
          // after 2048 / 2 / 16000 = 0.064 s, or 0.032 s at speed 2.
          std::this_thread::sleep_until(due);
        }
        ::close(fd);
      }) {}

// Waits for the whole feed, so ten seconds of audio at speed 1 can hold the test that long; call
// stop() first to cut it short.
Feeder::~Feeder() { join(); }

void Feeder::stop() {
  stopped_ = true;
  join();
}

void Feeder::join() {
  // The check lets join(), stop() and the destructor follow one another, since joining a thread
  // twice throws.
  if (thread_.joinable()) thread_.join();
}

namespace {

fs::path audio_dir() {
  // Made on first use and removed when the process exits, so files from all calls share it and
  // need the numbered names given below.
  static TempDir dir;
  return dir.path();
}

}  // namespace

std::string speech_audio(const std::string& text, double pad_before, double pad_after) {
  static int n = 0;
  fs::path base = audio_dir() / ("speech" + std::to_string(++n));
  // The text goes through a file, so quotes in it cannot upset the shell command. The unnamed
  // stream closes at the end of this statement, before espeak-ng reads the file.
  std::ofstream(base.string() + ".txt") << text;
  std::string cmd = "espeak-ng -v en-us -s 150 -f " + base.string() + ".txt -w " + base.string() +
                    ".wav && sox " + base.string() + ".wav -r 16000 -c 1 -b 16 -e signed -t raw " +
                    base.string() + ".raw pad " + std::to_string(pad_before) + " " +
                    std::to_string(pad_after);
  if (sh(cmd) != 0) throw std::runtime_error("espeak-ng or sox failed: " + cmd);
  // Raw output has no header, so the bytes are the samples: 32000 of them a second.
  return read_file(base.string() + ".raw");
}

std::string tone_audio(double seconds, double amplitude, double* sox_rms) {
  static int n = 0;
  fs::path raw = audio_dir() / ("tone" + std::to_string(++n) + ".raw");
  std::string spec = "-r 16000 -c 1 -b 16 -e signed -t raw";
  if (sh("sox -n " + spec + " " + raw.string() + " synth " + std::to_string(seconds) + " sine 440 vol " +
         std::to_string(amplitude)) != 0)
    throw std::runtime_error("sox failed");
  // sox prints its statistics on standard error, hence the redirection. The label searched for
  // below must match sox's spacing exactly; a sine of amplitude 0.5 gives about 0.354.
  std::string stat = sh_output("sox " + spec + " " + raw.string() + " -n stat 2>&1");
  auto at = stat.find("RMS     amplitude:");
  if (at == std::string::npos) throw std::runtime_error("no RMS in sox stat: " + stat);
  *sox_rms = std::atof(stat.c_str() + at + std::strlen("RMS     amplitude:"));
  return read_file(raw);
}

}  // namespace tarn_dictation_test
