// Automations: the store (a definition row in `automations`, its schedule extras in
// `meta`), the list that joins them again, removal, notification claims, and
// starting one run now. Saves and removals hold the product lock and write in
// one transaction, so a failed save changes nothing and rows and extras
// always agree. A started run is always answered as started: its bookkeeping
// write is retried while the database is busy, and a run it still could not
// record is remembered, so that the busy check finds it.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "domain/api/agent_runs.hpp"
#include "domain/protocol/envelope.hpp"
#include "tarn-engine/src/automation_triggers/triggers.hpp"
#include "tarn-engine/src/commands/ledger.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/product/product.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/runs_delegate.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/runtime/log.hpp"
#include "tarn-engine/src/schedules/schedules.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/threads/threads.hpp"
#include "tarn-engine/src/util/fit_texts.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/util/text.hpp"
#include "tarn-engine/src/workspace/registry.hpp"

namespace tarn_engine::product {
namespace {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using error::EngineError;
using storage::Connection;

constexpr std::size_t MAX_NAME_BYTES = 100;
constexpr std::size_t MAX_REQUEST_BYTES = 65'536;
constexpr std::size_t PROPOSAL_CHARS = 300;
constexpr std::uint32_t MIN_INTERVAL = 5;
constexpr std::uint32_t MAX_INTERVAL = 1'440;
constexpr std::size_t MAX_NOTIFICATION_BYTES = 256;

EngineError unreadable() { return EngineError::corruption("Unreadable automation"); }

Result<void> check_spec(const api::AutomationSpec& spec) {
  const auto blank = [](std::string_view text) { return util::trim_unicode(text).empty(); };
  if (blank(spec.name) || spec.name.size() > MAX_NAME_BYTES || blank(spec.request.user_request) ||
      spec.request.user_request.size() > MAX_REQUEST_BYTES)
    return std::unexpected(EngineError::invalid("Name the automation and describe its task"));
  return ok();
}

// An entry as the list builds it before its extras: a timed task notifying
// every run, every other schedule field empty.
api::AutomationInfo entry(std::string id, api::AutomationSpec spec) {
  return api::AutomationInfo{.id = std::move(id), .spec = std::move(spec), .last_state = "idle"};
}

// Every automation by name (SQLite's text order), with its extras; one definition
// that does not read fails the whole list, or is left out with
// `skip_unreadable`. A row whose definition is not JSON at all sorts first rather
// than failing the sort.
Result<std::vector<api::AutomationInfo>> list_in(Connection& c, bool skip_unreadable = false) {
  auto st = TRY(c.query(
      "SELECT id,spec,next_at_ms,last_task_id,last_state,notice,missed FROM automations ORDER BY CASE WHEN "
      "json_valid(spec) THEN json_extract(spec,'$.name') END"));
  std::vector<api::AutomationInfo> out;
  while (TRY(st.step())) {
    const auto row = st.row();
    auto spec = tarn_domain::json::from_text<api::AutomationSpec>(row.text(1));
    if (!spec && skip_unreadable) continue;
    if (!spec) return std::unexpected(unreadable());
    api::AutomationInfo info = entry(row.text(0), std::move(*spec));
    info.next_at_ms = std::to_string(row.i64(2));
    info.last_task_id = row.opt_text(3);
    info.last_state = row.text(4);
    info.notice = row.text(5);
    info.missed = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(row.i64(6), 0, std::numeric_limits<std::uint32_t>::max()));
    out.push_back(std::move(info));
  }
  const auto extras = TRY(schedules::extras_in(c));
  for (auto& info : out) {
    const auto found = extras.find(info.id);
    info = schedules::with_extra(std::move(info), found == extras.end() ? nullptr : &found->second);
  }
  return out;
}

// What the entries of one answer may take together: the frame, less room for
// the envelope around them.
constexpr std::size_t ANSWER_BYTES = tarn_domain::protocol::MAX_FRAME_BYTES - 65'536;
// What the texts of a reduced entry may take.
constexpr std::size_t REDUCED_TEXT_BYTES = 4'096;
constexpr std::string_view TOO_LARGE =
    "This automation is too large to show in full. Remove it and create it again.";

// An entry reduced to what names and places it, its texts cut to fit. Its
// definition has no task, so a save of what is shown is refused rather than
// storing the reduced copy.
api::AutomationInfo reduced(const api::AutomationInfo& info) {
  api::AutomationInfo out{.id = info.id,
                          .next_at_ms = info.next_at_ms,
                          .last_task_id = info.last_task_id,
                          .last_state = info.last_state,
                          .notice = std::string(TOO_LARGE),
                          .missed = info.missed};
  api::AutomationSpec& spec = out.spec;
  spec.name = info.spec.name;
  spec.request.workspace_id = info.spec.request.workspace_id;
  spec.timezone = info.spec.timezone;
  spec.hour = info.spec.hour;
  spec.minute = info.spec.minute;
  if (info.spec.weekdays.size() <= 7) spec.weekdays = info.spec.weekdays;
  spec.enabled = info.spec.enabled;
  spec.continue_thread = info.spec.continue_thread;
  out.schedule = api::AutomationSchedule{.kind = info.schedule.kind,
                                         .thread_id = info.schedule.thread_id,
                                         .interval_minutes = info.schedule.interval_minutes,
                                         .notify = info.schedule.notify};
  std::vector<std::string*> texts = {&spec.name, &spec.request.workspace_id, &spec.timezone, &out.last_state};
  if (out.last_task_id) texts.push_back(&*out.last_task_id);
  if (out.schedule.thread_id) texts.push_back(&*out.schedule.thread_id);
  util::fit_texts(texts, REDUCED_TEXT_BYTES);
  return out;
}

// The list as an answer carries it. Rows written beside the app can be of
// any size: while the entries would not fit the frame together, the largest
// is shown reduced, saying so in its notice, and when even reduced entries do
// not fit (an id of that size), the largest is left out and logged.
std::vector<api::AutomationInfo> fit_answer(std::vector<api::AutomationInfo> list) {
  std::vector<std::size_t> sizes;
  sizes.reserve(list.size());
  std::size_t total = 0;
  for (const auto& info : list) total += sizes.emplace_back(tarn_domain::json::to_text(info).size() + 1);
  std::vector<std::size_t> largest(list.size());
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = i;
  std::stable_sort(largest.begin(), largest.end(),
                   [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  for (const std::size_t i : largest) {
    if (total <= ANSWER_BYTES) return list;
    list[i] = reduced(list[i]);
    const std::size_t size = tarn_domain::json::to_text(list[i]).size() + 1;
    total = total - sizes[i] + size;
    sizes[i] = size;
  }
  std::vector<bool> left_out(list.size(), false);
  std::stable_sort(largest.begin(), largest.end(),
                   [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  for (const std::size_t i : largest) {
    if (total <= ANSWER_BYTES) break;
    left_out[i] = true;
    total -= sizes[i];
    util::log_line(fmt::format("automations.list: an automation of {} bytes was left out", sizes[i]));
  }
  std::vector<api::AutomationInfo> out;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!left_out[i]) out.push_back(std::move(list[i]));
  return out;
}

// The extras a save keeps, from the request's schedule or the stored extras,
// with `enabled` taken from the definition as sent.
std::optional<schedules::Extra> extras_to_keep(const api::AutomationSaveRequest& request,
                                               const schedules::Extra* stored) {
  if (!request.schedule) {
    if (!stored) return std::nullopt;
    schedules::Extra kept = *stored;
    kept.enabled = request.spec.enabled;
    return kept;
  }
  const api::AutomationSchedule& s = *request.schedule;
  schedules::Extra made{.kind = s.kind,
                        .thread_id = s.kind == api::AutomationKind::heartbeat ? s.thread_id : std::nullopt,
                        .interval_minutes = s.interval_minutes,
                        .notify = s.notify,
                        .enabled = request.spec.enabled};
  if (s.proposal) made.proposal = std::string(provider::text::first_chars(*s.proposal, PROPOSAL_CHARS));
  if (stored) {
    made.last_run_at_ms = stored->last_run_at_ms;
    made.catch_up_task_id = stored->catch_up_task_id;
  }
  return made;
}

}  // namespace

// Step 3 of a save: the extras to keep, and the definition as the extras change it.
asio::awaitable<Result<std::optional<schedules::Extra>>> Product::prepare_schedule(
    api::AutomationSaveRequest& request) {
  using Kept = std::optional<schedules::Extra>;
  auto all_r = co_await schedules::automation_extras(engine_);
  auto all = CO_TRY(std::move(all_r));
  const auto stored = all.find(request.id);
  Kept extra = extras_to_keep(request, stored == all.end() ? nullptr : &stored->second);
  if (!extra) co_return Kept();
  if (extra->interval_minutes &&
      (*extra->interval_minutes < MIN_INTERVAL || *extra->interval_minutes > MAX_INTERVAL))
    co_return std::unexpected(
        EngineError::invalid(fmt::format("Choose an interval of {} minutes to 24 hours", MIN_INTERVAL)));
  api::AutomationSpec& spec = request.spec;
  if (extra->kind == api::AutomationKind::cron) {
    // The extras carry the person's choice; the definition's own switch stays off.
    if (extra->interval_minutes) spec.enabled = false;
    co_return extra;
  }
  if (!extra->thread_id) co_return std::unexpected(EngineError::invalid("Select a chat for this task"));
  auto latest_r = co_await schedules::latest_run_of(engine_, *extra->thread_id);
  auto latest = CO_TRY(std::move(latest_r));
  if (!latest) co_return std::unexpected(EngineError::not_found("This chat is no longer available"));
  auto moved_read = [](Connection& c, const std::string& thread) { return threads::moved_to_in(c, thread); };
  auto moved_r = co_await engine_.storage().read(moved_read, *extra->thread_id);
  auto moved = CO_TRY(std::move(moved_r));
  spec.request.workspace_id = moved ? std::move(*moved) : latest->workspace_id;
  spec.continue_thread = true;
  spec.trigger.reset();
  spec.enabled = false;
  co_return extra;
}

asio::awaitable<Result<std::vector<api::AutomationInfo>>> Product::automations_list() {
  auto read = [](Connection& c) -> Result<std::vector<api::AutomationInfo>> {
    return fit_answer(TRY(list_in(c)));
  };
  co_return co_await engine_.storage().read(read);
}

asio::awaitable<Result<std::vector<api::AutomationInfo>>> Product::readable_automations() {
  auto read = [](Connection& c) { return list_in(c, true); };
  co_return co_await engine_.storage().read(read);
}

asio::awaitable<Result<std::vector<api::AutomationInfo>>> Product::automation_save(
    api::AutomationSaveRequest request) {
  auto guard = co_await product_lock_.lock();
  // 1-5. The checks; nothing is written before they all pass.
  CO_TRY(commands::validate_id(request.id));
  CO_TRY(check_spec(request.spec));
  auto extra_r = co_await prepare_schedule(request);
  auto extra = CO_TRY(std::move(extra_r));
  auto ws_r = co_await engine_.workspaces().workspace(request.spec.request.workspace_id);
  CO_TRY(std::move(ws_r));
  CO_TRY(automation_triggers::validate(request.spec));
  // 7. The first due time, from the entry the list will show.
  api::AutomationInfo info =
      schedules::with_extra(entry(request.id, request.spec), extra ? &*extra : nullptr);
  const std::int64_t due = CO_TRY(schedules::next_at(info.spec, info.schedule, util::now_ms()));

  // 6, 8-11. One transaction: the row, the extras, a changed trigger's
  // observation, and the list the save answers.
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto write = [](Connection& c, const std::string& id, const api::AutomationSpec& spec, std::int64_t due,
                  const std::optional<schedules::Extra>& extra) -> Result<std::vector<api::AutomationInfo>> {
    auto stored = TRY(c.query_optional<std::string>("SELECT spec FROM automations WHERE id=?", id));
    bool trigger_changed = true;
    if (stored) {
      auto old = tarn_domain::json::from_text<api::AutomationSpec>(*stored);
      trigger_changed =
          !old || tarn_domain::json::to_value(old->trigger) != tarn_domain::json::to_value(spec.trigger);
    }
    TRY(
        c.execute("INSERT INTO automations(id,spec,next_at_ms) VALUES(?,?,?) ON CONFLICT(id) DO UPDATE SET "
                  "spec=excluded.spec,next_at_ms=excluded.next_at_ms,notice=''",
                  id, tarn_domain::json::to_text(spec), due));
    TRY(schedules::save_extra_in(c, id, extra));
    if (trigger_changed) TRY(c.execute("DELETE FROM automation_observations WHERE id=?", id));
    return fit_answer(TRY(list_in(c)));
  };
  auto listed_r = co_await tx.run(write, request.id, request.spec, due, extra);
  auto listed = CO_TRY(std::move(listed_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return listed;
}

asio::awaitable<Result<void>> Product::automation_remove(std::string id) {
  auto guard = co_await product_lock_.lock();
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  // The observation goes with the row through its foreign key.
  auto remove = [](Connection& c, const std::string& id) -> Result<void> {
    TRY(c.execute("DELETE FROM automations WHERE id=?", id));
    return schedules::save_extra_in(c, id, std::nullopt);
  };
  auto removed = co_await tx.run(remove, id);
  CO_TRY(std::move(removed));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  unrecorded_.erase(id);
  co_return ok();
}

asio::awaitable<Result<bool>> Product::notification_claim(std::string id) {
  if (id.empty() || id.size() > MAX_NOTIFICATION_BYTES)
    co_return std::unexpected(EngineError::invalid("Invalid notification"));
  auto claim = [](Connection& c, const std::string& id, std::int64_t at) -> Result<bool> {
    return TRY(c.execute("INSERT OR IGNORE INTO notification_receipts(id,at_ms) VALUES(?,?)", id, at)) == 1;
  };
  co_return co_await engine_.storage().read(claim, std::move(id), util::now_ms());
}

asio::awaitable<Result<api::AgentRunInfo>> Product::automation_run(api::AutomationRunRequest request) {
  auto guard = co_await product_lock_.lock();
  co_return co_await automation_start(std::move(request.id), std::move(request.command_id));
}

asio::awaitable<Result<api::AgentRunInfo>> Product::automation_start(std::string id, std::string command_id) {
  RunsDelegate& runs = engine_.runs_delegate();
  // 1-2. The command id; a heartbeat adds a turn to its chat instead.
  CO_TRY(commands::validate_id(command_id));
  {
    // Another automation's unreadable definition does not stop this one.
    auto listed_r = co_await readable_automations();
    auto listed = CO_TRY(std::move(listed_r));
    for (auto& info : listed) {
      if (info.id != id) continue;
      if (info.schedule.kind == api::AutomationKind::heartbeat)
        co_return co_await schedules::heartbeat_start(engine_, std::move(info), std::move(command_id));
      break;
    }
  }

  // 3-6. The stored request, made the run's.
  struct Stored {
    std::string spec;
    std::optional<std::string> last_task_id;
  };
  auto read_row = [](Connection& c, const std::string& id) -> Result<std::optional<Stored>> {
    auto st = TRY(c.query("SELECT spec,last_task_id FROM automations WHERE id=?", id));
    if (!TRY(st.step())) return std::optional<Stored>();
    return std::optional<Stored>(Stored{st.row().text(0), st.row().opt_text(1)});
  };
  auto row_r = co_await engine_.storage().read(read_row, id);
  auto row = CO_TRY(std::move(row_r));
  if (!row) co_return std::unexpected(EngineError::not_found("Unknown automation"));
  auto spec = tarn_domain::json::from_text<api::AutomationSpec>(row->spec);
  if (!spec) co_return std::unexpected(unreadable());
  api::AgentStartRequest request = std::move(spec->request);
  request.client_command_id = command_id;
  request.thread_id.reset();
  // The same request as it was before the chat it continues existed: the
  // first run of a continuing automation, repeated.
  const nlohmann::json first_params = tarn_domain::json::to_value(request);
  if (spec->continue_thread && row->last_task_id) {
    auto last_r = co_await runs.agent_get(*row->last_task_id);
    if (last_r) request.thread_id = std::move(last_r->thread_id);
  }
  nlohmann::json params = tarn_domain::json::to_value(request);

  // 7. A repeat answers the run it started; nothing else happens.
  auto lookup = [](Connection& c, const std::string& key, const commands::Digest& digest) {
    return commands::check(c, key, digest);
  };
  const std::string key = runs.start_ledger_key(command_id);
  auto found_r = co_await engine_.storage().read(lookup, key, commands::digest(params));
  auto found = CO_TRY(std::move(found_r));
  const auto replayed_task = [](const commands::Lookup& found) -> Result<std::optional<std::string>> {
    const auto* replay = std::get_if<commands::Replay>(&found);
    if (!replay) return std::optional<std::string>();
    const auto task = replay->result.is_object() ? replay->result.find("task_id") : replay->result.end();
    if (!replay->result.is_object() || task == replay->result.end() || !task->is_string())
      return std::unexpected(EngineError::corruption("Unreadable automation replay"));
    return std::optional<std::string>(task->get<std::string>());
  };
  if (std::holds_alternative<commands::Conflict>(found) && request.thread_id) {
    auto first_r = co_await engine_.storage().read(lookup, key, commands::digest(first_params));
    auto first = CO_TRY(std::move(first_r));
    auto task = CO_TRY(replayed_task(first));
    if (task && task == row->last_task_id) found = std::move(first);
  }
  if (std::holds_alternative<commands::Conflict>(found)) co_return std::unexpected(commands::conflict());
  if (auto task = CO_TRY(replayed_task(found))) co_return co_await runs.agent_get(std::move(*task));

  // 8. The busy check: the run the row names, and one started but not recorded.
  auto last_r = co_await engine_.storage().read(read_row, id);
  auto last = CO_TRY(std::move(last_r));
  for (const std::optional<std::string>& task :
       {last ? last->last_task_id : std::nullopt,
        unrecorded_.contains(id) ? std::optional(unrecorded_.at(id)) : std::nullopt}) {
    if (!task) continue;
    auto run_r = co_await runs.agent_get(*task);
    if (run_r && schedules::at_work(run_r->state))
      co_return std::unexpected(EngineError::invalid("This automation is already working"));
  }

  // 9-10. The run, and what the row says of it.
  auto started_r = co_await runs.start_agent(std::move(request), std::move(params));
  if (!started_r) {
    auto failed = [](Connection& c, const std::string& notice, const std::string& id) -> Result<void> {
      TRY(c.execute("UPDATE automations SET last_state='failed',notice=? WHERE id=?", notice, id));
      return ok();
    };
    auto noted_r = co_await engine_.storage().read(failed, started_r.error().message, id);
    CO_TRY(std::move(noted_r));
    co_return std::unexpected(std::move(started_r.error()));
  }
  util::pause_point("automation.started");
  if (co_await schedules::record_started(engine_, id, started_r->task_id, "run")) {
    unrecorded_.erase(id);
  } else {
    unrecorded_.insert_or_assign(id, started_r->task_id);
  }
  co_return std::move(*started_r);
}

}  // namespace tarn_engine::product
