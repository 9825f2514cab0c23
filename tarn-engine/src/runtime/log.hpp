// The engine's diagnostic lines. The engine never writes to standard error
// itself: the program registers one sink at startup (the desktop core's puts
// its "[tarn-core] " prefix on each line and escapes control characters).
// Until one is registered, as in unit tests of engine code, lines go to
// standard error as they are. Safe to call from any thread. In the runtime,
// whose panic report writes through it.
#pragma once
#include <span>
#include <string_view>

namespace tarn_engine::util {

// Receives the lines of one entry (none of them ends in a newline), to write
// together so that no other entry comes between them.
using LogSink = void (*)(std::span<const std::string_view> lines);

// Once, before other threads start.
void set_log_sink(LogSink sink);

// One log line; a newline in it does not start another (the sink escapes it).
void log_line(std::string_view line);
// Several lines kept together, as a panic's report is.
void log_lines(std::span<const std::string_view> lines);

// Writes `text` to standard error in one piece under the process's one
// standard-error lock, so that texts from different threads never
// interleave; a failed write is dropped. Where every sink ends.
void write_stderr(std::string_view text);

}  // namespace tarn_engine::util
