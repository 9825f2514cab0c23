// clip: a text cut to a byte limit for the model or a stored record, saying
// how much was left out.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tarn_engine::agent {

// Unchanged when at most `limit` bytes; else the longest prefix of at most
// `limit` bytes that ends on a character boundary, then
// "\n… [{} more bytes not shown]".
std::string clip(std::string_view text, std::size_t limit);

}  // namespace tarn_engine::agent
