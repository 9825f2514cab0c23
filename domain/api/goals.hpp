// A chat's goal as the desktop application reads and changes it ("goal.get",
// "goal.update"). Requests refuse undeclared keys; answers write every key,
// an unset value as null. Counts and times travel as decimal text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

// Also the "state" of the goal stored in a turn's run options.
enum class ThreadGoalStatus : std::uint8_t {
  active,
  paused,
  blocked,
  usage_limited,
  budget_limited,
  complete
};
TARN_JSON_ENUM(ThreadGoalStatus, "active", "paused", "blocked", "usage_limited", "budget_limited",
               "complete");

enum class GoalAction : std::uint8_t { pause, resume, clear, edit };
TARN_JSON_ENUM(GoalAction, "pause", "resume", "clear", "edit");

struct GoalGetRequest {
  std::string thread_id;

  bool operator==(const GoalGetRequest&) const = default;
};
TARN_JSON_RECORD(GoalGetRequest, TARN_FIELD(thread_id));

// `objective` and `token_budget` (text such as "500k") are taken as given;
// the goal operation checks them.
struct GoalUpdateRequest {
  std::string thread_id;
  GoalAction action = GoalAction::pause;
  std::optional<std::string> objective;
  std::optional<std::string> token_budget;

  bool operator==(const GoalUpdateRequest&) const = default;
};
TARN_JSON_RECORD(GoalUpdateRequest, TARN_FIELD(thread_id), TARN_FIELD(action),
                 TARN_FIELD(objective).optional().defaulted(),
                 TARN_FIELD(token_budget).optional().defaulted());

struct GoalInfo {
  std::string thread_id;
  std::string task_id;
  std::string objective;
  ThreadGoalStatus status = ThreadGoalStatus::active;
  std::string tokens_used = "0";
  std::optional<std::string> token_budget;
  std::string time_used_ms = "0";
  // Set only while the chat's latest turn is still running or verifying.
  std::optional<std::string> turn_started_at_unix_ms;
  std::string updated_at_unix_ms;
  std::optional<std::string> note;
  bool continuing = false;

  bool operator==(const GoalInfo&) const = default;
};
TARN_JSON_RECORD(GoalInfo, TARN_FIELD(thread_id), TARN_FIELD(task_id), TARN_FIELD(objective),
                 TARN_FIELD(status), TARN_FIELD(tokens_used), TARN_FIELD(token_budget).optional(),
                 TARN_FIELD(time_used_ms), TARN_FIELD(turn_started_at_unix_ms).optional(),
                 TARN_FIELD(updated_at_unix_ms), TARN_FIELD(note).optional(), TARN_FIELD(continuing));

// One goal reached earlier in the chat.
struct GoalAchieved {
  std::string task_id;
  std::string time_used_ms = "0";

  bool operator==(const GoalAchieved&) const = default;
};
TARN_JSON_RECORD(GoalAchieved, TARN_FIELD(task_id), TARN_FIELD(time_used_ms));

// The answer of "goal.get" and "goal.update": `goal` is null for a chat
// without one.
struct GoalGetResponse {
  std::optional<GoalInfo> goal;
  std::vector<GoalAchieved> achieved;

  bool operator==(const GoalGetResponse&) const = default;
};
TARN_JSON_RECORD(GoalGetResponse, TARN_FIELD(goal).optional(), TARN_FIELD(achieved));

}  // namespace tarn_domain::api
