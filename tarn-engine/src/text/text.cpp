/*
 * Turns file bytes into checked text and back, and applies edits placed in UTF-16 units to UTF-8
 * strings. The counting code trusts each lead byte for the length of its sequence, so it needs
 * valid UTF-8, which decode establishes. Edits run in order, each one's positions resolved against
 * the text its predecessors left.
 */
#include "tarn-engine/src/text/text.hpp"

#include <fmt/format.h>

#include <cstring>

#include "domain/json/utf8.hpp"

namespace tarn_engine::text {

using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

std::string_view to_string(LineEnding e) {
  switch (e) {
    case LineEnding::none:
      return "none";
    case LineEnding::lf:
      return "lf";
    case LineEnding::crlf:
      return "crlf";
  }
  return "none";
}

namespace {

// Length in bytes of the UTF-8 sequence starting with lead byte c (valid input).
std::size_t seq_len(unsigned char c) { return c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4; }

}  // namespace

bool valid_utf8(std::string_view s) { return tarn_domain::json::valid_utf8(s); }

std::expected<Decoded, std::string> decode(std::string_view bytes) {
  // The limit counts the byte-order mark too, as it is still in place here. The 2 in the message
  // is written by hand and must follow MAX_TEXT_BYTES.
  if (bytes.size() > MAX_TEXT_BYTES) return std::unexpected(fmt::format("file is larger than {} MiB", 2));
  // NUL is valid UTF-8, so the check further down would let it through.
  if (bytes.find('\0') != std::string_view::npos) return std::unexpected(std::string("binary file"));
  Decoded d;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    d.has_bom = true;
    bytes.remove_prefix(3);
  }
  if (!valid_utf8(bytes)) return std::unexpected(std::string("not valid UTF-8"));
  std::size_t lf = 0, crlf = 0, cr = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
        ++crlf;
        // Skips the LF of the pair, so that it is not counted again as a lone one: "a\r\nb\n"
        // gives crlf 1 and lf 1, which is refused as mixed.
        ++i;
      } else {
        ++cr;
      }
    } else if (bytes[i] == '\n') {
      ++lf;
    }
  }
  if (crlf > 0) {
    if (lf > 0 || cr > 0) return std::unexpected(std::string("mixed or classic-Mac line endings"));
    d.line_ending = LineEnding::crlf;
  } else if (cr > 0) {
    return std::unexpected(std::string("mixed or classic-Mac line endings"));
  } else {
    d.line_ending = lf > 0 ? LineEnding::lf : LineEnding::none;
  }
  d.text.assign(bytes);
  return d;
}

std::expected<Decoded, std::string> decode(std::span<const std::uint8_t> bytes) {
  return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Line endings are written as they stand in `text`; only the mark is added. With it, a text of 5
// bytes gives 8, copied in from index 3.
std::vector<std::uint8_t> encode(std::string_view text, bool has_bom) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() + (has_bom ? 3 : 0));
  if (has_bom) {
    out.push_back(0xEF);
    out.push_back(0xBB);
    out.push_back(0xBF);
  }
  out.resize(out.size() + text.size());
  std::copy(text.begin(), text.end(), out.end() - static_cast<std::ptrdiff_t>(text.size()));
  return out;
}

std::size_t utf16_len(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = seq_len(static_cast<unsigned char>(text[i]));
    // Four-byte sequences are the characters that take a surrogate pair: "a" followed by U+1F600
    // is 5 bytes but 3 units.
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

namespace {

// Byte offset of the UTF-16 position `target`, counted on from `i` bytes,
// which are `units` UTF-16 units; none when it is past the end or between the
// two halves of a surrogate pair. Runs of ASCII go sixteen bytes a step: one
// unit each.
std::optional<std::size_t> byte_offset(std::string_view text, std::uint32_t target, std::size_t i = 0,
                                       std::uint64_t units = 0) {
  // The top bit of each of eight bytes, which ASCII leaves clear. Byte order does not matter to
  // the test.
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;
  while (units < target) {
    // A step never overshoots the target or reads past the text. A block with any non-ASCII byte
    // advances by one character below, then the fast step is tried again.
    if (target - units >= 16 && i + 16 <= text.size()) {
      std::uint64_t a = 0, b = 0;
      std::memcpy(&a, text.data() + i, 8);
      std::memcpy(&b, text.data() + i + 8, 8);
      if (((a | b) & HIGH_BITS) == 0) {
        units += 16;
        i += 16;
        continue;
      }
    }
    // The end of the text itself is a valid position: in "abc", target 3 leaves the loop and
    // returns 3, while target 4 stops here.
    if (i >= text.size()) return std::nullopt;
    std::size_t len = seq_len(static_cast<unsigned char>(text[i]));
    units += len == 4 ? 2 : 1;
    i += len;
  }
  // A target inside a pair is overshot: for target 1 before U+1F600, units goes from 0 to 2.
  if (units != target) return std::nullopt;
  return i;
}

}  // namespace

// With "abc", deleting 0 to 1 and then replacing 0 to 1 by "X" gives "bc", then "Xc". Equal start
// and end insert.
Result<void> apply_edits_in_place(std::string& text, std::span<const TextEdit> edits) {
  for (std::size_t n = 0; n < edits.size(); ++n) {
    const TextEdit& e = edits[n];
    if (e.start_utf16 > e.end_utf16)
      return std::unexpected(EngineError::invalid(fmt::format("edit {}: {}", n, "start is after end")));
    auto start = byte_offset(text, e.start_utf16);
    if (!start)
      return std::unexpected(EngineError::invalid(
          fmt::format("edit {}: {}", n, "start is outside the text or splits a character")));
    // The end lies at or after the start: counted on from there.
    auto end = byte_offset(text, e.end_utf16, *start, e.start_utf16);
    if (!end)
      return std::unexpected(EngineError::invalid(
          fmt::format("edit {}: {}", n, "end is outside the text or splits a character")));
    // Tested before the replacement, so the failing edit itself changes nothing. The limit holds
    // after each edit, even if a later one would shorten the text again.
    if (text.size() - (*end - *start) + e.text.size() > MAX_TEXT_BYTES) {
      return std::unexpected(
          EngineError(ErrorCode::LimitExceeded, RetryClass::NEVER, "document would exceed the size limit"));
    }
    text.replace(*start, *end - *start, e.text);
  }
  return ok();
}

Result<std::string> apply_edits(std::string_view original, std::span<const TextEdit> edits) {
  // Works on a copy, so a failure drops the half-edited text and the caller's original stays as it
  // was.
  std::string text(original);
  TRY(apply_edits_in_place(text, edits));
  return text;
}

}  // namespace tarn_engine::text
