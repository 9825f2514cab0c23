// Standard output lines, standard error notes and the exit statuses.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "dictation/src/json.hpp"

namespace tarn_dictation {

enum ExitStatus : int { kExitOk = 0, kExitFailure = 1, kExitRefused = 2, kExitUsage = 64 };

// Puts /dev/null on each standard descriptor the caller left closed, which
// the next descriptor opened would take otherwise (lines and notes would go
// into it, commands come from it). Called first, before anything opens one.
void fill_standard_descriptors();

// One object as one line, queued for the writer thread, which writes it
// whole and in order; a write error is ignored. The caller never waits for
// the reader.
void emit(Json::Object fields);
// A meter line: dropped while the last one has not gone out yet.
void emit_level(Json::Object fields);
void emit_error(std::string_view code, std::string_view message);
// From now on, `gone` is called once, on a thread of the output's own, when
// standard output's reader has gone: a write failed with a broken pipe, or
// the pipe or socket reports its far end closed (which is seen even while
// nothing is written), or there was none: the program started without it.
void on_reader_gone(std::function<void()> gone);
// "tarn-dictation: " + text on standard error, in one write.
void note(std::string_view text);
// Ends the process once the queued lines are written: other threads (audio,
// standard input) may still be inside their libraries, so no destructors run.
[[noreturn]] void exit_now(int status);
[[noreturn]] void refuse(std::string_view code, std::string_view message);
[[noreturn]] void usage();

}  // namespace tarn_dictation
