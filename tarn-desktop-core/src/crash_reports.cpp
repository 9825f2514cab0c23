#include "tarn-desktop-core/src/crash_reports.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

#include "tarn-desktop-core/src/build_info.hpp"
#include "tarn-desktop-core/src/log.hpp"
#include "tarn-engine/src/runtime/error.hpp"

namespace tarn_desktop_core::crash_reports {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view PREFIX = "core-panic-";
constexpr std::string_view SUFFIX = ".txt";
}  // namespace

std::uint64_t now_unix_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string report_text(std::uint64_t at_unix_ms, const tarn_engine::PanicInfo& info) {
  return fmt::format(
      "tarn-core {} panicked\nat_unix_ms: {}\nthread: {}\nlocation: {}\nmessage: {}\n\nbacktrace:\n{}\n",
      build_info::version, at_unix_ms, info.thread, info.location, info.message, info.backtrace);
}

void prune(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() >= PREFIX.size() + SUFFIX.size() && name.starts_with(PREFIX) && name.ends_with(SUFFIX))
      names.push_back(std::move(name));
  }
  if (names.size() <= KEEP_REPORTS) return;
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i + KEEP_REPORTS < names.size(); ++i) fs::remove(folder / names[i], ec);
}

std::expected<fs::path, std::error_code> write_report(const fs::path& folder, const std::string& text) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  fs::path file = folder / fmt::format("{}{}-{}{}", PREFIX, now_unix_ms(), ::getpid(), SUFFIX);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = std::error_code(n < 0 ? errno : EIO, std::generic_category());
      ::close(fd);
      return std::unexpected(err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  prune(folder);
  return file;
}

// Fatal signals. The handler may only make async-signal-safe calls, so the
// folder path is copied into a fixed buffer at install and the report is put
// together with write(2); pruning waits for the next ordinary report.
namespace {

constexpr unsigned NAMING_LIMIT_S = 30;

char g_folder[4096];
bool g_folder_set = false;
char g_main_name[32];

void put(int fd, const char* s) {
  std::size_t left = std::strlen(s);
  while (left > 0) {
    ssize_t n = ::write(fd, s, left);
    if (n <= 0) return;
    s += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Decimal digits of v into buf (at least 21 bytes); returns buf.
char* digits(std::uint64_t v, char* buf) {
  char tmp[21];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (int i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  buf[n] = '\0';
  return buf;
}

std::uint64_t signal_safe_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
  }
  return "a fatal signal";
}

// mkdir -p with mkdir(2) alone.
void make_folders(char* path) {
  for (char* p = path + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    ::mkdir(path, 0777);
    *p = '/';
  }
  ::mkdir(path, 0777);
}

void on_fatal_signal(int sig) {
  if (g_folder_set) {
    make_folders(g_folder);
    char path[4096 + 64];
    char num[24];
    path[0] = '\0';
    std::strncat(path, g_folder, sizeof path - 1);
    std::strncat(path, "/core-panic-", sizeof path - std::strlen(path) - 1);
    std::strncat(path, digits(signal_safe_ms(), num), sizeof path - std::strlen(path) - 1);
    std::strncat(path, "-", sizeof path - std::strlen(path) - 1);
    std::strncat(path, digits(static_cast<std::uint64_t>(::getpid()), num),
                 sizeof path - std::strlen(path) - 1);
    std::strncat(path, ".txt", sizeof path - std::strlen(path) - 1);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // Named as a panic names its thread: one never named carries the main
      // thread's name, inherited when it started.
      char thread[32] = {};
      if (::getpid() == static_cast<pid_t>(::gettid()))
        std::strcpy(thread, "main");
      else if (::prctl(PR_GET_NAME, thread) != 0 || thread[0] == '\0' ||
               std::strcmp(thread, g_main_name) == 0)
        std::strcpy(thread, "unnamed");
      put(fd, "tarn-core ");
      put(fd, build_info::version);
      put(fd, " panicked\nat_unix_ms: ");
      put(fd, digits(signal_safe_ms(), num));
      put(fd, "\nthread: ");
      put(fd, thread);
      put(fd, "\nlocation: unknown\nmessage: fatal signal ");
      put(fd, signal_name(sig));
      put(fd, "\n\nbacktrace:\n");
      void* frames[128];
      const int n = ::backtrace(frames, 128);
      const off_t frames_at = ::lseek(fd, 0, SEEK_CUR);
      // Addresses first, with what is safe here: the report stands even if
      // naming them below hangs or faults.
      ::backtrace_symbols_fd(frames, n, fd);
      put(fd, "\n");
      if (frames_at >= 0 && n > 0) {
        // Naming reads the line tables and allocates, which is not safe in a
        // handler: the alarm ends a process stuck on a lock the crash held.
        ::alarm(NAMING_LIMIT_S);
        const std::string named =
            tarn_engine::render_backtrace(std::vector<void*>(frames, frames + n)) + "\n";
        if (::ftruncate(fd, frames_at) == 0 && ::lseek(fd, frames_at, SEEK_SET) == frames_at)
          put(fd, named.c_str());
        ::alarm(0);
      }
      ::close(fd);
    } else {
      put(STDERR_FILENO, "[tarn-core] could not write the panic report: cannot create the report file\n");
    }
  }
  // Let the default action end the process (and leave a core where enabled).
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_signal_handlers(const fs::path& folder) {
  std::string f = folder.string();
  if (f.size() < sizeof g_folder) {
    std::memcpy(g_folder, f.c_str(), f.size() + 1);
    g_folder_set = true;
  }
  if (::prctl(PR_GET_NAME, g_main_name) != 0) g_main_name[0] = '\0';
  // backtrace() loads its unwinder on first use, which is not safe inside a
  // handler; do it now.
  void* warm[4];
  ::backtrace(warm, 4);
  // An alternate stack, so that a stack overflow can still be reported; the
  // engine's other threads set up their own as they start.
  tarn_engine::install_alternate_signal_stack();
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void install_panic_hook(fs::path folder) {
  install_signal_handlers(folder);
  tarn_engine::PanicHook previous = tarn_engine::take_panic_hook();
  tarn_engine::set_panic_hook([folder = std::move(folder), previous](const tarn_engine::PanicInfo& info) {
    auto written = write_report(folder, report_text(now_unix_ms(), info));
    if (!written)
      log(fmt::format("could not write the panic report: {}",
                      tarn_engine::error::os_error_text(written.error().value())));
    if (previous)
      previous(info);
    else
      tarn_engine::default_panic_output(info);
  });
}

}  // namespace tarn_desktop_core::crash_reports
