// A position in a text file: 0-based row (rows split at "\n") and 0-based
// column in UTF-16 code units.
#pragma once
#include <cstdint>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

struct TextPos {
  std::uint32_t row = 0;
  std::uint32_t col_utf16 = 0;
  bool operator==(const TextPos&) const = default;
};
TARN_JSON_RECORD(TextPos, TARN_FIELD(row), TARN_FIELD(col_utf16));

}  // namespace tarn_domain::api
