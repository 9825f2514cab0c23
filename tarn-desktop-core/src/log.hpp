// log: the one diagnostic line on standard error, "[tarn-core] <message>\n".
// Standard output carries frames only, so every diagnostic goes through here.
#pragma once
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarn_desktop_core {

// Writes the whole line in one call under the process's standard-error lock,
// so lines from different threads never interleave. A failed write is ignored.
void log(std::string_view message);

// Makes the engine's lines (tarn-engine/src/util/log.hpp) lines of this log:
// each prefixed, its control characters escaped as client_text escapes them
// (nothing cut). Called first thing at startup.
void take_engine_lines();

// At most this many bytes of one piece of client text go into a log line.
inline constexpr std::size_t LOGGED_CLIENT_TEXT_BYTES = 1024;

// Text a client sent, fit for a log line: control characters escaped ("\n",
// "\u001b"), so it can never end the line and start a forged one, and cut to
// LOGGED_CLIENT_TEXT_BYTES with "…" after the cut, so a huge text cannot hold
// the runtime's thread on a slow standard error.
std::string client_text(std::string_view text);

// An I/O failure of the protocol's pipes as a log line says it: the system's
// words for an operating-system error, the library's for any other.
std::string io_text(const boost::system::error_code& ec);

}  // namespace tarn_desktop_core
