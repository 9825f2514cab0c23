// Memory of a core whose client stops reading: "core.ping" requests with
// large nonces are written until the core stops reading them (or all are
// written), and only then are the answers read. Prints the core's peak
// resident set and how the requests were answered.
//   build/bin/bench_unread_answers [requests] [nonce_bytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tests/support/flood.hpp"

int main(int argc, char** argv) {
  const std::size_t requests = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 8000;
  const std::size_t nonce = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 250'000;
  tarn_test::FrameClient core({});
  core.handshake("bench");
  const auto start = std::chrono::steady_clock::now();
  const auto flood = tarn_test::flood_unread(core, requests, nonce);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "%zu requests of %zu-byte nonces: %zu written before reading began; peak RSS %.1f MiB; %zu answered, "
      "%zu refused (BACKPRESSURE), %zu faults; %.1f s\n",
      requests, nonce, flood.written_unread, static_cast<double>(flood.peak_rss_bytes) / (1 << 20),
      flood.answered, flood.refused, flood.faults.size(), seconds);
  for (const auto& f : flood.faults) std::printf("  %s\n", f.c_str());
  core.close_stdin();
  return core.wait_exit() == 0 && flood.faults.empty() ? 0 : 1;
}
