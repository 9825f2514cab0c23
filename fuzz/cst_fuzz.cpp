// libFuzzer target of the syntax extraction for one grammar (TARN_FUZZ_LANG):
// any bytes must come back as a state, within the budget, without a sanitizer
// report, and the symbols' spans must lie inside the file.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarn-engine/src/index/cst.hpp"

using namespace tarn_engine::index::cst;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto t0 = std::chrono::steady_clock::now();
  const FileSymbols fs = extract(Lang::TARN_FUZZ_LANG, bytes, std::chrono::seconds(2));
  if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(3)) std::abort();
  for (const Symbol& s : fs.symbols) {
    if (s.full.end_byte > size || s.full.start_byte > s.full.end_byte) std::abort();
    if (s.sig.end_byte > size || s.signature.size() > 2000) std::abort();
    if (s.parent && *s.parent >= fs.symbols.size()) std::abort();
  }
  (void)syntax_errors(Lang::TARN_FUZZ_LANG, bytes, std::chrono::seconds(2), 3);
  return 0;
}
