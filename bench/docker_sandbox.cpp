// Docker sandbox figures beside the docker client's own: a `true` command's
// whole round trip (create, attach, start, wait, read output, remove) beside
// `docker run --rm`, and the capture of 10,000 files (200 MiB) beside
// `docker cp` of the same folder. Runs against the socket in TARN_DOCKER_SOCKET
// or the test suite's daemon (tests/support/docker/dockerd.sh start STATE).
//   build/bin/bench_docker_sandbox [capture VOLUME IMAGE]
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/run_async.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarn_engine::sandbox::docker::DockerSandbox;
using tarn_engine::sandbox::docker::FileEntry;

// Reads a steady clock, so a change of the system time during a run cannot bend a figure; the
// result keeps fractions of a millisecond.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Sorts its own copy, so the caller's samples keep their order. Takes the element at size / 2
// without averaging: the third smallest of 5, but the sixth smallest of 10, the upper of the two
// middle ones. Needs at least one sample, since an empty vector has no element 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Blocks until the command ends, so a time taken around it includes starting a shell and the
// docker client as well as the daemon's work.
int shell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  const std::string socket = tarn_test::bench_docker_socket();
  boost::asio::io_context io;
  // Also ends the names of the volumes and the holder container made below, which ties them to
  // this run.
  const std::string owner = tarn_engine::util::new_id("inst");
  auto connected = tarn_test::run_async(io, DockerSandbox::connect(socket, owner));
  if (!connected) {
    std::fprintf(stderr, "%s\n", connected.error().c_str());
    return 1;
  }
  // The first `*` opens the result, the second the pointer it holds; `connected` must outlive
  // `box`.
  auto& box = **connected;
  // Names the socket explicitly so that both sides of each comparison talk to the same daemon.
  const std::string docker = fmt::format("/usr/bin/docker -H unix://{}", socket);
  // With "capture VOLUME IMAGE": captures of that volume alone, each beside
  // `docker cp` of it, median of 5.
  if (argc > 3 && std::string(argv[1]) == "capture") {
    const std::string volume = argv[2], image = argv[3];
    const std::string holder = "tarn-bench-cp-" + owner;
    // `docker cp` reads from a container, not from a volume, so one that mounts the volume is
    // created but never started. It serves all five rounds and stays outside the timings.
    shell(fmt::format("{} create --name {} -v {}:/workspace:ro {} true >/dev/null", docker, holder, volume,
                      image));
    std::vector<double> cap, cp;
    std::size_t files = 0;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = Clock::now();
      auto got = tarn_test::run_async(io, box.capture(volume, image), std::chrono::seconds(600));
      cap.push_back(ms_since(t0));
      if (!got) {
        std::fprintf(stderr, "capture failed: %s\n", got.error().c_str());
        return 1;
      }
      files = got->size();
      const auto t1 = Clock::now();
      // `/workspace/.` selects the folder's contents and `-` writes them as a tar stream to
      // stdout, so nothing is unpacked on this side.
      shell(fmt::format("{} cp {}:/workspace/. - | cat >/dev/null", docker, holder));
      cp.push_back(ms_since(t1));
    }
    shell(fmt::format("{} rm -f {} >/dev/null", docker, holder));
    std::printf("capture of %zu files: sandbox %.0f ms, docker cp %.0f ms (median of 5)\n", files,
                median(cap), median(cp));
    return 0;
  }
  const int rounds = 10;

  std::vector<double> ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    tarn_engine::sandbox::docker::OperationSpec spec;
    spec.operation_id = tarn_engine::util::new_id("op");
    spec.task_id = "bench";
    // Stays the same in every round, so the rounds share one workspace, removed at the end of the
    // run; only the operation id is new each time.
    spec.workspace = "tarn-bench-" + owner;
    spec.image = "alpine:3";
    spec.command = "true";
    const auto t0 = Clock::now();
    auto started = tarn_test::run_async(io, box.start_operation(spec), std::chrono::seconds(120));
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      return 1;
    }
    (void)tarn_test::run_async(io, box.wait(started->id, std::chrono::seconds(60)),
                               std::chrono::seconds(120));
    (void)tarn_test::run_async(io, box.read_output(started->id), std::chrono::seconds(120));
    (void)tarn_test::run_async(io, box.remove_container(started->id), std::chrono::seconds(120));
    // Taken after the container's removal, because `--rm` makes the client's figure include
    // removal too.
    ours.push_back(ms_since(t0));
    const auto t1 = Clock::now();
    shell(docker + " run --rm --network none alpine:3 true");
    theirs.push_back(ms_since(t1));
  }
  std::printf("true round trip: sandbox %.0f ms, docker run --rm %.0f ms (median of %d)\n", median(ours),
              median(theirs), rounds);

  // 10,000 files of 20 KiB in 100 folders.
  std::vector<FileEntry> files;
  files.reserve(10'000);
  for (int i = 0; i < 10'000; ++i) {
    std::string contents(20 * 1024, static_cast<char>('a' + i % 26));
    // For example, i = 1234 gives d034/f01234.txt. The remainder spreads the files evenly, 100 to
    // a folder.
    files.push_back({fmt::format("d{:03}/f{:05}.txt", i % 100, i), std::move(contents), 0644});
  }
  // The in-memory part of a capture: reading an archive of the same files.
  double read_ms = 0;
  {
    // Must come before `files` is moved into the volume below. Building the archive is not timed,
    // only reading it back.
    auto archive = tarn_engine::sandbox::docker::build_tar(files);
    if (!archive) {
      std::fprintf(stderr, "%s\n", archive.error().c_str());
      return 1;
    }
    std::vector<double> reads;
    for (int i = 0; i < 3; ++i) {
      const auto t0 = Clock::now();
      auto back = tarn_engine::sandbox::docker::read_tar(*archive);
      reads.push_back(ms_since(t0));
      if (!back || back->size() != 10'000) {
        std::fprintf(stderr, "reading the archive failed\n");
        return 1;
      }
    }
    read_ms = median(reads);
  }
  // Kept apart from the rounds' workspace, so a capture should find exactly the 10,000 files
  // written here.
  const std::string volume = "tarn-bench-cap-" + owner;
  auto prepared = tarn_test::run_async(
      io, box.prepare_volume(volume, "alpine:3", std::move(files), box.labels("workspace")),
      std::chrono::seconds(600));
  if (!prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().c_str());
    return 1;
  }
  std::vector<double> cap, cp;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    auto got = tarn_test::run_async(io, box.capture(volume, "alpine:3"), std::chrono::seconds(600));
    cap.push_back(ms_since(t0));
    if (!got || got->size() != 10'000) {
      std::fprintf(stderr, "capture failed\n");
      return 1;
    }
    const std::string holder = "tarn-bench-cp-" + owner;
    // The name is the same in each round, so the container must be removed before the next round
    // can create it again. Both steps fall outside the two timed spans.
    shell(
        fmt::format("{} create --name {} -v {}:/workspace alpine:3 true >/dev/null", docker, holder, volume));
    const auto t1 = Clock::now();
    shell(fmt::format("{} cp {}:/workspace/. - >/dev/null", docker, holder));
    cp.push_back(ms_since(t1));
    shell(fmt::format("{} rm -f {} >/dev/null", docker, holder));
  }
  std::printf(
      "capture of 10,000 files (200 MiB): sandbox %.0f ms (reading the archive in memory %.0f ms), "
      "docker cp %.0f ms (median of 3)\n",
      median(cap), read_ms, median(cp));
  (void)tarn_test::run_async(io, box.remove_volume(volume));
  (void)tarn_test::run_async(io, box.remove_volume("tarn-bench-" + owner));
  return 0;
}
