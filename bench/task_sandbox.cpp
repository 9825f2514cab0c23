// Task sandbox figures through the real tarn-core beside the docker client's
// own: "task.prepare" of 10,000 files (200 MiB) beside `tar | docker run -i
// ... tar x` into a fresh volume, and "task.capture" of that volume with one
// file changed beside `docker cp` of the volume and `b3sum` of every file.
// With the argument "start": "agent.start" to the run's first model request
// on a Docker task of 20,000 files beside `tar | docker run -i --rm -v VOL:/w
// IMAGE tar x` of the same tree into a fresh volume, alternating, each run
// ended before the next.
// Runs against the socket in TARN_DOCKER_SOCKET or the test suite's daemon
// (tests/support/docker/dockerd.sh start STATE).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

// Times the core's Docker tasks against plain docker commands that move the same files, in one of
// two modes chosen by the first argument. By default, `main` writes one tree and in each round
// prepares a task, changes one file in its volume, captures it, and then runs the docker
// equivalents on a separate volume. With "start", `agent_start` builds its own tree, provider and
// core and times the way to the first model request. Within a round the order is fixed, since the
// capture needs the volume that prepare filled and the change made to it. Setup and cleanup
// commands stay outside the clock, and the results are medians.
constexpr int FILES = 10'000;
// The division drops the fraction: 209,715,200 / 10,000 gives 20,971 bytes a file, so the tree is
// 5,200 bytes short of 200 MiB.
constexpr std::size_t FILE_BYTES = 200u * 1024 * 1024 / FILES;
constexpr int ROUNDS = 3;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Sorts its own copy, so the caller's values keep their run order. An even count gives the upper
// of the two middle values: 1, 2, 3, 4 gives 3. There must be at least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int shell(const std::string& command) { return std::system(command.c_str()); }

// The first figure of the main path on Docker, as bench_main_path takes it,
// with its peer in the same rounds.
int agent_start(const std::string& socket, int rounds) {
  namespace ae = tarn_test::agent_e2e;
  // The client is pointed at the same daemon as the core, so both sides share its storage and
  // images.
  const std::string docker = fmt::format("docker -H unix://{}", socket);
  tarn_test::TempDir tmp{"tarn-bench-start"};
  const fs::path ws = tmp.path() / "ws";
  tarn_test::write_file(ws / "pyproject.toml", "[project]\nname = \"calc\"\n");
  // With pyproject.toml this makes 20,000 files, spread over 100 folders. The first hundred turns
  // create the folders, because opening a stream does not; file 100 goes back into pkg0, which
  // exists by then.
  for (int i = 0; i < 19'999; ++i) {
    const fs::path dir = ws / ("pkg" + std::to_string(i % 100));
    if (i < 100) fs::create_directories(dir);
    std::ofstream(dir / ("m" + std::to_string(i) + ".py")) << "def f" << i << "():\n    return " << i << "\n"
                                                           << std::string(300, '#') << "\n";
  }
  ae::Provider provider;
  provider.server.on("/models/" + std::string(ae::MODEL) + "/endpoints", ae::endpoints());
  // The scripted model answers at once with a short text and a finish, so a run has no tool work
  // to do after its first request.
  provider.server.on("/chat/completions", ae::answer({ae::say("Done."), ae::finish(10, 1, 0)}));
  ae::Core core(tmp.path() / "data", provider.server.base_url(), socket);
  core.ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-bench"}});
  core.ok("sandbox.configure", {{"local_runtime", "docker"}});
  const std::string id = core.ok("workspace.open", {{"root_path", ws.string()}})["workspace_id"];
  std::vector<double> start, peer;
  std::string image;
  for (int i = 0; i < rounds; ++i) {
    // The count grows over all runs, so the one for this run is recognised by a change from the
    // value taken before the start.
    const std::size_t before = provider.server.count("/chat/completions");
    auto t0 = Clock::now();
    // The first start snapshots the project cold: past the client's usual wait.
    json reply = core.client.call("s" + std::to_string(i), "agent.start",
                                  {{"workspace_id", id},
                                   {"user_request", "fix mean"},
                                   {"client_command_id", "docker" + std::to_string(i)},
                                   {"allow_exec", true}},
                                  600s);
    const json started = reply["body"];
    // Checked before the wait below, which would have no request to see if the start had been
    // refused.
    if (reply["ok"] != true || !started.contains("task_id")) {
      std::fprintf(stderr, "agent.start: %s\n", reply.dump().c_str());
      return 1;
    }
    while (provider.server.count("/chat/completions") == before) std::this_thread::sleep_for(200us);
    // The clock stops when the provider has seen the request, not when agent.start replies.
    // Polling can add about one 200 µs sleep.
    start.push_back(ms_since(t0));
    const std::string task = started["task_id"];
    // The run has to be over before the peer is timed, or the two would compete for the daemon and
    // the disk. A run still going is reported, and the measuring carries on.
    if (core.settled_run(task)["state"] == "RUNNING") std::fprintf(stderr, "run %d did not end\n", i);
    // Read once, from the first task's row, so that the peer's container uses the very image the
    // core chose.
    if (image.empty())
      image = core.column("SELECT image FROM sandbox_workspaces WHERE task_id = '" + task + "'");

    // The process id and round make the name new each time. Docker creates a named volume when it
    // is first mounted, so the peer's time includes making it.
    const std::string volume = fmt::format("tarn-bench-start-{}-{}", ::getpid(), i);
    t0 = Clock::now();
    // The test images hold busybox's tar, as alpine's do, under its own name.
    if (shell(fmt::format("tar -C {} -cf - . | {} run -i --rm -v {}:/w {} /bin/busybox tar -x -C /w",
                          ws.string(), docker, volume, image)) != 0) {
      std::fprintf(stderr, "the peer's tar x failed\n");
      return 1;
    }
    peer.push_back(ms_since(t0));
    // Removed after the clock has stopped, so no later round shares the disk with it.
    shell(fmt::format("{} volume rm -f {} >/dev/null", docker, volume));
  }
  std::printf("20,000 files on Docker (image %s), median of %d; each start:", image.c_str(), rounds);
  // Printed in run order, which leaves the cold first start visible beside the later ones.
  for (double t : start) std::printf(" %.0f", t);
  std::printf(" ms\n");
  std::printf("agent.start to the first model request  %9.1f ms\n", median(start));
  std::printf("tar | docker run -i --rm -v VOL:/w tar x  %9.1f ms\n", median(peer));
  // Above 1 the core is the slower side: 900 ms against 600 ms gives 1.50.
  std::printf("ratio                                   %9.2f\n", median(start) / median(peer));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string socket = tarn_test::bench_docker_socket();
  // The second argument sets the number of rounds for this mode, 7 when it is left out.
  if (argc > 1 && std::string_view(argv[1]) == "start")
    return agent_start(socket, argc > 2 ? std::atoi(argv[2]) : 7);
  const std::string docker = fmt::format("docker -H unix://{}", socket);
  tarn_test::TempDir tmp{"tarn-bench-task"};
  const fs::path ws = tmp.path() / "ws";
  std::string chunk(FILE_BYTES, 'x');
  for (int i = 0; i < FILES; ++i) {
    // A hundred files go into each folder: file 1234 becomes d012/f01234.txt.
    fs::path p = ws / fmt::format("d{:03}", i / 100) / fmt::format("f{:05}.txt", i);
    fs::create_directories(p.parent_path());
    // The number takes the place of the first eight bytes, so the size stays the same but no two
    // files are equal. Identical files could be stored or hashed once and make the work look
    // smaller.
    std::string body = fmt::format("{:08}", i) + chunk.substr(8);
    std::ofstream(p, std::ios::binary) << body;
  }

  // No provider is started in this mode; the address only fills the option. The pause variable is
  // removed so that a value left in the caller's shell cannot reach the core.
  tarn_test::FrameClient core(
      tarn_test::core_binary(),
      tarn_test::FrameClient::Options{
          .args = {"--data-dir", (tmp.path() / "data").string(), "--scripted-provider", "http://127.0.0.1:9"},
          .env = {{"DOCKER_HOST", "unix://" + socket}},
          .unset_env = {"TARN_TEST_PAUSE_AT"}});
  core.handshake();
  int n = 0;
  // A refused request ends the whole program, so no figure is printed from a round that failed
  // halfway.
  auto call = [&](std::string_view method, json body) {
    json r = core.call("r" + std::to_string(++n), method, std::move(body), 600s);
    if (r["ok"] != true) {
      std::fprintf(stderr, "%s: %s\n", std::string(method).c_str(), r.dump().c_str());
      std::exit(1);
    }
    return r["body"];
  };
  const std::string workspace = call("workspace.open", {{"root_path", ws.string()}})["workspace_id"];

  std::vector<double> prepare, capture, fill_peer, capture_peer;
  std::vector<std::string> volumes;
  for (int round = 0; round < ROUNDS; ++round) {
    json task = call("task.create", {{"workspace_id", workspace},
                                     {"user_request", "bench"},
                                     {"client_command_id", fmt::format("b{}", round)}});
    const std::string id = task["task_id"];
    // This has to match the name the core gives the task's volume, because the edit below and the
    // final cleanup both find the volume by it.
    const std::string volume = "tarn-ws-" + id + "-e1";
    volumes.push_back(volume);

    auto t0 = Clock::now();
    call("task.prepare", {{"task_id", id}});
    prepare.push_back(ms_since(t0));

    // The edit runs in its own container between the two timed calls, so its start-up counts for
    // neither.
    shell(fmt::format("{} run --rm -v {}:/w alpine:3 sh -c 'echo changed > /w/d000/f00000.txt'", docker,
                      volume));
    t0 = Clock::now();
    call("task.capture", {{"task_id", id}, {"summary", "bench"}});
    capture.push_back(ms_since(t0));

    const std::string peer = fmt::format("tarn-bench-peer-{}-{}", ::getpid(), round);
    t0 = Clock::now();
    shell(fmt::format("tar -C {} -cf - . | {} run -i --rm -v {}:/w alpine:3 /bin/busybox tar -x -C /w",
                      ws.string(), docker, peer));
    fill_peer.push_back(ms_since(t0));

    const fs::path out = tmp.path() / fmt::format("out{}", round);
    fs::create_directories(out);
    // The container is never started. It exists because `docker cp` reads from a container, and
    // this one has the volume mounted.
    shell(fmt::format("{} create --name {} -v {}:/w alpine:3 true >/dev/null", docker, peer + "-c", peer));
    t0 = Clock::now();
    // The archive is unpacked first because b3sum reads files. Null-separated names keep unusual
    // paths whole on their way to xargs.
    shell(fmt::format("{} cp {}-c:/w - | tar -x -C {} && find {} -type f -print0 | xargs -0 b3sum >/dev/null",
                      docker, peer, out.string(), out.string()));
    capture_peer.push_back(ms_since(t0));
    // The container goes first, as Docker refuses to remove a volume that a container still uses.
    shell(fmt::format("{} rm -f {}-c >/dev/null; {} volume rm -f {} >/dev/null", docker, peer, docker, peer));
    fs::remove_all(out);
  }
  for (const auto& v : volumes) shell(fmt::format("{} volume rm -f {} >/dev/null", docker, v));
  core.close_stdin();
  core.wait_exit(60s);

  std::printf("10,000 files, 200 MiB, median of %d\n", ROUNDS);
  std::printf("task.prepare                          %9.1f ms\n", median(prepare));
  std::printf("tar | docker run -i ... tar x         %9.1f ms\n", median(fill_peer));
  std::printf("task.capture (one file changed)       %9.1f ms\n", median(capture));
  std::printf("docker cp + b3sum                     %9.1f ms\n", median(capture_peer));
  return 0;
}
