// A test hook that holds one step of the engine: the step waits, logging its
// line once, until the file its knob (test_knobs.hpp) names exists, so a test
// can change something while the step is held and then let it go on. Unlike
// a pause point the process carries on afterwards.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string_view>

namespace tarn_engine::util {

// Nothing while the knob is unset or empty.
boost::asio::awaitable<void> hold_for_file(std::string_view knob, std::string_view line);

}  // namespace tarn_engine::util
