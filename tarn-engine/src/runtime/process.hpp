// Host child processes (git, gh, shells, servers): one awaitable run of a
// program with its pipes and its exit awaited on the io_context.
//
// The child leads a process group of its own and gets SIGTERM when the engine
// dies, and the child guard (child_guard.hpp) stops its whole group then (so
// a killed engine stops what it started too, such as git's hooks). A run that is dropped (its time-out,
// a cancelled request) stops the group: SIGTERM first, so that git can remove
// its lock files, then SIGKILL 2 seconds later; the reaping happens on the
// blocking pool, never on the engine thread. After the child exits, output
// that a background grandchild still holds the pipes for is read 1 second
// more, then the run ends without it. The program must ignore SIGPIPE (as
// tarn-core's main does), so that input a child leaves unread fails the
// write instead of ending the process.
#pragma once
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_engine::runtime {

// How much of one output stream a run keeps: its first `head` bytes and its
// last `tail`. What lies between is read and dropped, so that a child that
// prints without end costs the engine no more than the two. A stream kept
// for showing has a tail, and a line where bytes were dropped; one kept for
// reading has none (its reader learns of the cut from the dropped count).
struct Keep {
  std::size_t head = SIZE_MAX;
  std::size_t tail = 0;
};

// One stream as Keep says, fed as it is read.
class KeptStream {
 public:
  explicit KeptStream(Keep keep) : keep_(keep) {}
  void append(std::string_view bytes);
  // The bytes read but not kept.
  std::uint64_t dropped() const;
  // The whole stream when nothing was dropped; else the head, then (with a
  // tail) a line giving the number of bytes dropped, and the tail.
  std::string take();

 private:
  Keep keep_;
  std::string head_, tail_;  // tail_ grows to twice the tail before its front is dropped
  std::uint64_t dropped_ = 0;
};

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's own name
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  // Bytes for standard input, which is closed after them; absent: the null device.
  std::optional<std::string> input;
  bool capture_stderr = true;  // false: standard error goes to the null device
  Keep keep_out, keep_err;     // all of each, unless the caller bounds them
  // From the start of the run to the child's exit; the maximum means none.
  std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max();
  // The child's working folder; absent: the engine's. A folder that cannot be
  // entered fails the start.
  std::optional<std::filesystem::path> cwd;
};

struct ProcessOutput {
  std::string out;
  std::string err;
  int status = 0;  // as waitpid reports it
  // The bytes of each stream that were read but not kept (see Keep).
  std::uint64_t out_dropped = 0, err_dropped = 0;

  // Exited normally with status 0.
  bool succeeded() const;
};

enum class ProcessFault {
  start,    // the program could not be started
  input,    // writing standard input failed; the child was stopped
  wait,     // waiting for the child or reading its output failed
  timeout,  // the time-out passed; the child was stopped
};

struct ProcessFailure {
  ProcessFault fault;
  std::string reason;  // the operating system's description (empty for a time-out)
};

boost::asio::awaitable<std::expected<ProcessOutput, ProcessFailure>> run_process(ProcessSpec spec);

// A child whose output is read another way (a desktop engine), started as
// run_process starts its own: a group of its own, enrolled with the child
// guard, the parent-death signal, default signal handlers. Its standard
// descriptors are `in`, `out` and `err` (-1: the null device).
struct ChildStart {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's own name
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::optional<std::filesystem::path> cwd;
  int in = -1, out = -1, err = -1;
};

// The started child's pid, once its program runs (this waits for the exec);
// the errno of a failed start. Its group must be released (release_group)
// before the child is reaped.
std::expected<pid_t, int> start_child(const ChildStart& start);

// The engine's own environment as "NAME=value" texts, in its order.
std::vector<std::string> own_environment();

// Sets NAME to value in an environment list (replacing every earlier entry of
// that name), or removes it when value is absent.
void set_env(std::vector<std::string>& env, std::string_view name, std::optional<std::string_view> value);

// The value of NAME in an environment list.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name);

}  // namespace tarn_engine::runtime
