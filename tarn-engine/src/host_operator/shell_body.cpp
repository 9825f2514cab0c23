/*
 * Copies chosen members of the model's arguments into a new JSON object, so that unknown members
 * are dropped.
 */
#include "tarn-engine/src/host_operator/shell_body.hpp"

#include <nlohmann/json.hpp>

namespace tarn_engine::host_operator {

std::expected<nlohmann::json, std::string> shell_body(std::string_view task_id,
                                                      const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::unexpected(std::string(INVALID_COMMAND));
  // Uses find because operator[] on a const nlohmann object is undefined for a missing key.
  auto member = [&](const char* key) {
    auto it = arguments.find(key);
    return it == arguments.end() ? nlohmann::json(nullptr) : *it;
  };
  nlohmann::json body = {{"command", member("command")}, {"reason", member("reason")}, {"task", task_id}};
  if (auto cwd = arguments.find("cwd"); cwd != arguments.end() && cwd->is_string()) body["cwd"] = *cwd;
  return body;
}

}  // namespace tarn_engine::host_operator
