// Counting and cutting text by user-perceived characters (grapheme clusters),
// the unit every length limit of the operator is stated in.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tarn_operator {

// The first `limit` characters of valid UTF-8 text.
std::string cut_characters(std::string_view text, size_t limit);
// The number of characters, counting no further than `limit` + 1.
size_t count_characters(std::string_view text, size_t limit);

}  // namespace tarn_operator
