// POSIX shell quoting of one word, for command lines shown or run by sh.
#pragma once
#include <string>
#include <string_view>

namespace tarn_engine::util {

enum class Quote {
  always,       // every word in single quotes
  when_needed,  // a non-empty word of only letters, digits and -_./:@%+=, stays bare
};

// The word as sh reads it back: in single quotes, each "'" written as '\''.
std::string shell_quote(std::string_view word, Quote when = Quote::when_needed);

}  // namespace tarn_engine::util
