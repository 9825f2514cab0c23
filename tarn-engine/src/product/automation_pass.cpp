// The automation pass of a worker tick, under the product lock: each
// automation's last run read back into last_state, expiry, and due runs
// started (timed automations, heartbeats through their gate, monitoring
// triggers on a changed observation). Every claim moves next_at_ms first, as
// a compare-and-set on the value that was read, so a due time is started at
// most once; a run slept through is caught up once, counting the rest as
// missed. Database failures end the tick; any other failure of one
// automation (a schedule that cannot be stepped, say) is left on its row and
// the pass goes on with the next; a failed start is left on the row.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "domain/api/agent_runs.hpp"
#include "domain/api/conversation.hpp"
#include "tarn-engine/src/automation_triggers/triggers.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/product/product.hpp"
#include "tarn-engine/src/product/tick.hpp"
#include "tarn-engine/src/runs_delegate.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/runtime/log.hpp"
#include "tarn-engine/src/schedules/schedules.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::product {
namespace {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using storage::Connection;

// Later than this, the due time was slept through rather than just reached.
constexpr std::int64_t LATE_LIMIT_MS = 90'000;
constexpr std::int64_t BLOCKED_WAIT_MS = 60'000;
constexpr std::string_view BUSY_NOTICE = "Skipped because this project was already working.";
constexpr std::string_view MISSED_WHILE_CLOSED = "Vireo was closed";

// The `summary` of a finish call's arguments; other keys are passed over.
struct FinishSummary {
  std::optional<std::string> summary;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(FinishSummary, TARN_FIELD(summary).optional().defaulted());

bool heartbeat(const api::AutomationInfo& info) {
  return info.schedule.kind == api::AutomationKind::heartbeat;
}

bool expired(const api::AutomationSpec& spec, std::int64_t now) {
  if (!spec.expires_at_ms) return false;
  const auto at = automation_triggers::read_signed(*spec.expires_at_ms);
  return at && *at <= now;
}

// One statement on a pooled connection: the rows it changed.
template <class... Args>
asio::awaitable<Result<std::int64_t>> execute(Engine& engine, std::string sql, Args... args) {
  auto run = [](Connection& c, const std::string& sql, const Args&... args) -> Result<std::int64_t> {
    return c.execute(sql, args...);
  };
  co_return co_await engine.storage().read(run, std::move(sql), std::move(args)...);
}

// The steps from `scheduled` to the first due time later than now: how many
// (at least one) and that time. An interval is counted, not walked.
struct Past {
  std::int64_t count = 0;
  std::int64_t next = 0;
};
Result<Past> steps_past(const api::AutomationInfo& info, std::int64_t scheduled, std::int64_t now) {
  if (info.schedule.interval_minutes && !info.spec.trigger) {
    // Called with scheduled <= now, so the distance fits unsigned; an
    // interval of no minutes (a planted row) counts as one.
    constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t interval = std::max<std::uint64_t>(*info.schedule.interval_minutes, 1) * 60'000;
    const std::uint64_t n =
        (static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(scheduled)) / interval + 1;
    std::uint64_t span = 0;
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    if (!__builtin_mul_overflow(n, interval, &span) && span <= MAX) {
      if (__builtin_add_overflow(scheduled, static_cast<std::int64_t>(span), &next))
        next = std::numeric_limits<std::int64_t>::max();
    }
    return Past{static_cast<std::int64_t>(std::min(n, MAX)), next};
  }
  Past p{0, scheduled};
  do {
    p.next = TRY(schedules::next_at(info.spec, info.schedule, p.next));
    ++p.count;
  } while (now >= p.next);
  return p;
}

// Claims `due` for a run: next_at_ms moved on by the next-due step from now,
// as a compare-and-set on the value read. False: another writer came first.
asio::awaitable<Result<bool>> claim(Engine& engine, const api::AutomationInfo& info, std::int64_t due,
                                    std::int64_t now) {
  const std::int64_t next = CO_TRY(schedules::next_at(info.spec, info.schedule, now));
  auto claimed_r = co_await execute(
      engine, "UPDATE automations SET next_at_ms=?,last_state='starting' WHERE id=? AND next_at_ms=?", next,
      info.id, due);
  const bool claimed = CO_TRY(std::move(claimed_r)) > 0;
  if (claimed) util::pause_point("automation.claimed");
  co_return claimed;
}

// The row's due time (now when it does not read) and the occurrences from it
// up to now; `ahead` of them, and the due time itself, when it is still ahead.
struct Missed {
  std::int64_t scheduled = 0;
  Past past;
};
Result<Missed> missed_by(const api::AutomationInfo& info, std::int64_t now, std::int64_t ahead) {
  const std::int64_t scheduled = automation_triggers::read_signed(info.next_at_ms).value_or(now);
  if (scheduled > now) return Missed{scheduled, Past{ahead, scheduled}};
  return Missed{scheduled, TRY(steps_past(info, scheduled, now))};
}

// The last assistant answer among a heartbeat run's four newest items says
// DONT_NOTIFY, in its text or in its finish call's summary.
Result<bool> ended_quietly_in(Connection& c, const std::string& task_id) {
  auto texts = TRY(c.query_column<std::string>(
      "SELECT item FROM conversation_items WHERE task_id = ? ORDER BY seq DESC LIMIT 4", task_id));
  for (const auto& text : texts) {
    auto item = tarn_domain::json::from_text<api::ConversationItem>(text);
    if (!item) continue;
    const auto* answer = std::get_if<api::AssistantItem>(&*item);
    if (!answer) continue;
    if (schedules::quiet(answer->text)) return true;
    const auto finish = std::find_if(answer->tool_calls.begin(), answer->tool_calls.end(),
                                     [](const auto& call) { return call.name == "finish"; });
    if (finish == answer->tool_calls.end()) return false;
    auto args = tarn_domain::json::from_text<FinishSummary>(finish->arguments);
    return args && args->summary && schedules::quiet(*args->summary);
  }
  return false;
}

// A claim the last process left 'starting', and the start its slot made, if
// any: the newest start in the command ledger under one of the automation's
// slot keys ("auto-", "catchup-" or "heartbeat-", the id, "-", a due time,
// then the start's suffix), unless it is the run the row already names or
// older than that run (a start that was never recorded, from before it).
struct Claimed {
  std::string id;
  std::optional<std::string> last_task_id;
};
TARN_ROW(Claimed, id, last_task_id);
struct SlotStart {
  std::string key;
  std::optional<std::string> task_id;
  std::int64_t at_ms = 0;
};
TARN_ROW(SlotStart, key, task_id, at_ms);
struct StartedClaim {
  std::string id;
  std::string task_id;
};

bool slot_key(std::string_view key, std::string_view prefix, std::string_view suffix) {
  if (!key.starts_with(prefix) || !key.ends_with(suffix) || key.size() < prefix.size() + suffix.size())
    return false;
  // Digits only: "auto-a-" must not take the starts of an automation "a-1"
  // ("auto-a-1-…") or "a-" ("auto-a--…").
  const std::string_view due = key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
  return !due.empty() && std::all_of(due.begin(), due.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

Result<std::vector<StartedClaim>> started_claims_in(Connection& c, std::string_view suffix) {
  std::vector<StartedClaim> out;
  const auto claimed =
      TRY(c.rows<Claimed>("SELECT id,last_task_id FROM automations WHERE last_state='starting'"));
  for (const Claimed& row : claimed) {
    const std::array<std::string, 3> prefixes = {"auto-" + row.id + "-", "catchup-" + row.id + "-",
                                                 "heartbeat-" + row.id + "-"};
    const auto starts = TRY(c.rows<SlotStart>(
        "SELECT client_command_id,json_extract(result,'$.task_id'),created_at_ms FROM command_ledger WHERE "
        "json_valid(result) AND (substr(client_command_id,1,length(?1))=?1 OR "
        "substr(client_command_id,1,length(?2))=?2 OR substr(client_command_id,1,length(?3))=?3) ORDER BY "
        "created_at_ms DESC",
        prefixes[0], prefixes[1], prefixes[2]));
    const auto newest = std::find_if(starts.begin(), starts.end(), [&](const SlotStart& s) {
      return s.task_id && std::any_of(prefixes.begin(), prefixes.end(),
                                      [&](const std::string& p) { return slot_key(s.key, p, suffix); });
    });
    if (newest == starts.end() || newest->task_id == row.last_task_id) continue;
    if (row.last_task_id) {
      const auto last_at = TRY(c.query_optional<std::int64_t>(
          "SELECT created_at_ms FROM agent_runs WHERE task_id=?", *row.last_task_id));
      if (last_at && *last_at > newest->at_ms) continue;
    }
    out.push_back(StartedClaim{row.id, *newest->task_id});
  }
  return out;
}

}  // namespace

asio::awaitable<Result<void>> Product::automation_pass(const api::AutomationInfo& info, Samples& samples) {
  const std::int64_t now = this->now();
  // 1. The last run's outcome, written only when it changes.
  if (info.last_task_id) {
    auto run_r = co_await engine_.runs_delegate().agent_get(*info.last_task_id);
    if (run_r && !schedules::at_work(run_r->state)) {
      std::string state = tarn_domain::json::to_value(run_r->state).get<std::string>();
      const bool answered =
          run_r->state == api::AgentRunState::SUCCEEDED || run_r->state == api::AgentRunState::UNVERIFIED;
      if (heartbeat(info) && answered) {
        bool quiet = info.last_state == "quiet";
        if (!quiet) {
          auto read = [](Connection& c, const std::string& task) { return ended_quietly_in(c, task); };
          auto quiet_r = co_await engine_.storage().read(read, *info.last_task_id);
          quiet = CO_TRY(std::move(quiet_r));
        }
        if (quiet) state = "quiet";
      }
      if (state != info.last_state) {
        auto written =
            co_await execute(engine_, "UPDATE automations SET last_state=? WHERE id=?", state, info.id);
        CO_TRY(std::move(written));
      }
    }
  }
  // 2. Expiry: switched off with its extras; nothing else this tick.
  if (expired(info.spec, now)) {
    api::AutomationSpec off = info.spec;
    off.enabled = false;
    auto written = co_await execute(engine_, "UPDATE automations SET spec=?,notice='Expired' WHERE id=?",
                                    tarn_domain::json::to_text(off), info.id);
    CO_TRY(std::move(written));
    co_return co_await schedules::pause_extra(engine_, info.id);
  }
  // 3-5. Due: a trigger's branch, a heartbeat's gate.
  const std::int64_t due = due_of(info.next_at_ms);
  if (!info.spec.enabled || now < due) co_return ok();
  if (info.spec.trigger) co_return co_await trigger_branch(info, samples, now);
  if (heartbeat(info)) co_return co_await heartbeat_due(info, now);
  // 6. A timed automation: slept through, skipped while its project works,
  // or claimed and started.
  if (now - due > LATE_LIMIT_MS) co_return co_await catch_up(info, "Your Mac was asleep");
  auto busy_r = co_await schedules::workspace_busy(engine_, info.spec.request.workspace_id);
  if (CO_TRY(std::move(busy_r))) co_return co_await mark_missed(info, std::string(BUSY_NOTICE));
  auto claimed_r = co_await claim(engine_, info, due, now);
  if (!CO_TRY(std::move(claimed_r))) co_return ok();
  co_await hold_for_file("TARN_TEST_TICK_HOLD", "tick holding");
  // The start records its own outcome on the row.
  auto started = co_await automation_start(info.id, fmt::format("auto-{}-{}", info.id, due));
  (void)started;
  co_return ok();
}

asio::awaitable<Result<void>> Product::automation_failed(const api::AutomationInfo& info,
                                                         error::EngineError failure) {
  util::log_line(fmt::format("automation {}: {}", info.id, failure.message));
  const auto next = schedules::next_at(info.spec, info.schedule, now());
  if (next) {
    // Moved on only from the due time that was read: a claim made before the
    // failure has moved it already.
    auto moved = co_await execute(
        engine_,
        "UPDATE automations SET next_at_ms=CASE WHEN next_at_ms=? THEN ? ELSE next_at_ms END,notice=? WHERE "
        "id=?",
        due_of(info.next_at_ms), *next, std::move(failure.message), info.id);
    CO_TRY(std::move(moved));
    co_return ok();
  }
  // No due time can be worked out: it would fail again on every tick.
  api::AutomationSpec off = info.spec;
  off.enabled = false;
  auto written = co_await execute(engine_, "UPDATE automations SET spec=?,notice=? WHERE id=?",
                                  tarn_domain::json::to_text(off), std::move(failure.message), info.id);
  CO_TRY(std::move(written));
  co_return co_await schedules::pause_extra(engine_, info.id);
}

asio::awaitable<Result<void>> Product::heartbeat_due(const api::AutomationInfo& info, std::int64_t now) {
  const std::int64_t due = due_of(info.next_at_ms);
  auto blocked_r = co_await schedules::heartbeat_blocked(engine_, info.schedule.thread_id.value_or(""));
  auto blocked = CO_TRY(std::move(blocked_r));
  if (blocked && !blocked->pause) {
    auto moved =
        co_await execute(engine_, "UPDATE automations SET next_at_ms=?,notice=? WHERE id=? AND next_at_ms=?",
                         now + BLOCKED_WAIT_MS, blocked->reason, info.id, due);
    CO_TRY(std::move(moved));
    co_return ok();
  }
  if (blocked) {
    auto paused = co_await schedules::pause_extra(engine_, info.id);
    CO_TRY(std::move(paused));
    auto noted =
        co_await execute(engine_, "UPDATE automations SET notice=? WHERE id=?", blocked->reason, info.id);
    CO_TRY(std::move(noted));
    co_return ok();
  }
  auto claimed_r = co_await claim(engine_, info, due, now);
  if (!CO_TRY(std::move(claimed_r))) co_return ok();
  auto started =
      co_await schedules::heartbeat_start(engine_, info, fmt::format("heartbeat-{}-{}", info.id, due));
  if (!started) {
    auto noted = co_await execute(engine_, "UPDATE automations SET last_state='failed',notice=? WHERE id=?",
                                  started.error().message, info.id);
    CO_TRY(std::move(noted));
  }
  co_return ok();
}

asio::awaitable<Result<void>> Product::mark_missed(const api::AutomationInfo& info, std::string notice) {
  const Missed missed = CO_TRY(missed_by(info, this->now(), 1));
  const Past& past = missed.past;
  auto written =
      co_await execute(engine_, "UPDATE automations SET next_at_ms=?,missed=missed+?,notice=? WHERE id=?",
                       past.next, past.count, std::move(notice), info.id);
  CO_TRY(std::move(written));
  co_return ok();
}

asio::awaitable<Result<void>> Product::catch_up(const api::AutomationInfo& info, std::string reason) {
  // 1. How many occurrences were missed, and the next one ahead.
  const Missed missed = CO_TRY(missed_by(info, this->now(), 0));
  const std::int64_t scheduled = missed.scheduled;
  const Past& past = missed.past;
  // 2-3. A busy project only counts it; otherwise one run stands for all.
  auto busy_r = co_await schedules::workspace_busy(engine_, info.spec.request.workspace_id);
  if (CO_TRY(std::move(busy_r))) co_return co_await mark_missed(info, std::string(BUSY_NOTICE));
  auto claimed_r = co_await execute(
      engine_,
      "UPDATE automations SET next_at_ms=?,missed=missed+?,last_state='starting' WHERE id=? AND next_at_ms=?",
      past.next, std::max<std::int64_t>(past.count - 1, 0), info.id, scheduled);
  if (CO_TRY(std::move(claimed_r)) == 0) co_return ok();
  util::pause_point("automation.claimed");
  // 4. The run.
  auto started = co_await automation_start(info.id, fmt::format("catchup-{}-{}", info.id, scheduled));
  if (!started) {
    auto noted = co_await execute(
        engine_, "UPDATE automations SET last_state=?,notice=? WHERE id=?", std::string("failed"),
        fmt::format("{} at the scheduled time, and the catch-up run couldn't start: {}", reason,
                    started.error().message),
        info.id);
    CO_TRY(std::move(noted));
    co_return ok();
  }
  // 5-6. The extras name the catch-up run; the row says what happened.
  auto extras_r = co_await schedules::automation_extras(engine_);
  auto extras = CO_TRY(std::move(extras_r));
  const auto found = extras.find(info.id);
  schedules::Extra extra =
      found != extras.end() ? found->second : schedules::Extra{.enabled = info.spec.enabled};
  extra.catch_up_task_id = started->task_id;
  auto saved = co_await schedules::save_extra(engine_, info.id, std::move(extra));
  CO_TRY(std::move(saved));
  auto noted = co_await execute(
      engine_, "UPDATE automations SET last_state=?,notice=? WHERE id=?", std::string("running"),
      fmt::format("Ran once to catch up: {} at the scheduled time.", reason), info.id);
  CO_TRY(std::move(noted));
  co_return ok();
}

asio::awaitable<Result<void>> Product::automations_after_restart() {
  // A claim whose run did start before the process ended names that run
  // rather than telling the person it never started.
  auto find = [](Connection& c, const std::string& suffix) { return started_claims_in(c, suffix); };
  auto started_r = co_await engine_.storage().read(find, engine_.runs_delegate().start_ledger_key(""));
  const auto started = CO_TRY(std::move(started_r));
  for (const StartedClaim& claim : started) {
    auto run_r = co_await engine_.runs_delegate().agent_get(claim.task_id);
    if (run_r) co_await schedules::record_started(engine_, claim.id, claim.task_id, "run");
  }
  auto interrupted = co_await execute(
      engine_,
      std::string(
          "UPDATE automations SET last_state='interrupted', notice='The app closed before the task was "
          "started. Use Run now to try again.' WHERE last_state='starting'"));
  CO_TRY(std::move(interrupted));
  auto listed_r = co_await readable_automations();
  const auto listed = CO_TRY(std::move(listed_r));
  const std::int64_t now = this->now();
  for (const auto& info : listed) {
    const std::int64_t due = automation_triggers::read_signed(info.next_at_ms).value_or(0);
    if (expired(info.spec, now) || !info.spec.enabled || info.spec.trigger || heartbeat(info) || due >= now)
      continue;
    auto caught = co_await catch_up(info, std::string(MISSED_WHILE_CLOSED));
    if (caught) continue;
    if (database_failure(caught.error())) co_return std::unexpected(std::move(caught.error()));
    auto noted = co_await automation_failed(info, std::move(caught.error()));
    CO_TRY(std::move(noted));
  }
  co_return ok();
}

asio::awaitable<Result<void>> Product::trigger_branch(const api::AutomationInfo& info, Samples& samples,
                                                      std::int64_t now) {
  // 1-2. Its sample, for the definition it still has.
  const auto found = samples.find(info.id);
  if (found == samples.end()) co_return ok();
  Sampled sampled = std::move(found->second);
  samples.erase(found);
  if (tarn_domain::json::to_value(info.spec) != sampled.spec) co_return ok();
  // 3-4. The next check, whatever the sample saw.
  const std::int64_t due = due_of(info.next_at_ms);
  const std::int64_t next = CO_TRY(schedules::next_occurrence(info.spec, now));
  auto moved = co_await execute(engine_, "UPDATE automations SET next_at_ms=? WHERE id=?", next, info.id);
  CO_TRY(std::move(moved));
  auto note = [&](std::string notice) -> asio::awaitable<Result<void>> {
    auto noted =
        co_await execute(engine_, "UPDATE automations SET notice=? WHERE id=?", std::move(notice), info.id);
    CO_TRY(std::move(noted));
    co_return ok();
  };
  if (!sampled.result) co_return co_await note(sampled.result.error().message);
  // 5. The observation kept; a change fires, a first look is the baseline.
  auto commit = [](Connection& c, const std::string& id, const automation_triggers::Observation& seen,
                   std::int64_t now) -> Result<bool> {
    auto previous =
        TRY(c.query_optional<std::string>("SELECT value FROM automation_observations WHERE id=?", id));
    TRY(
        c.execute("INSERT INTO automation_observations(id,value,observed_at_ms) VALUES(?,?,?) ON "
                  "CONFLICT(id) DO UPDATE "
                  "SET value=excluded.value,observed_at_ms=excluded.observed_at_ms",
                  id, seen.value, now));
    TRY(c.execute("UPDATE automations SET notice='' WHERE id=?", id));
    return previous && *previous != seen.value && (!seen.page || seen.value == "true");
  };
  auto fired_r = co_await engine_.storage().read(commit, info.id, *sampled.result, now);
  if (!fired_r) co_return co_await note(fired_r.error().message);
  if (!*fired_r) co_return ok();
  // 7-8. A change met while the project works is skipped, not kept for later.
  auto busy_r = co_await schedules::workspace_busy(engine_, info.spec.request.workspace_id);
  if (CO_TRY(std::move(busy_r))) co_return co_await note("Change skipped: project is already working");
  auto started = co_await automation_start(info.id, fmt::format("auto-{}-{}", info.id, due));
  (void)started;
  co_return ok();
}

}  // namespace tarn_engine::product
