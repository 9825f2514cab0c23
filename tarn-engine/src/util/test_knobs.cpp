/*
 * Gates reads of the process environment behind one atomic flag, off at start.
 */
#include "tarn-engine/src/util/test_knobs.hpp"

#include <atomic>
#include <cstdlib>

#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::util {

namespace {

std::atomic<bool> enabled{false};

}  // namespace

std::optional<std::string> test_knob(std::string_view name) {
  if (!enabled.load(std::memory_order_acquire)) return std::nullopt;
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void enable_test_knobs(bool on) {
  enabled.store(on, std::memory_order_release);
  // Comes after the store, so a knob read from here on sees the new setting.
  pause_detail::rearm();
}

}  // namespace tarn_engine::util
