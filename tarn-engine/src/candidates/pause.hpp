// Test-only pause points on the engine's crash-sensitive write paths (the
// journaled apply, index batches, a live run's writes). A crash test names a point in
// TARN_TEST_PAUSE_AT ("point", "point:N" for its N-th pass, "*:N"
// for the N-th pass of any point); the process writes
// "[tarn-core] paused at {point}" to standard error there and stops for good,
// so the test can kill it at exactly that step. Unset, a pass costs one
// relaxed atomic read. Unit tests may instead install a hook.
#pragma once
#include <functional>
#include <string_view>

namespace tarn_engine::candidates {

void pause_point(std::string_view point);

// Called at every pass while installed (tests only; not thread-safe to change
// while an apply runs).
void set_pause_hook(std::function<void(std::string_view)> hook);

}  // namespace tarn_engine::candidates
