// libFuzzer target of TarnOperator's own JSON reader, which reads the request
// argument: any bytes are refused or read into a value whose compact form is
// valid UTF-8 and reads back to the same form, without a sanitizer report or
// a stack overflow (nesting is bounded).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "operator/main/TarnOperator/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tarn_operator::parse_json(text);
  if (!parsed) return 0;
  const std::string once = tarn_operator::write_json(*parsed);
  if (!tarn_operator::valid_utf8(once)) std::abort();
  auto again = tarn_operator::parse_json(once);
  if (!again || tarn_operator::write_json(*again) != once) std::abort();
  return 0;
}
