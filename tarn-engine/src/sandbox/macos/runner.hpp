// The local sandbox's command runner: one shell command of a task, confined by
// its sandbox profile in the task's working folder, with a scrubbed
// environment, scratch folders of its own, its own process group, merged
// output kept to the newest 8 MiB, and a time-out and cancellation that kill
// the whole group (and with it everything the sandbox holds).
#pragma once
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarn-engine/src/permissions/sandbox_policy.hpp"
#include "tarn-engine/src/platform/sandbox_exec.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"

namespace tarn_engine::platform {
class NetNamespace;
}

namespace tarn_engine::sandbox::macos {

inline constexpr std::size_t OUTPUT_LIMIT = 8'388'608;
inline constexpr std::size_t BUFFER_CUT = 16'777'216;

struct Outcome {
  std::optional<int> exit_code;
  std::vector<std::uint8_t> output;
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

// A command's private scratch folders, removed with everything in them when dropped.
class Scratch {
 public:
  static std::expected<Scratch, std::error_code> create(const std::filesystem::path& base);
  Scratch(Scratch&& other) noexcept;
  Scratch& operator=(Scratch&&) = delete;
  Scratch(const Scratch&) = delete;
  ~Scratch();

  std::filesystem::path root, tmp, cache;

 private:
  Scratch() = default;
};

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

Command build_command(const std::filesystem::path& workdir, const std::string& command,
                      const permissions::SandboxPolicy& policy, const Scratch& scratch,
                      const std::optional<ProxyAddress>& proxy,
                      const std::optional<std::filesystem::path>& home, const HostEnv& env);

// The output cap: the buffer is cut back to its newest 8 MiB once it passes 16 MiB.
struct OutputBuffer {
  std::mutex mu;  // "macos output lock"
  std::vector<std::uint8_t> bytes;
  bool truncated = false;
};
void append(OutputBuffer& buffer, const std::uint8_t* data, std::size_t n);
// The newest 8 MiB at most, and whether anything was cut.
std::pair<std::vector<std::uint8_t>, bool> finish(OutputBuffer& buffer);

// Reads both descriptors (taken over) into the buffer until both end; whether output was cut.
boost::asio::awaitable<bool> drain(int out, int err, std::shared_ptr<OutputBuffer> buffer);

class MacosRuntime {
 public:
  explicit MacosRuntime(std::optional<std::filesystem::path> home = std::nullopt,
                        std::filesystem::path bwrap = platform::DEFAULT_BWRAP)
      : home_(std::move(home)), bwrap_(std::move(bwrap)) {}

  // The override, else the engine's HOME, else nothing.
  std::optional<std::filesystem::path> home() const;
  const std::filesystem::path& bwrap() const { return bwrap_; }
  bool available() const { return macos::available(bwrap_); }

  // Runs one command to its end. `loopback` is the task's network namespace
  // for the loopback forms (none: a private one). Fails with a message.
  boost::asio::awaitable<std::expected<Outcome, std::string>> run(
      std::filesystem::path workdir, std::string command, permissions::SandboxPolicy policy,
      const Scratch& scratch, std::optional<ProxyAddress> proxy, std::uint32_t timeout_ms,
      CancellationToken cancel, std::shared_ptr<const platform::NetNamespace> loopback = nullptr) const;

 private:
  std::optional<std::filesystem::path> home_;
  std::filesystem::path bwrap_;
};

}  // namespace tarn_engine::sandbox::macos
