// DockerSandbox: the engine's one connection to the Docker daemon and every
// operation on what the engine runs there: command and attached containers,
// the resources it owns, workspace volumes and their files, images, and the
// egress network with its proxy. Failures are texts made of a lower-case step
// name, ": " and the daemon's cause; callers turn them into engine errors.
#pragma once
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/candidates/candidates.hpp"
#include "tarn-engine/src/sandbox/docker/api.hpp"
#include "tarn-engine/src/sandbox/docker/tar.hpp"
#include "tarn-engine/src/sandbox/limits.hpp"
#include "tarn-engine/src/util/async_mutex.hpp"

namespace tarn_engine::sandbox::docker {

template <class T>
using DockerResult = std::expected<T, std::string>;

using Labels = std::map<std::string, std::string>;

struct Mount {
  std::string type;  // "bind" or "volume"
  std::string source;
  std::string target;
  bool read_only = false;
};

// The host configuration of a container, as the daemon takes it.
struct HostConfig {
  std::int64_t memory = 0;
  std::int64_t memory_swap = 0;
  std::int64_t nano_cpus = 0;
  std::int64_t pids_limit = 0;
  std::string network_mode;
  std::vector<Mount> mounts;
  std::vector<std::string> cap_drop;
  std::vector<std::string> cap_add;
  std::vector<std::string> security_opt;
  std::map<std::string, std::string> tmpfs;
  std::string log_type;
  std::map<std::string, std::string> log_config;
  std::string restart_policy;
  bool auto_remove = false;
  bool readonly_rootfs = false;
};

// The planned command handed to start_operation.
struct OperationSpec {
  std::string operation_id;
  std::string task_id;
  std::int64_t epoch = 0;
  std::string kind = "operation";
  std::string workspace;
  bool read_only = false;
  std::string image;
  std::string command;
  Limits limits;
  bool bridge = false;
  std::optional<std::string> egress_network;
  std::optional<std::string> egress_grant;
  std::optional<std::string> network_container;
  // The task's package-cache volume, mounted writable at CACHE_MOUNT.
  std::optional<std::string> cache_volume;
};

struct ContainerStatus {
  bool exists = false;
  bool running = false;
  bool oom_killed = false;
  // Created but never started: its command did not run (exit_code is none).
  bool never_started = false;
  std::optional<std::int64_t> exit_code;
};

// Counts a command container's output as it streams past; the watcher keeps
// counting when the counter is dropped.
class OutputCounter {
 public:
  struct State;
  explicit OutputCounter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // The whole count once the watcher ended cleanly within 5 seconds; none
  // when it failed or is still running.
  boost::asio::awaitable<std::optional<std::uint64_t>> finish() &&;
  std::uint64_t so_far() const;

 private:
  std::shared_ptr<State> state_;
};

struct StartedOperation {
  std::string id;
  std::optional<OutputCounter> counter;
};

struct AttachedContainer {
  std::string id;
  // Output frames and the input writer share one connection.
  AttachStream streams;
};

// A started terminal container: its TTY's raw output and input on one stream.
struct StartedTerminal {
  std::string id;
  AttachStream tty;
};

struct OwnedContainer {
  std::string id;
  Labels labels;
  // Its name without the leading "/"; empty when the daemon gave none.
  std::string name;
};
struct OwnedVolume {
  std::string name;
  Labels labels;
};
struct OwnedResources {
  std::vector<OwnedContainer> containers;
  std::vector<OwnedVolume> volumes;
};

struct Output {
  std::string bytes;
  bool dropped = false;
};

// A container's log as its entries, each with the time the daemon gave it
// (RFC 3339 with nanoseconds, fixed width). The daemon's rotation empties
// the log, so a reader finds its place again by an entry, not a byte count.
struct LogEntry {
  std::string time;
  std::string bytes;
};
struct Log {
  std::vector<LogEntry> entries;
  // The oldest entries were cut to keep the newest 8 MiB.
  bool dropped = false;
};

// Capture refuses a workspace whose kept files (those outside the file
// rules' excluded folders) hold more than this: the most a candidate takes,
// so a capture past it could never be handed on, and reading it would only
// fill memory first.
inline constexpr std::uint64_t CAPTURE_LIMIT = candidates::MAX_CONTENT_BYTES;
// How long a started helper may run before its result is taken.
inline constexpr std::chrono::milliseconds HELPER_LIMIT{120'000};
inline constexpr std::string_view PROXY_IMAGE = "python:3.13-alpine";
inline constexpr std::string_view EGRESS_VERSION = "2";
// Where a command finds its task's package caches ("npm", "pip", "cargo").
inline constexpr std::string_view CACHE_MOUNT = "/tarn-cache";

class HelperInFlight;

// A capture container made ahead of the read of its files, so that making it
// overlaps other work (`prepare_capture`); read once (`read_capture`) or let
// go unread (`drop_capture`).
struct PreparedCapture {
  std::string workspace;
  // The container's id; empty when making it failed, and `failure` says why.
  std::string target;
  std::string failure;
  std::shared_ptr<HelperInFlight> in_flight;
  // Removes the container once the last copy goes unless the read or the
  // drop removed it: a capture cancelled or let go unread leaves nothing.
  struct Removal;
  std::shared_ptr<Removal> removal;
};

// The name of a task terminal's container.
std::string terminal_container(std::string_view terminal_id);

class DockerSandbox {
 public:
  // Pings the daemon at `path` (5 s), reads its version and requires Linux
  // containers and API 1.41 or later.
  static boost::asio::awaitable<DockerResult<std::shared_ptr<DockerSandbox>>> connect(std::string path,
                                                                                      std::string owner);

  DockerSandbox(Api api, std::string owner, std::string socket)
      : api_(std::move(api)), owner_(std::move(owner)), socket_(std::move(socket)) {}
  DockerSandbox(const DockerSandbox&) = delete;
  DockerSandbox& operator=(const DockerSandbox&) = delete;

  const std::string& owner() const { return owner_; }
  const std::string& socket() const { return socket_; }
  const Api& api() const { return api_; }

  // --- conventions
  // tarn.owner, tarn.kind, then each extra pair (a later one replaces).
  Labels labels(std::string_view kind,
                const std::vector<std::pair<std::string, std::string>>& extra = {}) const;
  static Mount workspace_mount(std::string_view spec, bool read_only);
  static HostConfig locked_down(std::vector<Mount> mounts, const Limits& limits);

  // --- command and attached containers
  boost::asio::awaitable<DockerResult<StartedOperation>> start_operation(OperationSpec spec);
  boost::asio::awaitable<DockerResult<AttachedContainer>> start_attached(std::string name, std::string image,
                                                                         std::string kind,
                                                                         std::vector<std::string> command,
                                                                         std::vector<std::string> extra_env,
                                                                         std::optional<std::string> workspace,
                                                                         bool read_only, Limits limits);
  // A task terminal: "/bin/sh -i" on a TTY in the workspace, no network,
  // attached before it starts (no output is missed) and sized; a container
  // made before a failure is removed. Its container is named
  // `terminal_container(terminal_id)`.
  boost::asio::awaitable<DockerResult<StartedTerminal>> start_terminal(std::string terminal_id,
                                                                       std::string image,
                                                                       std::string workspace, bool writable,
                                                                       std::int64_t columns,
                                                                       std::int64_t rows);
  boost::asio::awaitable<DockerResult<Output>> read_output(std::string container);
  boost::asio::awaitable<DockerResult<Log>> read_log(std::string container);
  // A task's process network: a small idle container whose network
  // namespace the task's background processes share. `network_mode` is
  // "bridge", the egress network, or none (no network). Its id.
  boost::asio::awaitable<DockerResult<std::string>> start_process_net(
      std::string task_id, std::string image, std::optional<std::string> network_mode);
  boost::asio::awaitable<DockerResult<ContainerStatus>> inspect(std::string container);
  boost::asio::awaitable<DockerResult<ContainerStatus>> wait(std::string container,
                                                             std::chrono::milliseconds longest);
  boost::asio::awaitable<DockerResult<void>> stop(std::string container);
  // Freezes every process of the container, or thaws them; one that is gone
  // or not running has nothing to hold.
  boost::asio::awaitable<DockerResult<void>> pause(std::string container);
  boost::asio::awaitable<DockerResult<void>> unpause(std::string container);
  boost::asio::awaitable<DockerResult<void>> remove_container(std::string container);
  boost::asio::awaitable<DockerResult<void>> resize(std::string container, std::int64_t columns,
                                                    std::int64_t rows);

  // --- owned resources
  boost::asio::awaitable<DockerResult<OwnedResources>> owned_resources();
  boost::asio::awaitable<DockerResult<std::vector<std::string>>> owned_networks();

  // --- volumes and file transfer
  boost::asio::awaitable<DockerResult<std::int64_t>> run_helper(std::string name, std::string image,
                                                                std::string workspace,
                                                                std::vector<std::string> command,
                                                                std::optional<std::string> archive);
  boost::asio::awaitable<DockerResult<void>> prepare_volume(std::string volume, std::string image,
                                                            std::vector<FileEntry> files, Labels labels);
  // `prepare_volume`, and the files a capture of the volume would read back
  // right after it, where they are known without reading: the volume held
  // nothing of the image's before the files went in. None otherwise.
  boost::asio::awaitable<DockerResult<std::optional<std::vector<FileEntry>>>> prepare_volume_known(
      std::string volume, std::string image, std::vector<FileEntry> files, Labels labels);
  boost::asio::awaitable<DockerResult<bool>> volume_exists(std::string workspace);
  boost::asio::awaitable<DockerResult<void>> remove_volume(std::string workspace);
  // The task's package-cache volume, made on first use (labelled with the
  // task, so the clean-up finds it once the task ended) and its folders
  // given to the user the workspace's commands run as. Its name.
  boost::asio::awaitable<DockerResult<std::string>> ensure_cache(std::string task_id, std::string image,
                                                                 std::string workspace);
  boost::asio::awaitable<DockerResult<void>> sync_files(std::string workspace, std::string image,
                                                        std::vector<FileEntry> files,
                                                        std::vector<std::string> deletions);
  boost::asio::awaitable<DockerResult<std::vector<FileEntry>>> capture(std::string workspace,
                                                                       std::string image);
  // `capture` in two halves: the container first (never failing here: a
  // failure is kept for the read), then the files as they are at the read.
  boost::asio::awaitable<PreparedCapture> prepare_capture(std::string workspace, std::string image);
  // With a folder (workspace-relative, already checked): only the files
  // under it, none left out, paths still workspace-relative.
  boost::asio::awaitable<DockerResult<std::vector<FileEntry>>> read_capture(PreparedCapture prepared,
                                                                            std::string folder = {});
  boost::asio::awaitable<void> drop_capture(PreparedCapture prepared);
  // Capture's limit is a setting for tests; CAPTURE_LIMIT otherwise.
  void use_capture_limit(std::uint64_t bytes) { capture_limit_ = bytes; }
  // The helpers' running time is a setting for tests; HELPER_LIMIT otherwise.
  void use_helper_limit(std::chrono::milliseconds limit) { helper_limit_ = limit; }

  // --- images
  boost::asio::awaitable<DockerResult<std::string>> ensure_image(std::string reference);
  boost::asio::awaitable<std::optional<std::string>> local_image(std::string reference);
  boost::asio::awaitable<DockerResult<std::string>> build_image(std::string tag, std::string dockerfile);

  // --- egress
  std::string egress_network() const { return "tarn-egress-" + owner_; }
  std::string egress_container() const { return "tarn-egress-proxy-" + owner_; }
  // The signed grant of one command; none while no proxy key is known.
  // `expires` is the Unix second after which the proxy refuses it.
  std::optional<std::string> egress_grant(std::string_view command, bool registries,
                                          const std::vector<std::string>& hosts, std::int64_t expires) const;
  boost::asio::awaitable<DockerResult<std::string>> ensure_egress();
  // Forgets the proxy key, removes the proxy container and then, only when
  // that worked (or it was gone), the egress network. Failures are dropped.
  boost::asio::awaitable<void> remove_egress();
  // DELETE of a network; one already gone is removed.
  boost::asio::awaitable<DockerResult<void>> remove_network(std::string name);
  boost::asio::awaitable<std::vector<std::string>> egress_refusals(std::string command, bool wait);
  // The "egress key" slot.
  std::optional<std::string> egress_key() const;
  void set_egress_key(std::optional<std::string> key);
  // The proxy's image is a setting for tests; PROXY_IMAGE otherwise.
  void use_proxy_image(std::string image) { proxy_image_ = std::move(image); }

 private:
  boost::asio::awaitable<DockerResult<std::string>> ensure_egress_locked();
  // run_helper's two halves: the created container's id, then its upload,
  // run and removal (the container is removed whatever happens).
  boost::asio::awaitable<DockerResult<std::string>> create_helper(std::string name, std::string image,
                                                                  std::string workspace,
                                                                  std::vector<std::string> command);
  boost::asio::awaitable<DockerResult<std::int64_t>> finish_helper(std::string target,
                                                                   std::optional<std::string> archive);
  boost::asio::awaitable<DockerResult<std::optional<std::vector<FileEntry>>>> fill_volume(
      std::string volume, std::string image, std::vector<FileEntry> files, Labels labels, bool learn);
  // The prepare helper, and, when `look` is set, whether the volume holds
  // nothing once it is made.
  boost::asio::awaitable<std::pair<DockerResult<std::string>, bool>> create_prepare_helper(std::string name,
                                                                                           std::string image,
                                                                                           std::string volume,
                                                                                           bool look);
  // Whether the container's /workspace holds nothing; false when that cannot be read.
  boost::asio::awaitable<bool> holds_nothing(std::string target);

  Api api_;
  std::string owner_;
  std::string socket_;
  mutable std::mutex egress_key_mu_;
  std::optional<std::string> egress_key_;
  // Serialises ensure_egress: overlapping first calls would race to create
  // the network and proxy, or replace a proxy another call is starting.
  util::AsyncMutex egress_lock_;
  std::uint64_t capture_limit_ = CAPTURE_LIMIT;
  std::chrono::milliseconds helper_limit_ = HELPER_LIMIT;
  std::string proxy_image_{PROXY_IMAGE};
  // Cache volumes this connection made ready.
  mutable std::mutex caches_mu_;
  std::set<std::string> caches_ready_;
  // The size of the last archive that filled or came out of each workspace,
  // by which a capture judges whether naming the owners first pays.
  mutable std::mutex archive_sizes_mu_;
  std::map<std::string, std::uint64_t, std::less<>> archive_sizes_;
};

// The folder of a "bind:" spec (possibly empty); none for any other spec.
std::optional<std::string> bind_path(std::string_view spec);
// "uid:gid" of a bound folder's owner; "1000:1000" otherwise.
std::string container_user(const std::optional<std::string>& spec);
std::string operation_container_name(std::string_view id);
std::string process_container_name(std::string_view id);
std::string cache_volume_name(std::string_view task_id);
// "{step}: {cause}".
std::string err(std::string_view step, std::string_view cause);
std::string err(std::string_view step, const ApiError& cause);

}  // namespace tarn_engine::sandbox::docker
