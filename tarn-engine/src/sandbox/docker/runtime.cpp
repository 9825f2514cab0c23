/*
 * Carries out the runtime's workspace and command operations by forwarding them to one shared
 * DockerSandbox and wrapping what comes back. A command begins with set_up, which settles its
 * network; start_command or start_process_network then reads that setup and returns a command
 * object bound to one container. That object polls, stops, reads and finally removes the container
 * through the same shared connection, which it keeps alive. find_command builds such an object
 * again from a stored locator or the operation's name. Captures split into making a container and
 * reading it, so a pending capture can be held between the two.
 */
#include "tarn-engine/src/sandbox/docker/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tarn-engine/src/sandbox/docker/helpers.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"

namespace tarn_engine::sandbox::docker {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The pause between two inspections in DockerCommand::wait, and so roughly how late the end of a
// command or its deadline may be noticed.
constexpr auto POLL = std::chrono::milliseconds(100);
// The longest that stop waits for the container's final status after asking the daemon to stop it.
constexpr auto STOP_WAIT = std::chrono::seconds(10);

// What set_up decided about the network, handed back later as a plain CommandSetup. With neither
// an egress network nor `full` set, the container gets no network of its own. The egress network
// and its grant are set together, since set_up fails when either cannot be had.
struct DockerSetup final : CommandSetup {
  std::optional<std::string> egress_network;
  std::optional<std::string> egress_grant;
  bool full = false;
};

// Leaves the cancelled and timed_out marks alone; wait sets them afterwards when it was the one to
// end the command. The exit code stays none for a container that never started.
CommandEnd end_of(const ContainerStatus& status) {
  return CommandEnd{.exit_code = status.exit_code, .oom_killed = status.oom_killed};
}

// The timer is a local of the coroutine, so it lives as long as the wait on it, and abandoning the
// wait ends both.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// One container seen as a command. Neither wait nor stop removes it: its log and status stay
// readable until release is called.
class DockerCommand final : public Command {
 public:
  // Only start_command passes a counter and `counted` true. The process network and commands found
  // again have no counter, so their output carries no total.
  DockerCommand(std::shared_ptr<DockerSandbox> docker, std::string container,
                std::optional<OutputCounter> counter, bool counted)
      : docker_(std::move(docker)),
        container_(std::move(container)),
        counter_(std::move(counter)),
        counted_(counted) {}

  const std::string& locator() const override { return container_; }

  // Inspects before it looks at the cancellation or the deadline, so a command that has already
  // ended reports its own exit, even when the deadline has passed by then.
  asio::awaitable<RuntimeResult<CommandEnd>> wait(std::chrono::steady_clock::time_point deadline,
                                                  CancellationToken cancel) override {
    for (;;) {
      auto seen = co_await docker_->inspect(container_);
      if (!seen) co_return std::unexpected(std::move(seen.error()));
      if (!seen->running) co_return end_of(*seen);
      const bool cancelled = cancel.is_cancelled();
      // Cancellation wins over the deadline, so at most one of the two marks is set on the result.
      const bool timed_out = !cancelled && std::chrono::steady_clock::now() >= deadline;
      if (cancelled || timed_out) {
        // The end comes from the status seen after stopping, and the marks are added to it. If
        // stopping fails, its error is returned in place of an end.
        auto stopped = co_await stop();
        if (!stopped) co_return stopped;
        stopped->cancelled = cancelled;
        stopped->timed_out = timed_out;
        co_return stopped;
      }
      // Whichever finishes first cancels the other, so a cancellation cuts the pause short. The
      // loop then inspects once more before it stops the container.
      auto pause = sleep_for(POLL);
      auto cancelling = cancel.cancelled();
      co_await (std::move(pause) || std::move(cancelling));
    }
  }

  // Stopping reports no status of its own, so a wait follows to learn the exit code and whether
  // memory ran out.
  asio::awaitable<RuntimeResult<CommandEnd>> stop() override {
    auto stopped = co_await docker_->stop(container_);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    auto waited = co_await docker_->wait(container_, STOP_WAIT);
    if (!waited) co_return std::unexpected(std::move(waited.error()));
    co_return end_of(*waited);
  }

  asio::awaitable<RuntimeResult<ProcessRead>> read(std::chrono::seconds longest,
                                                   std::size_t newest) override {
    // The status is taken before the log. If it says the command ended, the log read afterwards
    // holds its last output; the other way round, output written between the two calls would be
    // missed by a reader that stops at `running` false.
    auto status = co_await docker_->wait(container_, longest);
    if (!status) co_return std::unexpected(std::move(status.error()));
    auto log = co_await docker_->read_log(container_);
    if (!log) co_return std::unexpected(std::move(log.error()));
    const auto& entries = log->entries;
    ProcessRead read{.running = status->running, .end = end_of(*status), .output = {}, .lost = false};
    // Where the last read stopped: the entry it ended with, at its place
    // unless the log was cut, else found by its time. Not found, the log was
    // rotated (emptied) or cut past it since, and what came between is gone.
    std::size_t from = 0;
    // The place is kept as a count of entries and checked by time. If the last read ended with
    // five entries and the log now has eight, uncut, entry index 4 must still carry the remembered
    // time; reading then goes on at index 5 and returns three entries.
    if (seen_ > 0) {
      std::optional<std::size_t> at;
      if (!log->dropped && entries.size() >= seen_ && entries[seen_ - 1].time == last_time_) at = seen_;
      // Searches from the newest entry back, so among entries of equal time the last one counts
      // and those before it are not handed out again. `i` is one past the match, which is already
      // the index to go on from.
      for (std::size_t i = entries.size(); !at && !last_time_.empty() && i > 0; --i)
        if (entries[i - 1].time == last_time_) at = i;
      // Without a match, everything the log still holds is returned, starting at index 0, and the
      // gap is reported through `lost`.
      read.lost = !at;
      from = at.value_or(0);
    } else {
      // On a first read there is no place to find, so output is lost only if the log itself was
      // cut.
      read.lost = log->dropped;
    }
    for (std::size_t i = from; i < entries.size(); ++i) read.output += entries[i].bytes;
    // `newest` limits the output only after a loss; an unbroken read is returned whole, however
    // long. With 250 bytes and a `newest` of 100, the first 150 are erased.
    if (read.lost && read.output.size() > newest) read.output.erase(0, read.output.size() - newest);
    // Both are updated together, because the check above compares the entry at `seen_ - 1` with
    // this time. An empty log resets both, and the next read then behaves like a first one.
    seen_ = entries.size();
    last_time_ = entries.empty() ? std::string() : entries.back().time;
    co_return read;
  }

  asio::awaitable<RuntimeResult<void>> hold() override { co_return co_await docker_->pause(container_); }

  asio::awaitable<RuntimeResult<void>> resume() override { co_return co_await docker_->unpause(container_); }

  // Fetches the stored bytes on each call, but the total only once: finishing consumes the
  // counter, so a second call returns no total.
  asio::awaitable<RuntimeResult<CommandOutput>> output() override {
    CommandOutput out;
    out.counted = counted_;
    if (counter_) {
      // finish can only be called on an rvalue and uses the counter up, hence the reset after it.
      // It runs even if reading the output then fails, so a retry has no total.
      auto finishing = std::move(*counter_).finish();
      out.total = co_await std::move(finishing);
      counter_.reset();
    }
    auto read = co_await docker_->read_output(container_);
    if (!read) co_return std::unexpected(std::move(read.error()));
    out.bytes = std::move(read->bytes);
    out.dropped = read->dropped;
    co_return out;
  }

  asio::awaitable<RuntimeResult<void>> release() override {
    co_return co_await docker_->remove_container(container_);
  }

 private:
  std::shared_ptr<DockerSandbox> docker_;
  std::string container_;
  std::optional<OutputCounter> counter_;
  bool counted_;
  // The log entries handed out by earlier reads, and the time of the last.
  std::size_t seen_ = 0;
  std::string last_time_;
};

}  // namespace

asio::awaitable<RuntimeResult<void>> DockerRuntime::prepare(std::string workspace, std::string image,
                                                            std::vector<FileEntry> files,
                                                            WorkspaceOwner owner) {
  // Labels are text, so the epoch is written as a decimal string. leftovers hands these labels
  // back, which lets its caller tell which task and epoch a volume belongs to.
  auto labels = docker_->labels(
      "workspace", {{"tarn.task", std::move(owner.task_id)}, {"tarn.epoch", std::to_string(owner.epoch)}});
  co_return co_await docker_->prepare_volume(std::move(workspace), std::move(image), std::move(files),
                                             std::move(labels));
}

asio::awaitable<RuntimeResult<std::optional<std::vector<FileEntry>>>> DockerRuntime::prepare_known(
    std::string workspace, std::string image, std::vector<FileEntry> files, WorkspaceOwner owner) {
  auto labels = docker_->labels(
      "workspace", {{"tarn.task", std::move(owner.task_id)}, {"tarn.epoch", std::to_string(owner.epoch)}});
  co_return co_await docker_->prepare_volume_known(std::move(workspace), std::move(image), std::move(files),
                                                   std::move(labels));
}

asio::awaitable<RuntimeResult<bool>> DockerRuntime::exists(std::string workspace) {
  co_return co_await docker_->volume_exists(std::move(workspace));
}

// Unpacking replaces whatever stands at a path.
asio::awaitable<RuntimeResult<std::vector<Unwritten>>> DockerRuntime::sync(
    std::string workspace, std::string image, std::vector<FileEntry> files,
    std::vector<std::string> deletions) {
  auto synced = co_await docker_->sync_files(std::move(workspace), std::move(image), std::move(files),
                                             std::move(deletions));
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  co_return std::vector<Unwritten>{};
}

asio::awaitable<RuntimeResult<std::vector<FileEntry>>> DockerRuntime::capture(std::string workspace,
                                                                              std::string image) {
  co_return co_await docker_->capture(std::move(workspace), std::move(image));
}

asio::awaitable<RuntimeResult<std::vector<FileEntry>>> DockerRuntime::capture_folder(std::string workspace,
                                                                                     std::string image,
                                                                                     std::string folder) {
  // No check is needed between the halves: prepare_capture keeps a failure inside its result, and
  // read_capture reports it.
  auto prepared = co_await docker_->prepare_capture(std::move(workspace), std::move(image));
  co_return co_await docker_->read_capture(std::move(prepared), std::move(folder));
}

namespace {

// Holds a capture container between making and reading it. If neither read nor drop is called,
// destroying this object lets go of its share in the container's removal, which runs once the last
// copy is gone.
class DockerPendingCapture final : public PendingCapture {
 public:
  DockerPendingCapture(std::shared_ptr<DockerSandbox> docker, PreparedCapture prepared)
      : docker_(std::move(docker)), prepared_(std::move(prepared)) {}

  // Named: GCC 12 destroys a temporary inside co_await twice.
  asio::awaitable<RuntimeResult<std::vector<FileEntry>>> read() override {
    // Emptying the member first means this object no longer shares in the container's removal, and
    // a later read or drop finds no container id to work on.
    PreparedCapture prepared = std::exchange(prepared_, {});
    co_return co_await docker_->read_capture(std::move(prepared));
  }
  asio::awaitable<void> drop() override {
    PreparedCapture prepared = std::exchange(prepared_, {});
    co_await docker_->drop_capture(std::move(prepared));
  }

 private:
  std::shared_ptr<DockerSandbox> docker_;
  PreparedCapture prepared_;
};

}  // namespace

asio::awaitable<std::unique_ptr<PendingCapture>> DockerRuntime::begin_capture(std::string workspace,
                                                                              std::string image) {
  // Cannot report an error here, so a container that could not be made shows up as the failure of
  // the later read.
  auto prepared = co_await docker_->prepare_capture(std::move(workspace), std::move(image));
  co_return std::make_unique<DockerPendingCapture>(docker_, std::move(prepared));
}

asio::awaitable<RuntimeResult<void>> DockerRuntime::remove(std::string workspace) {
  co_return co_await docker_->remove_volume(std::move(workspace));
}

asio::awaitable<RuntimeResult<std::string>> DockerRuntime::image(std::string image) {
  co_return co_await docker_->ensure_image(std::move(image));
}

// Covers three cases: full network sets the flag, egress sets the network and a grant, and any
// other policy leaves the setup empty. The first parameter, the task id, is not used.
asio::awaitable<RuntimeResult<std::unique_ptr<CommandSetup>>> DockerRuntime::set_up(
    std::string, std::string operation_id, Policy policy, std::int64_t grant_expires) {
  auto setup = std::make_unique<DockerSetup>();
  setup->full = std::holds_alternative<FullNetwork>(policy.network);
  if (const auto* egress = std::get_if<EgressNetwork>(&policy.network)) {
    // Has to come before the grant: grants are signed with the proxy's key, and there is none to
    // sign with until the proxy's key is known.
    auto network = co_await docker_->ensure_egress();
    if (!network) co_return std::unexpected(std::move(network.error()));
    setup->egress_network = std::move(*network);
    setup->egress_grant =
        docker_->egress_grant(operation_id, egress->registries, egress->hosts, grant_expires);
    if (!setup->egress_grant)
      co_return std::unexpected("signing the egress grant: the egress proxy has no key");
  }
  co_return std::unique_ptr<CommandSetup>(std::move(setup));
}

asio::awaitable<RuntimeResult<std::unique_ptr<Command>>> DockerRuntime::start_command(
    CommandSpec spec, std::unique_ptr<CommandSetup> setup) {
  // The cast is unchecked, so the setup must come from this class's set_up. Its strings are moved
  // out below, which makes it good for one command; a process network that needs the same setup
  // has to be started before.
  auto& net = static_cast<DockerSetup&>(*setup);
  // A task's commands share its package caches, so what one downloaded the next finds.
  auto cache = co_await docker_->ensure_cache(spec.task_id, spec.image, spec.workspace);
  // The cache call above took copies of the task id, image and workspace, because the same fields
  // are moved into the operation from here on.
  if (!cache) co_return std::unexpected(std::move(cache.error()));
  OperationSpec op;
  op.operation_id = std::move(spec.operation_id);
  op.task_id = std::move(spec.task_id);
  op.epoch = spec.epoch;
  op.kind = std::move(spec.kind);
  op.workspace = std::move(spec.workspace);
  op.read_only = spec.policy.read_only;
  op.image = std::move(spec.image);
  op.command = std::move(spec.command);
  op.limits = spec.limits;
  op.egress_network = std::move(net.egress_network);
  op.egress_grant = std::move(net.egress_grant);
  // A joined container outranks the full network: with `full` set and a container to join,
  // `bridge` comes out false, so the two are never both asked for.
  op.network_container = std::move(spec.join);
  op.cache_volume = std::move(*cache);
  // Inside a joined container's network the command has what that network has.
  op.bridge = net.full && !op.network_container;
  auto started = co_await docker_->start_operation(std::move(op));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return std::make_unique<DockerCommand>(docker_, std::move(started->id), std::move(started->counter),
                                            true);
}

asio::awaitable<RuntimeResult<std::unique_ptr<Command>>> DockerRuntime::start_process_network(
    std::string task_id, std::string image, const CommandSetup& setup) {
  // The setup is const here, so the network name is copied and the setup can still be passed to
  // start_command afterwards.
  const auto& net = static_cast<const DockerSetup&>(setup);
  // Named: GCC 12 destroys a temporary inside co_await twice.
  std::optional<std::string> mode = net.full ? std::optional<std::string>("bridge") : net.egress_network;
  auto made = co_await docker_->start_process_net(std::move(task_id), std::move(image), std::move(mode));
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return std::make_unique<DockerCommand>(docker_, std::move(*made), std::nullopt, false);
}

asio::awaitable<RuntimeResult<FoundCommand>> DockerRuntime::find_command(std::string operation_id,
                                                                         std::optional<std::string> locator) {
  // Without a locator the container is looked up by the name derived from the operation, for
  // example "tarn-op1" for the id "op1". This finds a command whose container id was never
  // recorded.
  const std::string container = locator.value_or(operation_container_name(operation_id));
  auto seen = co_await docker_->inspect(container);
  if (!seen) co_return std::unexpected(std::move(seen.error()));
  // A container that does not exist is a successful answer with `exists` false and no command;
  // only a failed inspection is an error.
  FoundCommand found{.exists = seen->exists,
                     .running = seen->running,
                     .never_started = seen->never_started,
                     .end = end_of(*seen),
                     .command = nullptr};
  if (seen->exists) found.command = std::make_unique<DockerCommand>(docker_, container, std::nullopt, false);
  co_return found;
}

// Volumes are all listed, while containers of helpers still at work are left out, so that a
// clean-up acting on this list does not remove them.
asio::awaitable<RuntimeResult<Leftovers>> DockerRuntime::leftovers() {
  auto owned = co_await docker_->owned_resources();
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  Leftovers out;
  for (auto& c : owned->containers) {
    // A helper still filling, updating or capturing a workspace is in use.
    if (auto helper = c.labels.find(std::string(HELPER_LABEL));
        helper != c.labels.end() && helper_in_flight(helper->second))
      continue;
    // Moves the labels out of the container record, so it has to follow the helper check, whose
    // iterator points into them.
    out.commands.push_back(Leftover{std::move(c.id), std::move(c.labels), std::move(c.name)});
  }
  for (auto& v : owned->volumes)
    out.workspaces.push_back(Leftover{std::move(v.name), std::move(v.labels), {}});
  co_return out;
}

asio::awaitable<RuntimeResult<void>> DockerRuntime::remove_command(std::string name) {
  co_return co_await docker_->remove_container(std::move(name));
}

asio::awaitable<RuntimeResult<std::vector<std::string>>> DockerRuntime::networks() {
  co_return co_await docker_->owned_networks();
}

asio::awaitable<RuntimeResult<void>> DockerRuntime::remove_network(std::string name) {
  co_return co_await docker_->remove_network(std::move(name));
}

// remove_egress returns nothing, so shutting down reports no failure to its caller.
asio::awaitable<void> DockerRuntime::shut_down() { co_await docker_->remove_egress(); }

}  // namespace tarn_engine::sandbox::docker
