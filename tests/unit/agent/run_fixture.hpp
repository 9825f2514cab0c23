// An engine opened in-process with one workspace, a stored OpenRouter key and
// a stand-in Docker daemon, whose runs are driven by a test driver: each run
// moves its task to RUNNING, then waits until the test releases it (or its
// token is cancelled) and ends as the test scripted.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "domain/api/agent_requests.hpp"
#include "domain/api/events.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"

namespace agent_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using tarn_domain::api::AgentRunInfo;
using tarn_domain::api::AgentStartRequest;
using tarn_engine::Engine;
using tarn_engine::Result;
using tarn_engine::agent::Ending;
using tarn_engine::agent::RunCtx;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path names the model that a request without a model_id is bound to, and "tools" has to
    // be among its parameters for the start's model check.
    provider_.on(
        "/models/anthropic/claude-sonnet-5.5/endpoints",
        tarn_test::Reply::json(200, R"({"data":{"endpoints":[{"supported_parameters":["tools"]}]}})"));
    fs::create_directories(root());
    docker_ = std::make_unique<tarn_test::FakeDocker>((tmp_ / "d.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
    // Comes after docker_ is built, because reopen without arguments reads docker_->path().
    reopen();
    auto info = run(engine_->workspaces().open_workspace(root().string()));
    ASSERT_TRUE(info) << info.error().message;
    ws_ = info->workspace_id;
  }
  void TearDown() override {
    // The gates are opened first; settle would otherwise wait its full 30 seconds on runs still
    // parked there and fail the test.
    release_all();
    settle();
  }
  void reopen(std::vector<std::string> sockets = {}) {
    // Work the old engine still has in flight (a run's teardown, say) holds it,
    // and with it the data directory's lock, until that work has run out.
    std::weak_ptr<Engine> old = engine_;
    // Drops just the fixture's own reference. On the first call the weak pointer is empty and
    // already expired, so until returns at once.
    engine_.reset();
    until([&] { return old.expired(); });
    if (sockets.empty()) sockets.push_back(docker_->path());
    auto e = tarn_test::run_async(
        io_,
        Engine::open(data(), "0.4.0", tarn_engine::credentials::CredentialBackend::in_memory(), sockets,
                     provider_.base_url()),
        std::chrono::seconds(300));
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
    // The in-memory secret store lives as long as one engine.
    auto key = run(engine_->credentials().set_credential("openrouter", "sk-or-test"));
    ASSERT_TRUE(key) << key.error().message;
    // Driver and hook belong to one engine object, so each reopen has to install them again.
    engine_->agent_runs().use_driver(
        [this](Engine& engine, const RunCtx& ctx, bool resumed) { return drive(engine, ctx, resumed); });
    engine_->agent_runs().use_fault_hook([this](std::string_view step) -> Result<void> {
      // The step is noted before the fault lookup, so a step that is made to fail still shows up
      // in steps_.
      steps_.emplace_back(step);
      if (auto it = faults_.find(std::string(step)); it != faults_.end())
        return std::unexpected(tarn_engine::error::EngineError::invalid(it->second));
      return tarn_engine::ok();
    });
  }

  // The test driver.
  asio::awaitable<Result<Ending>> drive(Engine& engine, const RunCtx& ctx, bool) {
    using namespace asio::experimental::awaitable_operators;
    // Noted before the first wait, so settle also covers a run whose state moves fail below.
    driven_.push_back(ctx.task_id);
    // Each move has its own read and transaction: the second one must pass the state_version left
    // by the first, not the one read before it.
    for (auto target : {tarn_domain::api::TaskState::PREPARING, tarn_domain::api::TaskState::RUNNING}) {
      auto row = co_await engine.tasks().get_task(ctx.task_id);
      if (!row) co_return std::unexpected(row.error());
      auto tx_r = co_await engine.storage().write_tx();
      if (!tx_r) co_return std::unexpected(tx_r.error());
      auto move = [](tarn_engine::storage::Connection& c, auto& id, auto& v, auto& target) {
        return tarn_engine::tasks::transition(c, id, v, target);
      };
      auto moved = co_await tx_r->run(move, ctx.task_id, row->state_version, target);
      if (!moved) co_return std::unexpected(moved.error());
      auto committed = co_await tx_r->commit();
      if (!committed) co_return std::unexpected(committed.error());
    }
    auto& gate = gates_[ctx.task_id];
    // With its expiry at the end of time the timer does not fire by itself; cancelling it is what
    // opens the gate.
    gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                asio::steady_timer::time_point::max());
    // A second owner keeps the timer alive during the wait even if the map entry is replaced by a
    // later drive of the same task.
    auto keep = gate;
    boost::system::error_code ec;
    // A release may come before the gate exists, as when finish directly follows start. released_
    // remembers it, and the wait is skipped.
    if (!released_.contains(ctx.task_id))
      co_await (keep->async_wait(asio::redirect_error(asio::use_awaitable, ec)) || ctx.cancel.cancelled());
    // The scripted ending is returned whichever side of the wait finished, so turning a cancelled
    // run into CANCELLED is left to the run task.
    auto it = scripts_.find(ctx.task_id);
    if (it != scripts_.end()) co_return it->second;
    co_return next_;
  }
  void release(const std::string& task_id) {
    released_.insert(task_id);
    if (auto it = gates_.find(task_id); it != gates_.end() && it->second) it->second->cancel();
  }
  void release_all() {
    for (auto& [id, gate] : gates_)
      if (gate) gate->cancel();
  }
  // Runs the io_context until `done` holds (or fails the test after 30 s).
  template <class F>
  void until(F done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "timed out";
        return;
      }
      // A context that ran out of work is stopped and would return at once until restarted. The 50
      // ms slice lets done be checked again even when no handler runs, as with a condition on the
      // clock.
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(50));
    }
  }
  // Every run task has ended.
  void settle() {
    // reopen can fail before engine_ is set, and TearDown still comes here.
    if (!engine_) return;
    until([&] {
      for (const auto& id : driven_)
        if (engine_->agent_runs().is_running(id)) return false;
      return true;
    });
  }
  void finish(const std::string& task_id) {
    release(task_id);
    // Waits for the run to leave the running map; "teardown.done" may be noted only after that.
    until([&] { return !engine_->agent_runs().is_running(task_id); });
  }

  fs::path data() const { return tmp_ / "data"; }
  fs::path root() const { return tmp_ / "ws"; }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return tarn_test::run_async(io_, std::move(aw), std::chrono::seconds(60));
  }
  AgentStartRequest request(std::string command, std::string text = "fix the bug") {
    AgentStartRequest r;
    r.workspace_id = ws_;
    r.user_request = std::move(text);
    r.client_command_id = std::move(command);
    return r;
  }
  Result<AgentRunInfo> start(const AgentStartRequest& r) {
    // The request's JSON goes along with it; the same command id with different content is refused
    // as a conflict.
    return run(engine_->agent_runs().start_agent(r, tarn_domain::json::to_value(r)));
  }
  std::int64_t count(const std::string& query) {
    auto select = [](tarn_engine::storage::Connection& c, auto& query) {
      return c.query_one<std::int64_t>(query);
    };
    // value() throws on a failed query, which ends the test there.
    return run(engine_->storage().read(select, query)).value();
  }
  std::string text(const std::string& query) {
    auto select = [](tarn_engine::storage::Connection& c, auto& query) {
      return c.query_one<std::string>(query);
    };
    return run(engine_->storage().read(select, query)).value();
  }
  void sql(const std::string& statement) {
    auto exec = [](tarn_engine::storage::Connection& c, auto& statement) { return c.exec_script(statement); };
    ASSERT_TRUE(run(engine_->storage().read(exec, statement)));
  }
  // "type" of each event, with the state it names where it names one.
  std::vector<std::string> events() {
    // A missing path is SQL NULL and would turn the whole joined text into NULL, hence COALESCE. A
    // payload with type "task_state_changed" and state "QUEUED" reads "task_state_changed:QUEUED".
    auto select = [](tarn_engine::storage::Connection& c) {
      return c.query_column<std::string>(
          "SELECT json_extract(payload, '$.type') || COALESCE(':' || json_extract(payload, '$.state'), '') "
          "|| "
          "COALESCE(':' || json_extract(payload, '$.run.state'), '') FROM events ORDER BY seq");
    };
    return run(engine_->storage().read(std::move(select))).value();
  }

  // Declared first and so destroyed last, after the timers, the engine and the provider that use
  // it.
  asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-runs"};
  // The start checks its model against the provider's endpoint list.
  tarn_test::ScriptedProvider provider_{io_.get_executor()};
  std::unique_ptr<tarn_test::FakeDocker> docker_;
  std::shared_ptr<Engine> engine_;
  std::string ws_;
  std::vector<std::string> driven_;
  std::vector<std::string> steps_;
  std::map<std::string, std::string> faults_;
  std::map<std::string, std::shared_ptr<asio::steady_timer>> gates_;
  std::set<std::string> released_;
  std::map<std::string, Result<Ending>> scripts_;
  Result<Ending> next_ = Ending::verified();
};

}  // namespace agent_test
