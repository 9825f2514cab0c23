// "operation.run" of `true` on the local (bubblewrap) runtime, on an engine
// opened in-process (plan, rows, scratch folders, profile, sandbox, drain,
// blob and result), median and p95, beside a bare `bwrap ... true` with the
// same confinement flags (started directly, without a shell in front), and
// beside the same running `dash -lc true`, the
// login shell every command goes through; and beside the command line the
// engine itself builds for this task's operation (its confinement of the
// copy, seccomp program, loopback namespace), started and reaped with no
// bookkeeping: the floor of the sandbox itself. The Docker figure beside it
// is bench_operations'.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/figures.hpp"
#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/platform/net_namespace.hpp"
#include "tarn-engine/src/platform/sandbox_exec.hpp"
#include "tarn-engine/src/sandbox/local/copies.hpp"
#include "tarn-engine/src/sandbox/macos/runner.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes the value at index floor(p * n), capped at the last one, without interpolating. With 40
// runs the median is index 20, the 21st smallest, and p95 is index 38, the second largest. The
// list must not be empty, since size() - 1 would wrap. It is passed by value, so sorting leaves
// the caller's order alone.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  // Shared by all four series, so their medians and p95 values come from equally many samples.
  constexpr int RUNS = 40;
  tarn_test::TempDir tmp("tarn-bench-local-ops", "/var/tmp/tarn-sandbox-tests");
  tarn_test::write_file(tmp / "ws" / "a.txt", "a\n");
  // Both are set before the engine opens, so whatever reads them later in this process sees these
  // values. With HOME in the temporary folder, a login shell that inherits it does not run the
  // user's own ~/.profile.
  setenv("SHELL", "/usr/bin/dash", 1);
  setenv("HOME", tmp.path().c_str(), 1);
  boost::asio::io_context io;
  // The engine runs inside this process, with credentials held in memory and a socket path in the
  // temporary folder that nothing here creates.
  auto opened = tarn_test::run_async(
      io,
      tarn_engine::Engine::open(tmp / "data", "0.4.0",
                                tarn_engine::credentials::CredentialBackend::in_memory(),
                                std::vector<std::string>{(tmp / "none.sock").string()}, std::nullopt),
      std::chrono::seconds(120));
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  auto engine = *opened;
  (void)tarn_test::run_async(
      io, engine->local_sandbox().configure_sandbox(tarn_domain::api::LocalRuntime::macos));
  auto ws = tarn_test::run_async(io, engine->workspaces().open_workspace((tmp / "ws").string()));
  tarn_domain::api::TaskCreateRequest r{ws->workspace_id, "bench", "cc-bench"};
  auto task = tarn_test::run_async(io, engine->tasks().create_task(r, tarn_domain::json::to_value(r)));
  // Preparing the task is finished before the first run, so its cost stays out of the operation
  // figures.
  auto prepared =
      tarn_test::run_async(io, engine->tasks().prepare_task(task->task_id), std::chrono::seconds(120));
  if (!prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().message.c_str());
    return 1;
  }
  // Each call makes a new id, so no two runs send the same request, and a new cancellation token.
  // The wait for the result is part of the call, so timing the call times the whole operation.
  auto run_op = [&] {
    tarn_domain::api::OperationRunRequest req{task->task_id, "true", std::nullopt,
                                              tarn_engine::util::new_id("cc")};
    return tarn_test::run_async(io, engine->operations().run_operation(req, tarn_engine::CancellationToken()),
                                std::chrono::seconds(60));
  };
  (void)run_op();  // warm-up
  // Filled one entry per run, after the warm-up above has taken the first-use costs.
  std::vector<double> ours, bare;
  for (int i = 0; i < RUNS; ++i) {
    const auto t0 = Clock::now();
    auto done = run_op();
    // The missing result is tested first because the status can be read only from a result that
    // exists. Any run that did not succeed ends the benchmark, so no failed run enters the median.
    if (!done || done->status != tarn_domain::api::OperationStatus::SUCCEEDED) {
      std::fprintf(stderr, "operation.run failed: %s\n",
                   done ? "not SUCCEEDED" : done.error().message.c_str());
      return 1;
    }
    ours.push_back(ms_since(t0));
  }
  // Started directly, as the engine starts its own, with no shell in front.
  const std::vector<std::string> bwrap{"/usr/bin/bwrap",
                                       "--ro-bind",
                                       "/",
                                       "/",
                                       "--dev",
                                       "/dev",
                                       "--proc",
                                       "/proc",
                                       "--ro-bind",
                                       "/proc/sys",
                                       "/proc/sys",
                                       "--unshare-pid",
                                       "--unshare-ipc",
                                       "--die-with-parent",
                                       "--cap-drop",
                                       "ALL",
                                       "--unshare-net",
                                       "--bind",
                                       "/tmp",
                                       "/tmp",
                                       "--"};
  // Copies the base command line and appends the command after its closing "--", which ends
  // bwrap's own options, so that "-lc" below reaches dash and not bwrap. bwrap applies mount
  // options in order: the read-only root has to come first, or it would cover the /dev, /proc and
  // /tmp mounts that follow it.
  const auto with = [&](std::vector<std::string> command) {
    std::vector<std::string> argv = bwrap;
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  };
  // Built before the loop, so the samples hold only the start of the sandbox and the wait for its
  // end.
  const auto bare_true = with({"/bin/true"});
  for (int i = 0; i < RUNS; ++i) {
    const auto t0 = Clock::now();
    if (tarn_bench::spawn_wait(bare_true) != 0) return 1;
    bare.push_back(ms_since(t0));
  }
  // The same sandbox running the command as every operation does, through a
  // login shell ("-lc"): what the shell's start-up files cost on top.
  const auto shell = with({"/usr/bin/dash", "-lc", "true"});
  // Same flags as the bare series; only the command differs, so the gap between the two medians is
  // the cost of the login shell.
  std::vector<double> login;
  for (int i = 0; i < RUNS; ++i) {
    const auto t0 = Clock::now();
    if (tarn_bench::spawn_wait(shell) != 0) return 1;
    login.push_back(ms_since(t0));
  }
  // The engine's own command line for this task, run with nothing around it.
  auto volume_q = [](tarn_engine::storage::Connection& c, const std::string& task_id) {
    // The volume's name is looked up by task id, which ties the floor below to the same copy that
    // the operations above ran in.
    return c.query_one<std::string>("SELECT volume FROM sandbox_workspaces WHERE task_id = ?", task_id);
  };
  auto volume = tarn_test::run_async(io, engine->storage().read(volume_q, task->task_id));
  // A failed read leaves workdir empty, so the single check below covers the read as well as the
  // workdir itself.
  auto workdir = volume ? tarn_engine::local_sandbox::macos_workdir(*volume) : std::nullopt;
  // The scratch folders and the network namespace are made once and reused by all the floor runs,
  // so making them is not part of the floor. Both have to live until the loop ends, since every
  // start uses them.
  auto scratch = tarn_engine::sandbox::macos::Scratch::create(tmp / "floor-scratch");
  auto ns = tarn_engine::platform::NetNamespace::create();
  if (!workdir || !scratch || !ns) {
    std::fprintf(stderr, "could not set up the sandbox floor\n");
    return 1;
  }
  // Builds the command line for the same "true" that operation.run was given. It too happens once,
  // outside the timing, so the floor leaves out the cost of building it.
  auto built = tarn_engine::sandbox::macos::build_command_in(
      *workdir, "true", {}, scratch->tmp, scratch->cache, std::nullopt, tmp.path(),
      tarn_engine::sandbox::macos::HostEnv::current(), tmp / "ws");
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  // Carries the built working directory and environment together with the handle of the namespace
  // made above; ns keeps ownership of that handle.
  const tarn_engine::platform::SandboxExecOptions options{
      .cwd = built->cwd, .env = built->env, .loopback = ns->get()};
  std::vector<double> floor;
  for (int i = 0; i < RUNS; ++i) {
    const auto t0 = Clock::now();
    // The clock covers the start, the wait and the release of the child's resources, but no
    // database rows, output handling or result.
    auto child = tarn_engine::platform::sandbox_exec(built->sandbox_exec_args, options);
    if (!child) {
      std::fprintf(stderr, "%s\n", child.error().c_str());
      return 1;
    }
    int status = 0;
    // Tries again when a signal interrupts the wait, so the status examined below is that of an
    // ended child.
    while (waitpid(child->pid, &status, 0) < 0) {
    }
    // Released only after the child has been reaped, and before the clock stops, so the clean-up
    // counts towards the floor.
    child->placeholders.reset();
    // The caller owns these three descriptors. Without closing them here, 40 runs would leave 120
    // open. Nothing is read from out or err, which suits "true", a command that prints nothing.
    close(child->out), close(child->err), close(child->status);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a child
    // killed by a signal ends the benchmark like one with a non-zero status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    floor.push_back(ms_since(t0));
  }

  fmt::print("operation.run true (local runtime): median {:.2f} ms, p95 {:.2f} ms ({} runs)\n",
             pct(ours, 0.5), pct(ours, 0.95), RUNS);
  fmt::print("bare bwrap true:                    median {:.2f} ms, p95 {:.2f} ms\n", pct(bare, 0.5),
             pct(bare, 0.95));
  fmt::print("bare bwrap dash -lc true:           median {:.2f} ms, p95 {:.2f} ms\n", pct(login, 0.5),
             pct(login, 0.95));
  fmt::print("the engine's own sandbox command:   median {:.2f} ms, p95 {:.2f} ms\n", pct(floor, 0.5),
             pct(floor, 0.95));
  // The series run one after another, not in pairs, so medians are divided rather than single
  // runs. An operation median of 30 ms against 5 ms for bare bwrap would print 6.00.
  fmt::print(
      "ratio of medians: {:.2f} (to bwrap true), {:.2f} (to bwrap dash -lc true), {:.2f} (to the engine's "
      "own sandbox command)\n",
      pct(ours, 0.5) / pct(bare, 0.5), pct(ours, 0.5) / pct(login, 0.5), pct(ours, 0.5) / pct(floor, 0.5));
  engine.reset();
  return 0;
}
