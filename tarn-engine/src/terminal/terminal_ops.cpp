// Task terminals: open (the checks, the writable decision, the container),
// the output pump, read, input, resize, close with its change capture, and
// the session's shutdown.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tarn-engine/src/candidates/candidates.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/runs_delegate.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/sandbox/docker/connection.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/snapshots/file_tree.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/manifest.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/terminal/terminal.hpp"
#include "tarn-engine/src/terminal/terminals.hpp"
#include "tarn-engine/src/util/async_mutex.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/offset.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::terminal {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using error::EngineError;
using sandbox::docker::FileEntry;
using storage::Connection;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

constexpr std::string_view AGENT_NOTE = "the agent is working on this task; files are read-only here";
constexpr std::string_view OTHER_NOTE = "another terminal is writing to this task; files are read-only here";

// Holds an open's place in the count of 8 until it registers or fails.
class OpeningSlot {
 public:
  // Takes over a place the caller has already counted; the constructor adds nothing. The
  // destructor locks the mutex itself, so a slot must not go out of scope while its owner holds
  // that lock.
  OpeningSlot(std::mutex& mu, std::size_t& opening) : mu_(mu), opening_(opening) {}
  OpeningSlot(const OpeningSlot&) = delete;
  OpeningSlot& operator=(const OpeningSlot&) = delete;
  ~OpeningSlot() {
    std::lock_guard lock(mu_);
    --opening_;
  }

 private:
  std::mutex& mu_;
  std::size_t& opening_;
};

// The TTY's output into the ring until the stream ends; then `closed`.
asio::awaitable<void> pump(sandbox::docker::AttachStream tty, std::shared_ptr<SharedRing> ring,
                           std::shared_ptr<events::Notifier> notify,
                           std::shared_ptr<std::atomic<bool>> closed) {
  while (true) {
    auto next = co_await tty.next();
    // A failed read and the plain end of the stream both end the loop; readers are told only that
    // the terminal closed, not why.
    if (!next || !*next) break;
    {
      // The lock ends with this block, before the notify, so a woken reader does not run into it.
      std::lock_guard lock(ring->mu);
      ring->ring.push((*next)->bytes);
    }
    notify->notify();
  }
  // Set after the last push and announced once more: without this wake, a reader waiting on a
  // silent shell would sleep on until its deadline.
  closed->store(true);
  notify->notify();
}

}  // namespace

// Gives the mutex that makes opens of one task take turns. The map holds it only weakly, so it
// lives as long as some open does; the sweep drops the entries of finished opens, whichever task
// is asked for, and the map does not grow with the number of tasks.
std::shared_ptr<util::AsyncMutex> Terminals::open_lock(const std::string& task_id) {
  std::lock_guard lock(mu_);
  for (auto it = open_locks_.begin(); it != open_locks_.end();) {
    if (it->second.expired())
      it = open_locks_.erase(it);
    else
      ++it;
  }
  // A task seen for the first time gets an empty weak pointer here, which locks to null just as an
  // expired one does, so both cases lead to a new mutex. The caller must keep the returned
  // pointer, as the slot does not keep the mutex alive.
  auto& slot = open_locks_[task_id];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<util::AsyncMutex>();
    slot = held;
  }
  return held;
}

// The turn on the task's lock is held to the end, because the writable decision and the
// registration lie several waits apart: two opens of one task could otherwise both find no
// writable terminal and both become one.
asio::awaitable<Result<api::TerminalInfo>> Terminals::terminal_open(std::string task_id, std::uint16_t cols,
                                                                    std::uint16_t rows) {
  // The order of these two locals matters: they are destroyed in reverse, so the turn is given
  // back before the mutex can be freed.
  auto task_lock = open_lock(task_id);
  auto task_turn = co_await task_lock->lock();

  // 1. The count, with the opens still under way.
  {
    std::lock_guard lock(mu_);
    // Check and increment share one lock, so two opens cannot both take the last place. With six
    // terminals registered and two opens under way, the next open is refused.
    if (registry_.size() + opening_ >= MAX_TERMINALS)
      co_return std::unexpected(
          EngineError(ErrorCode::LimitExceeded, RetryClass::USER_ACTION, "too many terminals open"));
    ++opening_;
  }
  // Gives the place back on every way out from here. On success that comes after the registration,
  // so the new terminal counts twice for a moment but is never left out.
  OpeningSlot slot(mu_, opening_);

  // 2-4. The task, not ended, and its epoch.
  auto row_r = co_await engine_.tasks().get_task(task_id);
  auto row = CO_TRY(std::move(row_r));
  const auto state = row.info.state;
  // FAILED is not refused here; for such a task the workspace lookup below decides.
  if (state == api::TaskState::COMPLETED || state == api::TaskState::REJECTED ||
      state == api::TaskState::CANCELLED)
    co_return std::unexpected(
        EngineError(ErrorCode::InvalidTransition, RetryClass::NEVER, "the task has ended"));

  // 5. Its ready sandbox workspace.
  struct Workspace {
    std::string volume;
    std::string image;
  };
  auto find = [](Connection& c, auto& task_id, auto& epoch) {
    using WorkspaceRow = TARN_COLUMNS(Workspace, volume, image);
    // Only the current attempt's workspace will do: when a task has moved from epoch 1 to 2, the
    // ready row of epoch 1 no longer matches, and the open fails until the new attempt has been
    // prepared.
    return c.row<WorkspaceRow>(
        "SELECT volume, image FROM sandbox_workspaces WHERE task_id = ? AND epoch = ? AND state = 'ready' "
        "LIMIT 1",
        task_id, epoch);
  };
  auto ws_r = co_await engine_.storage().read(find, task_id, row.attempt_epoch);
  auto ws = CO_TRY(std::move(ws_r));
  if (!ws)
    co_return std::unexpected(
        EngineError(ErrorCode::ResourceLost, RetryClass::USER_ACTION, "the task has no sandbox workspace"));

  // 6-8. Docker, and the volume still there.
  auto needs = co_await engine_.local_sandbox().require_docker_for(
      "The task\u2019s sandbox shell", "The Terminal panel opens your own shell in this project.");
  CO_TRY(std::move(needs));
  auto docker_r = co_await engine_.docker().sandbox();
  auto docker = CO_TRY(std::move(docker_r));
  // The row tells only what was recorded at preparation, and the volume may have been removed
  // since. A question that fails can be asked again after a pause; a clear no needs the user.
  auto exists = co_await docker->volume_exists(ws->volume);
  if (!exists)
    co_return std::unexpected(error::unavailable(std::move(exists.error()), RetryClass::AFTER_BACKOFF));
  if (!*exists)
    co_return std::unexpected(
        EngineError(ErrorCode::ResourceLost, RetryClass::USER_ACTION, "the sandbox workspace is gone"));

  // 9. Writable unless an agent run or another writable terminal is there.
  bool writable = true;
  std::optional<std::string> note;
  // Losing the right to write is no error: the terminal still opens, read-only, with a note that
  // says why. The run is asked about first, so its note wins when both reasons hold.
  if (engine_.runs_delegate().is_running(task_id)) {
    writable = false;
    note = std::string(AGENT_NOTE);
  } else {
    std::lock_guard lock(mu_);
    for (const auto& [id, t] : registry_) {
      // Read-only terminals do not stand in the way, so a task can have several of them beside one
      // writable terminal.
      if (t->task_id == task_id && t->writable) {
        writable = false;
        note = std::string(OTHER_NOTE);
        break;
      }
    }
  }

  // 10. The baseline of a writable terminal on a volume.
  std::optional<std::string> baseline;
  // Taken before the container starts, so that the shell's own changes cannot slip into it. A
  // bound folder needs none, since capture_terminal_changes leaves such a workspace alone.
  if (writable && !sandbox::docker::bind_path(ws->volume)) {
    auto files = co_await docker->capture(ws->volume, ws->image);
    if (!files)
      co_return std::unexpected(error::unavailable(std::move(files.error()), RetryClass::AFTER_BACKOFF));
    baseline = snapshots::FileTree::from_entries(std::move(*files)).digest();
  }

  // 11-12. The container, named to the clean-ups before it is made.
  std::string id = util::new_id("term");
  const std::string name = sandbox::docker::terminal_container(id);
  {
    // The container comes to exist inside start_terminal, before its id is known here. A clean-up
    // that asks live_terminal_containers in the meantime finds it by this name.
    std::lock_guard lock(mu_);
    opening_containers_.insert(name);
  }
  struct Named {
    Terminals* self;
    std::string name;
    // Runs when the open returns, which on success is after the registration, so the container
    // passes from one collection to the other without a gap.
    ~Named() {
      std::lock_guard lock(self->mu_);
      self->opening_containers_.erase(name);
    }
  } named{this, name};
  auto started = co_await docker->start_terminal(id, ws->image, ws->volume, writable, cols, rows);
  if (!started)
    co_return std::unexpected(error::unavailable(std::move(started.error()), RetryClass::AFTER_BACKOFF));
  util::pause_point("terminal.container_started");

  // 13-14. The pump and the registration.
  auto t = std::make_shared<Terminal>();
  t->id = id;
  t->task_id = task_id;
  // From here on the container goes by the id Docker gave it, no longer by the name above.
  t->container = started->id;
  t->volume = ws->volume;
  t->image = ws->image;
  t->baseline = std::move(baseline);
  t->ring = std::make_shared<SharedRing>();
  t->notify = std::make_shared<events::Notifier>();
  t->closed = std::make_shared<std::atomic<bool>>(false);
  t->tty = started->tty;
  t->writable = writable;
  // The pump gets the stream and the shared parts, not the Terminal. If it held the record itself,
  // the record would not be destroyed while the pump runs, so its destructor could not close the
  // stream that the pump is waiting on.
  asio::co_spawn(engine_.executor(), pump(started->tty, t->ring, t->notify, t->closed),
                 [](std::exception_ptr e) {
                   if (e) tarn_engine::handle_panic(e);
                 });
  {
    std::lock_guard lock(mu_);
    // The pump may have pushed output before this line; it stays in the ring, where a first read
    // from offset 0 finds it.
    registry_.emplace(id, std::move(t));
  }
  co_return api::TerminalInfo{.terminal_id = id, .task_id = task_id, .writable = writable, .note = note};
}

// The caller gets a share of the record, so a request already under way keeps a valid Terminal
// when a close takes it out of the registry.
Result<std::shared_ptr<Terminal>> Terminals::terminal(const std::string& terminal_id) const {
  std::lock_guard lock(mu_);
  auto it = registry_.find(terminal_id);
  if (it == registry_.end()) return std::unexpected(EngineError::not_found("unknown terminal"));
  return it->second;
}

asio::awaitable<Result<api::TerminalOutput>> Terminals::terminal_read(api::TerminalReadRequest request,
                                                                      const CancellationToken& token) {
  auto offset = util::parse_offset(request.offset);
  if (!offset) co_return std::unexpected(EngineError::invalid("offset must be a decimal integer"));
  co_return co_await read_at(std::move(request.terminal_id), *offset, request.wait_ms, token);
}

asio::awaitable<Result<api::TerminalOutput>> Terminals::read_at(std::string terminal_id, std::uint64_t offset,
                                                                std::optional<std::uint32_t> wait_ms,
                                                                CancellationToken token) {
  auto t_r = terminal(terminal_id);
  auto t = CO_TRY(std::move(t_r));
  // Without `wait_ms` the wait is zero: the deadline has passed by the first check and the call is
  // a plain poll. A longer wish than `wait_cap_` is cut down to it.
  const auto wait =
      std::min<std::chrono::milliseconds>(std::chrono::milliseconds(wait_ms.value_or(0)), wait_cap_);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  Ring::Read got;
  bool closed = false;
  while (true) {
    // Registered before the ring is read: output pushed after the read still wakes.
    auto registration = t->notify->register_waiter();
    {
      std::lock_guard lock(t->ring->mu);
      got = t->ring->ring.read(offset, MAX_READ_BYTES);
    }
    closed = t->closed->load();
    // Running out of time is no error. When 500 bytes have been written and the reader asks from
    // 500, it gets empty data and `next_offset` 500, and can ask again from there.
    if (closed || !got.bytes.empty() || got.gap || std::chrono::steady_clock::now() >= deadline) break;
    // Any end but a cancel goes round again, so the ring is looked at once more even when the
    // deadline ended the wait.
    auto end = co_await t->notify->wait(std::move(registration), deadline, token);
    if (end == events::Notifier::WaitEnd::Cancelled) co_return std::unexpected(EngineError::cancelled());
  }
  // Base64 because these are raw bytes: a read may end in the middle of a multi-byte character.
  co_return api::TerminalOutput{.data_base64 = util::encode_base64(got.bytes),
                                .next_offset = std::to_string(got.next_offset),
                                .gap = got.gap,
                                .closed = closed};
}

asio::awaitable<Result<void>> Terminals::terminal_input(std::string terminal_id, std::string data) {
  if (data.size() > MAX_INPUT_BYTES)
    co_return std::unexpected(EngineError::invalid("input is larger than 64 KiB"));
  auto t_r = terminal(terminal_id);
  auto t = CO_TRY(std::move(t_r));
  // The turn comes before the look at `closed`, since the shell may end while this call waits for
  // an earlier write.
  auto turn = co_await t->input.lock();
  // The shell is gone once its output ended; a write could still land in a
  // socket buffer and look accepted.
  if (t->closed->load())
    co_return std::unexpected(
        error::io_error("terminal input", error::IoKind::Other, "the terminal has ended"));
  // Placed after that look, so empty input on an ended terminal still reports the end, and on a
  // live one writes nothing.
  if (data.empty()) co_return ok();
  auto written = co_await t->tty.write(std::move(data));
  if (!written)
    co_return std::unexpected(error::io_error("terminal input", error::IoKind::Other, written.error()));
  co_return ok();
}

asio::awaitable<Result<void>> Terminals::terminal_resize(std::string terminal_id, std::uint16_t cols,
                                                         std::uint16_t rows) {
  auto t_r = terminal(terminal_id);
  auto t = CO_TRY(std::move(t_r));
  auto docker_r = co_await engine_.docker().sandbox();
  auto docker = CO_TRY(std::move(docker_r));
  // Addressed to the container through the daemon, not to the TTY stream, so it need not wait for
  // a turn among the writers.
  auto resized = co_await docker->resize(t->container, cols, rows);
  if (!resized)
    co_return std::unexpected(error::unavailable(std::move(resized.error()), RetryClass::AFTER_BACKOFF));
  co_return ok();
}

asio::awaitable<Result<api::TerminalClosed>> Terminals::terminal_close(std::string terminal_id) {
  auto t_r = terminal(terminal_id);
  auto t = CO_TRY(std::move(t_r));
  {
    // Gone for every other request from here on, whatever happens next.
    std::lock_guard lock(mu_);
    registry_.erase(terminal_id);
  }
  auto docker_r = co_await engine_.docker().sandbox();
  auto docker = CO_TRY(std::move(docker_r));
  (void)co_await docker->remove_container(t->container);
  api::TerminalClosed out;
  // A read-only terminal has no changes of its own to offer, so the workspace is not read for it.
  // When the capture fails, its error answers the whole close, although the terminal has already
  // left the registry.
  if (t->writable) {
    auto captured = co_await capture_terminal_changes(t);
    out.candidate = CO_TRY(std::move(captured));
  }
  co_return out;
}

// Compares the volume twice: with the baseline, to learn whether anything changed since the open,
// then with the task's snapshot, to learn what a candidate must hold. Nothing in the result means
// that there is nothing to propose.
asio::awaitable<Result<std::optional<api::CandidateInfo>>> Terminals::capture_terminal_changes(
    std::shared_ptr<Terminal> t) {
  using snapshots::FileTree;
  // On a bound folder the shell worked on the project's files themselves, so there is no copy to
  // bring changes back from.
  if (sandbox::docker::bind_path(t->volume)) co_return std::nullopt;
  auto docker_r = co_await engine_.docker().sandbox();
  auto docker = CO_TRY(std::move(docker_r));
  auto files = co_await docker->capture(t->volume, t->image);
  if (!files)
    co_return std::unexpected(error::unavailable(std::move(files.error()), RetryClass::AFTER_BACKOFF));
  const FileTree current = FileTree::from_entries(std::move(*files));
  // Spares reading the whole snapshot when the session left the files as they were, and keeps
  // changes that were there before it from being proposed again.
  if (t->baseline && *t->baseline == current.digest()) co_return std::nullopt;

  auto row_r = co_await engine_.tasks().get_task(t->task_id);
  auto row = CO_TRY(std::move(row_r));
  const std::string snapshot_id = row.info.snapshot_id;
  // The base snapshot's files with their contents, read on the pool.
  auto base_read = [](Connection& c, const std::string& snapshot_id,
                      const blobs::BlobStore& blobs) -> Result<std::vector<FileEntry>> {
    auto listed = TRY(tasks::detail::base_files(c, snapshot_id));
    std::vector<FileEntry> out;
    out.reserve(listed.size());
    for (auto& f : listed) {
      auto bytes = TRY(blobs.get(f.blob_digest));
      out.push_back(FileEntry{std::move(f.path), std::string(bytes.begin(), bytes.end()), f.mode});
    }
    return out;
  };
  auto base_r = co_await engine_.storage().read(base_read, snapshot_id, engine_.storage().blobs());
  auto base = CO_TRY(std::move(base_r));
  // Measured from the snapshot, not the baseline, because the candidate is built on the snapshot.
  // It thus also holds earlier changes in the volume: if `a` was edited before the open and `b`
  // during it, both are listed.
  auto diffs = current.changes_from(FileTree::from_entries(std::move(base)));
  // Reached when the session changed files back to what the snapshot holds: the digest differs
  // from the baseline, yet nothing is left to propose.
  if (diffs.empty()) co_return std::nullopt;
  std::vector<candidates::Change> changes;
  changes.reserve(diffs.size());
  for (auto& [path, content] : diffs) {
    // A path without content is passed on as such, which keeps it apart from a file that is merely
    // empty.
    std::optional<std::vector<std::uint8_t>> bytes;
    if (content) bytes.emplace(content->begin(), content->end());
    changes.push_back(candidates::Change{.path = std::move(path), .content = std::move(bytes)});
  }
  auto made = co_await engine_.candidates().create_candidate_bytes(
      snapshot_id, std::string(CANDIDATE_SUMMARY), std::move(changes));
  auto info = CO_TRY(std::move(made));
  co_return std::optional<api::CandidateInfo>(std::move(info));
}

// The set mixes two kinds of entry: ids for registered terminals and names for those still
// opening. A caller has to compare a container by both.
std::set<std::string> Terminals::live_terminal_containers() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [id, t] : registry_) out.insert(t->container);
  out.insert(opening_containers_.begin(), opening_containers_.end());
  return out;
}

asio::awaitable<void> Terminals::terminals_shutdown() {
  std::unordered_map<std::string, std::shared_ptr<Terminal>> all;
  {
    std::lock_guard lock(mu_);
    // Emptying the registry in one step lets the lock go before the waits below, and from then on
    // no request finds these terminals.
    all.swap(registry_);
  }
  if (all.empty()) co_return;
  auto docker = co_await engine_.docker().sandbox();
  // Without Docker the containers stay, but the records still go with `all`, and each stream
  // closes once no request shares its terminal.
  if (!docker) co_return;
  for (auto& [id, t] : all) {
    (void)co_await (*docker)->remove_container(t->container);
    // Lets go of each record right after its container instead of at the end of the loop, so its
    // pump can finish while the others are still being removed.
    t.reset();
  }
}

}  // namespace tarn_engine::terminal
