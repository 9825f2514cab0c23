// Counting and cutting text by user-perceived characters (grapheme clusters),
// the unit every length limit of the operator is stated in. One character
// can carry any number of combining marks, so every limit also caps bytes:
// at most 4 for each allowed character.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_operator {

inline constexpr size_t bytes_per_character = 4;

// The first `limit` characters of UTF-8 text, and no more than
// `limit` × bytes_per_character bytes (cut after a whole code point).
std::string cut_characters(std::string_view text, size_t limit);
// The number of characters, counting no further than `limit` + 1.
size_t count_characters(std::string_view text, size_t limit);
// Whether the text is at most `limit` characters and within its bytes.
bool within_limit(std::string_view text, size_t limit);
// The byte offset where each character of the text ends, in order.
std::vector<size_t> character_ends(std::string_view text);

}  // namespace tarn_operator
