// ReadError: the one failure of every JSON reader. Text readers give it the
// line and column where they stopped; readers of parsed values give none.
#pragma once
#include <cstddef>
#include <string>

namespace tarn_domain::json {

struct ReadError {
  std::string message;
  std::size_t line = 0;  // 0: no position (read from a value or buffered content)
  std::size_t column = 0;

  bool positioned() const { return line != 0; }
  // The message, then " at line L column C" when the error has a position.
  std::string to_string() const;
};

}  // namespace tarn_domain::json
