/*
 * Turns a caught exception into a readable report and delivers it. A Panic records its stack when
 * it is constructed. handle_panic has describe_panic gather the thread, location, message and
 * stack, then passes them to the installed hook, or to the log when there is none. One mutex
 * guards the hook slot.
 */
#include "tarn-engine/src/runtime/panic.hpp"

#include <execinfo.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/stacktrace/frame.hpp>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/runtime/log.hpp"

namespace tarn_engine {

namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}

}  // namespace

std::vector<void*> capture_backtrace() {
  // At most 128 frames are kept, innermost first, so a deeper stack loses its outermost callers.
  std::vector<void*> frames(128);
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  frames.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return frames;
}

Panic::Panic(std::string message, std::source_location where)
    : message_(std::move(message)), location_(where), frames_(capture_backtrace()) {}

std::string render_backtrace(const std::vector<void*>& frames) {
  if (frames.empty()) return "<no frames>";
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i) out += '\n';
    // A return address: the call it returns from is the byte before it.
    const auto call = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(frames[i]) - 1);
    out += fmt::format("{:4}: {}", i, boost::stacktrace::to_string(boost::stacktrace::frame(call)));
  }
  return out;
}

void install_alternate_signal_stack() {
  // Owned by the thread; switched off before it is freed at the thread's end.
  struct AltStack {
    std::vector<char> memory;
    bool installed = false;
    ~AltStack() {
      if (!installed) return;
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
  };
  thread_local AltStack alt;
  if (alt.installed) return;
  alt.memory.resize(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
  stack_t ss{};
  ss.ss_sp = alt.memory.data();
  ss.ss_size = alt.memory.size();
  // If the call fails, installed stays false: the destructor then leaves the signal stack alone,
  // and a later call tries again.
  alt.installed = ::sigaltstack(&ss, nullptr) == 0;
}

std::string current_thread_name() {
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "unnamed";
  // A thread that was never named carries the program's name, inherited from
  // the main thread.
  char main_name[32] = {};
  if (FILE* f = std::fopen("/proc/self/comm", "r")) {
    if (std::fgets(main_name, sizeof main_name, f)) main_name[std::strcspn(main_name, "\n")] = '\0';
    std::fclose(f);
  }
  // A thread deliberately given the program's name is therefore reported as unnamed too. If the
  // file could not be read, main_name is empty and the thread's own name is returned.
  if (std::strcmp(name, main_name) == 0) return "unnamed";
  return name;
}

PanicInfo describe_panic(std::exception_ptr error) {
  PanicInfo info;
  info.thread = current_thread_name();
  info.location = "unknown";
  info.message = "a panic without a message";
  std::vector<void*> frames;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const Panic& p) {
    info.message = p.message();
    info.location =
        fmt::format("{}:{}:{}", p.location().file_name(), p.location().line(), p.location().column());
    frames = p.frames();
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (...) {
  }
  // For anything but a Panic the throwing frames are already unwound, so this stack shows where
  // the exception was handled.
  if (frames.empty()) frames = capture_backtrace();
  info.backtrace = render_backtrace(frames);
  return info;
}

PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex());
  // Leaves the slot empty, so panics go to the default output until set_panic_hook is called
  // again.
  return std::exchange(hook_slot(), PanicHook{});
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void default_panic_output(const PanicInfo& info) {
  std::vector<std::string_view> lines;
  // lines holds views into head and info.message, so both must outlive the log_lines call.
  const std::string head = fmt::format("thread '{}' panicked at {}:", info.thread, info.location);
  lines.push_back(head);
  std::string_view message = info.message;
  for (;;) {
    const auto end = message.find('\n');
    // "a\nb" yields "a" and "b"; "a\n" yields "a" and an empty line; an empty message still yields
    // one empty line.
    lines.push_back(message.substr(0, end));
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
  // Together, so that lines of concurrent panics do not interleave.
  util::log_lines(lines);
}

void handle_panic(std::exception_ptr error) {
  PanicInfo info = describe_panic(error);
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    // Copied so that the hook runs with the mutex released: it is not recursive, and a hook
    // calling set_panic_hook would otherwise deadlock.
    hook = hook_slot();
  }
  if (hook)
    hook(info);
  else
    default_panic_output(info);
}

}  // namespace tarn_engine
