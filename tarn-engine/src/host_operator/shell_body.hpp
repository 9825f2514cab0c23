// The body of a "/shell" request: the task, and the command, reason and
// folder as the model gave them. The desktop application shows them to the
// user for approval, so nothing here judges them.
#pragma once
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tarn_engine::host_operator {

inline constexpr std::string_view INVALID_COMMAND = "Invalid command arguments";

// "command" and "reason" as given (null when absent), "cwd" only when it is a
// string, "task"; no other member. Arguments that are not an object fail.
std::expected<nlohmann::json, std::string> shell_body(std::string_view task_id,
                                                      const nlohmann::json& arguments);

}  // namespace tarn_engine::host_operator
