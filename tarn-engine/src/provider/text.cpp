/*
 * Cuts, counts and collapses UTF-8 text by its byte patterns, and leaves checking and lossy
 * decoding to the JSON domain code.
 */
#include "tarn-engine/src/provider/text.hpp"

#include <cstdint>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::provider::text {
namespace {

bool continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

bool valid_utf8(std::string_view s) { return tarn_domain::json::valid_utf8(s); }

std::string lossy_utf8(std::string_view s) { return tarn_domain::json::lossy_utf8(s); }

std::string_view floor_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[limit] exists here; if it continues a character, the cut moves back to that character's
  // lead byte, so "aé" at limit 2 gives "a".
  std::size_t end = limit;
  while (end > 0 && continuation(text[end])) --end;
  return text.substr(0, end);
}

std::string shorten(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The limit bounds only the prefix: the mark adds three bytes, so limit 200 can give 203.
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
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const auto c = tarn_domain::json::next_code_point(s, i);
    if (c && util::unicode_space(*c)) {
      // Leading space opens no gap, and a gap is written only before the next kept text, so
      // trailing space vanishes.
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(s.substr(at, i - at));
    }
  }
  return out;
}

}  // namespace tarn_engine::provider::text
