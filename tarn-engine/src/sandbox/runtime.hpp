// Runtime: what the engine asks of whichever sandbox holds a task's files and
// runs its commands: Docker (a volume or a bound project folder on the
// daemon), the local sandbox (a private copy folder or the project folder,
// commands confined on the host), and later a cloud sandbox. A workspace is
// named by its spec ("macos:" a copy folder, "bind:" a host folder, else a
// volume name). Failures are texts; the callers turn them into engine errors.
// The implementations keep heavy work (packing, unpacking, walking and
// removing folders, making namespaces, waiting for a child) off the calling
// thread.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/sandbox/limits.hpp"
#include "tarn-engine/src/sandbox/policy.hpp"
#include "tarn-engine/src/snapshots/file_entry.hpp"

namespace tarn_engine::sandbox {

using docker::FileEntry;

template <class T>
using RuntimeResult = std::expected<T, std::string>;

// A file a sync could not write, the others written: what stands at its path
// or on its way (a folder, a file where a folder should be) was put there in
// the workspace and is not the runtime's to remove. `why` says so, for the model.
struct Unwritten {
  std::string path;
  std::string why;
};

// Whose workspace it is, for the runtimes that label what they make.
struct WorkspaceOwner {
  std::string task_id;
  std::int64_t epoch = 0;
};

// One command as its caller planned it.
struct CommandSpec {
  // Names what the runtime makes for it.
  std::string operation_id;
  std::string task_id;
  std::int64_t epoch = 0;
  // "operation" (followed to its end) or "process" (left running).
  std::string kind = "operation";
  std::string workspace;
  std::string image;
  std::string command;
  // The time-out counts from the start.
  Limits limits;
  Policy policy;
  // A container whose network the command shares (Docker: the task's process
  // network), when its caller chose one.
  std::optional<std::string> join;
  // The project's own folder on the host, for a runtime whose commands could
  // reach it there (the local sandbox: its secrets are hidden too).
  std::optional<std::string> project_root;
};

// What a runtime sets up for one command before it starts (an egress grant,
// scratch folders, a network namespace and its proxy); only the runtime that
// made it reads it, and what it holds goes with it.
class CommandSetup {
 public:
  virtual ~CommandSetup() = default;
};

struct CommandEnd {
  // None when it was killed or never ran to an exit.
  std::optional<std::int64_t> exit_code;
  bool oom_killed = false;
  bool timed_out = false;
  bool cancelled = false;
};

struct CommandOutput {
  // The newest part the runtime kept; `dropped` when more was cut.
  std::string bytes;
  bool dropped = false;
  // All the bytes it wrote, when the runtime counted them; `counted` is false
  // when nothing counted them (a command found again after a restart).
  std::optional<std::uint64_t> total;
  bool counted = false;
  // Destinations its egress proxy refused, when the runtime keeps them.
  std::vector<std::string> refusals;
};

// What one read of a background process found.
struct ProcessRead {
  bool running = false;
  CommandEnd end;  // once it ended
  // Its output since the last read.
  std::string output;
  // Output was cut before it was read.
  bool lost = false;
};

// A started command or background process. Dropping it leaves what the
// runtime keeps (a container, a process) in place; `release` gives that up.
class Command {
 public:
  virtual ~Command() = default;
  // Where the runtime keeps it; recorded, so that a restart can find it.
  virtual const std::string& locator() const = 0;
  // Follows it to its end; at `deadline` or on `cancel` it is stopped first
  // (timed_out or cancelled is then set).
  virtual boost::asio::awaitable<RuntimeResult<CommandEnd>> wait(
      std::chrono::steady_clock::time_point deadline, CancellationToken cancel) = 0;
  // Stops it and waits a short while for its end (a background process
  // stays to be read).
  virtual boost::asio::awaitable<RuntimeResult<CommandEnd>> stop() = 0;
  // A background process: waits up to `longest` for its end. After a cut, the
  // output is at most the newest `newest` bytes that were kept.
  virtual boost::asio::awaitable<RuntimeResult<ProcessRead>> read(std::chrono::seconds longest,
                                                                  std::size_t newest) = 0;
  // A background process: holds it, and everything it started, still where
  // it is, so that nothing of it writes while the workspace is read; `resume`
  // lets it go on. One that ended has nothing to hold.
  virtual boost::asio::awaitable<RuntimeResult<void>> hold() = 0;
  virtual boost::asio::awaitable<RuntimeResult<void>> resume() = 0;
  // Its output, once it ended.
  virtual boost::asio::awaitable<RuntimeResult<CommandOutput>> output() = 0;
  // Gives up what the runtime keeps of it, once its result is stored.
  virtual boost::asio::awaitable<RuntimeResult<void>> release() = 0;
};

// A command looked up by its locator after the engine lost track of it.
struct FoundCommand {
  bool exists = false;
  bool running = false;
  // Made but never started: it ran nothing.
  bool never_started = false;
  CommandEnd end;
  std::unique_ptr<Command> command;  // while it exists
};

// Something the runtime made for the engine and still holds, with its labels.
struct Leftover {
  std::string name;
  std::map<std::string, std::string> labels;
  // A container's name beside its id (`name`), when the runtime knows one.
  std::string alias;
};
struct Leftovers {
  std::vector<Leftover> commands;    // what commands run in (containers)
  std::vector<Leftover> workspaces;  // removed with `remove`
};

// A capture begun before the workspace's files are final: what does not
// depend on them is made at once, so that it overlaps the work that changes
// them. Read once, or dropped unread.
class PendingCapture {
 public:
  virtual ~PendingCapture() = default;
  // The workspace's files as they are now; a failure of the making is
  // answered here.
  virtual boost::asio::awaitable<RuntimeResult<std::vector<FileEntry>>> read() = 0;
  virtual boost::asio::awaitable<void> drop() = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // A fresh workspace holding exactly `files`, run under `image` where the
  // runtime has images. A leftover of the same name is the caller's to remove
  // first (`remove`).
  virtual boost::asio::awaitable<RuntimeResult<void>> prepare(std::string workspace, std::string image,
                                                              std::vector<FileEntry> files,
                                                              WorkspaceOwner owner) = 0;
  // `prepare`, and what a `capture` right after it would give, where the
  // runtime knows that without reading the workspace back; none otherwise.
  virtual boost::asio::awaitable<RuntimeResult<std::optional<std::vector<FileEntry>>>> prepare_known(
      std::string workspace, std::string image, std::vector<FileEntry> files, WorkspaceOwner owner) {
    auto made = co_await prepare(std::move(workspace), std::move(image), std::move(files), std::move(owner));
    if (!made) co_return std::unexpected(std::move(made.error()));
    co_return std::optional<std::vector<FileEntry>>{};
  }
  virtual boost::asio::awaitable<RuntimeResult<bool>> exists(std::string workspace) = 0;
  // Deletions first, then the writes; what stands in a write's way is
  // replaced where it can be and answered as unwritten where it cannot.
  virtual boost::asio::awaitable<RuntimeResult<std::vector<Unwritten>>> sync(
      std::string workspace, std::string image, std::vector<FileEntry> files,
      std::vector<std::string> deletions) = 0;
  // Every regular file of the workspace.
  virtual boost::asio::awaitable<RuntimeResult<std::vector<FileEntry>>> capture(std::string workspace,
                                                                                std::string image) = 0;
  // Every regular file under one workspace-relative folder, build folders the
  // whole capture leaves out included; paths stay workspace-relative. A link
  // or a special file in it refuses the capture.
  virtual boost::asio::awaitable<RuntimeResult<std::vector<FileEntry>>> capture_folder(
      std::string /*workspace*/, std::string /*image*/, std::string /*folder*/) {
    co_return std::unexpected(std::string("this sandbox cannot capture one folder"));
  }
  // A capture of the workspace begun now and read later; none where nothing
  // can be made ahead (the caller then captures at the read).
  virtual boost::asio::awaitable<std::unique_ptr<PendingCapture>> begin_capture(std::string /*workspace*/,
                                                                                std::string /*image*/) {
    co_return nullptr;
  }
  // Removes the workspace; one already gone is removed.
  virtual boost::asio::awaitable<RuntimeResult<void>> remove(std::string workspace) = 0;
  // The image's digest, pulled or built first where the runtime has images;
  // the runtime's own word where it has none.
  virtual boost::asio::awaitable<RuntimeResult<std::string>> image(std::string image) = 0;

  // --- commands
  // What the command needs set up under `policy`, for `start_command`. An
  // egress grant expires at `grant_expires` (Unix seconds).
  virtual boost::asio::awaitable<RuntimeResult<std::unique_ptr<CommandSetup>>> set_up(
      std::string task_id, std::string operation_id, Policy policy, std::int64_t grant_expires) = 0;
  // A "process" is started and left running; it is read while it lives.
  virtual boost::asio::awaitable<RuntimeResult<std::unique_ptr<Command>>> start_command(
      CommandSpec spec, std::unique_ptr<CommandSetup> setup) = 0;
  // What a task's background processes, and its later commands of the same
  // network, share a network in under `setup`'s network: its locator goes in
  // their specs' `join`. None where the runtime needs none.
  virtual boost::asio::awaitable<RuntimeResult<std::unique_ptr<Command>>> start_process_network(
      std::string task_id, std::string image, const CommandSetup& setup) = 0;
  // The command recorded at `locator`, or without one the command started
  // for `operation_id`. A runtime that keeps nothing across a restart finds
  // nothing.
  virtual boost::asio::awaitable<RuntimeResult<FoundCommand>> find_command(
      std::string operation_id, std::optional<std::string> locator) = 0;

  // --- clean-up
  // Everything of the engine's that the runtime holds; none for a runtime
  // whose commands end with the engine.
  virtual boost::asio::awaitable<RuntimeResult<Leftovers>> leftovers() = 0;
  virtual boost::asio::awaitable<RuntimeResult<void>> remove_command(std::string name) = 0;
  // The networks it made for the engine; one still in use fails to go.
  virtual boost::asio::awaitable<RuntimeResult<std::vector<std::string>>> networks() = 0;
  virtual boost::asio::awaitable<RuntimeResult<void>> remove_network(std::string name) = 0;
  // The session's end: what the commands' networks share (an egress proxy)
  // goes. Failures are dropped.
  virtual boost::asio::awaitable<void> shut_down() = 0;
};

}  // namespace tarn_engine::sandbox
