// The local sandbox's command runner: one shell command of a task, confined by
// its sandbox profile in the task's working folder, with a scrubbed
// environment, scratch folders of its own, its own process group, merged
// output kept to the newest 8 MiB, and a time-out and cancellation that kill
// the whole group (and with it everything the sandbox holds).
#pragma once
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarn-engine/src/platform/sandbox_exec.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"
#include "tarn-engine/src/sandbox/egress/host_proxy.hpp"
#include "tarn-engine/src/sandbox/policy.hpp"

namespace tarn_engine::platform {
class NetNamespace;
}

namespace tarn_engine::sandbox::macos {

inline constexpr std::size_t OUTPUT_LIMIT = 8'388'608;
inline constexpr std::size_t BUFFER_CUT = 16'777'216;

struct Outcome {
  std::optional<int> exit_code;
  std::string output;
  std::vector<std::string> refusals;
  bool output_truncated = false;
  bool timed_out = false;
  bool cancelled = false;
};

// The sandbox can run here (bwrap present, namespaces allowed).
bool available(const std::filesystem::path& bwrap = platform::DEFAULT_BWRAP);

// SIGKILL to the process group `pid`; nothing for a pid of 0 or below, which
// would name the caller's own group or every process.
void kill_group(pid_t pid);

// A command's private scratch folders, removed with everything in them when
// dropped: on the blocking pool, by descriptor, never following a link the
// command left. Each lives in the base as "macsb-" and an id; from its making
// until its removal is done it is registered in the process, so a sweep of
// the base spares it.
class Scratch {
 public:
  static std::expected<Scratch, std::error_code> create(const std::filesystem::path& base);
  // The same, with `cache` (made when missing) as the package cache instead of
  // a private one: a task's cache outlives its commands and stays where it is.
  static std::expected<Scratch, std::error_code> create(const std::filesystem::path& base,
                                                        const std::filesystem::path& cache);
  Scratch(Scratch&& other) noexcept;
  Scratch& operator=(Scratch&&) = delete;
  Scratch(const Scratch&) = delete;
  ~Scratch();

  // Removes the folders now. Blocks: for the pool.
  void remove_now();

  std::filesystem::path root, tmp, cache;

 private:
  Scratch() = default;
};

// Removes the folders on the blocking pool and returns once they are gone; a
// cancelled caller stops waiting and the removal goes on.
boost::asio::awaitable<void> remove_scratch(Scratch scratch);

// Returns once no dropped Scratch's removal is still under way. Blocks.
void wait_scratch_removals();

// Removes the scratch folders in `base` that no Scratch of this process holds
// (those of commands killed with an earlier engine); the number removed.
std::size_t sweep_scratch(const std::filesystem::path& base);

// What a command inherits of the engine's own environment.
struct HostEnv {
  std::optional<std::string> shell, path, home, lang, lc_all, user, logname;
  // Used when SHELL names no regular file.
  std::filesystem::path zsh = "/bin/zsh";
  static HostEnv current();
};

// The address a command's proxy variables point at.
struct ProxyAddress {
  std::uint16_t port = 0;
  std::string token;  // the proxy's password for the user "tarn"
};

struct Command {
  std::vector<std::string> sandbox_exec_args;  // without the program
  std::filesystem::path cwd;
  std::vector<std::string> env;  // "NAME=value", in order
};

// `project`: the project's own folder when `workdir` is a task's copy of it.
// Blocks: it looks for the secret files the command must not see (a failure
// of that look is the command's, which must not run).
std::expected<Command, std::string> build_command(
    const std::filesystem::path& workdir, const std::string& command, const sandbox::Policy& policy,
    const Scratch& scratch, const std::optional<ProxyAddress>& proxy,
    const std::optional<std::filesystem::path>& home, const HostEnv& env,
    const std::optional<std::filesystem::path>& project = std::nullopt);
// The same with the scratch folders' paths, which a blocking job can own.
std::expected<Command, std::string> build_command_in(
    const std::filesystem::path& workdir, const std::string& command, const sandbox::Policy& policy,
    const std::filesystem::path& scratch_tmp, const std::filesystem::path& scratch_cache,
    const std::optional<ProxyAddress>& proxy, const std::optional<std::filesystem::path>& home,
    const HostEnv& env, const std::optional<std::filesystem::path>& project);

// The output cap: what is kept is cut back to its newest 8 MiB once it
// passes 16 MiB. The bytes live in a ring of 16 MiB written around, so a cut
// moves nothing: it only forgets the older part.
struct OutputBuffer {
  std::mutex mu;  // "macos output lock"
  // Grows up to BUFFER_CUT, then the newest byte overwrites the oldest.
  std::vector<std::uint8_t> ring;
  // How many of the newest bytes are kept.
  std::size_t kept = 0;
  bool truncated = false;
  // Every byte ever appended, so that a reader's position survives a cut.
  std::uint64_t total = 0;

  // The newest `n` (at most `kept`) bytes, oldest first, appended to `out`.
  template <class Out>
  void copy_newest(std::size_t n, Out& out) const {
    const std::size_t size = ring.size();
    // Where the newest byte ends: the ring's end until it is full.
    const std::size_t end = size < BUFFER_CUT ? size : static_cast<std::size_t>(total % BUFFER_CUT);
    const std::size_t first = n <= end ? end - n : size - (n - end);
    if (first + n <= size) {
      out.insert(out.end(), ring.begin() + static_cast<std::ptrdiff_t>(first),
                 ring.begin() + static_cast<std::ptrdiff_t>(first + n));
    } else {
      out.insert(out.end(), ring.begin() + static_cast<std::ptrdiff_t>(first), ring.end());
      out.insert(out.end(), ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(n - (size - first)));
    }
  }
};
void append(OutputBuffer& buffer, const std::uint8_t* data, std::size_t n);
// The newest 8 MiB at most, and whether anything was cut. Copies up to 8
// MiB: for the blocking pool.
std::pair<std::string, bool> finish(OutputBuffer& buffer);

// Reads both descriptors (taken over) into the buffer until both end; whether output was cut.
boost::asio::awaitable<bool> drain(int out, int err, std::shared_ptr<OutputBuffer> buffer);

// What a background process's own task shares with its registry entry.
struct ProcState;

// One background process, owned by the registry.
struct Proc {
  std::string id;
  std::string command;
  Scratch scratch;
  std::shared_ptr<ProcState> state;
  // Absolute: bytes of output handed out by earlier reads.
  std::uint64_t seen = 0;
  std::optional<egress::EgressProxy> egress;
  // Keeps the task's loopback namespace joinable while the process lives.
  std::shared_ptr<const platform::NetNamespace> net;
  pid_t pgid = 0;
};

struct TaskProcs {
  std::vector<std::unique_ptr<Proc>> procs;
  std::uint32_t next = 0;
  // Starts past the limit test and not yet registered.
  std::uint32_t reserved = 0;
};

struct ProcRead {
  std::string command;
  std::string text;  // the output since the last read
  // Output cut from the buffer before it was read.
  bool lost = false;
  bool exited = false;
  std::optional<int> exit_code;
};

class MacosRuntime {
 public:
  explicit MacosRuntime(std::optional<std::filesystem::path> home = std::nullopt,
                        std::filesystem::path bwrap = platform::DEFAULT_BWRAP)
      : home_(std::move(home)), bwrap_(std::move(bwrap)) {}
  MacosRuntime(const MacosRuntime&) = delete;
  MacosRuntime& operator=(const MacosRuntime&) = delete;
  // Every background process ends with the runtime.
  ~MacosRuntime();

  // Tests: another bubblewrap (a missing one makes the sandbox unavailable).
  void use_bwrap(std::filesystem::path bwrap) { bwrap_ = std::move(bwrap); }

  // The override, else the engine's HOME, else nothing.
  std::optional<std::filesystem::path> home() const;
  const std::filesystem::path& bwrap() const { return bwrap_; }
  bool available() const { return macos::available(bwrap_); }

  // Runs one command to its end. `loopback` is the task's network namespace
  // for the loopback forms (none: a private one); `project` as for
  // build_command. Fails with a message.
  boost::asio::awaitable<std::expected<Outcome, std::string>> run(
      std::filesystem::path workdir, std::string command, sandbox::Policy policy, const Scratch& scratch,
      std::optional<ProxyAddress> proxy, std::uint32_t timeout_ms, CancellationToken cancel,
      std::shared_ptr<const platform::NetNamespace> loopback = nullptr,
      std::optional<std::filesystem::path> project = std::nullopt) const;

  // --- background processes
  // Starts a process that outlives the call; its id ("p1", "p2"...) or a
  // failure text ("at most {} background processes; stop one first" when the
  // task holds `limit`, counting starts under way). The scratch folders, the
  // proxy and the namespace move into the process, or go on failure.
  boost::asio::awaitable<std::expected<std::string, std::string>> start_process(
      std::string task_id, std::filesystem::path workdir, std::string command, sandbox::Policy policy,
      Scratch scratch, std::optional<egress::EgressProxy> egress,
      std::shared_ptr<const platform::NetNamespace> net, std::size_t limit,
      std::optional<std::filesystem::path> project = std::nullopt);
  bool has_process(const std::string& task_id, const std::string& id) const;
  // SIGKILL to the process's group; it stays registered until a read sees it ended.
  bool stop_process(const std::string& task_id, const std::string& id);
  // Forgets the task's processes and kills each group.
  void close_task(const std::string& task_id);
  // Forgets one process and kills its group.
  void drop_process(const std::string& task_id, const std::string& id);
  // Waits up to `wait_seconds` for the process to end; the output since the
  // last read. Nothing when it is not registered. An ended process is dropped.
  boost::asio::awaitable<std::optional<ProcRead>> read_process(std::string task_id, std::string id,
                                                               std::uint32_t wait_seconds);
  bool any_process() const;
  bool has_processes(const std::string& task_id) const;
  // The process group (its outer sandbox process) of a registered process
  // that has not ended; nothing otherwise.
  std::optional<pid_t> running_group(const std::string& task_id, const std::string& id) const;

 private:
  std::optional<std::filesystem::path> home_;
  std::filesystem::path bwrap_;
  mutable std::mutex tasks_mu_;  // "macos tasks"
  std::map<std::string, TaskProcs> tasks_;
};

}  // namespace tarn_engine::sandbox::macos
