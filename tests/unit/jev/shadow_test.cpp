// The classifier shadow end to end: an engine on a temporary data directory,
// the service played by a scripted server on its own thread, and the one
// jev_signals row each call writes. The engine's io_context runs until the
// shadow task ends: the task is the only work left on it.
#include "tarn-engine/src/jev/shadow.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/credentials/secret_cache.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tests/support/run.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"

namespace shadow_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tarn_engine::Engine;
using tarn_test::Reply;
using tarn_test::Step;

// Serves three purposes that must agree: the route the scripted server answers, the suffix of the
// url given to the engine, and the request target that the exact-request test expects.
constexpr const char* kPath = "/v1/systemone";

// Two event loops take part. The server's loop runs on its own thread for the whole test, while
// the engine's loop advances only when the test drives it, so a test decides exactly when the
// shadow task may make progress.
class Shadow : public ::testing::Test {
 protected:
  void SetUp() override {
    server_thread_ = std::thread([this] { server_io_.run(); });
    auto e = tarn_test::run_to_end(
        io_, Engine::open(tmp_ / "data", "0.4.0", tarn_engine::credentials::CredentialBackend::in_memory(),
                          std::nullopt, std::nullopt));
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
    // The short time-out keeps the stalled cases quick; a test that needs another url or limit
    // calls this again before its shadow call.
    engine_->jev().use_jev_url(server_.base_url() + kPath, 400ms);
  }
  void TearDown() override {
    // The work guard keeps the server's loop from running out of work, so it has to be stopped
    // before the join or the join would wait forever. The join itself must come before the fixture
    // is destroyed, because destroying a joinable thread ends the program.
    server_io_.stop();
    server_thread_.join();
  }

  // The engine is opened on an in-memory credential backend, so a test that doesn't call this runs
  // without a key.
  void store_key(std::string key) { engine_->credentials().cache_secret("velquin", std::move(key)); }

  // Runs one shadow call to its end and returns its row (all columns, by name).
  json shadow(std::string request, std::string task_id = "task_1") {
    // This call only queues the task; nothing is sent until the loop runs below.
    engine_->jev().jev_shadow(task_id, std::move(request));
    // The loop has already been run by earlier steps, and a context that stopped for lack of work
    // returns from run() at once unless it is restarted.
    io_.restart();
    // Returns when no work is left, which means the task has ended and its row can be read.
    io_.run();
    // json_object keeps SQL NULL as JSON null and numbers as numbers, so the checks can tell a
    // missing confidence from one of 0.
    auto select = [](tarn_engine::storage::Connection& c, auto& task_id) {
      return c.query_column<std::string>(
          "SELECT json_object('id', id, 'task_id', task_id, 'decision', decision, 'outcome', outcome, "
          "'answer', answer, 'confidence', confidence, 'needs_run', needs_run, 'baseline', baseline, "
          "'model', model, 'input_tokens', input_tokens, 'output_tokens', output_tokens, "
          "'latency_ms', latency_ms, 'created_at_ms', created_at_ms) FROM jev_signals WHERE task_id = ?",
          task_id);
    };
    auto rows = tarn_test::run_to_end(io_, engine_->storage().read(select, task_id));
    EXPECT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
    return rows->empty() ? json() : json::parse(rows->front());
  }

  // A failed call leaves every verdict column empty.
  static void expect_no_verdict(const json& row, const std::string& outcome) {
    // The baseline is left to the callers because it depends on the request's text, and it is
    // filled in even when the call fails. The token counts are 0 rather than null.
    EXPECT_EQ(row["outcome"], outcome);
    EXPECT_TRUE(row["answer"].is_null());
    EXPECT_TRUE(row["confidence"].is_null());
    EXPECT_TRUE(row["needs_run"].is_null());
    EXPECT_TRUE(row["model"].is_null());
    EXPECT_EQ(row["input_tokens"], 0);
    EXPECT_EQ(row["output_tokens"], 0);
    EXPECT_EQ(row["decision"], "intent");
    EXPECT_GE(row["latency_ms"].get<std::int64_t>(), 0);
    EXPECT_GT(row["created_at_ms"].get<std::int64_t>(), 0);
  }

  // Members are destroyed in reverse order: the engine reference goes first, then the temporary
  // folder and the engine's loop, and the server's loop outlives the guard and the server built on
  // it.
  asio::io_context server_io_;
  asio::executor_work_guard<asio::io_context::executor_type> server_work_{server_io_.get_executor()};
  tarn_test::ScriptedProvider server_{server_io_.get_executor()};
  std::thread server_thread_;
  asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-jev"};
  std::shared_ptr<Engine> engine_;
};

TEST_F(Shadow, WithoutAKeyNothingIsSentAndTheRowSaysNoKey) {
  // A usable answer is ready, so a request sent by mistake would show up in the outcome as well as
  // in the request count.
  server_.on(kPath, Reply::json(200, R"({"answers":{"intent":{"choice":"bugfix"}}})"));
  const json row = shadow("why does the build fail?");
  expect_no_verdict(row, "NO_KEY");
  EXPECT_EQ(row["baseline"], "question");
  EXPECT_EQ(row["task_id"], "task_1");
  EXPECT_TRUE(row["id"].get<std::string>().starts_with("jev_"));
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(Shadow, AnAnswerIsRecordedBesideTheBaselineAndTheRequestIsExact) {
  store_key("vk-secret");
  server_.on(kPath, Reply::json(200, R"({"answers":{"intent":{"choice":"feature","confidence":0.5},)"
                                     R"("needs_run":{"noul":0.25}},"model":"judge-2",)"
                                     R"("usage":{"input_tokens":321,"output_tokens":4}})"));
  // The outer spaces, quotes, non-ASCII character and final newline show that the text reaches the
  // service untrimmed, changed only by JSON escaping.
  const std::string request = "  Fix the \"login\" crash ✓\n";
  const json row = shadow(request);
  EXPECT_EQ(row["outcome"], "OK");
  EXPECT_EQ(row["decision"], "intent");
  EXPECT_EQ(row["answer"], "feature");
  // 0.5 and 0.25 have exact binary forms, so plain equality holds after the trip through JSON and
  // the database.
  EXPECT_EQ(row["confidence"], 0.5);
  EXPECT_EQ(row["needs_run"], 0.25);
  EXPECT_EQ(row["model"], "judge-2");
  EXPECT_EQ(row["input_tokens"], 321);
  EXPECT_EQ(row["output_tokens"], 4);
  EXPECT_EQ(row["baseline"], "bugfix");

  const auto got = server_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, kPath);
  EXPECT_EQ(got[0].headers.at("authorization"), "Bearer vk-secret");
  EXPECT_EQ(got[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(got[0].headers.at("user-agent"), "Corvane/0.4.0");
  // Compared as text, so key order counts: keys are alphabetical at every level.
  EXPECT_EQ(
      got[0].body,
      R"({"mode":"jev-latest","questions":{"intent":{"criteria":{)"
      R"("bugfix":"Fix incorrect existing behaviour","feature":"Add new behaviour or new code",)"
      R"("question":"Asks for information; no change to the code",)"
      R"("refactor":"Restructure code without changing behaviour","tests":"Write, fix or improve tests"},)"
      R"("instructions":"What kind of coding task is this request?","type":"choice"},)"
      R"("needs_run":{"criteria":{"false":"Reading and editing is enough",)"
      R"("true":"Running code or tests is needed to be sure"},)"
      R"("instructions":"Does doing this well require running code or tests?","type":"noul"}},)"
      R"("state":"  Fix the \"login\" crash ✓\n"})");
}

TEST_F(Shadow, FailedCallsBecomeTheRowsOutcome) {
  store_key("vk");
  Reply stalled_headers;
  stalled_headers.stall_before_headers = true;
  Reply stalled_body = Reply::json(200, R"({"answers":)");
  // The status and the start of the body arrive before the stall, so a 200 alone doesn't save the
  // call from TIMEOUT.
  stalled_body.body.push_back(Step::stall());
  struct Case {
    std::string name;
    Reply reply;
    std::string outcome;
  };
  // The first case carries a valid answer under a 503: the status decides, and the body is not
  // used.
  const Case cases[] = {
      {"unavailable", Reply::json(503, R"({"answers":{"intent":{"choice":"bugfix"}}})"), "HTTP_503"},
      {"redirect",
       [] {
         // The location leads away from the scripted server; HTTP_302 as the outcome shows the
         // redirect is recorded, not followed.
         Reply r = Reply::text(302, "");
         r.headers.emplace_back("location", "https://example.com/");
         return r;
       }(),
       "HTTP_302"},
      {"unknown label", Reply::json(200, R"({"answers":{"intent":{"choice":"chore"}}})"), "SCHEMA"},
      {"stalled before headers", stalled_headers, "TIMEOUT"},
      {"stalled body", stalled_body, "TIMEOUT"},
      {"dropped", Reply{200, {}, {Step::send("{"), Step::drop()}}, "TRANSPORT"},
      // A usable answer buried in more than 1 MiB is not read as one.
      {"oversized",
       Reply::json(
           200, R"({"answers":{"intent":{"choice":"bugfix"}},"pad":")" + std::string(1 << 20, 'x') + "\"}"),
       "SCHEMA"},
  };
  // Rows from earlier cases stay in the table, and shadow() expects exactly one row per task id,
  // so each case gets its own: task_1, task_2 and so on.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on(kPath, c.reply);
    const auto started = std::chrono::steady_clock::now();
    const json row = shadow("add dark mode", "task_" + std::to_string(++n));
    expect_no_verdict(row, c.outcome);
    EXPECT_EQ(row["baseline"], "feature");
    // Sending and reading are each bounded by the (shortened) time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  // One request per case: a failed call is not retried.
  EXPECT_EQ(server_.requests().size(), std::size(cases));
}

TEST_F(Shadow, AnEndpointThatIsNotHttpsIsAConfigurationOutcome) {
  // With a key stored, NO_KEY can't be the reason these calls fail.
  store_key("vk");
  const std::pair<std::string, std::string> cases[] = {
      {"http://example.com/v1/systemone", "CONFIG: the JEV url must use https"},
      {"::nonsense", "CONFIG: invalid JEV url"},
  };
  int n = 0;
  for (const auto& [url, outcome] : cases) {
    engine_->jev().use_jev_url(url, 400ms);
    expect_no_verdict(shadow("rename the module", "task_c" + std::to_string(++n)), outcome);
  }
}

TEST_F(Shadow, AStoppingEngineAbandonsTheCallWithoutARow) {
  store_key("vk");
  Reply stalled;
  stalled.stall_before_headers = true;
  server_.on(kPath, stalled);
  // With a limit this long, only the cancellation can end the stalled call promptly.
  engine_->jev().use_jev_url(server_.base_url() + kPath, 60s);
  engine_->jev().jev_shadow("task_s", "add dark mode");
  io_.restart();
  while (server_.requests().empty()) io_.run_one_for(10ms);
  // The loop above has waited until the server saw the request, so this cancels a call in flight
  // and not one that has yet to start.
  engine_->cancel.cancel();
  io_.run();  // ends with the task, long before the 60 s time-out
  auto select = [](tarn_engine::storage::Connection& c) {
    return c.query_one<std::int64_t>("SELECT count(*) FROM jev_signals");
  };
  // Counts the whole table: unlike a time-out, a cancelled call leaves no row under any task id.
  EXPECT_EQ(tarn_test::run_to_end(io_, engine_->storage().read(std::move(select))).value(), 0);
}

TEST_F(Shadow, TheCallerContinuesAtOnceAndTheTaskKeepsTheEngine) {
  store_key("vk");
  server_.on(kPath, Reply::json(200, R"({"answers":{"intent":{"choice":"tests"}}})"));
  // Observes the engine's lifetime without extending it.
  std::weak_ptr<Engine> weak = engine_;
  engine_->jev().jev_shadow("task_k", "add tests for the parser");
  EXPECT_EQ(server_.requests().size(), 0u);  // nothing ran yet: the spawn returned first
  // Drops the fixture's own reference, so if the engine is still alive on the next line, the
  // queued task is holding it.
  engine_.reset();
  EXPECT_FALSE(weak.expired());
  io_.restart();
  io_.run();
  EXPECT_TRUE(weak.expired());  // released when the task ended
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace shadow_test
