// Test knobs: the TARN_TEST_* environment settings with which tests shorten a
// limit, name a pause point or hold a step. Every read goes through test_knob,
// and none is honoured until the program enables them: the desktop core does so
// at startup for its smoke and scripted profiles only, so a stray variable in a
// person's shell changes nothing. Safe to call from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarn_engine::util {

// The knob's value as the environment holds it (possibly empty); none while
// knobs are off or the variable is unset.
std::optional<std::string> test_knob(std::string_view name);

// Knobs are honoured from now on (or no longer). The desktop core calls it once
// before it starts anything; a unit test that drives engine code itself calls
// it before that code first reads its knob (several read theirs once). Also
// arms the pause point that TARN_TEST_PAUSE_AT names (pause.hpp).
void enable_test_knobs(bool on = true);

}  // namespace tarn_engine::util
