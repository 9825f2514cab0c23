// The parameters of every "game." method: the union of what the game methods
// need, each method taking the fields it uses (the games module decides which
// it demands). Its compact text, every key written in declared order with
// unset ones as null, is what a job-creating request's digest is taken over.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

struct GameRequest {
  std::optional<std::string> project_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> name;
  std::optional<std::string> command_id;
  std::optional<std::uint32_t> base_revision;
  std::optional<std::string> job_id;
  std::optional<std::string> lease_token;
  std::optional<std::uint32_t> after_seq;
  // The method's own arguments, taken as they are; null is a value.
  nlohmann::json payload;

  bool operator==(const GameRequest&) const = default;
};
TARN_JSON_RECORD(GameRequest, TARN_FIELD(project_id).optional(), TARN_FIELD(workspace_id).optional(),
                 TARN_FIELD(name).optional(), TARN_FIELD(command_id).optional(),
                 TARN_FIELD(base_revision).optional(), TARN_FIELD(job_id).optional(),
                 TARN_FIELD(lease_token).optional(), TARN_FIELD(after_seq).optional(), TARN_FIELD(payload));

}  // namespace tarn_domain::api
