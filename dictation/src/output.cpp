#include "dictation/src/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace tarn_dictation {

namespace {

// Whether the program started without a standard output: nobody reads it.
bool stdout_missing = false;

// False when a write failed; errno says why.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Standard output belongs to one writer thread: a caller queues its line and
// goes on, so a reader that stops reading holds up that thread alone, never
// the main loop or the audio thread. Lines go out whole and in order.
class Out {
 public:
  // False when a level line was asked for and the last one is still queued
  // or being written: the meter's next reading replaces it anyway.
  bool put(std::string line, bool level) {
    std::lock_guard guard(lock_);
    if (level && level_waiting_) return false;
    if (level) level_waiting_ = true;
    queue_.push_back({std::move(line), level});
    if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
    wake_.notify_one();
    return true;
  }

  void on_reader_gone(std::function<void()> gone) {
    {
      std::lock_guard guard(lock_);
      gone_ = std::move(gone);
    }
    std::thread([this] { watch(); }).detach();
  }

  // Until every queued line has been written (or its write failed).
  void drain() {
    std::unique_lock guard(lock_);
    drained_.wait(guard, [this] { return queue_.empty() && !writing_; });
  }

 private:
  struct Line {
    std::string bytes;
    bool level;
  };

  void run() {
    std::unique_lock guard(lock_);
    while (true) {
      wake_.wait(guard, [this] { return !queue_.empty(); });
      Line line = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      guard.unlock();
      bool broken = !write_all(STDOUT_FILENO, line.bytes) && errno == EPIPE;
      if (broken) reader_gone();
      guard.lock();
      writing_ = false;
      if (line.level) level_waiting_ = false;
      if (queue_.empty()) drained_.notify_all();
    }
  }

  // A pipe's write end reports POLLERR, a socket POLLHUP, once the reader
  // has closed its end; asking for no event waits for those alone. A file
  // or a terminal that stays never reports them.
  void watch() {
    if (stdout_missing) {
      reader_gone();
      return;
    }
    pollfd p{STDOUT_FILENO, 0, 0};
    while (true) {
      int n = ::poll(&p, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p.revents & POLLNVAL)) return;
      if (p.revents & (POLLERR | POLLHUP)) {
        reader_gone();
        return;
      }
    }
  }

  void reader_gone() {
    std::function<void()> gone;
    {
      std::lock_guard guard(lock_);
      gone = std::exchange(gone_, nullptr);
    }
    if (gone) gone();
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Line> queue_;
  bool writing_ = false;
  bool level_waiting_ = false;
  std::function<void()> gone_;
  std::thread writer_;  // never joined: the process ends by _Exit
};

// Never destroyed: the writer may still run while the process ends.
Out& out() {
  static Out* out = new Out();
  return *out;
}

std::string line_of(Json::Object fields) {
  std::string line = encode(Json(std::move(fields)));
  line += '\n';
  return line;
}

}  // namespace

void fill_standard_descriptors() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, the ones below it being open now.
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
    if (fd == STDOUT_FILENO) stdout_missing = true;
  }
}

void emit(Json::Object fields) { out().put(line_of(std::move(fields)), false); }

void emit_level(Json::Object fields) { out().put(line_of(std::move(fields)), true); }

void emit_error(std::string_view code, std::string_view message) {
  emit({{"event", "error"}, {"code", std::string(code)}, {"message", std::string(message)}});
}

void on_reader_gone(std::function<void()> gone) { out().on_reader_gone(std::move(gone)); }

void note(std::string_view text) {
  std::string line = "tarn-dictation: ";
  line += text;
  line += '\n';
  write_all(STDERR_FILENO, line);
}

void exit_now(int status) {
  // The closing line must reach the reader; the other threads may still be
  // inside their libraries, so no destructors run.
  out().drain();
  std::_Exit(status);
}

void refuse(std::string_view code, std::string_view message) {
  emit_error(code, message);
  exit_now(kExitRefused);
}

void usage() {
  write_all(STDERR_FILENO,
            "tarn-dictation: usage:\n"
            "  tarn-dictation status [--locale <id>]\n"
            "  tarn-dictation locales\n"
            "  tarn-dictation authorize\n"
            "  tarn-dictation listen [--locale <id>] [--on-device-only] [--max-seconds <n>]\n"
            "  tarn-dictation self-test\n");
  exit_now(kExitUsage);
}

}  // namespace tarn_dictation
