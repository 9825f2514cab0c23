// The heartbeat gate and start, and the busy test of a project.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "domain/api/agent_runs.hpp"
#include "domain/api/conversation.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/runs_delegate.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/runtime/log.hpp"
#include "tarn-engine/src/schedules/schedules.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/threads/threads.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::schedules {
namespace {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using error::EngineError;
using error::RetryClass;
using storage::Connection;

// Decides whether a heartbeat may add a turn to its chat now, starts that turn, and records the
// start. heartbeat_start asks heartbeat_blocked first, which finds the chat's newest run and then
// tests the chat, that run and its project one after another; an empty answer lets the request be
// built and handed to the runs delegate. Once the delegate has returned a run, two bookkeeping
// writes follow, each repeated by while_busy while the store is busy. Their failures are logged
// and not returned, because the turn exists by then.
constexpr std::string_view WAITING = "Waiting for its chat to finish what it is doing.";
// How long a bookkeeping write after a started run is retried while busy.
constexpr auto BOOKKEEPING_BUDGET = std::chrono::seconds(30);

// `write` again while it fails busy, with a growing pause, within the budget
// and until the engine stops.
using Write = std::function<asio::awaitable<Result<void>>()>;
// Runs `write` at least once and returns its last result, whether success or error. `write` is
// held by reference across the waits, so the caller must keep it alive until this has been awaited
// to the end.
asio::awaitable<Result<void>> while_busy(Engine& engine, const Write& write) {
  const auto deadline = std::chrono::steady_clock::now() + BOOKKEEPING_BUDGET;
  std::chrono::milliseconds pause{50};
  for (;;) {
    auto written = co_await write();
    // Errors of any other retry class go back at once. The coming pause counts against the budget:
    // with 1 s left and a 2 s pause due, it gives up now and does not sleep past the deadline.
    if (written || written.error().retry_class != RetryClass::AFTER_BACKOFF || engine.cancel.is_cancelled() ||
        std::chrono::steady_clock::now() + pause > deadline)
      co_return written;
    // The wait's error lands in `ec` in place of an exception. It is not looked at, so a wait that
    // ends early just leads to the next attempt.
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The pauses run 50, 100, 200, 400, 800 and 1600 ms, then stay at 2000 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(2'000));
  }
}

// What heartbeat_blocked needs from the chat's own rows, fetched in one read: `archived` leads to
// a pause, `unsent` to a wait.
struct ChatState {
  bool archived = false;
  std::int64_t unsent = 0;
};

Result<ChatState> chat_state(Connection& c, const std::string& thread_id) {
  ChatState out;
  out.archived = TRY(threads::thread_archived_in(c, thread_id));
  out.unsent = TRY(c.query_one<std::int64_t>(
      "SELECT count(*) FROM queued_messages WHERE thread_id=? AND state<>'sent'", thread_id));
  return out;
}

}  // namespace

// The SQL in workspace_busy spells out the same two states, so a change here has to be made there
// too.
bool at_work(api::AgentRunState state) {
  return state == api::AgentRunState::RUNNING || state == api::AgentRunState::VERIFYING;
}

bool operation_in_flight(Engine& engine, std::string_view task_id) {
  return engine.operations().running().task_running(task_id);
}

asio::awaitable<Result<bool>> workspace_busy(Engine& engine, std::string workspace_id) {
  auto count = [](Connection& c, const std::string& ws) {
    // json_extract raises an error on malformed JSON, so the CASE lets it run on valid text alone.
    // Missing or malformed options give NULL and the run counts as an ordinary one; a run whose
    // options hold a `side_of` value is left out.
    return c.query_one<std::int64_t>(
        "SELECT count(*) FROM agent_runs a JOIN tasks t ON t.id=a.task_id WHERE t.workspace_id=? AND a.state "
        "IN ('RUNNING','VERIFYING') AND (CASE WHEN json_valid(a.run_options) THEN "
        "json_extract(a.run_options,'$.side_of') END) IS NULL",
        ws);
  };
  auto n_r = co_await engine.storage().read(count, std::move(workspace_id));
  const std::int64_t n = CO_TRY(std::move(n_r));
  co_return n > 0;
}

asio::awaitable<Result<std::optional<api::AgentRunInfo>>> latest_run_of(Engine& engine,
                                                                        std::string thread_id) {
  auto newest = [](Connection& c, const std::string& thread) {
    // A run without a thread_id belongs to the chat named by its own task id. Of two runs created
    // in the same millisecond, the later rowid wins.
    return c.query_optional<std::string>(
        "SELECT task_id FROM agent_runs WHERE COALESCE(thread_id,task_id)=? AND deleted_at_ms IS NULL ORDER "
        "BY "
        "created_at_ms DESC, rowid DESC LIMIT 1",
        thread);
  };
  auto task_r = co_await engine.storage().read(newest, std::move(thread_id));
  auto task = CO_TRY(std::move(task_r));
  // A chat with no run left is a success with an empty value, kept apart from a failed read.
  if (!task) co_return std::optional<api::AgentRunInfo>();
  auto run_r = co_await engine.runs_delegate().agent_get(std::move(*task));
  auto run = CO_TRY(std::move(run_r));
  co_return std::optional<api::AgentRunInfo>(std::move(run));
}

// Lasting obstacles are tested before passing ones, so an archived chat with a run still at work
// is answered with a pause, not a wait. A read that fails is returned as an error and not turned
// into a reason.
asio::awaitable<Result<std::optional<Blocked>>> heartbeat_blocked(Engine& engine, std::string thread_id) {
  using Answer = std::optional<Blocked>;
  auto latest_r = co_await latest_run_of(engine, thread_id);
  auto latest = CO_TRY(std::move(latest_r));
  // An id that never had a run gets this answer too, as the query can't tell the two apart.
  if (!latest) co_return Answer(Blocked{true, "Paused because its chat was deleted."});
  auto state_r = co_await engine.storage().read(chat_state, thread_id);
  const ChatState chat = CO_TRY(std::move(state_r));
  if (chat.archived) co_return Answer(Blocked{true, "Paused because its chat is archived."});
  const Answer wait(Blocked{false, std::string(WAITING)});
  if (at_work(latest->state)) co_return wait;
  // Each map is asked alone, the second after the first has answered.
  if (engine.runs_delegate().is_running(latest->task_id)) co_return wait;
  // One queued message in a state other than 'sent' is enough to hold the heartbeat back.
  if (chat.unsent > 0 || operation_in_flight(engine, latest->task_id)) co_return wait;
  // This looks past the chat: a run at work in another chat of the same project also makes the
  // heartbeat wait.
  auto busy_r = co_await workspace_busy(engine, latest->workspace_id);
  if (CO_TRY(std::move(busy_r))) co_return wait;
  auto asked = [](Connection& c, const std::string& task) { return threads::asked_last_in(c, task); };
  auto asked_r = co_await engine.storage().read(asked, latest->task_id);
  if (CO_TRY(std::move(asked_r))) co_return Answer(Blocked{false, "Waiting for your answer in its chat."});
  co_return Answer();
}

asio::awaitable<bool> record_started(Engine& engine, std::string automation_id, std::string task_id,
                                     std::string_view what) {
  // The lambda may run several times, so the ids are passed on without being moved from. It
  // captures by reference, which holds because while_busy is awaited inside this coroutine, whose
  // frame owns them.
  const Write write = [&]() -> asio::awaitable<Result<void>> {
    auto update = [](Connection& c, const std::string& task, const std::string& id) -> Result<void> {
      TRY(c.execute("UPDATE automations SET last_task_id=?,last_state='running',notice='' WHERE id=?", task,
                    id));
      return ok();
    };
    co_return co_await engine.storage().read(update, task_id, automation_id);
  };
  auto written = co_await while_busy(engine, write);
  if (written) co_return true;
  // The failure ends here as a log line and `false`; the caller gets no error to pass on.
  util::log_line(fmt::format("automation {}: {} {} started, but recording it failed: {}", automation_id, what,
                             task_id, written.error().message));
  co_return false;
}

asio::awaitable<Result<api::AgentRunInfo>> heartbeat_start(Engine& engine, api::AutomationInfo info,
                                                           std::string command_id) {
  // 1-2. The chat, and whether it takes a turn now.
  if (!info.schedule.thread_id)
    co_return std::unexpected(EngineError::invalid("Select a chat for this task"));
  const std::string thread_id = *info.schedule.thread_id;
  auto blocked_r = co_await heartbeat_blocked(engine, thread_id);
  auto blocked = CO_TRY(std::move(blocked_r));
  // Both kinds of block become an invalid-request error. A wait gets this fixed wording, while a
  // pause passes on its own reason.
  if (blocked && !blocked->pause)
    co_return std::unexpected(EngineError::invalid("Its chat is busy right now. Try again when it is free."));
  if (blocked) co_return std::unexpected(EngineError::invalid(std::move(blocked->reason)));

  // 3. The turn's request.
  nlohmann::json params = {{"thread_id", thread_id},
                           {"client_command_id", command_id},
                           {"message", heartbeat_message(info.spec.name, info.spec.request.user_request,
                                                         util::now_ms(), info.spec.timezone)}};
  if (info.spec.request.model_id) params["model_id"] = *info.spec.request.model_id;
  // The typed request is read back from the same `params` that travel beside it into
  // continue_thread, so the two can't disagree.
  auto request = tarn_domain::json::from_value<api::AgentContinueRequest>(params);
  if (!request) co_return std::unexpected(EngineError::invalid("Unreadable scheduled task"));

  // 4. The turn.
  auto run_r = co_await engine.runs_delegate().continue_thread(std::move(*request), std::move(params));
  // When the turn can't be started, this returns before either bookkeeping write, and the
  // automation's row and extras stay as they were.
  auto run = CO_TRY(std::move(run_r));

  // 5-6. The bookkeeping. The turn has started, so it is answered whatever
  // these writes meet.
  util::pause_point("automation.started");
  co_await record_started(engine, info.id, run.task_id, "heartbeat turn");
  const Write stamp = [&]() -> asio::awaitable<Result<void>> {
    auto write = [](Connection& c, const std::string& id, std::int64_t at) -> Result<void> {
      // The extras are read again inside the write, so the record saved differs from the stored
      // one in last_run_at_ms alone.
      auto all = TRY(extras_in(c));
      const auto found = all.find(id);
      // Extras that are gone by now are not created again; there is nothing to stamp, and that
      // counts as success.
      if (found == all.end()) return ok();
      found->second.last_run_at_ms = at;
      return save_extra_in(c, id, found->second);
    };
    // The time is taken anew for each attempt. A write that gets through after 3 s of retries
    // therefore stores a time about 3 s later than the first try would have.
    co_return co_await engine.storage().read(write, info.id, util::now_ms());
  };
  auto stamped = co_await while_busy(engine, stamp);
  if (!stamped)
    util::log_line(fmt::format("automation {}: heartbeat turn {} started, but recording its time failed: {}",
                               info.id, run.task_id, stamped.error().message));
  co_return run;
}

}  // namespace tarn_engine::schedules
