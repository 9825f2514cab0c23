// Records of automations: scheduled tasks that start a new chat at set times
// or add a turn to one chat, optionally driven by a monitoring trigger. The
// definition is stored whole as compact text (declared order); answers are written
// into JSON values. Ranges (hour, weekdays, intervals, names) are checked by
// the engine when it saves or schedules, never here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/api/agent_requests.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

// The variants' reader texts name them "struct variant AutomationTrigger::{Variant}".
#define TARN_TRIGGER_VARIANT_(Type, ...)                                                              \
  constexpr auto tarn_json_record(const Type*) {                                                      \
    using Self [[maybe_unused]] = Type;                                                               \
    return ::tarn_domain::json::record<Type>("variant AutomationTrigger::" #Type, true, __VA_ARGS__); \
  }

struct ProjectFileChanged {
  std::string path;
  std::uint32_t interval_seconds = 0;
  bool operator==(const ProjectFileChanged&) const = default;
};
TARN_TRIGGER_VARIANT_(ProjectFileChanged, TARN_FIELD(path), TARN_FIELD(interval_seconds));

struct PublicPageCondition {
  std::string url;
  std::string contains;
  std::uint32_t interval_seconds = 0;
  bool operator==(const PublicPageCondition&) const = default;
};
TARN_TRIGGER_VARIANT_(PublicPageCondition, TARN_FIELD(url), TARN_FIELD(contains),
                      TARN_FIELD(interval_seconds));

#undef TARN_TRIGGER_VARIANT_

// Tagged by "kind"; runs follow its checks instead of the time of day.
using AutomationTrigger = std::variant<ProjectFileChanged, PublicPageCondition>;
TARN_JSON_TAGGED(AutomationTrigger, "kind", "project_file_changed", "public_page_condition");

// cron: each run starts a new chat; heartbeat: each run is a turn in one chat.
enum class AutomationKind : std::uint8_t { cron, heartbeat };
TARN_JSON_ENUM(AutomationKind, "cron", "heartbeat");

enum class AutomationNotify : std::uint8_t { all, failed_runs_only };
TARN_JSON_ENUM(AutomationNotify, "all", "failed_runs_only");

// Weekdays are 0 for Monday to 6 for Sunday; `expires_at_ms` is decimal text.
struct AutomationSpec {
  std::string name;
  AgentStartRequest request;
  std::string timezone;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::vector<std::uint32_t> weekdays;
  bool enabled = false;
  std::optional<AutomationTrigger> trigger;
  bool continue_thread = false;
  std::optional<std::string> expires_at_ms;
  bool operator==(const AutomationSpec&) const = default;
};
TARN_JSON_RECORD(AutomationSpec, TARN_FIELD(name), TARN_FIELD(request), TARN_FIELD(timezone),
                 TARN_FIELD(hour), TARN_FIELD(minute), TARN_FIELD(weekdays), TARN_FIELD(enabled),
                 TARN_FIELD(trigger).optional().defaulted(), TARN_FIELD(continue_thread).defaulted(),
                 TARN_FIELD(expires_at_ms).optional().defaulted());

// The schedule extras as a list entry reports them; no field is required.
struct AutomationSchedule {
  AutomationKind kind = AutomationKind::cron;
  std::optional<std::string> thread_id;
  std::optional<std::uint32_t> interval_minutes;
  AutomationNotify notify = AutomationNotify::all;
  std::optional<std::string> proposal;
  std::optional<std::string> last_run_at_unix_ms;
  std::optional<std::string> catch_up_task_id;
  bool operator==(const AutomationSchedule&) const = default;
};
TARN_JSON_RECORD(AutomationSchedule, TARN_FIELD(kind).defaulted(),
                 TARN_FIELD(thread_id).optional().defaulted(),
                 TARN_FIELD(interval_minutes).optional().defaulted(), TARN_FIELD(notify).defaulted(),
                 TARN_FIELD(proposal).optional().defaulted(),
                 TARN_FIELD(last_run_at_unix_ms).optional().defaulted(),
                 TARN_FIELD(catch_up_task_id).optional().defaulted());

// One entry of the automation list; `next_at_ms` is decimal text.
struct AutomationInfo {
  std::string id;
  AutomationSpec spec;
  std::string next_at_ms;
  std::optional<std::string> last_task_id;
  std::string last_state;
  std::string notice;
  std::uint32_t missed = 0;
  AutomationSchedule schedule;
  bool operator==(const AutomationInfo&) const = default;
};
TARN_JSON_RECORD(AutomationInfo, TARN_FIELD(id), TARN_FIELD(spec), TARN_FIELD(next_at_ms),
                 TARN_FIELD(last_task_id), TARN_FIELD(last_state), TARN_FIELD(notice), TARN_FIELD(missed),
                 TARN_FIELD(schedule));

// A scheduled task a model proposed for a chat.
struct AutomationDraft {
  std::string name;
  std::string prompt;
  AutomationKind kind = AutomationKind::cron;
  std::optional<std::uint32_t> interval_minutes;
  std::optional<std::uint32_t> hour;
  std::optional<std::uint32_t> minute;
  std::optional<std::vector<std::uint32_t>> weekdays;
};
TARN_JSON_RECORD(AutomationDraft, TARN_FIELD(name), TARN_FIELD(prompt), TARN_FIELD(kind),
                 TARN_FIELD(interval_minutes), TARN_FIELD(hour), TARN_FIELD(minute), TARN_FIELD(weekdays));

// "automations.save": the id is the client's choice.
struct AutomationSaveRequest {
  std::string id;
  AutomationSpec spec;
  std::optional<AutomationSchedule> schedule;
};
TARN_JSON_RECORD(AutomationSaveRequest, TARN_FIELD(id), TARN_FIELD(spec),
                 TARN_FIELD(schedule).optional().defaulted());

// "automations.run": `command_id` names the start for the command ledger.
struct AutomationRunRequest {
  std::string id;
  std::string command_id;
};
TARN_JSON_RECORD(AutomationRunRequest, TARN_FIELD(id), TARN_FIELD(command_id));

struct AutomationDraftRequest {
  std::string thread_id;
};
TARN_JSON_RECORD(AutomationDraftRequest, TARN_FIELD(thread_id));

}  // namespace tarn_domain::api
