#include "tarn-desktop-core/src/log.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

#include "tarn-engine/src/runtime/error.hpp"

namespace tarn_desktop_core {

namespace {
std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}
}  // namespace

void log(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 13);
  line.append("[tarn-core] ").append(message).push_back('\n');
  std::lock_guard lock(stderr_lock());
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string client_text(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), LOGGED_CLIENT_TEXT_BYTES) + 3);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::string_view piece = text.substr(i, 1);
    std::string escaped;
    if (c == '\n') {
      escaped = "\\n";
    } else if (c == '\r') {
      escaped = "\\r";
    } else if (c == '\t') {
      escaped = "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      escaped = fmt::format("\\u{:04x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // The C1 controls U+0080 to U+009F; terminals act on some of them.
      escaped = fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      piece = text.substr(i, 2);
    } else if (c >= 0x80) {
      // A whole UTF-8 sequence, so the cut never splits a character.
      std::size_t n = 1;
      while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xc0) == 0x80) ++n;
      piece = text.substr(i, n);
    }
    const std::string_view add = escaped.empty() ? piece : std::string_view(escaped);
    if (out.size() + add.size() > LOGGED_CLIENT_TEXT_BYTES) {
      out += "\u2026";
      return out;
    }
    out += add;
    i += piece.size();
  }
  return out;
}

std::string io_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return tarn_engine::error::os_error_text(ec.value());
  return ec.message();
}

}  // namespace tarn_desktop_core
