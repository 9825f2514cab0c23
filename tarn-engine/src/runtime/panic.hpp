// Panic: the exception that marks a programming fault. It is thrown with its
// source location and carries the stack of the throwing thread (captured at
// the throw, because the catch site has already unwound it). Every task and
// thread boundary catches it and hands it to `handle_panic`, which runs the
// installed panic hook (crash reports) and then the default panic output.
#pragma once
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <vector>

namespace tarn_engine {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message, std::source_location where = std::source_location::current());
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::source_location& location() const { return location_; }
  const std::vector<void*>& frames() const { return frames_; }

 private:
  std::string message_;
  std::source_location location_;
  std::vector<void*> frames_;
};

// What a panic handler is told.
struct PanicInfo {
  std::string message;    // "a panic without a message" when the payload is not text
  std::string location;   // "file:line:column", the file from the checkout's root; or "unknown"
  std::string thread;     // the panicking thread's name, or "unnamed"
  std::string backtrace;  // multi-line text of the panicking thread's stack
};

// Describes the exception being handled (a Panic, another std::exception, or
// anything else) as a panic of the current thread.
PanicInfo describe_panic(std::exception_ptr error);

using PanicHook = std::function<void(const PanicInfo&)>;
// Replaces the process's panic hook; returns the previous one (empty for the
// default output). Install once, before other threads start.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);
// The default panic output, as lines of the log (util/log.hpp) kept together:
// "thread '<name>' panicked at <location>:", then each line of the message.
void default_panic_output(const PanicInfo& info);
// Runs the installed hook (or the default output) for a caught panic.
void handle_panic(std::exception_ptr error);

// Gives the calling thread an alternate signal stack of its own (once), so
// that a fatal signal from a stack overflow on it can still be handled and
// reported. Every thread the engine starts calls it first.
void install_alternate_signal_stack();

// The current thread's name: "main" for the process's first thread, the name
// given to the thread, or "unnamed".
std::string current_thread_name();
// Renders a captured stack, one frame a line: its function, with its source
// file and line where the program's line tables have them; otherwise its
// address and the module it lies in.
std::string render_backtrace(const std::vector<void*>& frames);
std::vector<void*> capture_backtrace();

}  // namespace tarn_engine
