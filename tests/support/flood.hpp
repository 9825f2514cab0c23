// A client that stops reading: floods a core with "core.ping" requests that
// carry large nonces while reading none of the answers, until the core stops
// reading too (or every request is written), then reads every answer. Tells
// what that did to the core's memory and whether each request was answered once.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/frame_client.hpp"

namespace tarn_test {

struct FloodOutcome {
  std::size_t written_unread = 0;    // requests written whole before the client began to read
  std::size_t answered = 0;          // with the nonce echoed
  std::size_t refused = 0;           // with BACKPRESSURE
  std::uint64_t peak_rss_bytes = 0;  // the core's peak resident set over the whole flood
  std::vector<std::string> faults;   // answers missing, repeated or wrong
};

// `stall`: how long the core may take no input before it counts as no longer reading.
FloodOutcome flood_unread(FrameClient& core, std::size_t requests, std::size_t nonce_bytes,
                          std::chrono::milliseconds stall = std::chrono::seconds(1));

// The peak resident set of a running process (VmHWM), in bytes; 0 when unknown.
std::uint64_t peak_rss_bytes(pid_t pid);

}  // namespace tarn_test
