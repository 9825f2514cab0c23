/*
 * Starts a program with pipes on its standard streams and exchanges length-prefixed JSON frames
 * with it. Sending adds the prefix and writes to the child's input; receiving goes through one
 * FrameReader that keeps partial frames between calls. Frames that a call meets while waiting for
 * its own response go to a pending list, which read empties before it turns to the pipe. Standard
 * error is gathered apart, also while waiting for the exit, and the exit status is kept once the
 * child is reaped so that it is never waited for or killed again.
 */
#include "tests/support/frame_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarn_test {

using Clock = std::chrono::steady_clock;

// Each cast keeps the low 8 bits, highest byte first: 300 becomes 00 00 01 2C.
std::string frame_prefix(std::uint32_t n) {
  std::string p(4, '\0');
  p[0] = static_cast<char>(n >> 24);
  p[1] = static_cast<char>(n >> 16);
  p[2] = static_cast<char>(n >> 8);
  p[3] = static_cast<char>(n);
  return p;
}

std::string frame_bytes(std::string_view body) {
  return frame_prefix(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A pipe may take part of the bytes, so the loop goes on with the rest; an interrupted write
    // is simply repeated.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> FrameReader::next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Held bytes are looked at before the clock and the pipe, since one read can bring several
    // frames. A frame already whole is thus returned even with a time-out of zero.
    if (held_.size() >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(held_.data());
      // The bytes are read as unsigned, or one of 0x80 and above would be sign-extended. The
      // prefix 00 00 01 2C gives 300, so 304 bytes must be held. A length of 0 gives an empty
      // body, which is not the same as none.
      const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) |
                            std::size_t{p[3]};
      if (held_.size() >= 4 + n) {
        std::string body = held_.substr(4, n);
        held_.erase(0, 4 + n);
        return body;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd pfd{fd_, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    held_.append(buf, static_cast<std::size_t>(got));
  }
}

// The envelope's version is apart from the offered versions, so a test can make the two disagree.
nlohmann::json hello(std::vector<std::uint32_t> versions, std::uint32_t envelope_version) {
  return {
      {"kind", "control"},
      {"protocol_version", envelope_version},
      {"control",
       {{"type", "hello"}, {"client", "tests"}, {"app_version", "1.0"}, {"protocol_versions", versions}}}};
}

nlohmann::json request(std::string_view id, std::string_view method, nlohmann::json body,
                       std::uint32_t envelope_version) {
  return {{"kind", "request"},
          {"protocol_version", envelope_version},
          {"request_id", id},
          {"method", method},
          {"body", body}};
}

nlohmann::json cancel(std::string_view id) {
  return {
      {"kind", "control"}, {"protocol_version", 1}, {"control", {{"type", "cancel"}, {"request_id", id}}}};
}

nlohmann::json shutdown(std::string_view reason) {
  return {
      {"kind", "control"}, {"protocol_version", 1}, {"control", {{"type", "shutdown"}, {"reason", reason}}}};
}

FrameClient::FrameClient(std::vector<std::string> args)
    : FrameClient(core_binary(), Options{.args = std::move(args)}) {}

FrameClient::FrameClient(std::string program, Options options) {
  // A test may write to a core it killed, or that died: the write then fails
  // with EPIPE for the test to judge instead of ending the whole test program.
  static const bool pipe_signal_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)pipe_signal_ignored;
  // Close-on-exec keeps the client's ends out of the child, and dup2 clears the flag on the copies
  // 0 to 2. A child that inherited the writing end of its own input would never see that input
  // end.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // File actions run in the order they were added, so these closes must follow the dup2 calls,
  // which would otherwise open the descriptors again.
  for (int fd : options.closed_fds) posix_spawn_file_actions_addclose(&fa, fd);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool drop = false;
    for (auto& u : options.unset_env) drop |= key == u;
    for (auto& [k, v] : options.env) drop |= key == k;
    // Inherited variables that are unset or replaced are left out, and the replacements are added
    // after the loop. A name in both lists therefore ends up set.
    if (!drop) env_strings.emplace_back(kv);
  }
  for (auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  // The pointers lead into env_strings, which must not grow from here on: a reallocation would
  // move the strings.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  if (std::filesystem::path(program).filename() == "tarn-core")
    for (std::size_t i = 0; i + 1 < options.args.size(); ++i)
      if (options.args[i] == "--data-dir") data_dir_ = options.args[i + 1];

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The core starts with the signal's default action, as the desktop starts it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this the child would inherit the
  // SIG_IGN set above.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are closed in this process by now. If the writing ends stayed open here,
  // reading the child's output or errors would never reach the end.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // posix_spawn returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) throw std::runtime_error(std::string("cannot start ") + program + ": " + std::strerror(rc));
  if (const char* dir = std::getenv("TARN_FRAME_LOG");
      dir && *dir && std::filesystem::path(program).filename() == "tarn-core") {
    // The process id and a running number give each client a file of its own, such as 4242-0.jsonl
    // and 4242-1.jsonl, so test programs running side by side do not mix lines.
    static std::atomic<int> clients{0};
    const auto name = std::to_string(::getpid()) + "-" + std::to_string(clients++) + ".jsonl";
    log_ = std::fopen((std::filesystem::path(dir) / name).c_str(), "ae");
  }
}

void FrameClient::log_frame(std::string_view direction, std::string_view body) {
  // Large frames and floods of them would only slow the suite down; the
  // frame limit and the floods have tests of their own.
  constexpr std::size_t MOST_PER_FRAME = 256 * 1024, MOST_PER_CLIENT = 8 * 1024 * 1024;
  if (!log_ || body.size() > MOST_PER_FRAME || logged_ + body.size() > MOST_PER_CLIENT) return;
  logged_ += body.size();
  nlohmann::json entry = nlohmann::json::object();
  // The body is stored as a string, not as parsed JSON, so a malformed frame can be logged too.
  entry[std::string(direction)] = std::string(body);
  // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them.
  const auto line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fputs(line.c_str(), log_);
  std::fputc('\n', log_);
  std::fflush(log_);
}

bool FrameClient::send_body(std::string_view body) {
  log_frame("sent", body);
  return send_raw(frame_bytes(body));
}

FrameClient::~FrameClient() {
  // Once status_ is set the child has been reaped and its id may belong to another process, so it
  // must not be signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
  if (log_) std::fclose(log_);
}

bool FrameClient::send_raw(std::string_view bytes) { return in_ >= 0 && write_all(in_, bytes); }

std::optional<std::string> FrameClient::read_body(std::chrono::milliseconds timeout) {
  if (out_ < 0) return std::nullopt;
  // The reader is made once and kept, because it may hold the start of a frame that the next call
  // finishes.
  if (!reader_) reader_.emplace(out_);
  auto body = reader_->next(timeout);
  if (body) log_frame("received", *body);
  return body;
}

std::optional<nlohmann::json> FrameClient::read(std::chrono::milliseconds timeout) {
  // Frames set aside by call come first, in the order they arrived, and without any wait.
  // read_body does not look at them.
  if (!pending_.empty()) {
    auto j = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return j;
  }
  auto body = read_body(timeout);
  if (!body) return std::nullopt;
  return nlohmann::json::parse(*body);
}

// The answer is returned unjudged, so a refusal comes back like an acceptance. It is taken with
// read, so a frame still pending would be mistaken for it.
nlohmann::json FrameClient::handshake(std::string_view client) {
  auto h = hello();
  h["control"]["client"] = client;
  send(h);
  auto ack = read();
  if (!ack) throw std::runtime_error("no answer to hello");
  return *ack;
}

nlohmann::json FrameClient::call(std::string_view id, std::string_view method, nlohmann::json body,
                                 std::chrono::milliseconds timeout) {
  send(request(id, method, std::move(body)));
  auto deadline = Clock::now() + timeout;
  // An earlier call may have set aside a frame with this id while it waited for its own.
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].value("request_id", "") == id) {
      auto j = std::move(pending_[i]);
      pending_.erase(pending_.begin() + static_cast<long>(i));
      return j;
    }
  }
  for (;;) {
    // One deadline covers all the frames read here, so a stream of unrelated ones cannot prolong
    // the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto body_text = read_body(left);
    if (!body_text) throw std::runtime_error("no response to " + std::string(id));
    auto j = nlohmann::json::parse(*body_text);
    if (j.value("kind", "") == "response" && j.value("request_id", "") == id) return j;
    // If a call for "b" meets the response to "a", that response is kept here, and a later read
    // returns it.
    pending_.push_back(std::move(j));
  }
}

void FrameClient::close_stdin() {
  if (in_ >= 0) ::close(in_);
  // The -1 makes later sends fail and keeps the destructor from closing a number that may have
  // been reused.
  in_ = -1;
}

void FrameClient::close_stdout() {
  if (out_ >= 0) ::close(out_);
  // The reader still holds the old number, so read_body relies on this -1 to stay away from it.
  out_ = -1;
}

void FrameClient::drain_stderr(std::chrono::milliseconds timeout) {
  if (err_ < 0) return;
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{err_, POLLIN, 0};
    // Past the deadline the wait is held at 0, as a negative time-out would make poll block
    // without limit. Output already in the pipe is still collected.
    int r = ::poll(&p, 1, static_cast<int>(std::max<long>(left, 0)));
    if (r <= 0) return;
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) {
      ::close(err_);
      // With err_ at -1, wait_exit polls for the exit alone instead of being woken endlessly by
      // the ended pipe.
      err_ = -1;
      return;
    }
    stderr_.append(buf, static_cast<std::size_t>(n));
  }
}

int FrameClient::wait_exit(std::chrono::milliseconds timeout) {
  if (!status_) {
    auto deadline = Clock::now() + timeout;
    // The descriptor becomes readable when the process ends, so a single poll can watch both the
    // exit and standard error.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    int st = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || pidfd < 0) {
        // A child that outlives the time-out is killed and then reaped, so unless it ended by
        // itself just before, the result is 128 + 9 = 137.
        if (left <= 0) ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      // Wait for the exit, and keep stderr flowing so the child never blocks on it.
      pollfd p[2] = {{pidfd, POLLIN, 0}, {err_, POLLIN, 0}};
      int r2 = ::poll(p, err_ >= 0 ? 2 : 1, static_cast<int>(left));
      if (r2 > 0 && err_ >= 0 && (p[1].revents & (POLLIN | POLLHUP))) drain_stderr(0ms);
    }
    if (pidfd >= 0) ::close(pidfd);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // A killed core may have left a child between its clone and its exec,
    // which still holds the core's descriptors, the data directory's lock
    // among them, for a moment: a core started next must find the lock free,
    // as the desktop's next start would a moment later.
    if (WIFSIGNALED(st) && !data_dir_.empty()) {
      const int lock = ::open((data_dir_ / "tarn.lock").c_str(), O_RDONLY | O_CLOEXEC);
      if (lock >= 0) {
        const auto until = Clock::now() + 30s;
        // Getting the lock shows that no other process holds it any more; closing the descriptor
        // below gives it up again at once.
        while (::flock(lock, LOCK_EX | LOCK_NB) != 0 && Clock::now() < until)
          std::this_thread::sleep_for(5ms);
        ::close(lock);
      }
    }
  }
  // The pipe may still hold output after the exit. The limit matters when another process has
  // inherited the writing end, as the end of input then does not come.
  drain_stderr(2s);
  return *status_;
}

std::string FrameClient::stderr_text() {
  // A running child gets 50 ms in which to finish what it is writing; after the exit the wait
  // normally ends early, at end of input.
  drain_stderr(status_ ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(50));
  return stderr_;
}

}  // namespace tarn_test
