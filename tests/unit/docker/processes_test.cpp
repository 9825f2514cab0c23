// Background processes on the suite's Docker daemon, in-process on a prepared
// task: reports of ended and running processes, a dev server met by the
// task's later command through the process network, stops, concurrent starts
// that keep the limit and one process network, and the close at the run's end.

#include "tarn-engine/src/processes/processes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <filesystem>

#include "domain/api/workspace.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/sandbox/docker/connection.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/sandbox/docker/wire.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace processes_test {
namespace {

namespace asio = boost::asio;
using tarn_engine::Engine;
using tarn_engine::Result;
using tarn_engine::processes::NetClass;
using tarn_engine::processes::Report;
using namespace std::chrono_literals;

// Handlers queued on io_ advance when something drives that context: a call to run, or a loop in
// the test itself. Between such calls the coroutines placed on it stand still.
class DockerProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // A throw from the socket lookup becomes a fatal failure, so SetUp ends here with engine_
    // still null.
    ASSERT_NO_THROW(socket_ = tarn_test::test_docker_socket());
    tarn_test::write_file(tmp_ / "ws" / "README.md", "# project\n");
    auto e = tarn_test::run_async(
        io_,
        Engine::open(tmp_ / "data", "0.4.0", tarn_engine::credentials::CredentialBackend::in_memory(),
                     std::vector<std::string>{socket_}, std::nullopt),
        120s);
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
    auto ws = run(engine_->workspaces().open_workspace((tmp_ / "ws").string()));
    ASSERT_TRUE(ws) << ws.error().message;
    tarn_domain::api::TaskCreateRequest req{
        .workspace_id = ws->workspace_id, .user_request = "work", .client_command_id = "c1"};
    auto task = run(engine_->tasks().create_task_with_image(req, nlohmann::json::object(), "alpine:3"));
    ASSERT_TRUE(task) << task.error().message;
    task_ = task->task_id;
    auto prepared = run(engine_->tasks().prepare_task(task_), 120s);
    ASSERT_TRUE(prepared) << prepared.error().message;
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a fatal failure in SetUp too, and before the engine was
    // opened there is nothing to close.
    if (!engine_) return;
    // Closing comes first because Docker refuses to remove a volume that a container still uses,
    // even with -f. Some tests have closed the task's processes already, so a second close has to
    // be harmless.
    run(procs().processes_close(task_));
    // The inner listing finds the volumes by the task's label. With no match, "volume rm" gets no
    // argument and fails; the redirect hides that and the exit status is ignored.
    const std::string cmd = fmt::format(
        "docker -H unix://{0} volume rm -f $(docker -H unix://{0} volume ls -q --filter label=tarn.task={1}) "
        ">/dev/null 2>&1",
        socket_, task_);
    engine_.reset();
    (void)std::system(cmd.c_str());
  }
  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds limit = 120s) {
    return tarn_test::run_async(io_, std::move(aw), limit);
  }
  void run(asio::awaitable<void> aw) { tarn_test::run_async(io_, std::move(aw), 120s); }
  tarn_engine::processes::Processes& procs() { return engine_->processes(); }
  // Tests choose yield by what they want to see: a large one lets a short command end within the
  // start, a small one returns while the command still runs.
  Result<Report> start(const std::string& command, std::uint32_t yield) {
    return run(procs().process_start(task_, command, std::nullopt, yield));
  }
  // Asks the daemon itself instead of the engine's own list, so a test can tell a removed
  // container from one merely forgotten. A failed inspect reads as false as well.
  bool container_exists(const std::string& id) {
    auto docker = run(engine_->docker().sandbox());
    auto seen = run((*docker)->inspect(id));
    return seen && seen->exists;
  }

  // Members are destroyed in reverse order, so engine_ goes before io_, and the directory holding
  // its data goes last. Keep tmp_ first and engine_ after io_.
  tarn_test::TempDir tmp_{"tarn-procs"};
  std::string socket_;
  asio::io_context io_;
  std::shared_ptr<Engine> engine_;
  std::string task_;
};

TEST_F(DockerProcesses, ReportsOfEndedAndRunningProcesses) {
  auto ended = start("echo hi; echo err; exit 3", 20);
  ASSERT_TRUE(ended) << ended.error().message;
  // Output of both streams arrives as one text in the order it was written, and the shell's own
  // exit status, 3, is the one reported.
  EXPECT_EQ(ended->text, "p1 ended with exit code 3.\nOutput:\nhi\nerr\n");
  EXPECT_TRUE(ended->ended);
  // Reported ended, it is gone with its container.
  auto again = run(procs().process_read(task_, "p1", 0));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "no background process p1; start_process returns the ids");

  // A dev server, reached by the task's next command on localhost.
  auto server = start("echo ready; exec busybox httpd -f -p 8080 -h /workspace", 1);
  ASSERT_TRUE(server) << server.error().message;
  // The id is p2 although p1 is gone: numbers are not handed out again. The report quotes the
  // command, then gives the state, then the output so far.
  EXPECT_EQ(server->text,
            "Started p2 in the background: echo ready; exec busybox httpd -f -p 8080 -h /workspace\nStill "
            "running.\nOutput:\nready\n");
  const auto live = procs().live_process_containers();
  // Two containers: the server's own and the one that holds the process network, which the next
  // lines look up. The container of p1 no longer counts.
  EXPECT_EQ(live.size(), 2u);
  const auto net = procs().process_net(task_, NetClass::none);
  ASSERT_TRUE(net);
  EXPECT_TRUE(live.contains(*net));
  // A plan of another class keeps its own network.
  EXPECT_FALSE(procs().process_net(task_, NetClass::egress));
  EXPECT_FALSE(procs().process_net(task_, NetClass::full));
  tarn_domain::api::OperationRunRequest req{task_, "wget -qO- http://127.0.0.1:8080/README.md", std::nullopt,
                                            tarn_engine::util::new_id("cc")};
  auto fetched = run(engine_->operations().run_operation(req, tarn_engine::CancellationToken()));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->status, tarn_domain::api::OperationStatus::SUCCEEDED);
  auto page = run(engine_->operations().operation_output(fetched->operation_id, "0", 1000));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->text, "# project\n");

  auto quiet = run(procs().process_read(task_, "p2", 0));
  ASSERT_TRUE(quiet) << quiet.error().message;
  // "ready" was handed over by the start's report, and a read returns what came after the last
  // report, so nothing is left to show.
  EXPECT_EQ(quiet->text, "p2 is still running.\n(no new output)");
  auto stopped = run(procs().process_stop(task_, "p2"));
  ASSERT_TRUE(stopped) << stopped.error().message;
  // 137 is 128 + 9, the status of a process ended by SIGKILL.
  EXPECT_EQ(*stopped, "Stopped p2.\np2 ended with exit code 137.\n(no new output)");
  auto unknown = run(procs().process_stop(task_, "p2"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no background process p2");
  // The process network stays until the run ends.
  EXPECT_EQ(procs().live_process_containers(), std::set<std::string>{*net});
  // After the close both views must agree: the engine lists no container or network for the task,
  // and the daemon no longer knows the network's container.
  run(procs().processes_close(task_));
  EXPECT_TRUE(procs().live_process_containers().empty());
  EXPECT_FALSE(procs().process_net(task_, NetClass::none));
  EXPECT_FALSE(container_exists(*net));
}

TEST_F(DockerProcesses, ConcurrentStartsKeepTheLimitAndOneNetwork) {
  // Nine slots, one more than the limit of 8. Each holds a placeholder error until its coroutine
  // writes the real result; the vector must not grow meanwhile, since the coroutines keep pointers
  // into it.
  std::vector<Result<Report>> results(9, std::unexpected(tarn_engine::error::EngineError::cancelled()));
  int done = 0;
  for (auto& slot : results) {
    // The lambda captures nothing and takes everything as parameters: those are kept in the
    // coroutine's frame, while the lambda object dies at the end of each loop round, and captures
    // would die with it.
    auto one = [](tarn_engine::processes::Processes* p, std::string task, Result<Report>* slot,
                  int* done) -> asio::awaitable<void> {
      *slot = co_await p->process_start(task, "exec sleep 600", std::nullopt, 1);
      ++*done;
    };
    asio::co_spawn(io_, one(&procs(), task_, &slot, &done), asio::detached);
  }
  const auto until = std::chrono::steady_clock::now() + 180s;
  // An earlier run may have left the context stopped, and a stopped context returns at once
  // without running handlers. The short waits below let the deadline be checked even when no
  // handler is ready.
  io_.restart();
  while (done < 9 && std::chrono::steady_clock::now() < until) io_.run_one_for(50ms);
  ASSERT_EQ(done, 9);
  int started = 0, refused = 0;
  for (const auto& r : results) {
    if (r) {
      ++started;
      EXPECT_FALSE(r->ended) << r->text;
    } else {
      ++refused;
      EXPECT_EQ(r.error().message, "at most 8 background processes; stop one first");
    }
  }
  EXPECT_EQ(started, 8);
  EXPECT_EQ(refused, 1);
  // 9 is 8 processes plus one shared network container. Had each start made its own network, there
  // would be 16.
  EXPECT_EQ(procs().live_process_containers().size(), 9u);
  EXPECT_TRUE(procs().has_processes(task_));
  EXPECT_TRUE(procs().any_registered());
}

// A process rewriting a file in place, one whole version per write, is held
// still while the task is captured: each capture holds one whole version,
// and the process runs on after it.
TEST_F(DockerProcesses, CaptureHoldsTheProcessesStill) {
  // Each dd copies 1048576 bytes as a single block, and conv=notrunc keeps the file at full length
  // between versions, so it is never seen emptied. "ready" is printed after the first whole
  // version is in place, before the endless loop begins.
  const std::string writer =
      "head -c 1048576 /dev/zero | tr '\\0' A > a.bin && head -c 1048576 /dev/zero | tr '\\0' B > b.bin && "
      "dd if=a.bin of=big.txt bs=1048576 2>/dev/null && echo ready && while :; do "
      "dd if=b.bin of=big.txt bs=1048576 conv=notrunc 2>/dev/null; "
      "dd if=a.bin of=big.txt bs=1048576 conv=notrunc 2>/dev/null; done";
  auto started = start(writer, 30);
  ASSERT_TRUE(started) << started.error().message;
  // The start may return before the files are built. Each read replaces the report with newer
  // output, so the loop stops at the report that holds "ready" instead of reading past it.
  for (int i = 0; i < 100 && started->text.find("ready") == std::string::npos; ++i) {
    started = run(procs().process_read(task_, "p1", 1));
    ASSERT_TRUE(started) << started.error().message;
  }
  ASSERT_NE(started->text.find("ready"), std::string::npos) << started->text;

  // 1 << 20 is 1048576, the size the writer uses. These are the digests of the two whole versions;
  // a file with both letters in it matches neither.
  const std::string whole_a = tarn_engine::util::digest_hex(std::string_view(std::string(1 << 20, 'A')));
  const std::string whole_b = tarn_engine::util::digest_hex(std::string_view(std::string(1 << 20, 'B')));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto info = run(engine_->tasks().capture_task(task_, "sum"));
    ASSERT_TRUE(info) << info.error().message;
    auto digest = run(engine_->storage().read(
        [](tarn_engine::storage::Connection& c, auto& id) {
          return c.query_one<std::string>(
              "SELECT after_digest FROM candidate_files WHERE candidate_id = ? AND path = 'big.txt'", id);
        },
        info->candidate_id));
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_TRUE(*digest == whole_a || *digest == whole_b) << "a torn read";
  }
  // Every container of the task runs again.
  auto docker = run(engine_->docker().sandbox());
  ASSERT_TRUE(docker);
  for (const auto& id : procs().live_process_containers()) {
    auto seen = run((*docker)->api().call("GET", "/containers/" + id + "/json"));
    ASSERT_TRUE(seen) << seen.error().text;
    const auto state = nlohmann::json::parse(seen->body)["State"];
    // Docker reports a paused container as running too, so both fields are needed: Running alone
    // would not show one left paused. The list includes the network's container.
    EXPECT_EQ(state["Paused"], false) << id;
    EXPECT_EQ(state["Running"], true) << id;
  }
}

}  // namespace

namespace {

// A registered background process keeps the egress proxy and its network
// through a sandbox clean-up, with no run busy and no command in flight;
// once the task's processes are closed, the next clean-up removes both.
TEST_F(DockerProcesses, ARegisteredProcessSparesTheProxyFromTheCleanUp) {
  auto docker_r = run(engine_->docker().sandbox());
  ASSERT_TRUE(docker_r) << docker_r.error().message;
  auto docker = *docker_r;
  // Drops the prefix and its separator, leaving the unique part that both names below share.
  const std::string s = tarn_engine::util::new_id("x").substr(2);
  // The test makes the proxy container and the network by hand, with the labels the sandbox gives
  // its own "egress" resources. The container is created but not started.
  const nlohmann::json labels = tarn_engine::sandbox::docker::labels_json(docker->labels("egress"));
  auto made = run(docker->api().call(
      "POST", "/containers/create?name=tarn-egress-" + s,
      nlohmann::json({{"Image", "alpine:3"}, {"Cmd", {"sleep", "600"}}, {"Labels", labels}}).dump(),
      "application/json"));
  ASSERT_TRUE(made) << made.error().text;
  const std::string proxy = nlohmann::json::parse(made->body).value("Id", "");
  auto net = run(docker->api().call(
      "POST", "/networks/create",
      nlohmann::json({{"Name", "tarn-net-" + s}, {"Internal", true}, {"Labels", labels}}).dump(),
      "application/json"));
  ASSERT_TRUE(net) << net.error().text;
  // Looks the network up by name in the daemon; an error answer of whatever kind counts as absent.
  auto network_exists = [&] {
    return static_cast<bool>(run(docker->api().call("GET", "/networks/tarn-net-" + s)));
  };

  auto started = start("exec sleep 600", 1);
  ASSERT_TRUE(started) << started.error().message;
  // Fatal on purpose: without a registered process the clean-up that follows would prove nothing
  // about sparing.
  ASSERT_TRUE(procs().any_registered());
  auto spared = run(engine_->operations().cleanup_sandbox());
  ASSERT_TRUE(spared) << spared.error().message;
  EXPECT_TRUE(container_exists(proxy));
  EXPECT_TRUE(network_exists());

  run(procs().processes_close(task_));
  EXPECT_FALSE(procs().any_registered());
  // The same call as before with one thing changed, the closed processes, so the removal can be
  // put down to that.
  auto cleared = run(engine_->operations().cleanup_sandbox());
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_FALSE(container_exists(proxy));
  EXPECT_FALSE(network_exists());
}

}  // namespace
}  // namespace processes_test
