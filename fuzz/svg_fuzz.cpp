// libFuzzer target of the SVG asset check: any bytes are judged, the same
// way twice, without a sanitizer report, a leak or a stack overflow (the
// XML is read with entities off and its depth bounded).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarn-engine/src/games/svg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const bool first = tarn_engine::games::static_svg(content);
  if (tarn_engine::games::static_svg(content) != first) std::abort();
  return 0;
}
