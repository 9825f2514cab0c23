// The codec of editable text files: file bytes to UTF-8 text with its
// byte-order mark and line ending, back again byte for byte, editor edits
// addressed in UTF-16 code units, and UTF-16 lengths.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/documents.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::text {

// The size limit of an editable text: 2 MiB.
inline constexpr std::size_t MAX_TEXT_BYTES = 2 * 1024 * 1024;

// Written "none", "lf", "crlf".
using tarn_domain::api::LineEnding;
std::string_view to_string(LineEnding e);

// One editor edit: positions in UTF-16 code units of the text as the edits
// before it left it.
using tarn_domain::api::TextEdit;

// Appends the UTF-8 bytes of one code point (the caller has checked it is
// one). Inline, so the TOML reader builds on its own for its fuzz target.
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

struct Decoded {
  std::string text;  // after the byte-order mark, line endings untouched
  bool has_bom = false;
  LineEnding line_ending = LineEnding::none;
};

// Fails with a message ("file is larger than 2 MiB", "binary file", "not valid
// UTF-8", "mixed or classic-Mac line endings"); the caller picks the code.
std::expected<Decoded, std::string> decode(std::span<const std::uint8_t> bytes);
std::expected<Decoded, std::string> decode(std::string_view bytes);

std::vector<std::uint8_t> encode(std::string_view text, bool has_bom);

// INVALID_REQUEST for a bad position, LIMIT_EXCEEDED past 2 MiB.
Result<std::string> apply_edits(std::string_view text, std::span<const TextEdit> edits);
// The same on `text` itself, which a failure leaves with the edits before
// the failing one applied.
Result<void> apply_edits_in_place(std::string& text, std::span<const TextEdit> edits);

// Characters below U+10000 count 1, the others 2. `text` is valid UTF-8.
std::size_t utf16_len(std::string_view text);

// Checks UTF-8 strictly: no overlong forms, surrogates or values past U+10FFFF.
bool valid_utf8(std::string_view s);

}  // namespace tarn_engine::text
