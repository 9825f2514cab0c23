#include "dictation/src/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace tarn_dictation {

namespace {

std::mutex& out_lock() {
  static std::mutex lock;
  return lock;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void emit(Json::Object fields) {
  std::string line = encode(Json(std::move(fields)));
  line += '\n';
  std::lock_guard guard(out_lock());
  write_all(STDOUT_FILENO, line);
}

void emit_error(std::string_view code, std::string_view message) {
  emit({{"event", "error"}, {"code", std::string(code)}, {"message", std::string(message)}});
}

void note(std::string_view text) {
  std::string line = "tarn-dictation: ";
  line += text;
  line += '\n';
  write_all(STDERR_FILENO, line);
}

void exit_now(int status) { std::_Exit(status); }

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
