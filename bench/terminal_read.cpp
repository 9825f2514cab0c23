// Terminal output figures: MiB/s that a client polling "terminal.read" over
// frames gets from the real tarn-core while the shell prints 64 MiB, beside
// `docker run -t` of the same image printing the same bytes to /dev/null.
// Bytes lost to the ring (a reader slower than the shell) are reported apart.
// Runs against the socket in TARN_DOCKER_SOCKET or the test suite's daemon.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

// Opens a terminal in a prepared task, has its shell print 64 MiB, and reads the output by offset
// until the terminal is closed and empty. This is done three times, and so is the `docker run -t`
// peer; the first round of each is a warm-up left out of the figures. Bytes received and bytes
// skipped are added up separately, while the headline rate divides the bytes printed by the time,
// so lost output does not lower it.
constexpr std::uint64_t BYTES = 64ull << 20;

// Works out the length without decoding: "YQ==" is 4 / 4 * 3 - 2 = 1 byte. The size checks make an
// empty string give 0.
std::size_t decoded_size(const std::string& b64) {
  std::size_t pad = 0;
  if (!b64.empty() && b64.back() == '=') ++pad;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
  return b64.size() / 4 * 3 - pad;
}

}  // namespace

int main() {
  const std::string socket = tarn_test::bench_docker_socket();
  tarn_test::TempDir tmp("tarn-bench-term");
  tarn_test::write_file(tmp / "ws" / "a.txt", "a\n");
  tarn_test::FrameClient core(tarn_test::core_binary(), {.args = {"--data-dir", (tmp / "data").string()},
                                                         .env = {{"DOCKER_HOST", "unix://" + socket}}});
  core.handshake();
  int n = 0;
  auto call = [&](std::string_view method, json body) {
    json r = core.call("b" + std::to_string(++n), method, std::move(body), 120s);
    if (r["ok"] != true) {
      std::fprintf(stderr, "%s: %s\n", std::string(method).c_str(), r.dump().c_str());
      std::exit(1);
    }
    return r["body"];
  };
  const std::string ws = call("workspace.open", {{"root_path", (tmp / "ws").string()}})["workspace_id"];
  const std::string task =
      call("task.create",
           {{"workspace_id", ws}, {"user_request", "bench"}, {"client_command_id", "cc-b"}})["task_id"];
  call("task.prepare", {{"task_id", task}});
  // The output is one long run of the letter a. Without newlines, the terminal has none to expand
  // into two characters, so the byte count holds.
  const std::string print = fmt::format("head -c {} /dev/zero | tr '\\000' a", BYTES);

  double ours = 0;
  std::uint64_t got = 0, lost = 0;
  for (int round = 0; round < 3; ++round) {
    const std::string term =
        call("terminal.open", {{"task_id", task}, {"cols", 200}, {"rows", 50}})["terminal_id"];
    // The prompt first, so the timed part is the printing alone.
    std::uint64_t at = 0;
    for (bool prompt = false; !prompt;) {
      // Each read may wait up to 5 s for output. The offset reached here carries over, so the
      // prompt's bytes are not counted in the timed part.
      json r =
          call("terminal.read", {{"terminal_id", term}, {"offset", std::to_string(at)}, {"wait_ms", 5000}});
      at = std::stoull(r["next_offset"].get<std::string>());
      prompt = at > 0;
    }
    std::uint64_t round_got = 0, round_lost = 0;
    const auto t0 = Clock::now();
    // The closing exit ends the shell after the printing, which lets the read loop come to an end.
    call("terminal.input", {{"terminal_id", term}, {"data", "stty -echo; " + print + "; exit\n"}});
    while (true) {
      json r =
          call("terminal.read", {{"terminal_id", term}, {"offset", std::to_string(at)}, {"wait_ms", 5000}});
      const std::uint64_t next = std::stoull(r["next_offset"].get<std::string>());
      const std::size_t len = decoded_size(r["data_base64"].get<std::string>());
      // The data ends at next, so it began at next - len, and anything between the old offset and
      // there was lost. With at 1000, next 6000 and len 4000, that is 1000 bytes. It must be
      // worked out before at moves on.
      if (r["gap"] == true) round_lost += next - len - at;
      round_got += len;
      at = next;
      // Closed alone is not enough, since output may still be waiting; an empty read shows that it
      // has been drained.
      if (r["closed"] == true && len == 0) break;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    call("terminal.close", {{"terminal_id", term}});
    if (round == 0) continue;  // warm-up
    ours += secs;
    got += round_got;
    lost += round_lost;
  }
  const double mib = static_cast<double>(BYTES) / (1 << 20);
  std::printf(
      "terminal.read: %.1f MiB/s of printed output (%.1f MiB/s received, %.1f MiB lost to the ring over 2 "
      "runs)\n",
      2 * mib / ours, static_cast<double>(got) / (1 << 20) / ours, static_cast<double>(lost) / (1 << 20));

  double theirs = 0;
  // The command sits inside double quotes, which works because it contains only single quotes. The
  // time includes starting and removing the container.
  const std::string cli = fmt::format(
      "/usr/bin/docker -H unix://{} run --rm -t alpine:3 sh -c \"{}\" > /dev/null", socket, print);
  for (int round = 0; round < 3; ++round) {
    const auto t0 = Clock::now();
    if (std::system(cli.c_str()) != 0) return 1;
    if (round > 0) theirs += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  std::printf("docker run -t (same image, same bytes) to /dev/null: %.1f MiB/s\n", 2 * mib / theirs);
  core.close_stdin();
  return core.wait_exit(60s) == 0 ? 0 : 1;
}
