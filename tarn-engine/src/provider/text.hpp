// Byte-exact text helpers of the provider client: UTF-8 checks, lossy decoding,
// cutting provider texts to a byte limit on a character boundary, and trimming
// Unicode white space.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::provider::text {

bool valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view floor_boundary(std::string_view text, std::size_t limit);

// `text` whole when it has at most `limit` bytes, else its cut prefix followed by "…".
std::string shorten(std::string_view text, std::size_t limit);

// The first `count` characters (code points) of `text`.
std::string_view first_chars(std::string_view text, std::size_t count);

// Every run of Unicode White_Space as one space, none at either end.
std::string collapse_white(std::string_view text);

// Trims Unicode White_Space from both ends.
inline std::string_view trim(std::string_view text) { return util::trim_unicode(text); }
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

}  // namespace tarn_engine::provider::text
