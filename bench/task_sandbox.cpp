// Task sandbox figures through the real tarn-core beside the docker client's
// own: "task.prepare" of 10,000 files (200 MiB) beside `tar | docker run -i
// ... tar x` into a fresh volume, and "task.capture" of that volume with one
// file changed beside `docker cp` of the volume and `b3sum` of every file.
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
#include <vector>

#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int FILES = 10'000;
constexpr std::size_t FILE_BYTES = 200u * 1024 * 1024 / FILES;
constexpr int ROUNDS = 3;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int shell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main() {
  std::string socket;
  if (const char* s = std::getenv("TARN_DOCKER_SOCKET")) {
    socket = s;
  } else {
    try {
      socket = tarn_test::test_docker_socket();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  const std::string docker = fmt::format("docker -H unix://{}", socket);
  tarn_test::TempDir tmp{"tarn-bench-task"};
  const fs::path ws = tmp.path() / "ws";
  std::string chunk(FILE_BYTES, 'x');
  for (int i = 0; i < FILES; ++i) {
    fs::path p = ws / fmt::format("d{:03}", i / 100) / fmt::format("f{:05}.txt", i);
    fs::create_directories(p.parent_path());
    std::string body = fmt::format("{:08}", i) + chunk.substr(8);
    std::ofstream(p, std::ios::binary) << body;
  }

  tarn_test::FrameClient core(
      tarn_test::core_binary(),
      tarn_test::FrameClient::Options{
          .args = {"--data-dir", (tmp.path() / "data").string(), "--scripted-provider", "http://127.0.0.1:9"},
          .env = {{"DOCKER_HOST", "unix://" + socket}},
          .unset_env = {"TARN_TEST_PAUSE_AT"}});
  core.handshake();
  int n = 0;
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
    const std::string volume = "tarn-ws-" + id + "-e1";
    volumes.push_back(volume);

    auto t0 = Clock::now();
    call("task.prepare", {{"task_id", id}});
    prepare.push_back(ms_since(t0));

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
    shell(fmt::format("{} create --name {} -v {}:/w alpine:3 true >/dev/null", docker, peer + "-c", peer));
    t0 = Clock::now();
    shell(fmt::format("{} cp {}-c:/w - | tar -x -C {} && find {} -type f -print0 | xargs -0 b3sum >/dev/null",
                      docker, peer, out.string(), out.string()));
    capture_peer.push_back(ms_since(t0));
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
