#include "tarn-desktop-core/src/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/runtime/log.hpp"

namespace tarn_desktop_core {

namespace {

constexpr std::string_view PREFIX = "[tarn-core] ";

// Control characters escaped; past `limit` bytes cut, with "…" after the cut.
std::string escaped(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 3);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::string_view piece = text.substr(i, 1);
    std::string escape;
    if (c == '\n') {
      escape = "\\n";
    } else if (c == '\r') {
      escape = "\\r";
    } else if (c == '\t') {
      escape = "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      escape = fmt::format("\\u{:04x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // The C1 controls U+0080 to U+009F; terminals act on some of them.
      escape = fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      piece = text.substr(i, 2);
    } else if (c >= 0x80) {
      // A whole UTF-8 sequence, so the cut never splits a character.
      std::size_t n = 1;
      while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xc0) == 0x80) ++n;
      piece = text.substr(i, n);
    }
    const std::string_view add = escape.empty() ? piece : std::string_view(escape);
    if (out.size() + add.size() > limit) {
      out += "\u2026";
      return out;
    }
    out += add;
    i += piece.size();
  }
  return out;
}

// The engine's lines, as this program's own: each prefixed, with its control
// characters escaped so that it stays one line, all in one write.
void engine_lines(std::span<const std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) {
    text.append(PREFIX);
    text.append(escaped(line, std::string_view::npos));
    text.push_back('\n');
  }
  tarn_engine::util::write_stderr(text);
}

}  // namespace

void log(std::string_view message) {
  std::string line;
  line.reserve(message.size() + PREFIX.size() + 1);
  line.append(PREFIX).append(message).push_back('\n');
  tarn_engine::util::write_stderr(line);
}

void take_engine_lines() { tarn_engine::util::set_log_sink(&engine_lines); }

std::string client_text(std::string_view text) { return escaped(text, LOGGED_CLIENT_TEXT_BYTES); }

std::string io_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return tarn_engine::error::os_error_text(ec.value());
  return ec.message();
}

}  // namespace tarn_desktop_core
