// A run's model stream through the real binary, with the scripted provider on
// loopback: a stream kept open by comments alone ends at the run's deadline,
// an endless answer ends near the model's output limit without holding much
// memory, and tool calls nested far past the reader's depth are refused as
// sent and resumed after a crash without harm. A run's model calls share one
// connection, and one the server closed between calls is replaced unseen.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/scripted_provider.hpp"

namespace agent_stream_test {
namespace {

using nlohmann::json;
using tarn_test::Reply;
using tarn_test::Step;
using namespace std::chrono_literals;
using namespace tarn_test::agent_e2e;

// The peak resident memory of a process, in kB (VmHWM).
std::int64_t peak_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  return -1;
}

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AgentStream : public AgentE2e {
 protected:
  AgentStream() : AgentE2e("tarn-e2e-stream") {}

  std::string start(const std::string& command) {
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints",
                        endpoints({endpoint({"tools"}, 200000)}));
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    std::string ws = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    json started = core_->ok(
        "agent.start", {{"workspace_id", ws}, {"user_request", "look"}, {"client_command_id", command}});
    return started["task_id"];
  }
  void restart() {
    core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path());
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  }
};

TEST_F(AgentStream, CommentsAloneDoNotHoldARunPastItsDeadline) {
  // Headers, then a keep-alive comment every 50 ms for 30 s and no data.
  Reply alive;
  alive.headers = {{"content-type", "text/event-stream"}};
  for (int i = 0; i < 600; ++i) {
    alive.body.push_back(Step::send(": keep-alive\n\n"));
    alive.body.push_back(Step::sleep(50ms));
  }
  provider_.server.on("/chat/completions", alive);
  // A run started from here has 5 s: room for its setup on a loaded machine,
  // so that the deadline falls inside the model call.
  core_->sql(
      "CREATE TRIGGER short_deadline AFTER UPDATE OF deadline_at_ms ON tasks BEGIN UPDATE tasks SET "
      "deadline_at_ms = "
      "CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER) + 5000 WHERE id = NEW.id; END");
  const std::string task = start("d1");
  json run = core_->settled_run(task);
  const std::int64_t ended = unix_ms();
  const std::int64_t deadline =
      std::stoll(column("SELECT deadline_at_ms FROM tasks WHERE id = '" + task + "'"));
  EXPECT_EQ(run["state"], "INTERRUPTED") << run.dump();
  EXPECT_EQ(run["reason"], "the run reached its deadline; resume to continue") << run.dump();
  // Held by the comments, the run would end with the stream, 25 s past its
  // deadline; the bound leaves room for a loaded machine's polling.
  EXPECT_LE(ended - deadline, 3000);
  // The deadline ended the call itself, not the next turn's check.
  EXPECT_EQ(provider_.server.count("/chat/completions"), 1u);
  EXPECT_EQ(column("SELECT outcome FROM model_calls WHERE task_id = '" + task + "'"),
            "ERROR: the run reached its deadline; resume to continue");
}

TEST_F(AgentStream, AnEndlessAnswerEndsNearItsOutputLimitInLittleMemory) {
  // Every attempt is a stream of text that never ends; the retries come at once.
  core_.reset();
  core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(),
                                 Env{{"TARN_TEST_RETRY_PAUSE_MS", "0"}});
  core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  Reply endless;
  endless.headers = {{"content-type", "text/event-stream"}};
  endless.body.push_back(Step::repeat("data: " + say(std::string(16 << 10, 'x')) + "\n\n"));
  provider_.server.on("/chat/completions", endless);

  const std::string task = start("e1");
  json run = core_->settled_run(task);
  const std::int64_t peak = peak_kb(core_->client.pid());
  EXPECT_EQ(run["state"], "INTERRUPTED") << run.dump();
  EXPECT_EQ(run["reason"],
            "the model response was incomplete: AnswerTooLong — the work so far is kept; resume to continue")
      << run.dump();
  // Each attempt was cut at the limit, not left to run.
  const std::string outcomes =
      column("SELECT group_concat(outcome, '|') FROM model_calls WHERE task_id = '" + task + "'");
  EXPECT_EQ(outcomes,
            "ERROR: the model response was incomplete: AnswerTooLong|"
            "ERROR: the model response was incomplete: AnswerTooLong|"
            "ERROR: the model response was incomplete: AnswerTooLong|"
            "ERROR: the model response was incomplete: AnswerTooLong|"
            "ERROR: the model response was incomplete: AnswerTooLong");
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 300 * 1000) << "peak resident memory " << peak << " kB";
}

TEST_F(AgentStream, ModelCallsShareAConnectionAndOutliveOneTheServerClosed) {
  // Each answer's body ends a moment after its "[DONE]", in a read of its own
  // but long before the next call, which waits for a command; the first
  // connection is closed by the server once its answer is sent.
  auto turn = [](const std::string& id) {
    Reply r = answer({call(id, "run_command", {{"command", "sleep 0.3"}}), finish("tool_calls", 10, 1, 0)});
    r.body.push_back(Step::sleep(3ms));
    return r;
  };
  Reply first = turn("c1");
  first.close_after = true;
  Reply last = answer({say("Done."), finish(3, 2, 0)});
  provider_.server.on("/chat/completions", std::vector<Reply>{first, turn("c2"), turn("c3"), last});
  const std::string task = start("k1");
  json run = core_->settled_run(task);
  // Ran to its end (unverified: the project has no tests), every turn answered.
  EXPECT_EQ(run["state"], "UNVERIFIED") << run.dump();
  EXPECT_EQ(run["turns"], 4) << run.dump();
  std::vector<std::size_t> connections;
  for (const auto& r : provider_.server.requests())
    if (r.target == "/chat/completions") connections.push_back(r.connection);
  ASSERT_EQ(connections.size(), 4u);
  EXPECT_NE(connections[1], connections[0]);
  EXPECT_EQ(connections[2], connections[1]);
  EXPECT_EQ(connections[3], connections[1]);
}

TEST_F(AgentStream, DeeplyNestedCallsAreRefusedAsSentAndResumeAfterACrash) {
  const std::vector<std::size_t> depths = {1'000, 10'000, 100'000};
  std::vector<std::string> arguments;
  // Written by hand: the test's own JSON values would recurse as deep.
  std::string calls;
  for (std::size_t i = 0; i < depths.size(); ++i) {
    arguments.push_back(std::string(depths[i], '[') + std::string(depths[i], ']'));
    if (i != 0) calls += ",";
    calls += R"({"index":)" + std::to_string(i) + R"(,"id":"deep)" + std::to_string(i) +
             R"(","type":"function","function":{"name":"read_file","arguments":")" + arguments[i] + R"("}})";
  }
  const std::string payload = R"({"choices":[{"index":0,"delta":{"tool_calls":[)" + calls + "]}}]}";
  Reply stalled = Reply::sse({say("thinking")});
  stalled.body.push_back(Step::stall());
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{answer({payload, finish("tool_calls", 10, 10, 0)}), stalled,
                                         answer({say("All done."), finish(3, 2, 0)})});
  const std::string task = start("n1");

  // The second turn's call shows the first turn's calls refused and saved;
  // the core is killed there and started again.
  for (int i = 0; i < 400 && provider_.server.count("/chat/completions") < 2; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(provider_.server.count("/chat/completions"), 2u) << core_->client.stderr_text();
  const std::string refusals =
      column("SELECT json_extract(item, '$.content') FROM conversation_items WHERE task_id = '" + task +
             "' AND item LIKE '{\"role\":\"tool\"%' ORDER BY seq");
  EXPECT_EQ(refusals,
            "arguments are not valid JSON; not executed|arguments are not valid JSON; not executed|"
            "arguments are not valid JSON; not executed");
  core_->kill9();
  core_.reset();
  restart();
  ASSERT_EQ(core_->ok("agent.get", {{"task_id", task}})["state"], "INTERRUPTED");
  json resumed = core_->ok("agent.resume", {{"task_id", task}});
  EXPECT_EQ(resumed["state"], "RUNNING") << resumed.dump();
  json run = core_->settled_run(task);
  EXPECT_EQ(run["state"], "UNVERIFIED") << run.dump();

  // The resumed call hands the model its calls back exactly as they came.
  const auto requests = provider_.server.requests();
  ASSERT_FALSE(requests.empty());
  const json body = json::parse(requests.back().body);
  std::vector<std::string> sent;
  for (const auto& message : body["messages"])
    if (message.contains("tool_calls"))
      for (const auto& c : message["tool_calls"]) sent.push_back(c["function"]["arguments"]);
  EXPECT_EQ(sent, arguments);
}

}  // namespace
}  // namespace agent_stream_test
