#include "operator/main/TarnOperator/text.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace tarn_operator {

namespace {

// The byte offset after `limit` characters, or nothing when the text is
// shorter; `count` receives the characters passed.
size_t boundary_after(std::string_view text, size_t limit, size_t& count) {
  count = 0;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
  if (U_FAILURE(status)) {
    if (it) ubrk_close(it);
    if (ut) utext_close(ut);
    // Without ICU's data, bytes stand in for characters: a bound still holds.
    count = text.size() > limit ? limit + 1 : text.size();
    return text.size() > limit ? limit : text.size();
  }
  ubrk_setUText(it, ut, &status);
  size_t end = text.size();
  int32_t pos = ubrk_first(it);
  while (count <= limit) {
    int32_t next = ubrk_next(it);
    if (next == UBRK_DONE) break;
    if (count == limit) {
      end = static_cast<size_t>(pos);
      ++count;
      break;
    }
    ++count;
    pos = next;
  }
  ubrk_close(it);
  utext_close(ut);
  return end;
}

}  // namespace

std::string cut_characters(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Only the bytes that may be kept are looked at; the cut stays after a
  // whole code point (a continuation byte never starts one).
  size_t cap = limit * bytes_per_character;
  if (text.size() > cap) {
    while (cap > 0 && (static_cast<unsigned char>(text[cap]) & 0xC0) == 0x80) --cap;
    text = text.substr(0, cap);
  }
  size_t count = 0;
  return std::string(text.substr(0, boundary_after(text, limit, count)));
}

bool within_limit(std::string_view text, size_t limit) {
  return text.size() <= limit * bytes_per_character && count_characters(text, limit) <= limit;
}

std::vector<size_t> character_ends(std::string_view text) {
  std::vector<size_t> ends;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
  if (U_SUCCESS(status)) ubrk_setUText(it, ut, &status);
  if (U_FAILURE(status)) {
    // Without ICU's data, each byte stands for a character, as in counting.
    for (size_t i = 1; i <= text.size(); ++i) ends.push_back(i);
  } else {
    ubrk_first(it);
    for (int32_t next = ubrk_next(it); next != UBRK_DONE; next = ubrk_next(it))
      ends.push_back(static_cast<size_t>(next));
  }
  if (it) ubrk_close(it);
  if (ut) utext_close(ut);
  return ends;
}

size_t count_characters(std::string_view text, size_t limit) {
  size_t count = 0;
  boundary_after(text, limit, count);
  return count;
}

}  // namespace tarn_operator
