// UTF-8 validation, stepping by code point and lossy decoding with the rules
// of Rust's str::from_utf8: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_domain::json {

// The length of the well-formed sequence that starts at s[i] (1 for ASCII),
// or 0 when none does; then `bad` is the length of the maximal ill-formed
// subpart there (at least 1): the bytes one U+FFFD stands for.
inline std::size_t utf8_sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;  // overlong below U+10000
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char x = b(i + k);
    if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return 0;
    bad = k + 1;
  }
  return need + 1;
}

// The code point that starts at s[i], moving i past it; none for an
// ill-formed sequence, which i moves past as one U+FFFD would stand for it
// (its maximal subpart). i < s.size().
inline std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  std::size_t bad = 0;
  const std::size_t n = utf8_sequence_at(s, i, bad);
  const std::size_t at = i;
  if (n == 0) {
    i += bad;
    return std::nullopt;
  }
  i += n;
  switch (n) {
    case 1:
      return b(at);
    case 2:
      return ((b(at) & 0x1F) << 6) | (b(at + 1) & 0x3F);
    case 3:
      return ((b(at) & 0x0F) << 12) | ((b(at + 1) & 0x3F) << 6) | (b(at + 2) & 0x3F);
    default:
      return ((b(at) & 0x07) << 18) | ((b(at + 1) & 0x3F) << 12) | ((b(at + 2) & 0x3F) << 6) |
             (b(at + 3) & 0x3F);
  }
}

inline bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    if (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t n = utf8_sequence_at(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The text with each maximal ill-formed subpart replaced by U+FFFD, as
// String::from_utf8_lossy does; valid input comes back unchanged.
inline std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    const std::size_t n = utf8_sequence_at(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace tarn_domain::json
