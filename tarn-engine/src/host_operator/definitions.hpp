// The five desktop operator tools as the model sees them: all five when an
// operator is configured, none otherwise. Their texts are the model's only
// instructions for them; what each access allows is the desktop
// application's to decide when a call arrives.
#pragma once
#include <array>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

namespace tarn_engine::host_operator {

// In the order the run's list offers them.
inline constexpr std::array<std::string_view, 5> TOOL_NAMES = {"computer_use", "browser_use", "chrome_tabs",
                                                               "host_shell", "computer_status"};

bool is_operator_tool(std::string_view name);

std::vector<nlohmann::json> definitions();

}  // namespace tarn_engine::host_operator
