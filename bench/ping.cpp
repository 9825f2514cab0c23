// "core.ping" round trips per second through the real tarn-core over pipes,
// with 1 and with 64 requests in flight, next to a trivial echo (cat) over the
// same kind of pipes carrying the same frames. Pairs (core, then echo) run
// interleaved, so a burst of load on a shared machine hits both sides; the
// min / median / max of each side and of the pairs' ratios are printed.
//   taskset -c 0,1 build/bin/bench_ping [round_trips] [pairs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/frame_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double round_trips_per_second(tarn_test::FrameClient& peer, int window, int total) {
  std::string frames[64];
  for (int i = 0; i < 64; ++i)
    frames[i] = tarn_test::frame_bytes(
        tarn_test::request("r" + std::to_string(i), "core.ping", {{"nonce", "bench"}}).dump());
  auto start = Clock::now();
  int sent = 0, received = 0;
  std::string batch;
  for (; sent < window && sent < total; ++sent) batch += frames[sent % 64];
  peer.send_raw(batch);
  while (received < total) {
    if (!peer.read_body(std::chrono::seconds(30))) {
      std::fprintf(stderr, "peer stopped answering\n");
      std::exit(1);
    }
    ++received;
    // Each answer frees the id of the request it answers; one request per
    // answer keeps `window` in flight.
    if (sent < total) peer.send_raw(frames[(sent++) % 64]);
  }
  return total / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Spread {
  double min, median, max;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int total = argc > 1 ? std::atoi(argv[1]) : 20000;
  int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  tarn_test::FrameClient core({});
  core.handshake("bench");
  tarn_test::FrameClient echo("/bin/cat", {});
  for (int window : {1, 64}) {
    // Warm up, then measure.
    round_trips_per_second(core, window, 500);
    round_trips_per_second(echo, window, 500);
    std::vector<double> cores, echoes, ratios;
    for (int i = 0; i < pairs; ++i) {
      cores.push_back(round_trips_per_second(core, window, total));
      echoes.push_back(round_trips_per_second(echo, window, total));
      ratios.push_back(cores.back() / echoes.back());
    }
    const Spread c = spread(cores), e = spread(echoes), r = spread(ratios);
    std::printf(
        "in flight %2d (%d pairs, min / median / max): tarn-core %.0f / %.0f / %.0f round trips/s   "
        "cat echo %.0f / %.0f / %.0f round trips/s   ratio %.2f / %.2f / %.2f\n",
        window, pairs, c.min, c.median, c.max, e.min, e.median, e.max, r.min, r.median, r.max);
  }
  core.send(tarn_test::shutdown("bench done"));
  core.close_stdin();
  echo.close_stdin();
  return core.wait_exit() == 0 && echo.wait_exit() == 0 ? 0 : 1;
}
