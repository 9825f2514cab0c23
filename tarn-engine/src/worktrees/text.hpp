// Unicode whitespace and trimming over UTF-8 text, as the worktree files and
// settings need them.
#pragma once
#include <string>
#include <string_view>
#include <utility>

namespace tarn_engine::worktrees {

// The code point at byte i and its length; a byte that starts no complete
// sequence counts as one U+FFFD.
inline std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t len = b < 0x80             ? 1
                          : (b & 0xE0) == 0xC0 ? 2
                          : (b & 0xF0) == 0xE0 ? 3
                          : (b & 0xF8) == 0xF0 ? 4
                                               : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, len};
}

// Unicode White_Space.
inline bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

inline std::string trim(std::string_view s) {
  std::size_t lo = 0;
  while (lo < s.size()) {
    auto [c, n] = code_point_at(s, lo);
    if (!unicode_space(c)) break;
    lo += n;
  }
  std::size_t hi = lo, i = lo;
  while (i < s.size()) {
    auto [c, n] = code_point_at(s, i);
    i += n;
    if (!unicode_space(c)) hi = i;
  }
  return std::string(s.substr(lo, hi - lo));
}

}  // namespace tarn_engine::worktrees
