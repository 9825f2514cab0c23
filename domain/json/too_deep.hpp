// TooDeep: what the writers of writer.hpp throw for a value nested deeper
// than the reader's limit (DEFAULT_MAX_DEPTH). Such a value could not be read
// back, and writing it by recursion would exhaust the stack; only a value
// built without the reader can be that deep.
#pragma once
#include <stdexcept>

namespace tarn_domain::json {

class TooDeep : public std::runtime_error {
 public:
  TooDeep();
};

}  // namespace tarn_domain::json
