#include "tarn-engine/src/util/fit_texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace tarn_engine::util {

namespace {

// The JSON bytes of one byte of a text: controls take "\u00XX" unless they
// have a short escape.
std::size_t escaped(unsigned char c) {
  if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return 2;
  return c < 0x20 ? 6 : 1;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t json_size(std::string_view text) {
  std::size_t n = 2;
  for (char c : text) n += escaped(static_cast<unsigned char>(c));
  return n;
}

std::string cut_to(std::string_view text, std::size_t room) {
  if (json_size(text) <= room) return std::string(text);
  std::size_t used = 2, end = 0;
  while (end < text.size()) {
    const std::size_t next = used + escaped(static_cast<unsigned char>(text[end]));
    if (next > room) break;
    used = next;
    ++end;
  }
  while (end > 0 && end < text.size() && continuation(text[end])) --end;
  return fmt::format("{}\n… ({} bytes left out)", text.substr(0, end), text.size() - end);
}

void fit_texts(std::span<std::string* const> texts, std::size_t budget) {
  std::vector<std::size_t> sizes;
  sizes.reserve(texts.size());
  std::size_t total = 0, largest = 0;
  for (const std::string* t : texts) {
    sizes.push_back(json_size(*t));
    total += sizes.back();
    largest = std::max(largest, sizes.back());
  }
  if (total <= budget) return;
  // What the texts take when every one longer than room plus a note is cut
  // to that room: it grows with room, so the largest room that fits is
  // found by halving.
  auto taken = [&](std::size_t room) {
    std::size_t sum = 0;
    for (std::size_t s : sizes) sum += std::min(s, room + CUT_NOTE_BYTES);
    return sum;
  };
  std::size_t low = 0, high = largest;
  while (low < high) {
    const std::size_t mid = low + (high - low + 1) / 2;
    if (taken(mid) <= budget)
      low = mid;
    else
      high = mid - 1;
  }
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (sizes[i] > low + CUT_NOTE_BYTES) *texts[i] = cut_to(*texts[i], low);
}

}  // namespace tarn_engine::util
