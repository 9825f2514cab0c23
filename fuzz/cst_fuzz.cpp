// libFuzzer target of the syntax extraction for one grammar (TARN_FUZZ_LANG):
// any bytes must come back as a state, within the budget and 1 s more, without a sanitizer
// report, and the symbols' spans must lie inside the file.
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarn-engine/src/index/cst.hpp"

using namespace tarn_engine::index::cst;

namespace {

// This thread's CPU time: unlike the wall clock it does not grow while a
// loaded machine leaves the fuzzer waiting, so only a real overrun shows.
std::chrono::nanoseconds cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto t0 = cpu_now();
  const FileSymbols fs = extract(Lang::TARN_FUZZ_LANG, bytes, std::chrono::seconds(2));
  if (cpu_now() - t0 > std::chrono::seconds(3)) std::abort();  // the budget and 1 s more
  for (const Symbol& s : fs.symbols) {
    if (s.full.end_byte > size || s.full.start_byte > s.full.end_byte) std::abort();
    if (s.sig.end_byte > size || s.signature.size() > 2000) std::abort();
    if (s.parent && *s.parent >= fs.symbols.size()) std::abort();
  }
  const auto t1 = cpu_now();
  (void)syntax_errors(Lang::TARN_FUZZ_LANG, bytes, std::chrono::seconds(2), 3);
  if (cpu_now() - t1 > std::chrono::seconds(3)) std::abort();
  return 0;
}
