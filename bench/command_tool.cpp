// The agent's "run_command" of `true` on a 5,000-file workspace through the
// whole tool path (flush, recorded operation, output tail, capture) beside
// `docker run --rm` of the same image and volume, with the flush and capture
// shares of a call. Runs against the socket in TARN_DOCKER_SOCKET or the test
// suite's daemon (tests/support/docker/dockerd.sh start STATE).

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "domain/api/workspace.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/command_runs.hpp"
#include "tarn-engine/src/agent/turns/checkpoints.hpp"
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

// Prepares one workspace, task and captured tree, then repeats ten rounds on that same state. A
// round times four things in order: the whole tool call, a flush alone, a capture alone, and a
// plain container run started through the shell. The Work object carries volume, image and tree
// between them, so it must be filled in before the first round. Engine coroutines are driven one
// at a time on a single io_context, and the first failure ends the program with exit code 1.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Sorts its own copy, so the caller's samples keep their order. The vector must not be empty. With
// an even count it takes the upper middle value: for 10 samples that is index 5, the sixth
// smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// An awaitable can only be moved, hence the std::move. The 600 seconds apply to each step
// separately, not to the whole benchmark.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  return tarn_test::run_async(io, std::move(aw), std::chrono::seconds(600));
}

// Returns the exit code instead of exiting, so main can return it and its locals, the temporary
// directory among them, are still destroyed.
int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  const std::string socket = tarn_test::bench_docker_socket();
  constexpr int FILES = 5000;
  constexpr int CALLS = 10;
  tarn_test::TempDir tmp("tarn-bench-command");
  // Spreads the files 100 to a directory: file 4999 lands in d49. File 0 in d0 is the one edited
  // in the rounds below.
  for (int i = 0; i < FILES; ++i)
    tarn_test::write_file(tmp / fmt::format("ws/src/d{}/f{}.txt", i / 100, i), fmt::format("file {}\n", i));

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
  auto prepared = run(io, engine->tasks().prepare_task(task->task_id));
  if (!prepared) return fail(prepared.error().message);

  agent::RunCtx ctx;
  ctx.task_id = task->task_id;
  agent::Work work;
  // TRY passes a failed query or step straight to the caller; a query without a row becomes
  // not_found. The column order in the SELECT decides which text is the volume and which the
  // image.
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
  // Tree and base start out equal, so the edits in the rounds are the only differences put in
  // here.
  work.tree = *tree;
  work.base = *tree;

  std::vector<double> tool, flushes, captures, plain;
  for (int i = 0; i < CALLS; ++i) {
    // One model edit per call, as between real commands.
    work.tree.put("src/d0/f0.txt", fmt::format("edit {}\n", i), 0644);
    // The edit is made before the clock starts. The round number in the text makes the content new
    // each time.
    work.mark_dirty("src/d0/f0.txt");
    auto t0 = Clock::now();
    auto r = run(io, agent::run_tool_access(*engine, ctx, work, "true", std::nullopt, std::nullopt));
    tool.push_back(ms_since(t0));
    // `true` prints nothing, so the expected text is the exit line alone. A call that returns any
    // other text also stops the run, since its time would not be comparable.
    if (!r || r->text != "exit code 0\n") return fail(r ? r->text : r.error().message);

    // A second edit with different wording gives the separate flush a change of its own, as the
    // tool call has already flushed the first.
    work.tree.put("src/d0/f0.txt", fmt::format("again {}\n", i), 0644);
    work.mark_dirty("src/d0/f0.txt");
    t0 = Clock::now();
    auto f = run(io, agent::flush(*engine, work));
    flushes.push_back(ms_since(t0));
    if (!f) return fail(f.error().message);
    t0 = Clock::now();
    auto c = run(io, agent::capture_tree(*engine, work));
    captures.push_back(ms_since(t0));
    if (!c) return fail(c.error().message);

    t0 = Clock::now();
    // This sample includes starting a shell and the docker client. A non-zero status covers both a
    // shell that could not run and a failed container.
    const int rc = std::system(
        fmt::format(
            "/usr/bin/docker -H unix://{} run --rm -v {}:/workspace -w /workspace {} true >/dev/null 2>&1",
            socket, work.volume, work.image)
            .c_str());
    plain.push_back(ms_since(t0));
    if (rc != 0) return fail("docker run failed");
  }
  const double t = median(tool), f = median(flushes), c = median(captures), p = median(plain);
  std::printf("run_command true, %d files (median of %d): %.1f ms per call\n", FILES, CALLS, t);
  // The shares divide medians of separate measurements: a 12 ms flush beside a 60 ms call prints
  // 20%.
  std::printf("  flush of one file: %.1f ms (%.0f%%), capture: %.1f ms (%.0f%%)\n", f, 100 * f / t, c,
              100 * c / t);
  std::printf("docker run --rm, same image and volume: %.1f ms per call\n", p);
  std::printf("ratio tool path / docker run: %.2f\n", t / p);
  engine.reset();
  (void)std::system(
      fmt::format("/usr/bin/docker -H unix://{} volume rm -f {} >/dev/null 2>&1", socket, work.volume)
          .c_str());
  return 0;
}
