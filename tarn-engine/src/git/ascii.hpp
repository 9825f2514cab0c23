// The ASCII text helpers the git and GitHub code shares: git's and gh's
// output, ref names and host names are compared and trimmed byte-wise.
#pragma once
#include <string>
#include <string_view>

namespace tarn_engine::git::ascii {

// A-Z lowered; every other byte as it is.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Without the ASCII white space (space, tab, line feed, carriage return,
// form feed, vertical tab) at either end.
inline std::string_view trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tarn_engine::git::ascii
