#include "tarn-engine/src/util/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "domain/json/utf8.hpp"

namespace tarn_engine::util {

namespace {

using tarn_domain::json::next_code_point;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the leading white space of s ends.
std::size_t unicode_start(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    const auto c = next_code_point(s, next);
    if (!c || !unicode_space(*c)) break;
    begin = next;
  }
  return begin;
}

// Where the trailing white space of s[begin, size) starts: the last code
// point is the well-formed sequence that ends at `end` and starts at the
// last lead byte at most three bytes back.
std::size_t unicode_end(std::string_view s, std::size_t begin) {
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && continuation(s[start])) --start;
    std::size_t next = start;
    const auto c = next_code_point(s, next);
    if (!c || next != end || !unicode_space(*c)) break;
    end = start;
  }
  return end;
}

}  // namespace

std::string_view trim(std::string_view s, std::string_view space) {
  return trim_end(trim_start(s, space), space);
}

std::string_view trim_start(std::string_view s, std::string_view space) {
  const auto first = s.find_first_not_of(space);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view trim_end(std::string_view s, std::string_view space) {
  const auto last = s.find_last_not_of(space);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

bool unicode_space(char32_t c) {
  // Most text is ASCII: its answer needs no ICU call.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_unicode(std::string_view s) {
  const std::size_t begin = unicode_start(s);
  return s.substr(begin, unicode_end(s, begin) - begin);
}

std::string_view trim_unicode_start(std::string_view s) { return s.substr(unicode_start(s)); }

std::string_view trim_unicode_end(std::string_view s) { return s.substr(0, unicode_end(s, 0)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string unicode_lower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x80; })) return ascii_lower(s);
  // One map for the process: a const map may be used from any thread.
  static const UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    return U_FAILURE(status) ? nullptr : m;
  }();
  if (map == nullptr) return std::string(s);
  std::string out(s.size() + s.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                           static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && n > 0) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status) || n < 0) return std::string(s);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(s);
}

}  // namespace tarn_engine::util
