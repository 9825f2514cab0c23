/*
 * Keeps the task state machine as a table of bit masks and applies it to the stored rows. A state
 * change reads the row, checks the version and then the table, writes under a version guard, reads
 * the row back and appends an event, all on the connection passed in. Stored state names and enum
 * values are tied together by position in the codec's name list. Starting a new attempt is a
 * separate path that advances the epoch and leaves the state alone.
 */
#include "tarn-engine/src/task_state/task_state.hpp"

#include <fmt/format.h>

#include <array>

#include "domain/api/events.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::tasks {

using error::EngineError;
using storage::Connection;
using tarn_domain::api::Event;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

using Codec = tarn_domain::json::Codec<TaskState>;
constexpr std::size_t STATES = Codec::names.size();

// Bit n stands for the state whose enum value is n, so a 16-bit mask has room for sixteen states.
constexpr std::uint16_t bit(TaskState s) {
  return static_cast<std::uint16_t>(1u << static_cast<unsigned>(s));
}
template <class... S>
constexpr std::uint16_t bits(S... s) {
  return static_cast<std::uint16_t>((0u | ... | bit(s)));
}

// The allowed targets of each state, indexed by the state's position.
constexpr std::array<std::uint16_t, STATES> MOVES = [] {
  using enum TaskState;
  // Zero-filled, so a state with no line below has no way out. Those are the four states
  // is_terminal lists, and the two must agree.
  std::array<std::uint16_t, STATES> m{};
  m[static_cast<std::size_t>(QUEUED)] = bits(PREPARING, FAILED, CANCELLING);
  m[static_cast<std::size_t>(PREPARING)] = bits(RUNNING, RECOVERING, FAILED, CANCELLING);
  m[static_cast<std::size_t>(RUNNING)] =
      bits(VALIDATING, WAITING_INPUT, WAITING_APPROVAL, RECOVERING, FAILED, COMPLETED, CANCELLING);
  m[static_cast<std::size_t>(VALIDATING)] = bits(RUNNING, READY_FOR_REVIEW, RECOVERING, FAILED, CANCELLING);
  m[static_cast<std::size_t>(READY_FOR_REVIEW)] = bits(APPLYING, REJECTED, CANCELLING);
  m[static_cast<std::size_t>(WAITING_INPUT)] = bits(RUNNING, CANCELLING);
  m[static_cast<std::size_t>(WAITING_APPROVAL)] = bits(RUNNING, CANCELLING);
  m[static_cast<std::size_t>(RECOVERING)] = bits(PREPARING, RUNNING, FAILED, CANCELLING);
  m[static_cast<std::size_t>(APPLYING)] = bits(FAILED, COMPLETED, CANCELLING);
  // CANCELLED appears in no other mask, so a task gets there only by way of CANCELLING.
  m[static_cast<std::size_t>(CANCELLING)] = bits(CANCELLED);
  return m;
}();

// task_row reads these columns by position; adding or moving one here means renumbering the
// indexes there.
constexpr std::string_view ROW_COLUMNS =
    "SELECT id, workspace_id, snapshot_id, user_request, state, state_version, attempt_epoch, "
    "execution_owner, "
    "image, created_at_ms, deadline_at_ms, cancel_requested FROM tasks WHERE id = ?";

}  // namespace

std::string_view state_name(TaskState state) { return Codec::wire(state); }

// The index of the matching name becomes the enum value, which holds only while the codec lists
// its names in enum order.
Result<TaskState> parse_state(std::string_view text) {
  for (std::size_t i = 0; i < STATES; ++i)
    if (Codec::names[i] == text) return static_cast<TaskState>(i);
  return std::unexpected(EngineError::corruption(fmt::format("unknown task state {}", text)));
}

bool is_terminal(TaskState s) {
  return s == TaskState::FAILED || s == TaskState::COMPLETED || s == TaskState::REJECTED ||
         s == TaskState::CANCELLED;
}

// From QUEUED the mask holds PREPARING, FAILED and CANCELLING, so a move to RUNNING gives 0 and is
// refused. Staying in the same state is refused too, as no mask contains its own state.
bool allowed(TaskState from, TaskState to) { return (MOVES[static_cast<std::size_t>(from)] & bit(to)) != 0; }

Result<TaskRow> task_row(Connection& c, std::string_view task_id) {
  auto st = TRY(c.query(ROW_COLUMNS, task_id));
  if (!TRY(st.step())) return std::unexpected(EngineError::not_found("unknown task"));
  const auto row = st.row();
  TaskRow out;
  out.info.task_id = row.text(0);
  out.info.workspace_id = row.text(1);
  out.info.snapshot_id = row.text(2);
  out.info.user_request = row.text(3);
  out.info.state = TRY(parse_state(row.text(4)));
  out.state_version = row.i64(5);
  out.attempt_epoch = row.i64(6);
  // The API record carries the version and epoch as text, while TaskRow keeps the numbers for
  // comparisons.
  out.info.state_version = std::to_string(out.state_version);
  out.info.attempt_epoch = std::to_string(out.attempt_epoch);
  out.info.execution_owner = row.text(7);
  out.info.image = row.text(8);
  out.info.created_at_unix_ms = std::to_string(row.i64(9));
  out.deadline_at_ms = row.i64(10);
  out.info.deadline_at_unix_ms = std::to_string(out.deadline_at_ms);
  out.cancel_requested = row.i64(11) != 0;
  return out;
}

Result<TaskRow> transition(Connection& c, std::string_view task_id, std::int64_t expected_version,
                           TaskState target) {
  auto current = TRY(task_row(c, task_id));
  if (current.state_version != expected_version)
    return std::unexpected(
        EngineError(ErrorCode::VersionConflict, RetryClass::SAFE_RETRY,
                    fmt::format("task is at version {}, not {}", current.state_version, expected_version)));
  // Tested after the version, so a caller with a stale row gets the retryable conflict rather than
  // a final refusal based on a state it never saw.
  if (!allowed(current.info.state, target))
    return std::unexpected(EngineError(
        ErrorCode::InvalidTransition, RetryClass::NEVER,
        fmt::format("task cannot go from {} to {}", state_name(current.info.state), state_name(target))));
  // The version is tested again in the WHERE clause, so a row that moved since the read matches
  // nothing and the count is 0. With version 5 expected and stored, the row ends at 6, and a
  // second caller still presenting 5 is refused.
  const auto changed = TRY(c.execute(
      "UPDATE tasks SET state = ?, state_version = state_version + 1, updated_at_ms = ? WHERE id = ? AND "
      "state_version = ?",
      state_name(target), util::now_ms(), task_id, expected_version));
  if (changed != 1)
    return std::unexpected(
        EngineError(ErrorCode::VersionConflict, RetryClass::SAFE_RETRY, "task changed concurrently"));
  // Read back so that the event and the caller get the raised version, which the next transition
  // must present.
  auto moved = TRY(task_row(c, task_id));
  TRY(events::push(c, Event::TaskStateChanged{.task_id = std::string(task_id),
                                              .state = target,
                                              .state_version = moved.info.state_version,
                                              .attempt_epoch = moved.info.attempt_epoch}));
  return moved;
}

// With current_epoch 2, attempt 2 is ended and attempt 3 starts at the same timestamp. The three
// writes belong together, so the caller's transaction has to cover them. Work that remembered
// epoch 2, such as a capture, then finds a different epoch and is refused.
Result<std::int64_t> new_attempt(Connection& c, std::string_view task_id, std::int64_t current_epoch,
                                 std::string_view reason) {
  const std::int64_t now = util::now_ms();
  const std::int64_t next = current_epoch + 1;
  TRY(c.execute("UPDATE task_attempts SET ended_at_ms = ? WHERE task_id = ? AND epoch = ?", now, task_id,
                current_epoch));
  TRY(c.execute("UPDATE tasks SET attempt_epoch = ? WHERE id = ?", next, task_id));
  TRY(c.execute("INSERT INTO task_attempts (task_id, epoch, reason, started_at_ms) VALUES (?, ?, ?, ?)",
                task_id, next, reason, now));
  return next;
}

}  // namespace tarn_engine::tasks
