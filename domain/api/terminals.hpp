// Task terminal records: the parameters of "terminal.open", "terminal.read",
// "terminal.input", "terminal.resize" and "terminal.close", and the answers of
// open and read ("terminal.close" answers TerminalClosed, a candidate record).
// Offsets are decimal texts; readers refuse undeclared keys.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

struct TerminalOpenRequest {
  std::string task_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  bool operator==(const TerminalOpenRequest&) const = default;
};
TARN_JSON_RECORD(TerminalOpenRequest, TARN_FIELD(task_id), TARN_FIELD(cols), TARN_FIELD(rows));

struct TerminalInfo {
  std::string terminal_id;
  std::string task_id;
  bool writable = false;
  std::optional<std::string> note;

  bool operator==(const TerminalInfo&) const = default;
};
TARN_JSON_RECORD(TerminalInfo, TARN_FIELD(terminal_id), TARN_FIELD(task_id), TARN_FIELD(writable),
                 TARN_FIELD(note).optional());

struct TerminalInputRequest {
  std::string terminal_id;
  std::string data;

  bool operator==(const TerminalInputRequest&) const = default;
};
TARN_JSON_RECORD(TerminalInputRequest, TARN_FIELD(terminal_id), TARN_FIELD(data));

struct TerminalReadRequest {
  std::string terminal_id;
  // Turned into a number before the read ("offset must be a decimal integer").
  std::string offset;
  std::optional<std::uint32_t> wait_ms;

  bool operator==(const TerminalReadRequest&) const = default;
};
TARN_JSON_RECORD(TerminalReadRequest, TARN_FIELD(terminal_id), TARN_FIELD(offset),
                 TARN_FIELD(wait_ms).optional().defaulted());

struct TerminalOutput {
  std::string data_base64;
  std::string next_offset = "0";
  bool gap = false;
  bool closed = false;

  bool operator==(const TerminalOutput&) const = default;
};
TARN_JSON_RECORD(TerminalOutput, TARN_FIELD(data_base64), TARN_FIELD(next_offset), TARN_FIELD(gap),
                 TARN_FIELD(closed));

struct TerminalResizeRequest {
  std::string terminal_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  bool operator==(const TerminalResizeRequest&) const = default;
};
TARN_JSON_RECORD(TerminalResizeRequest, TARN_FIELD(terminal_id), TARN_FIELD(cols), TARN_FIELD(rows));

struct TerminalRef {
  std::string terminal_id;

  bool operator==(const TerminalRef&) const = default;
};
TARN_JSON_RECORD(TerminalRef, TARN_FIELD(terminal_id));

}  // namespace tarn_domain::api
