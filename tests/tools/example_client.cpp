// tarn-example-client: starts tarn-core, performs the hello handshake and one
// "core.ping", prints what came back, then asks the core to shut down.
//   tarn-example-client build/bin/tarn-core --data-dir /tmp/tarn-data
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/frame_client.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TARN_CORE [ARGS...]\n", argv[0]);
    return 2;
  }
  try {
    tarn_test::FrameClient core(argv[1], {.args = std::vector<std::string>(argv + 2, argv + argc)});
    // Frames are printed as they came, byte for byte.
    auto hello = tarn_test::hello();
    hello["control"]["client"] = "tarn-example-client";
    core.send(hello);
    auto ack = core.read_body();
    if (!ack) throw std::runtime_error("no answer to hello");
    std::printf("hello -> %s\n", ack->c_str());
    core.send(tarn_test::request("ping-1", "core.ping", {{"nonce", "hello from the example client"}}));
    auto pong = core.read_body();
    if (!pong) throw std::runtime_error("no answer to core.ping");
    std::printf("core.ping -> %s\n", pong->c_str());
    core.send(tarn_test::shutdown("example client done"));
    core.close_stdin();
    int code = core.wait_exit();
    std::printf("tarn-core exited with %d; its log:\n%s", code, core.stderr_text().c_str());
    return code == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "example client: %s\n", e.what());
    return 1;
  }
}
