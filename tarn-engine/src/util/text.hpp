// The engine's small text helpers: trimming white space of the three kinds
// the engine meets (ASCII, HTTP's, Unicode's) and ASCII lower-casing.
#pragma once
#include <string>
#include <string_view>

namespace tarn_engine::util {

// What C's isspace takes in the "C" locale: git's and gh's output, numbers,
// commands, lines of project files.
inline constexpr std::string_view ASCII_SPACE = " \t\n\r\f\v";
// HTTP's optional white space around a field value.
inline constexpr std::string_view HTTP_SPACE = " \t";

constexpr bool ascii_space(char c) { return ASCII_SPACE.find(c) != std::string_view::npos; }

// Without the bytes of `space` at either end (or only the start, only the end).
std::string_view trim(std::string_view s, std::string_view space = ASCII_SPACE);
std::string_view trim_start(std::string_view s, std::string_view space = ASCII_SPACE);
std::string_view trim_end(std::string_view s, std::string_view space = ASCII_SPACE);

// The Unicode White_Space property (ICU's): the ASCII white space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool unicode_space(char32_t c);
// Without the White_Space code points at either end (or only the start, only
// the end) of UTF-8 text, for what a person typed or pasted. An ill-formed
// byte ends the trim on its side.
std::string_view trim_unicode(std::string_view s);
std::string_view trim_unicode_start(std::string_view s);
std::string_view trim_unicode_end(std::string_view s);

// A-Z lowered; every other byte as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);

// Full Unicode lower-casing of UTF-8 text (ICU's root locale: one character
// may become several); ill-formed bytes pass through as they are. ASCII text
// takes the fast path.
std::string unicode_lower(std::string_view s);

}  // namespace tarn_engine::util
