#include "tarn-engine/src/provider/text.hpp"

#include <cstdint>

#include "domain/json/utf8.hpp"

namespace tarn_engine::provider::text {
namespace {

using tarn_domain::json::utf8_sequence_at;

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[k])); };
  switch (len) {
    case 1: return b(i);
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
}

bool continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

bool valid_utf8(std::string_view s) { return tarn_domain::json::valid_utf8(s); }

std::string lossy_utf8(std::string_view s) { return tarn_domain::json::lossy_utf8(s); }

std::string_view floor_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && continuation(text[end])) --end;
  return text.substr(0, end);
}

std::string shorten(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(floor_boundary(text, limit));
  out += "\xE2\x80\xA6";
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    ++i;
    while (i < text.size() && continuation(text[i])) ++i;
  }
  return text.substr(0, i);
}

std::string collapse_white(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  std::size_t bad = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_at(s, i, bad);
    const std::size_t len = n == 0 ? 1 : n;
    if (n != 0 && is_white(decode(s, i, n))) {
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0, bad = 0;
  while (begin < s.size()) {
    const std::size_t n = utf8_sequence_at(s, begin, bad);
    if (n == 0 || !is_white(decode(s, begin, n))) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && continuation(s[start])) --start;
    const std::size_t n = utf8_sequence_at(s, start, bad);
    if (n != end - start || !is_white(decode(s, start, n))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace tarn_engine::provider::text
