/*
 * Turns one word into text that sh reads back as that same word.
 */
#include "tarn-engine/src/util/shell_quote.hpp"

#include <algorithm>

namespace tarn_engine::util {

namespace {
bool bare_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./:@%+=,").find(c) != std::string_view::npos;
}
}  // namespace

std::string shell_quote(std::string_view word, Quote when) {
  if (when == Quote::when_needed && !word.empty() && std::all_of(word.begin(), word.end(), bare_char))
    return std::string(word);
  // An empty word ends as '', so it still counts as an argument. The word it's comes out as
  // 'it'\''s'.
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace tarn_engine::util
