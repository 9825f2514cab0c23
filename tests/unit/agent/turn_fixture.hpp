// An engine opened in-process whose runs are driven by the real turn loop
// against the scripted provider on loopback: one workspace, a stored key, a
// stand-in Docker daemon for the start's sandbox check, the tool execution
// scripted by the test (a small file writer), and the retry clock injected.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "domain/api/agent_requests.hpp"
#include "domain/api/credentials.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/turns.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"

namespace turn_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using tarn_domain::api::AgentRunInfo;
using tarn_domain::api::AgentStartRequest;
using tarn_engine::Engine;
using tarn_engine::Result;
using tarn_engine::agent::RunCtx;
using tarn_engine::agent::ToolOutcome;
using tarn_engine::agent::Work;
using tarn_test::Reply;
using tarn_test::Step;

// SetUp scripts the provider's endpoints path from this name, so a run that asks for another model
// would not find that reply.
inline constexpr const char* MODEL = "anthropic/claude-sonnet-5.5";

// Stream payloads of the chat-completions form.
inline std::string say(const std::string& t) {
  return json({{"model", MODEL}, {"choices", json::array({{{"index", 0}, {"delta", {{"content", t}}}}})}})
      .dump();
}
// The text goes into the delta's "reasoning" field and not "content", which keeps it apart from
// the answer.
inline std::string reasoning(const std::string& t) {
  return json({{"choices", json::array({{{"index", 0}, {"delta", {{"reasoning", t}}}}})}}).dump();
}
// The arguments are a JSON text inside the JSON, as the chat-completions form has it, and the
// scripted execution in SetUp parses them back. The whole call fits in one chunk; several calls in
// one reply need different index values.
inline std::string call(const std::string& id, const std::string& name, const json& args, int index = 0) {
  json tc = {{"index", index},
             {"id", id},
             {"type", "function"},
             {"function", {{"name", name}, {"arguments", args.dump()}}}};
  return json({{"choices", json::array({{{"index", 0}, {"delta", {{"tool_calls", json::array({tc})}}}}})}})
      .dump();
}
// The closing chunk: an empty delta with the finish reason, and the usage and cost of the call in
// the same payload.
inline std::string finish(const std::string& reason, std::int64_t prompt, std::int64_t completion,
                          double cost) {
  return json({{"choices",
                json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", reason}}})},
               {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"cost", cost}}}})
      .dump();
}
// Adds the end marker of the stream itself, so callers pass only their chunks.
inline Reply answer(std::vector<std::string> payloads) {
  payloads.push_back("[DONE]");
  return Reply::sse(payloads);
}
// The flags decide which parameters the model claims to support, so a test can present a model
// without tools. The limits are fixed at 200,000 tokens of context and 64,000 of output.
inline Reply endpoints(bool tools = true, bool reasoning_param = false) {
  json params = json::array();
  if (tools) params.push_back("tools");
  if (reasoning_param) params.push_back("reasoning");
  return Reply::json(200, json({{"data",
                                 {{"endpoints", json::array({{{"supported_parameters", params},
                                                              {"context_length", 200000},
                                                              {"max_completion_tokens", 64000}}})}}}})
                              .dump());
}

class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    tarn_test::write_file(root() / "README.md", "# project\n");
    docker_ = std::make_unique<tarn_test::FakeDocker>((tmp_ / "d.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
    provider_.on(std::string("/models/") + MODEL + "/endpoints", endpoints());
    auto e = tarn_test::run_async(
        io_,
        Engine::open(data(), "0.4.0", tarn_engine::credentials::CredentialBackend::in_memory(),
                     std::vector<std::string>{docker_->path()}, provider_.base_url()),
        std::chrono::seconds(300));
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
    auto key = run(engine_->credentials().set_credential("openrouter", "sk-or-test"));
    ASSERT_TRUE(key) << key.error().message;
    // The local (bubblewrap) runtime: runs work in a copy folder, no Docker image.
    auto local = run(engine_->local_sandbox().configure_sandbox(tarn_domain::api::LocalRuntime::macos));
    ASSERT_TRUE(local) << local.error().message;
    auto info = run(engine_->workspaces().open_workspace(root().string()));
    ASSERT_TRUE(info) << info.error().message;
    ws_ = info->workspace_id;
    auto& turns = engine_->agent_turns();
    // The hooks capture this, so they read the fixture's members at the time of each call. Within
    // the fixture, clock_ moves only in fake_pause, so retry waits take no real time.
    turns.use_clock([this] { return clock_; },
                    [this](std::chrono::nanoseconds pause, const tarn_engine::CancellationToken& cancel) {
                      return fake_pause(pause, cancel);
                    });
    turns.use_call_tools([](const RunCtx&, const Work&) {
      return json::array(
          {{{"type", "function"},
            {"function",
             {{"name", "write_file"}, {"description", "write"}, {"parameters", json::object()}}}}});
    });
    // A tool execution of the test's own: write_file into the tree.
    turns.use_execute(
        [this](Engine&, const RunCtx&, Work& work,
               const tarn_domain::api::AgentToolCallItem& c) -> asio::awaitable<Result<ToolOutcome>> {
          // Recorded before any check, so the list also holds calls that are then turned down.
          executed_.push_back(c.name);
          // With exceptions off, broken JSON yields a discarded value that is not an object. Bad
          // arguments therefore end in the same "unknown tool" outcome as a wrong name.
          auto args = json::parse(c.arguments, nullptr, false);
          if (c.name != "write_file" || !args.is_object())
            co_return ToolOutcome{"unknown tool", false, false};
          auto done = work.tree.write(args.value("path", ""), args.value("content", ""));
          if (!done) co_return ToolOutcome{done.error(), false, false};
          // Marked only after the write succeeded; a refused write returns above with the tree's
          // own message.
          work.mark_dirty(args.value("path", ""));
          co_return ToolOutcome{*done, true, false};
        });
  }
  // Lets the last started run finish while the engine and the scripted provider are still alive.
  // An empty running_ means that none was started or the start failed, so there is nothing to wait
  // for.
  void TearDown() override {
    if (engine_) until([&] { return running_.empty() || !engine_->agent_runs().is_running(running_); });
  }

  // The pause advances the injected clock at once, unless the test holds it.
  asio::awaitable<bool> fake_pause(std::chrono::nanoseconds pause,
                                   const tarn_engine::CancellationToken& cancel) {
    // Noted before any waiting, so a test can see the requested length even while the pause is
    // held.
    pauses_.push_back(pause);
    // A held pause ends only through cancellation, so a test that sets the flag has to cancel the
    // run to let it go on.
    if (hold_pauses_) co_await cancel.cancelled();
    clock_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause);
    // False tells the caller that the pause was cut short by cancellation.
    co_return !cancel.is_cancelled();
  }

  template <class F>
  void until(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // The limit uses the real clock, not clock_, which would not advance while a run hangs.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "timed out";
        return;
      }
      // An io_context that ran out of work stays stopped, and run_one_for would then return at
      // once without running anything. The 20 ms slice bounds the wait before the condition is
      // looked at again.
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(20));
    }
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return tarn_test::run_async(io_, std::move(aw), std::chrono::seconds(60));
  }
  // Starts a run and returns its task id (the run goes on in the background).
  std::string start(std::string command = "c1", std::string request = "add two files") {
    AgentStartRequest r;
    r.workspace_id = ws_;
    r.user_request = std::move(request);
    r.client_command_id = std::move(command);
    auto info = run(engine_->agent_runs().start_agent(r, tarn_domain::json::to_value(r)));
    // Not fatal, since the method returns a value. After a failure the id is empty, and TearDown
    // then skips its wait.
    EXPECT_TRUE(info) << (info ? "" : info.error().message);
    running_ = info ? info->task_id : "";
    return running_;
  }
  // Starts a run and waits for its end: its final row's state and reason.
  std::pair<std::string, std::string> run_to_end(std::string command = "c1") {
    auto id = start(command);
    // The row is read only after the run has stopped, so the state is the final one. A NULL reason
    // comes back as an empty string.
    until([&] { return !engine_->agent_runs().is_running(id); });
    return {text("SELECT state FROM agent_runs WHERE task_id = '" + id + "'"),
            text("SELECT COALESCE(reason, '') FROM agent_runs WHERE task_id = '" + id + "'")};
  }
  std::int64_t count(const std::string& query) {
    auto select = [](tarn_engine::storage::Connection& c, auto& query) {
      return c.query_one<std::int64_t>(query);
    };
    auto got = run(engine_->storage().read(select, query));
    EXPECT_TRUE(got) << query << ": " << (got ? "" : got.error().message);
    // On failure -1 is returned, which no COUNT can give, so a comparison in the test fails as
    // well.
    return got.value_or(-1);
  }
  std::string text(const std::string& query) {
    auto select = [](tarn_engine::storage::Connection& c, auto& query) {
      return c.query_one<std::string>(query);
    };
    auto got = run(engine_->storage().read(select, query));
    EXPECT_TRUE(got) << query << ": " << (got ? "" : got.error().message);
    // A failed query also gives an empty string; the EXPECT above is what tells it from a row that
    // is really empty.
    return got.value_or("");
  }
  std::vector<std::string> column(const std::string& query) {
    auto select = [](tarn_engine::storage::Connection& c, auto& query) {
      return c.query_column<std::string>(query);
    };
    auto got = run(engine_->storage().read(select, query));
    EXPECT_TRUE(got) << query << ": " << (got ? "" : got.error().message);
    return got.value_or(std::vector<std::string>{});
  }
  void sql(const std::string& statement) {
    auto exec = [](tarn_engine::storage::Connection& c, auto& statement) { return c.exec_script(statement); };
    ASSERT_TRUE(run(engine_->storage().read(exec, statement)));
  }
  std::vector<std::string> outcomes() { return column("SELECT outcome FROM model_calls ORDER BY rowid"); }
  // "kind:text" of the agent_delta events, in order.
  std::vector<std::string> deltas() {
    return column(
        "SELECT json_extract(payload, '$.kind') || ':' || json_extract(payload, '$.text') FROM events WHERE "
        "json_extract(payload, '$.type') = 'agent_delta' ORDER BY seq");
  }

  fs::path data() const { return tmp_ / "data"; }
  fs::path root() const { return tmp_ / "ws"; }

  asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-turns"};
  std::unique_ptr<tarn_test::FakeDocker> docker_;
  tarn_test::ScriptedProvider provider_{io_.get_executor()};
  std::shared_ptr<Engine> engine_;
  std::string ws_;
  // Holds only the latest start. With several runs in one test, TearDown waits for the last, and
  // the test has to wait for the others.
  std::string running_;
  std::chrono::steady_clock::time_point clock_{};
  std::vector<std::chrono::nanoseconds> pauses_;
  bool hold_pauses_ = false;
  std::vector<std::string> executed_;
};

}  // namespace turn_test
