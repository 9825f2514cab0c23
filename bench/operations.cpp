// Operation figures: "operation.run" of `true` on an engine opened in-process
// (plan, rows, container, follow, recorded result), p50 and p95, beside
// `docker run --rm alpine:3 true`; and "operation.output" pages per second
// reading a 7 MiB output through (as large as the daemon's log keeps whole). Runs against the socket in
// TARN_DOCKER_SOCKET or the test suite's daemon.
#include "tarn-engine/src/operations/operations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes the vector by value, so sorting leaves the caller's order alone. The index is p times the
// size, rounded down and capped at the last element: with 20 timings p50 is index 10, the 11th
// smallest, and p95 is index 19, the largest. The vector must not be empty, as size() - 1 would
// wrap around.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

// Prepares a task with a volume by hand, times short operations against the docker CLI, then times
// paging through one large output. The engine's coroutines are driven to completion one at a time
// on this thread's io_context, so the timings include no overlap between requests.
int main() {
  const std::string socket = tarn_test::bench_docker_socket();
  boost::asio::io_context io;
  tarn_test::TempDir tmp("tarn-bench-ops");
  tarn_test::write_file(tmp / "ws" / "a.txt", "a\n");
  auto opened =
      tarn_test::run_async(io,
                           tarn_engine::Engine::open(tmp / "data", "0.4.0",
                                                     tarn_engine::credentials::CredentialBackend::in_memory(),
                                                     std::vector<std::string>{socket}, std::nullopt),
                           std::chrono::seconds(120));
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  auto engine = *opened;
  auto ws = tarn_test::run_async(io, engine->workspaces().open_workspace((tmp / "ws").string()));
  tarn_domain::api::TaskCreateRequest r{ws->workspace_id, "bench", "cc-bench"};
  auto task = tarn_test::run_async(io, engine->tasks().create_task(r, tarn_domain::json::to_value(r)));
  // The name carries the task id and epoch 1. The same name and epoch go into the
  // sandbox_workspaces row below, so the three must change together.
  const std::string volume = "tarn-ws-" + task->task_id + "-e1";
  auto docker = tarn_test::run_async(
      io, tarn_engine::sandbox::docker::DockerSandbox::connect(socket, engine->install_id()));
  (void)tarn_test::run_async(
      io, (*docker)->api().call("POST", "/volumes/create", fmt::format(R"({{"Name":"{}"}})", volume),
                                "application/json"));
  // The task's state and its workspace row are written straight into the database, in place of
  // preparing a sandbox. Nothing here copies a.txt into the volume; the commands run below read no
  // workspace files.
  tarn_test::sql(tmp / "data",
                 fmt::format("UPDATE tasks SET state = 'RUNNING' WHERE id = '{}'", task->task_id));
  tarn_test::sql(tmp / "data",
                 fmt::format("INSERT INTO sandbox_workspaces (volume, task_id, epoch, snapshot_id, image, "
                             "image_digest, state, created_at_ms) VALUES ('{}', '{}', 1, '{}', "
                             "'alpine:3', 'x', 'ready', 0)",
                             volume, task->task_id, task->snapshot_id));

  auto& ops = engine->operations();
  // Runs one command in the prepared task and waits up to 300 seconds for its result. Each call
  // makes a new id, so repeated runs of the same command do not share one. The caller has to check
  // the result before using it.
  auto run_op = [&](const std::string& command) {
    tarn_domain::api::OperationRunRequest req{task->task_id, command, std::nullopt,
                                              tarn_engine::util::new_id("cc")};
    return tarn_test::run_async(io, ops.run_operation(req, tarn_engine::CancellationToken()),
                                std::chrono::seconds(300));
  };
  const int rounds = 20;
  std::vector<double> ours, theirs;
  (void)run_op("true");  // warm-up
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    auto done = run_op("true");
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().message.c_str());
      return 1;
    }
    ours.push_back(ms_since(t0));
  }
  // Uses the same socket as the engine, so both sides are measured against one daemon. The timing
  // also covers the shell that std::system starts and the CLI's own startup.
  const std::string cli = fmt::format("/usr/bin/docker -H unix://{} run --rm alpine:3 true", socket);
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    if (std::system(cli.c_str()) != 0) return 1;
    theirs.push_back(ms_since(t0));
  }
  std::printf("operation.run true: p50 %.1f ms, p95 %.1f ms (%d runs)\n", pct(ours, 0.5), pct(ours, 0.95),
              rounds);
  std::printf("docker run --rm alpine:3 true: p50 %.1f ms, p95 %.1f ms\n", pct(theirs, 0.5),
              pct(theirs, 0.95));

  // Long lines: the daemon's log (8 MB of JSON records) keeps all of it.
  auto big = run_op("head -c 7340032 /dev/zero | tr '\\000' a");
  // The output is 7 x 1,048,576 = 7,340,032 letters without a line break.
  if (!big) return 1;
  int pages = 0;
  const auto t0 = Clock::now();
  // Reads the whole output five times. At 262,144 bytes a page, one pass takes at least 28 pages,
  // so five take at least 140.
  for (int pass = 0; pass < 5; ++pass) {
    std::string offset = "0";
    while (true) {
      auto page = tarn_test::run_async(io, ops.operation_output(big->operation_id, offset, 262'144));
      if (!page) return 1;
      ++pages;
      // The next request starts where the answer says, not at a computed position, so a page
      // shorter than the limit skips nothing.
      offset = page->next_offset;
      if (page->eof) break;
    }
  }
  const double secs = ms_since(t0) / 1000.0;
  std::printf("operation.output over %s bytes: %.0f pages/s (%d pages of at most 256 KiB)\n",
              big->output_bytes.c_str(), pages / secs, pages);
  engine.reset();
  // The volume lives in the daemon, outside the temporary folder, so it needs its own removal.
  // This second sandbox object reuses the existing connection's API for that call.
  auto c = tarn_engine::sandbox::docker::DockerSandbox((*docker)->api(), "", socket);
  (void)tarn_test::run_async(io, c.remove_volume(volume));
  return 0;
}
