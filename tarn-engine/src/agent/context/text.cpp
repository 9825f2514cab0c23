/*
 * Turns raw bytes into text that can be shown or quoted, and byte offsets into line numbers. Both
 * lossy and quoted walk their input through decode, where a length of 0 is the sign of an invalid
 * sequence. quoted runs lossy over its input first, so its own loop meets only well-formed text.
 */
#include "tarn-engine/src/agent/context/text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "domain/json/utf8.hpp"

namespace tarn_engine::agent::sce {

namespace {
// The code point at `i` and its length, or length 0 for an invalid sequence.
std::pair<std::uint32_t, std::size_t> decode(std::string_view bytes, std::size_t i) {
  std::size_t next = i;
  const auto c = tarn_domain::json::next_code_point(bytes, next);
  return {c.value_or(0), c ? next - i : 0};
}

// Control and format characters, separators other than the space, and
// unassigned-looking ranges count as not printable.
bool printable(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xAD || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF)
    return false;
  if (cp == 0x2000 || (cp > 0x2000 && cp <= 0x200F) || cp == 0x3000 || cp == 0x1680 || cp == 0xA0)
    return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  return true;
}
}  // namespace

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto [cp, n] = decode(bytes, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so decoding starts afresh at the next one: the cut-off sequence
      // E2 82 yields two replacement characters.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool valid_utf8(std::string_view bytes) { return tarn_domain::json::valid_utf8(bytes); }

std::string quoted(std::string_view text) {
  const std::string s = lossy(text);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    auto [cp, n] = decode(s, i);
    const std::string_view piece = std::string_view(s).substr(i, n);
    i += n;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case 0:
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (printable(cp))
      out.append(piece);
    else
      out += fmt::format("\\u{{{:x}}}", cp);
  }
  out += '"';
  return out;
}

std::uint32_t line_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<std::uint32_t>(
                 std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

}  // namespace tarn_engine::agent::sce
