// libFuzzer target of the environment files' TOML reader: any bytes come back
// as a table or as "line {n}: {reason}" with n within the text's lines,
// without a sanitizer report or a stack overflow (nesting is bounded).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarn-engine/src/worktrees/toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tarn_engine::worktrees::parse_toml(text);
  if (parsed) return 0;
  const std::string& message = parsed.error();
  if (message.rfind("line ", 0) != 0) std::abort();
  const std::size_t lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  const std::size_t n = std::strtoull(message.c_str() + 5, nullptr, 10);
  if (n < 1 || n > lines) std::abort();
  return 0;
}
