// The platform's sandbox-exec: runs a command confined by a sandbox profile,
// given as sandbox-exec takes it ("-p", the profile text, "-DNAME=VALUE"...,
// "--", the command). On Linux the profile becomes a bubblewrap sandbox: the
// file system read-only but for the profile's writable folders and /tmp, the
// profile's write-denied paths read-only (an empty placeholder where one is
// missing in a writable folder), its hidden paths covered, private process
// and IPC namespaces, no capabilities, and the profile's network (none,
// loopback only, or the host's); a seccomp filter refuses Unix sockets in
// every form but a stream pair, as the host's daemons listen on them. Only
// the profile forms that the engine's profile builder writes are understood;
// anything else is refused.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarn_engine::platform {

class NetNamespace;

inline constexpr const char* DEFAULT_BWRAP = "/usr/bin/bwrap";

enum class ProfileNetwork { none, loopback, full };

// What a profile asks for, as understood.
struct SandboxPlan {
  std::vector<std::filesystem::path> writable;   // besides /tmp
  std::vector<std::filesystem::path> read_only;  // inside writable folders
  std::vector<std::filesystem::path> hidden;
  ProfileNetwork network = ProfileNetwork::none;
  std::vector<std::string> command;
};

std::expected<SandboxPlan, std::string> parse_sandbox_exec(const std::vector<std::string>& args);

struct SandboxExecOptions {
  std::filesystem::path bwrap = DEFAULT_BWRAP;
  std::filesystem::path cwd;
  std::vector<std::string> env;  // "NAME=value", the whole environment
  // The namespace a loopback profile runs in; without one it gets a private one.
  const NetNamespace* loopback = nullptr;
};

// bwrap's arguments for a plan (the seccomp program comes on descriptor 3,
// and bwrap reports on descriptor 4).
std::vector<std::string> bwrap_args(const SandboxPlan& plan, const SandboxExecOptions& options);

// The empty read-only stand-ins at a sandbox's missing write-denied paths
// (the working folder's ".git" in each case), made on the host in a folder
// the command may write: without one the command could make the path. The
// sandboxes that need the same path share it; the last one removes it.
class Placeholders {
 public:
  explicit Placeholders(std::vector<std::filesystem::path> held) : held_(std::move(held)) {}
  Placeholders(const Placeholders&) = delete;
  Placeholders& operator=(const Placeholders&) = delete;
  ~Placeholders();

 private:
  std::vector<std::filesystem::path> held_;
};

struct SandboxedChild {
  pid_t pid = -1;  // also its process group
  int out = -1;    // read ends of its standard output and error, close-on-exec
  int err = -1;
  int status = -1;  // bwrap's report, non-blocking; read it with sandbox_started once bwrap has exited
  // Held until the sandbox has ended: its mounts stand on them.
  std::shared_ptr<Placeholders> placeholders;
};

// Spawns the confined command as the leader of a new process group, with
// standard input from the null device. bwrap stays in that group, so a kill
// of the group ends the sandbox and, with its process namespace, every
// process inside, those that left the group included.
std::expected<SandboxedChild, std::string> sandbox_exec(const std::vector<std::string>& args,
                                                        const SandboxExecOptions& options);

// Whether bwrap got as far as starting the command, read from an exited
// sandbox's status descriptor. When it did not, the sandbox's own set-up
// failed (its reason on standard error) and nothing of the command ran.
bool sandbox_started(int status);

// bwrap can be started from `bwrap`, a task's loopback namespace can be made
// for the running user, and the namespaces bwrap needs may be made inside it.
// Nothing is executed; the answer for a path is found once.
bool sandbox_available(const std::filesystem::path& bwrap = DEFAULT_BWRAP);

}  // namespace tarn_engine::platform
