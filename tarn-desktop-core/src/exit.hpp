// Exit: how the one session of the process ended; main turns it into the
// process exit code. Exit code 64 (bad command line) is main's alone.
#pragma once
#include <string_view>

namespace tarn_desktop_core {

enum class Exit { Clean, VersionMismatch, ProtocolError, Io };

constexpr int exit_code(Exit e) {
  switch (e) {
    case Exit::Clean:
      return 0;
    case Exit::VersionMismatch:
      return 2;
    case Exit::ProtocolError:
      return 3;
    case Exit::Io:
      return 1;
  }
  return 1;
}

constexpr std::string_view exit_name(Exit e) {
  switch (e) {
    case Exit::Clean:
      return "Clean";
    case Exit::VersionMismatch:
      return "VersionMismatch";
    case Exit::ProtocolError:
      return "ProtocolError";
    case Exit::Io:
      return "Io";
  }
  return "Io";
}

inline constexpr int EXIT_BAD_COMMAND_LINE = 64;

}  // namespace tarn_desktop_core
