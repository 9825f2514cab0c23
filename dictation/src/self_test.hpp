// The built-in checks of the line formats and the pure functions.
#pragma once
#include <string>
#include <vector>

#include "dictation/src/json.hpp"

namespace tarn_dictation {

struct SelfTestResult {
  int checks = 0;
  std::vector<std::string> failed;  // in the table's order
};

// Runs every check with the given writer.
SelfTestResult self_test(const Writer& writer);
// The result line's fields.
Json::Object self_test_line(const SelfTestResult& result);

}  // namespace tarn_dictation
