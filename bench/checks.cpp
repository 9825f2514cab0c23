// `run_check` (kind verify) of a shell project's `sh test.sh` on a
// 5,000-file workspace, p50 and p95: the flush, the two captures, the
// recorded operation, its output, the test report and the row with its event;
// beside `docker run --rm` of the same command on the same image and volume.
// Runs against the socket in TARN_DOCKER_SOCKET or the test suite's daemon
// (tests/support/docker/dockerd.sh start STATE).

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "domain/api/workspace.hpp"
#include "tarn-engine/src/agent/checks/run_check.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/checkpoints.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace agent = tarn_engine::agent;

// Prepares a task on a generated workspace, then times a check of it and a plain container run in
// turn, one pair per round. Setup goes strictly in order: open the engine, open the workspace,
// create and prepare the task, read its volume and image, capture its tree. The resulting Work
// value is carried through all rounds and also tells the plain run which volume and image to use.
// Any failed step ends the program with status 1, so figures are printed only when every round
// succeeded.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Sorts its own copy, so the caller's samples keep their order. The index is p times the count,
// capped at the last element: with 20 samples, 0.5 picks index 10 and 0.95 picks index 19, the
// slowest one. The list must not be empty.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Drives one coroutine on the io context until it gives its result, with a limit of 600 seconds in
// place of the helper's default.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  return tarn_test::run_async(io, std::move(aw), std::chrono::seconds(600));
}

// Returns the exit status, so that main can report and leave in one statement.
int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// A test run's usual few lines of output.
const char* TEST_SH = "echo 'test_add (test_calc.T) ... ok'\necho 'Ran 1 test in 0.001s'\necho OK\n";

}  // namespace

int main() {
  const std::string socket = tarn_test::bench_docker_socket();
  constexpr int FILES = 5000;
  constexpr int CALLS = 20;
  tarn_test::TempDir tmp("tarn-bench-checks");
  // One file fewer than FILES, since test.sh makes up the total. Each directory holds up to 100
  // files: number 4998 lands in src/d49/f4998.txt.
  for (int i = 0; i < FILES - 1; ++i)
    tarn_test::write_file(tmp / fmt::format("ws/src/d{}/f{}.txt", i / 100, i), fmt::format("file {}\n", i));
  tarn_test::write_file(tmp / "ws/test.sh", TEST_SH);

  boost::asio::io_context io;
  auto opened = run(io, tarn_engine::Engine::open(tmp / "data", "0.4.0",
                                                  tarn_engine::credentials::CredentialBackend::in_memory(),
                                                  std::vector<std::string>{socket}, std::nullopt));
  if (!opened) return fail(opened.error().message);
  auto engine = *opened;
  auto ws = run(io, engine->workspaces().open_workspace((tmp / "ws").string()));
  if (!ws) return fail(ws.error().message);
  tarn_domain::api::TaskCreateRequest req{
      .workspace_id = ws->workspace_id, .user_request = "bench", .client_command_id = "c1"};
  auto task = run(io, engine->tasks().create_task_with_image(req, nlohmann::json::object(), "alpine:3"));
  if (!task) return fail(task.error().message);
  // Preparation has to come before the query below, which expects a sandbox_workspaces row for
  // this task.
  auto prepared = run(io, engine->tasks().prepare_task(task->task_id));
  if (!prepared) return fail(prepared.error().message);

  agent::RunCtx ctx;
  ctx.task_id = task->task_id;
  ctx.toolchain = tarn_domain::api::Toolchain::shell;
  agent::Work work;
  // Yields the volume and image of the task, or a not-found error when it has no row.
  auto spec = [](tarn_engine::storage::Connection& c,
                 const std::string& task_id) -> tarn_engine::Result<std::pair<std::string, std::string>> {
    auto st = TRY(c.query("SELECT volume, image FROM sandbox_workspaces WHERE task_id = ?", task_id));
    if (!TRY(st.step())) return std::unexpected(tarn_engine::error::EngineError::not_found("no workspace"));
    return std::pair{st.row().text(0), st.row().text(1)};
  };
  auto found = run(io, engine->storage().read(spec, ctx.task_id));
  if (!found) return fail(found.error().message);
  work.volume = found->first;
  work.image = found->second;
  auto tree = run(io, agent::capture_tree(*engine, work));
  if (!tree) return fail(tree.error().message);
  // Tree and base start out equal, so the edits made in the loop are the only differences between
  // them.
  work.tree = *tree;
  work.base = *tree;

  std::vector<double> ours, plain;
  for (int i = 0; i < CALLS; ++i) {
    // One model edit per check, as between real finishes.
    work.tree.put("src/d0/f0.txt", fmt::format("edit {}\n", i), 0644);
    // The edit goes into the in-memory tree, so its path is marked as changed too. Both steps come
    // before the clock starts, and the text differs in each round so that no round repeats the
    // last content.
    work.mark_dirty("src/d0/f0.txt");
    auto t0 = Clock::now();
    auto r = run(io, agent::run_check(*engine, ctx, work, tarn_domain::api::CheckKind::verify));
    ours.push_back(ms_since(t0));
    if (!r) return fail(r.error().message);
    // A check that ends early or fails would give a misleading time, so the round counts only if
    // the outcome is PASSED and the report shows exactly one passed test, as the script prints.
    if (r->check.outcome != tarn_domain::api::CheckOutcome::PASSED || !r->check.tests ||
        r->check.tests->passed != 1)
      return fail("the check did not pass: " + r->output);

    t0 = Clock::now();
    // This blocks until the container has finished, so the time includes the start of the docker
    // client and the creation and removal of the container.
    const int rc = std::system(fmt::format("/usr/bin/docker -H unix://{} run --rm -v {}:/workspace -w "
                                           "/workspace {} sh test.sh >/dev/null 2>&1",
                                           socket, work.volume, work.image)
                                   .c_str());
    plain.push_back(ms_since(t0));
    if (rc != 0) return fail("docker run failed");
  }
  const double p50 = pct(ours, 0.5), p95 = pct(ours, 0.95);
  std::printf("run_check verify `sh test.sh`, %d files (%d checks): p50 %.1f ms, p95 %.1f ms\n", FILES, CALLS,
              p50, p95);
  std::printf("docker run --rm sh test.sh, same image and volume: p50 %.1f ms, p95 %.1f ms\n",
              pct(plain, 0.5), pct(plain, 0.95));
  // Compares the two medians; a value above 1 means that run_check took longer than the plain run.
  std::printf("ratio run_check / docker run (p50): %.2f\n", p50 / pct(plain, 0.5));
  // Lets go of this handle to the engine before the volume it worked on is removed.
  engine.reset();
  (void)std::system(
      fmt::format("/usr/bin/docker -H unix://{} volume rm -f {} >/dev/null 2>&1", socket, work.volume)
          .c_str());
  // The result of the volume removal is ignored, so a failed cleanup does not change the exit
  // status.
  return 0;
}
