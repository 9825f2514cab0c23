// Schedules: what an automation's definition does not say, kept beside it as its
// schedule extras (one compact JSON record per automation in `meta` under
// "automation:" and its id), and the heartbeat machinery: the gate that says
// whether a heartbeat may add a turn to its chat now, the start of that turn,
// its message, the reading of the answer's notify marker, and the wording of
// a schedule. Also the due-time rules every automation shares: the next
// occurrence of a timed definition in its time zone (the system's tzdata, looked up
// by name, never opened by a path made from it) and the busy test of a project.
// The agent's schedule tool (view, propose, delete a chat's tasks), the
// drafting of a task from a chat, and the test of whether a run is offered
// the tool. Runs start through RunsDelegate, and the automation store comes
// in as a `Store`: this folder sits below the product module and the agent.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "domain/api/automations.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_domain::api {
struct AgentRunInfo;
enum class AgentRunState : std::uint8_t;
}  // namespace tarn_domain::api

namespace tarn_engine {
class Engine;
namespace storage {
class Connection;
}
}  // namespace tarn_engine

namespace tarn_engine::schedules {

// The schedule extras of one automation. `enabled` switches a heartbeat or an
// interval automation on and replaces the definition's own in listings;
// `proposal` is stored and passed on unread.
struct Extra {
  tarn_domain::api::AutomationKind kind = tarn_domain::api::AutomationKind::cron;
  std::optional<std::string> thread_id;
  std::optional<std::uint32_t> interval_minutes;
  tarn_domain::api::AutomationNotify notify = tarn_domain::api::AutomationNotify::all;
  std::optional<std::string> proposal;
  bool enabled = false;
  std::optional<std::int64_t> last_run_at_ms;
  std::optional<std::string> catch_up_task_id;

  bool operator==(const Extra&) const = default;
  tarn_domain::api::AutomationSchedule schedule() const;
  // Compact, in declared order, unset values left out.
  std::string text() const;
  // Nothing when the text is not a readable record: every key optional,
  // unknown keys ignored, a wrong type or a repeated key unreadable.
  static std::optional<Extra> read(std::string_view text);
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(Extra, TARN_FIELD(kind).defaulted(),
                                  TARN_FIELD(thread_id).optional().defaulted().skip_none(),
                                  TARN_FIELD(interval_minutes).optional().defaulted().skip_none(),
                                  TARN_FIELD(notify).defaulted(),
                                  TARN_FIELD(proposal).optional().defaulted().skip_none(),
                                  TARN_FIELD(enabled).defaulted(),
                                  TARN_FIELD(last_run_at_ms).optional().defaulted().skip_none(),
                                  TARN_FIELD(catch_up_task_id).optional().defaulted().skip_none());

using Extras = std::map<std::string, Extra, std::less<>>;

inline constexpr std::string_view EXTRA_PREFIX = "automation:";

// Every readable extras row by automation id; unreadable rows are skipped.
Result<Extras> extras_in(storage::Connection& c);
// Writes the record under the id, or deletes the row when there is none.
Result<void> save_extra_in(storage::Connection& c, std::string_view id, const std::optional<Extra>& extra);

boost::asio::awaitable<Result<Extras>> automation_extras(Engine& engine);
boost::asio::awaitable<Result<void>> save_extra(Engine& engine, std::string id, std::optional<Extra> extra);
// The id's extras written back switched off; nothing when it has none.
boost::asio::awaitable<Result<void>> pause_extra(Engine& engine, std::string id);

// With extras: `schedule` becomes theirs and, for a heartbeat or an interval,
// the definition's `enabled` becomes theirs too.
tarn_domain::api::AutomationInfo with_extra(tarn_domain::api::AutomationInfo info, const Extra* extra);

// The next due time of a timed definition or trigger check strictly after from_ms,
// in milliseconds; INVALID_REQUEST with the rule it breaks.
Result<std::int64_t> next_occurrence(const tarn_domain::api::AutomationSpec& spec, std::int64_t from_ms);
// An interval without a trigger: now plus the interval (saturating); else
// next_occurrence from now.
Result<std::int64_t> next_at(const tarn_domain::api::AutomationSpec& spec,
                             const tarn_domain::api::AutomationSchedule& schedule, std::int64_t now_ms);
// Whether the name is a zone of the system's time-zone database.
bool known_zone(std::string_view name);
// Reads the time-zone database on the blocking pool, a step of opening the
// engine, so that no lookup pays for it on the engine's thread. A database
// that cannot be read is logged, not a failure: lookups then find no zone.
boost::asio::awaitable<Result<void>> warm_zones();

// RUNNING or VERIFYING.
bool at_work(tarn_domain::api::AgentRunState state);

// Whether a sandboxed operation of the task is in flight.
bool operation_in_flight(Engine& engine, std::string_view task_id);

// Whether the project has an agent run at work, side chats not counted.
boost::asio::awaitable<Result<bool>> workspace_busy(Engine& engine, std::string workspace_id);

// The chat's newest run that is not deleted.
boost::asio::awaitable<Result<std::optional<tarn_domain::api::AgentRunInfo>>> latest_run_of(
    Engine& engine, std::string thread_id);

// Why a heartbeat may not add a turn to the chat now: pause true when the
// chat takes no more turns, false when it is to wait. None: it may.
struct Blocked {
  bool pause = false;
  std::string reason;
  bool operator==(const Blocked&) const = default;
};
boost::asio::awaitable<Result<std::optional<Blocked>>> heartbeat_blocked(Engine& engine,
                                                                         std::string thread_id);

// Adds the heartbeat's turn to its chat under `command_id` and records it on
// the automation's row and extras. A started turn is always answered: a
// bookkeeping write that still fails after the busy retries is logged.
boost::asio::awaitable<Result<tarn_domain::api::AgentRunInfo>> heartbeat_start(
    Engine& engine, tarn_domain::api::AutomationInfo info, std::string command_id);

// The text of a heartbeat turn; the time in the zone's local time (UTC for
// a name outside the database), left out when it is not a calendar date.
std::string heartbeat_message(std::string_view name, std::string_view prompt, std::int64_t now_ms,
                              std::string_view timezone);
// "%A %H:%M %Z" of the instant in the zone (UTC for a name outside the
// database); none when the instant is not a calendar date.
std::optional<std::string> local_clock(std::int64_t now_ms, std::string_view timezone);
// Whether the answer's last line says DONT_NOTIFY (markdown and a full stop
// around it allowed).
bool quiet(std::string_view answer);
// One line: "every 30 minutes", "weekdays at 09:00".
std::string summary(const tarn_domain::api::AutomationSpec& spec,
                    const tarn_domain::api::AutomationSchedule& schedule);

// The bookkeeping write after a started run, retried while the database is
// busy; false when it still failed (logged with `what`).
boost::asio::awaitable<bool> record_started(Engine& engine, std::string automation_id, std::string task_id,
                                            std::string_view what);

// The automation store as the schedule tool needs it: the list and the
// removal exactly as the automation requests do them (the removal under the
// product lock).
class Store {
 public:
  virtual ~Store() = default;
  virtual boost::asio::awaitable<Result<std::vector<tarn_domain::api::AutomationInfo>>>
  automations_list() = 0;
  virtual boost::asio::awaitable<Result<void>> automation_remove(std::string id) = 0;
};

// A scheduled task a model proposed: an interval (`every_minutes`, no days
// or time) or a time of day (`days` and `time`, no interval).
struct Proposal {
  std::optional<std::string> id;
  std::string name;
  std::string prompt;
  tarn_domain::api::AutomationKind kind = tarn_domain::api::AutomationKind::heartbeat;
  std::optional<std::uint32_t> every_minutes;
  std::optional<std::vector<std::uint32_t>> days;
  std::optional<std::string> time;  // "HH:MM"
  tarn_domain::api::AutomationNotify notify = tarn_domain::api::AutomationNotify::all;
  bool operator==(const Proposal&) const = default;
};
// Keys sorted, unset values left out.
nlohmann::json to_json(const Proposal& p);

// The definition of "schedule_task" as the model sees it.
nlohmann::json tool_definition();
// The call's arguments read as a proposal, with its defaults; or the rule it
// breaks, for the model to read.
std::variant<Proposal, std::string> proposal(const nlohmann::json& args);
// "every 30 minutes in this chat", "on Mon, Wed at 09:00 in a new chat each run".
std::string proposal_summary(const Proposal& p);

// One call of "schedule_task" from a run in `thread_id`: whether it succeeded
// and the answer; every failure is a message for the model.
struct ToolAnswer {
  bool ok = false;
  std::string text;
};
boost::asio::awaitable<ToolAnswer> schedule_tool(Store& store, std::string thread_id, std::string arguments);

// Words of recurring work, English and Turkish; `\b` and `\w` follow Unicode.
inline constexpr std::string_view SCHEDULE_WORDS =
    "(?i)\\b(every|each (day|morning|evening|night|week|weekday|hour|month)|daily|hourly|weekly|weekdays?|"
    "monthly|nightly|schedul\\w*|recurring|regularly|periodic\\w*|remind\\w*|monitor\\w*|watch(es|ing)?|keep "
    "(an eye|checking|watching|track)|check (back|again|in on)|heartbeat|cron|automat\\w*|her "
    "(gün|sabah|akşam|gece|hafta|saat|ay)|günlük|haftalık|saatlik|aylık|hatırlat\\w*|zamanla\\w*|takip\\w*|"
    "izle\\w*|düzenli)\\b";

// Whether the schedule words occur in the text before a heartbeat's app note.
bool about_schedules(std::string_view request);
// Whether a run in the chat with this request is offered the schedule tool.
boost::asio::awaitable<Result<bool>> wants_schedules(Engine& engine, std::string thread_id,
                                                     std::string request);

// The definition of "propose_scheduled_task", the drafting model's tool.
nlohmann::json draft_tool();
// "automations.draft": the task a model suggests from the chat; nothing is written.
boost::asio::awaitable<Result<tarn_domain::api::AutomationDraft>> automation_draft(Engine& engine,
                                                                                   std::string thread_id);

}  // namespace tarn_engine::schedules
