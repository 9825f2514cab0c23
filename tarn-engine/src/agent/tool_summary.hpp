// STAND-IN until the tool catalogue's call parser lands (then the work log
// uses tools::Call::parse and Call::summary): the bare tool name.
#pragma once
#include <string>
#include <string_view>

namespace tarn_engine::agent {

inline std::string tool_summary(std::string_view name, std::string_view /*arguments*/) { return std::string(name); }

}  // namespace tarn_engine::agent
