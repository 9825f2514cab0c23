// Test-only pause points on the engine's crash-sensitive write paths (the
// journaled apply, index batches, a live run's writes) and a few racy reads. A crash test names a
// point in the test knob (test_knobs.hpp) TARN_TEST_PAUSE_AT ("point",
// "point:N" for its N-th pass, "*:N" for the N-th pass of any point); the
// process logs "paused at {point}" (util/log.hpp) there and stops for good,
// so the test can kill it at exactly that step. With TARN_TEST_PAUSE_UNTIL
// naming a file, the pass waits there only until that file exists and then
// goes on, so a test can hold one step while it drives others. Unset, a pass
// costs one relaxed atomic read. Unit tests may instead install a hook.
// Nothing the engine does depends on whether a point is armed: a test sees
// the order the shipped engine runs.
#pragma once
#include <atomic>
#include <functional>
#include <string_view>

namespace tarn_engine::util {

namespace pause_detail {
// Set while TARN_TEST_PAUSE_AT names a point or a hook is installed.
extern std::atomic<bool> armed;
void pass(std::string_view point);
// Reads TARN_TEST_PAUSE_AT again; enable_test_knobs calls it.
void rearm();
}  // namespace pause_detail

inline void pause_point(std::string_view point) {
  if (pause_detail::armed.load(std::memory_order_relaxed)) pause_detail::pass(point);
}

// Called at every pass while installed (tests only; not thread-safe to change
// while an apply runs).
void set_pause_hook(std::function<void(std::string_view)> hook);

}  // namespace tarn_engine::util
