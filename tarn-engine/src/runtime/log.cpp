/*
 * Passes each log entry to whichever sink an atomic pointer holds, by default one that joins the
 * lines and writes them to standard error.
 */
#include "tarn-engine/src/runtime/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace tarn_engine::util {

namespace {

void as_they_are(std::span<const std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) text.append(line).push_back('\n');
  write_stderr(text);
}

std::atomic<LogSink> sink{&as_they_are};

}  // namespace

// A null sink puts the default back, so log_lines never calls through a null pointer.
void set_log_sink(LogSink s) { sink.store(s ? s : &as_they_are, std::memory_order_release); }

void log_line(std::string_view line) { log_lines({&line, 1}); }

void log_lines(std::span<const std::string_view> lines) { sink.load(std::memory_order_acquire)(lines); }

void write_stderr(std::string_view text) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Any other error, or a write of nothing, drops the rest of the text.
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tarn_engine::util
