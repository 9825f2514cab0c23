// Run starts and run tasks in-process, with a test driver in place of the
// turn loop: the records and events a start writes, the repeat and busy
// rules, the request checks as one table, the run task's final states and
// teardown, the running-run map, and starts that fail after their task or
// their run was committed.

#include <fmt/format.h>
#include <sqlite3.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "domain/api/versions.hpp"
#include "run_fixture.hpp"
#include "tarn-desktop-core/src/log.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/runtime/panic.hpp"
#include "tarn-engine/src/terminal/terminals.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace agent_test {
namespace runs_test {
namespace {

using tarn_domain::api::AgentRunState;
using tarn_domain::api::TaskState;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;
using tarn_engine::error::EngineError;

// Takes runs through their whole life: a test starts or continues one through the fixture, waits
// on gates_ or the running map, and then reads the outcome from the records, the events or plain
// SQL. A project works on one run at a time, side chats aside, so tests finish a run before
// starting the next unless a clash is what they want. Command ids must be new within a test, since
// a known id is answered as a repeat or a conflict. Faults, a pause hook, a second database
// connection and a replaced driver bring about the failures that a normal run does not meet.
class Runs : public RunTest {};

TEST_F(Runs, StartWritesTaskThenRunAndEndsWithItsEvents) {
  auto info = start(request("cmd-1"));
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->state, AgentRunState::RUNNING);
  // The first run of a chat gives the thread its own task id; later turns keep that thread id
  // under new task ids.
  EXPECT_EQ(info->thread_id, info->task_id);
  EXPECT_EQ(info->binding.model_id, "anthropic/claude-sonnet-5.5");
  EXPECT_EQ(info->binding.provider, "openrouter");
  EXPECT_EQ(info->toolchain, tarn_domain::api::Toolchain::node);  // an empty project
  EXPECT_EQ(info->reasoning_effort, tarn_domain::api::ReasoningEffort::medium);
  // The image follows from the toolchain, here node for the empty workspace.
  EXPECT_EQ(text("SELECT image FROM tasks WHERE id = '" + info->task_id + "'"), "node:24-alpine");
  // The deadline is one hour, 3,600,000 ms, after the run's creation time.
  EXPECT_EQ(
      count("SELECT t.deadline_at_ms - a.created_at_ms FROM agent_runs a JOIN tasks t ON t.id = a.task_id"),
      3'600'000);
  EXPECT_EQ(
      text("SELECT run_options FROM agent_runs"),
      R"({"packages_requested":null,"workbench":null,"creative_tools":[],"mcp_servers":[],"mcp_hosts":[],)"
      R"("research":false,"skills":[],"connectors":[]})");
  EXPECT_TRUE(engine_->agent_runs().is_running(info->task_id));
  finish(info->task_id);
  EXPECT_FALSE(engine_->agent_runs().is_running(info->task_id));
  auto done = run(engine_->agent_runs().records().agent_get(info->task_id));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, AgentRunState::SUCCEEDED);
  // Opening the engine, storing the key and opening the workspace give the first three entries.
  // The task's QUEUED event comes before the run's RUNNING one, because the task is committed
  // first. PREPARING and the task's RUNNING come from the test driver.
  EXPECT_EQ(events(),
            (std::vector<std::string>{"core_started", "credentials_changed:stored", "workspace_opened",
                                      "snapshot_created", "task_state_changed:QUEUED",
                                      "agent_run_changed:RUNNING", "task_state_changed:PREPARING",
                                      "task_state_changed:RUNNING", "agent_run_changed:SUCCEEDED"}));
  // Teardown runs in its fixed order, after drive and before the final write.
  // Its last step follows the goal's continuation, after the run is forgotten.
  until([&] { return std::find(steps_.begin(), steps_.end(), "teardown.done") != steps_.end(); });
  std::vector<std::string> teardown;
  // steps_ also holds the steps of the start itself, so the teardown steps are picked out by
  // prefix before their order is compared.
  for (const auto& s : steps_)
    if (s.starts_with("teardown.")) teardown.push_back(s);
  EXPECT_EQ(teardown,
            (std::vector<std::string>{"teardown.mcp_sessions", "teardown.host_sessions", "teardown.processes",
                                      "teardown.semantics", "teardown.settle_goal", "teardown.done"}));
}

TEST_F(Runs, RepeatIsAnsweredBeforeTheBusyCheckAndIdsCountTheLedgerSuffix) {
  auto first = start(request("cmd-r"));
  ASSERT_TRUE(first);
  // The first run still holds the project; its repeat still answers.
  auto again = start(request("cmd-r"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->task_id, first->task_id);
  // Same id but other text: this is no repeat, and the conflict is reported even though the
  // project is busy as well.
  auto other = start(request("cmd-r", "something else"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, ErrorCode::CommandConflict);
  // A new id gets past the repeat check and meets the working project. The retry class tells the
  // caller that waiting helps.
  auto busy = start(request("cmd-b"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, ErrorCode::Busy);
  EXPECT_EQ(busy.error().retry_class, RetryClass::AFTER_BACKOFF);
  EXPECT_EQ(busy.error().message, "This project is already working. Wait for it to finish.");
  finish(first->task_id);
  // The repeat, the conflict and the busy start have all left no task behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);

  // ":agent" makes 123 bytes the first id the task creation refuses.
  for (std::size_t n : {123u, 128u}) {
    // The six bytes of ":agent" turn 123 into 129, one over the limit. The message is the one for
    // an id that is too long by itself, so a caller sees a single rule.
    auto r = start(request(std::string(n, 'x')));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message, "client_command_id must be 1..=128 bytes");
  }
  auto r129 = start(request(std::string(129, 'x')));
  ASSERT_FALSE(r129);
  EXPECT_EQ(r129.error().message, "client_command_id must be 1..=128 bytes");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 1);
  // 122 bytes and the suffix make exactly 128, the longest id that works.
  auto fits = start(request(std::string(122, 'x')));
  ASSERT_TRUE(fits) << fits.error().message;
  finish(fits->task_id);
}

TEST_F(Runs, RequestChecksAsOneTable) {
  // A finished chat to continue and fork from, and a side chat of it.
  auto base = start(request("base"));
  ASSERT_TRUE(base);
  finish(base->task_id);
  auto side_req = request("side");
  // A side chat needs both the chat it comes from and the side flag; the table below shows that
  // the flag alone is refused.
  side_req.fork_of = base->thread_id;
  side_req.side = true;
  auto side = start(side_req);
  ASSERT_TRUE(side) << side.error().message;
  finish(side->task_id);

  struct Case {
    std::string name;
    // Changes a request that would otherwise pass, so the error can be traced to the one rule the
    // row is about.
    std::function<void(AgentStartRequest&)> edit;
    ErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"fork of unknown chat", [](auto& r) { r.fork_of = "nope"; }, ErrorCode::NotFound,
       "The chat to fork is no longer available"},
      {"side without source", [](auto& r) { r.side = true; }, ErrorCode::InvalidRequest,
       "a side chat or a fork from a turn needs the chat it comes from"},
      {"fork_at without source", [](auto& r) { r.fork_at = "task_x"; }, ErrorCode::InvalidRequest,
       "a side chat or a fork from a turn needs the chat it comes from"},
      {"fork of a side chat", [&](auto& r) { r.fork_of = side->thread_id; }, ErrorCode::InvalidTransition,
       "A side chat's history is not kept, so it can't be forked or start a side chat."},
      {"fork at unknown turn",
       [&](auto& r) {
         // The chat exists but the turn does not, which sets this row apart from the fork of an
         // unknown chat.
         r.fork_of = base->thread_id;
         r.fork_at = "task_gone";
       },
       ErrorCode::NotFound, "That turn is no longer in the chat to fork"},
      {"workbench", [](auto& r) { r.workbench = "gamez"; }, ErrorCode::InvalidRequest,
       "Unknown workspace type"},
      {"empty command id", [](auto& r) { r.client_command_id = ""; }, ErrorCode::InvalidRequest,
       "client_command_id must be 1..=128 bytes"},
      {"model id", [](auto& r) { r.model_id = "a b"; }, ErrorCode::InvalidRequest,
       "model_id has unexpected characters"},
      {"unknown MCP server", [](auto& r) { r.mcp_servers = std::vector<std::string>{"files"}; },
       ErrorCode::NotFound, "no MCP server named files"},
      {"plugin named like a server",
       [](auto& r) {
         // The name is in both lists, yet the answer is about the unknown server: that lookup is
         // reported before any clash of names.
         r.mcp_servers = std::vector<std::string>{"files"};
         r.connectors = std::vector<std::string>{"files"};
       },
       ErrorCode::NotFound, "no MCP server named files"},
      {"33 plugins",
       [](auto& r) {
         std::vector<std::string> keys;
         // p0 to p32 are 33 different keys, one over the limit, so removing repeats does not help
         // this request.
         for (int i = 0; i < 33; ++i) keys.push_back("p" + std::to_string(i));
         r.connectors = keys;
       },
       ErrorCode::InvalidRequest, "at most 32 plugins per run"},
      {"host named like a plugin",
       [](auto& r) {
         // A host server may not share its name with a plugin of the same run, even though neither
         // is set up here.
         r.connectors = std::vector<std::string>{"slack"};
         r.mcp_hosts = std::vector<std::string>{"slack"};
       },
       ErrorCode::InvalidRequest, "a host MCP server cannot share a name with another server used together"},
      {"five skills",
       [](auto& r) {
         r.skills = std::vector<std::string>{"a@1", "b@1", "c@1", "d@1", "e@1"};
       },
       ErrorCode::InvalidRequest, "at most 4 skills per task"},
      {"unknown thread", [](auto& r) { r.thread_id = "th_none"; }, ErrorCode::NotFound, "unknown thread"},
      {"full access",
       [](auto& r) {
         // Full access is asked for without the setting being on, which by default it is not.
         tarn_domain::api::RunPermissions p;
         p.sandbox = tarn_domain::api::SandboxLevel::full_access;
         r.permissions = p;
       },
       ErrorCode::InvalidRequest, "turn on Full access in Settings first"},
      {"unknown workspace", [](auto& r) { r.workspace_id = "ws_none"; }, ErrorCode::NotFound,
       "unknown workspace"},
  };
  const auto tasks_before = count("SELECT COUNT(*) FROM tasks");
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each row keeps a refusal from being mistaken for a repeat of an earlier row.
    auto r = request("case-" + std::to_string(++n));
    c.edit(r);
    auto started = start(r);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().code, c.code) << c.name;
    EXPECT_EQ(started.error().message, c.message) << c.name;
  }
  // Each refusal has to come before the task is written, otherwise the count would have grown.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), tasks_before);

  // 32 distinct plugins pass, repeats removed before counting.
  std::vector<std::string> keys;
  // Forty entries, with p0 to p7 occurring twice, leave 32 different keys, exactly the limit. None
  // of these plugins is set up, and the start passes all the same.
  for (int i = 0; i < 40; ++i) keys.push_back("p" + std::to_string(i % 32));
  auto plugins = request("plugins");
  plugins.connectors = keys;
  auto ok = start(plugins);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(count("SELECT json_array_length(run_options, '$.connectors') FROM agent_runs WHERE task_id = '" +
                  ok->task_id + "'"),
            32);
  finish(ok->task_id);
  // A turn of a side chat that is still working (side chats skip the project's count).
  auto side_again = request("side-2");
  side_again.fork_of = base->thread_id;
  // Starts a second side chat of the same base and leaves it at its gate for the clash below.
  side_again.side = true;
  auto working = start(side_again);
  ASSERT_TRUE(working) << working.error().message;
  auto turn = request("turn");
  // Naming the thread makes this a further turn of the side chat rather than a new one. It is
  // refused because of the thread's own run, with a different message from the one for a busy
  // project.
  turn.thread_id = working->thread_id;
  turn.side = true;
  turn.fork_of = base->thread_id;
  auto still = start(turn);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().code, ErrorCode::Busy);
  EXPECT_EQ(still.error().message, "the thread is still working; send the message when it is done");
  finish(working->task_id);
}

TEST_F(Runs, ForksSideChatsAndContinuedTurns) {
  auto a = start(request("a", "Goal: ship the parser\n\nmore"));
  ASSERT_TRUE(a);
  // A waiting message holds the goal's own turns: each turn here is the test's.
  sql("INSERT INTO queued_messages (id, thread_id, payload, state, behavior, created_at_ms) VALUES ('q', '" +
      a->thread_id + "', '{}', 'pending', 'queue', 0)");
  // Finishing with a message waiting in the thread keeps the engine from starting a goal turn of
  // its own, which would make the next continue_thread busy.
  finish(a->task_id);
  tarn_domain::api::AgentContinueRequest next{
      .thread_id = a->thread_id, .client_command_id = "b", .message = "and tests"};
  auto b = run(engine_->agent_runs().continue_thread(next, tarn_domain::json::to_value(next)));
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->thread_id, a->thread_id);
  // The new message carries no goal prefix, so the objective must have been taken over from the
  // options of the run before.
  EXPECT_EQ(text("SELECT json_extract(run_options, '$.goal.objective') FROM agent_runs WHERE task_id = '" +
                 b->task_id + "'"),
            "ship the parser");
  finish(b->task_id);
  // A message that opens with this sentence counts as a turn of the goal itself and raises
  // continuations from 0 to 1.
  tarn_domain::api::AgentContinueRequest autonext{
      .thread_id = a->thread_id, .client_command_id = "c", .message = "Continue toward the goal. go on"};
  auto c = run(engine_->agent_runs().continue_thread(autonext, tarn_domain::json::to_value(autonext)));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(
      count("SELECT json_extract(run_options, '$.goal.continuations') FROM agent_runs WHERE task_id = '" +
            c->task_id + "'"),
      1);
  finish(c->task_id);

  // A fork at the middle turn carries the turns before it and the turn itself.
  auto fork = request("f");
  // The chat now has three turns. Forking at the second carries the first two, and the third stays
  // out of the fork's list.
  fork.fork_of = a->thread_id;
  fork.fork_at = b->task_id;
  auto f = start(fork);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_TRUE(f->fork);
  EXPECT_EQ(f->fork->from_thread, a->thread_id);
  EXPECT_EQ(f->fork->turns, (std::vector<std::string>{a->task_id, b->task_id}));
  EXPECT_FALSE(f->fork->side);
  finish(f->task_id);

  // A side chat runs beside a busy project, without exec or auto-apply.
  auto busy = request("busy");
  // Keeps the project busy at its gate, so the side chat's start below has something to run
  // beside.
  auto holder = start(busy);
  ASSERT_TRUE(holder);
  auto side = request("s");
  side.fork_of = a->thread_id;
  side.side = true;
  // Exec, automatic apply and a projects directory are all asked for, to show that a side chat
  // drops them without failing the start.
  side.allow_exec = true;
  side.auto_apply = true;
  side.projects_dir = "/tmp/projects";
  auto s = start(side);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_FALSE(s->allow_exec);
  EXPECT_FALSE(s->auto_apply);
  ASSERT_TRUE(s->fork);
  EXPECT_TRUE(s->fork->side);
  // json_type gives SQL NULL when the key is absent but the text "null" for a stored null, so a 1
  // proves that the key was not written at all.
  EXPECT_EQ(
      count("SELECT json_type(run_options, '$.projects_dir') IS NULL FROM agent_runs WHERE task_id = '" +
            s->task_id + "'"),
      1);
  finish(s->task_id);
  finish(holder->task_id);

  auto unknown =
      tarn_domain::api::AgentContinueRequest{.thread_id = "th_x", .client_command_id = "u", .message = "hi"};
  auto none = run(engine_->agent_runs().continue_thread(unknown, tarn_domain::json::to_value(unknown)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "unknown thread");
}

TEST_F(Runs, ContinueRebuildsItsStartFromTheLatestRun) {
  auto a = start(request("c0"));
  ASSERT_TRUE(a);
  // A waiting message holds the goals' own turns: each turn here is the test's.
  sql("INSERT INTO queued_messages (id, thread_id, payload, state, behavior, created_at_ms) VALUES ('q', '" +
      a->thread_id + "', '{}', 'pending', 'queue', 0)");
  // Ends the first turn so that the chat is idle; each round below overwrites the options of the
  // latest run and continues from them.
  finish(a->task_id);
  struct Case {
    std::string stored;  // the latest run's run_options
    std::string message;
    bool compact;
    std::string expect;  // a JSON path of the new run's options and its value as text ("" for absent)
    std::string value;
  };
  const std::string goal3 = R"({"goal":{"objective":"g","status":"active","continuations":3}})";
  // With 3 continuations stored, the goal's own sentence gives 4 and a person's message sets them
  // back to 0. A goal marked complete under either key is not carried over, while a new "Goal: "
  // message replaces the old one. Unreadable options count as defaults, so research is false and
  // reads as "0". The array form is understood too.
  const std::vector<Case> cases = {
      {goal3, "Continue toward the goal. next", false, "$.goal.continuations", "4"},
      {goal3, "a person's message", false, "$.goal.continuations", "0"},
      {R"({"goal":{"objective":"g","status":"active","state":"complete"}})", "more", false, "$.goal", ""},
      {R"({"goal":{"objective":"g","status":"complete"}})", "more", false, "$.goal", ""},
      {goal3, "Goal: a new one", false, "$.goal.objective", "a new one"},
      {"{}", "Goal:nospace", false, "$.goal", ""},
      {R"({"compact_before_ms":77})", "more", false, "$.compact_before_ms", "77"},
      {"not json at all", "more", false, "$.research", "0"},
      {R"([null,"games"])", "more", false, "$.workbench", "games"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Rewrites the newest row, the one continue_thread builds on. The effort is cleared as well,
    // and the run that follows has to fall back to medium.
    sql("UPDATE agent_runs SET run_options = '" + c.stored +
        "', reasoning_effort = NULL WHERE task_id = (SELECT "
        "task_id FROM agent_runs WHERE thread_id = '" +
        a->thread_id + "' ORDER BY created_at_ms DESC LIMIT 1)");
    tarn_domain::api::AgentContinueRequest next{
        .thread_id = a->thread_id, .client_command_id = "cc-" + std::to_string(++n), .message = c.message};
    if (c.compact) next.compact = true;
    auto r = run(engine_->agent_runs().continue_thread(next, tarn_domain::json::to_value(next)));
    ASSERT_TRUE(r) << n << " " << r.error().message;
    EXPECT_EQ(r->reasoning_effort, tarn_domain::api::ReasoningEffort::medium) << n;
    EXPECT_EQ(r->thread_id, a->thread_id);
    // Absence is asked for first, because text expects a value and an absent path would give it
    // NULL. The cast turns numbers and booleans into text, so 4 compares as "4".
    const std::string got = count("SELECT json_type(run_options, '" + c.expect +
                                  "') IS NULL FROM agent_runs WHERE "
                                  "task_id = '" +
                                  r->task_id + "'")
                                ? std::string()
                                : text("SELECT CAST(json_extract(run_options, '" + c.expect +
                                       "') AS TEXT) FROM agent_runs WHERE task_id = '" + r->task_id + "'");
    EXPECT_EQ(got, c.value) << n;
    // The next round continues the same chat, which would be refused as busy while this run works.
    finish(r->task_id);
  }
  // compact asks for a compaction point of now.
  tarn_domain::api::AgentContinueRequest compact{
      .thread_id = a->thread_id, .client_command_id = "cc-compact", .message = "short", .compact = true};
  auto r = run(engine_->agent_runs().continue_thread(compact, tarn_domain::json::to_value(compact)));
  ASSERT_TRUE(r);
  // The exact time is not known to the test, so the point is checked against the creation of the
  // first run. That time arrives as a string, hence stoll.
  EXPECT_GE(
      count("SELECT json_extract(run_options, '$.compact_before_ms') FROM agent_runs WHERE task_id = '" +
            r->task_id + "'"),
      std::stoll(a->created_at_unix_ms));
  finish(r->task_id);
}

TEST_F(Runs, TwoStartsAtOnceInOneChat) {
  auto a = start(request("a"));
  ASSERT_TRUE(a);
  finish(a->task_id);
  auto t1 = request("t1");
  t1.thread_id = a->thread_id;
  auto t2 = request("t2");
  t2.thread_id = a->thread_id;
  std::optional<Result<AgentRunInfo>> r1, r2;
  // start would pump until its request had ended, so the two would follow each other. Spawning
  // both before the context runs again lets them overlap inside the until below.
  asio::co_spawn(io_, engine_->agent_runs().start_agent(t1, tarn_domain::json::to_value(t1)),
                 [&](std::exception_ptr, Result<AgentRunInfo> r) { r1 = std::move(r); });
  asio::co_spawn(io_, engine_->agent_runs().start_agent(t2, tarn_domain::json::to_value(t2)),
                 [&](std::exception_ptr, Result<AgentRunInfo> r) { r2 = std::move(r); });
  until([&] { return r1 && r2; });
  ASSERT_TRUE(*r1) << r1->error().message;
  // The second waited for the first's start, then found the chat working.
  ASSERT_FALSE(*r2);
  EXPECT_EQ(r2->error().code, ErrorCode::Busy);
  EXPECT_EQ(r2->error().message, "This project is already working. Wait for it to finish.");
  // The winner is still at its gate and has to be ended by the test.
  finish((*r1)->task_id);
}

TEST_F(Runs, FinalStatesTaskMovesAndTheRunningMap) {
  struct Case {
    Result<Ending> outcome;
    bool cancel;
    AgentRunState state;
    std::optional<std::string> reason;
    // The state of the task row, which is kept apart from the run's state.
    TaskState task;
  };
  // Of these outcomes the plain failure alone moves the task to FAILED. A cancelled, unverified or
  // interrupted run leaves it in RUNNING.
  const std::vector<Case> cases = {
      {Ending::verified(), true, AgentRunState::CANCELLED, "cancelled", TaskState::RUNNING},
      {Ending::unverified("no checks"), false, AgentRunState::UNVERIFIED, "no checks", TaskState::RUNNING},
      {Ending::failed("it broke"), false, AgentRunState::FAILED, "it broke", TaskState::FAILED},
      {std::unexpected(EngineError(ErrorCode::ProviderFailed, RetryClass::AFTER_BACKOFF, "rate limited")),
       false, AgentRunState::INTERRUPTED, "rate limited — the work so far is kept; resume to continue",
       TaskState::RUNNING},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto info = start(request("fs-" + std::to_string(++n)));
    ASSERT_TRUE(info) << info.error().message;
    // The task id is known only after the start. Setting the script this late still works, because
    // the driver looks it up after its gate opens.
    scripts_.insert_or_assign(info->task_id, c.outcome);
    // Let the driver reach its gate, then end the run.
    until([&] { return gates_.contains(info->task_id); });
    // The token is cancelled before the release, so the run ends as CANCELLED although the driver
    // returns a verified ending.
    if (c.cancel) engine_->agent_runs().cancel_agent(info->task_id);
    finish(info->task_id);
    auto done = run(engine_->agent_runs().records().agent_get(info->task_id));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, c.state) << n;
    EXPECT_EQ(done->reason, c.reason) << n;
    auto task = run(engine_->tasks().get_task(info->task_id));
    EXPECT_EQ(task->info.state, c.task) << n;
    EXPECT_FALSE(engine_->agent_runs().is_running(info->task_id));
  }
  // A panic inside drive fails the run like an error.
  next_ = Ending::verified();
  engine_->agent_runs().use_driver([](Engine&, const RunCtx&, bool) -> asio::awaitable<Result<Ending>> {
    // The co_return after it makes the lambda a coroutine, so the panic is raised while the run
    // task awaits the driver and not while it calls it.
    throw tarn_engine::Panic("driver exploded");
    co_return Ending::verified();
  });
  auto p = start(request("panic"));
  ASSERT_TRUE(p);
  // This driver has no gate, so there is nothing to release, only the end to wait for.
  until([&] { return !engine_->agent_runs().is_running(p->task_id); });
  auto after = run(engine_->agent_runs().records().agent_get(p->task_id));
  EXPECT_EQ(after->state, AgentRunState::FAILED);
  EXPECT_NE(after->reason.value_or("").find("driver exploded"), std::string::npos);
}

TEST_F(Runs, AResumedRunsTokenOutlivesTheOldRun) {
  auto info = start(request("tok"));
  ASSERT_TRUE(info);
  until([&] { return gates_.contains(info->task_id); });
  RunCtx resumed;
  resumed.task_id = info->task_id;
  // Registers a second token under the task id of a run that is still working, as a resume would.
  RunCtx registered = engine_->agent_runs().run_ctx(resumed);
  release(info->task_id);
  // Waits for the very last teardown step, so the old run has had its chance to remove the map
  // entry.
  until([&] { return std::find(steps_.begin(), steps_.end(), "teardown.done") != steps_.end(); });
  EXPECT_EQ(text("SELECT state FROM agent_runs"), "SUCCEEDED");
  // The entry belongs to the newer token by now, and the old run's end must leave it in place.
  EXPECT_TRUE(engine_->agent_runs().is_running(info->task_id));
  engine_->agent_runs().cancel_agent(info->task_id);
  // The cancel has to reach the newer token; check_cancel then turns it into the error a run stops
  // with.
  EXPECT_TRUE(registered.cancel.is_cancelled());
  auto check = tarn_engine::agent::Runs::check_cancel(registered);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message, "request was cancelled");
  EXPECT_EQ(check.error().code, ErrorCode::Cancelled);
  // settle asks is_running for each id in driven_. This one stays registered, so TearDown would
  // wait out its limit and fail.
  driven_.clear();  // nothing runs under the resumed token
}

TEST_F(Runs, FailuresAfterTheTaskOrTheRunCommitted) {
  // Between the task and the run: the task stays QUEUED and a repeat finds no run.
  faults_["start.after_task"] = "stopped between";
  // The task is committed before the fault strikes, so the start fails with a task but without a
  // run.
  auto broken = start(request("between"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(text("SELECT state FROM tasks"), "QUEUED");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs"), 0);
  faults_.clear();
  // The same id is recognised from the committed task, but the run it should answer with does not
  // exist, hence NotFound instead of a second attempt.
  auto repeat = start(request("between"));
  ASSERT_FALSE(repeat);
  EXPECT_EQ(repeat.error().code, ErrorCode::NotFound);
  EXPECT_EQ(repeat.error().message, "unknown agent run");

  // Inside the run transaction: nothing of the run remains.
  faults_["start.in_run_tx"] = "no run";
  auto rolled = start(request("inside"));
  ASSERT_FALSE(rolled);
  // The row and its event share one transaction, so neither may be left when the step inside it
  // fails.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE json_extract(payload, '$.type') = 'agent_run_changed'"),
            0);
  faults_.clear();

  // After the run committed: the run and its task fail at once and the project is free.
  faults_["start.after_run"] = "the memory settings could not be read";
  // The run row is already committed and can't be rolled back. The start has to close it as FAILED
  // with the fault's message, or it would hold the project.
  auto late = start(request("after"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "the memory settings could not be read");
  // The two starts before this one left no run rows, so the table holds just this run.
  EXPECT_EQ(text("SELECT state FROM agent_runs"), "FAILED");
  EXPECT_EQ(text("SELECT reason FROM agent_runs"), "the memory settings could not be read");
  // Only the task of this last start is FAILED; the one left behind by the first fault is still
  // QUEUED.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE state = 'FAILED'"), 1);
  faults_.clear();
  // The QUEUED task from the first fault is still there, so such a task without a run does not
  // block the project.
  auto free = start(request("free"));
  ASSERT_TRUE(free) << free.error().message;
  finish(free->task_id);

  // The process stops while a run works (its rows as a killed process leaves
  // them): the next open interrupts it and gives its task a new attempt; the
  // project is free again.
  sql("UPDATE agent_runs SET state = 'RUNNING', reason = NULL WHERE task_id = '" + free->task_id +
      "'; UPDATE tasks SET state = 'RUNNING' WHERE id = '" + free->task_id + "'");
  // Opening the same data directory again makes the new engine find the rows set to RUNNING above.
  reopen();
  auto after = run(engine_->agent_runs().records().agent_get(free->task_id));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, AgentRunState::INTERRUPTED);
  EXPECT_EQ(after->reason, "the app stopped while the run was active");
  auto task = run(engine_->tasks().get_task(free->task_id));
  // The run is closed as interrupted while its task goes to RECOVERING, and the epoch rises from 1
  // to 2 so that the old attempt can be told apart.
  EXPECT_EQ(task->info.state, TaskState::RECOVERING);
  EXPECT_EQ(task->attempt_epoch, 2);
  auto again = start(request("again"));
  ASSERT_TRUE(again) << again.error().message;  // the project is free
  finish(again->task_id);
}

// A start whose request is cancelled right after its run row committed still
// hands the run to its run task: the run is driven to its end and the project
// is free for the next start.
TEST_F(Runs, AStartCancelledAfterItsRunCommittedStillDrivesTheRun) {
  asio::cancellation_signal signal;
  // The hook refers to locals of this test and outlives them unless removed. The destructor clears
  // it on each way out, including a failed ASSERT, and before signal is destroyed.
  struct Unhook {
    ~Unhook() { tarn_engine::util::set_pause_hook({}); }
  } unhook;
  tarn_engine::util::set_pause_hook([&](std::string_view point) {
    // Emitting from within the pause point cancels the start exactly between its commit and its
    // answer, a moment that timing alone could not hit reliably.
    if (point == "agent.start.run") signal.emit(asio::cancellation_type::terminal);
  });
  const auto r = request("cancelled");
  // The optional tells "not ended yet" from "ended"; the pointer inside then tells whether an
  // exception ended it.
  std::optional<std::exception_ptr> ended;
  asio::co_spawn(io_, engine_->agent_runs().start_agent(r, tarn_domain::json::to_value(r)),
                 asio::bind_cancellation_slot(
                     signal.slot(), [&](std::exception_ptr e, Result<AgentRunInfo>) { ended = e; }));
  until([&] { return ended.has_value(); });
  EXPECT_TRUE(*ended);  // the request itself was cancelled
  // The cancelled request returned no run info, so the id is read from the one row in the table.
  const std::string task = text("SELECT task_id FROM agent_runs");
  // Seeing the id in driven_ proves that the run task took over after the request had gone.
  until([&] { return std::find(driven_.begin(), driven_.end(), task) != driven_.end(); });
  finish(task);
  EXPECT_EQ(text("SELECT state FROM agent_runs WHERE task_id = '" + task + "'"), "SUCCEEDED");
  auto next = start(request("next"));
  ASSERT_TRUE(next) << next.error().message;
  finish(next->task_id);
}

// Another writer holds the database past its busy time-out while a run ends.
TEST_F(Runs, FinalWriteOutlastsABusyDatabaseWithinItsBudget) {
  tarn_desktop_core::take_engine_lines();  // the lines as tarn-core writes them
  sqlite3* holder = nullptr;
  // A connection of its own beside the engine's, so its lock looks to the engine like that of
  // another program.
  ASSERT_EQ(sqlite3_open((data() / "tarn.db").c_str(), &holder), SQLITE_OK);
  auto hold_then_end = [&](const std::string& task_id, std::chrono::seconds held) {
    until([&] { return gates_.contains(task_id); });
    // Taken after the run has reached its gate, when the driver's own state moves are committed.
    // IMMEDIATE claims the write lock at once, so the final write is what meets it.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    release(task_id);
    const auto end = std::chrono::steady_clock::now() + held;
    // Waits by pumping instead of sleeping, because the run's attempts to write go on in this same
    // io_context.
    until([&] { return std::chrono::steady_clock::now() > end; });
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    until([&] { return !engine_->agent_runs().is_running(task_id); });
  };
  auto lands = start(request("lands"));
  ASSERT_TRUE(lands);
  // The lock is held for six seconds, and the state must still be recorded once it is let go.
  hold_then_end(lands->task_id, std::chrono::seconds(6));
  EXPECT_EQ(run(engine_->agent_runs().records().agent_get(lands->task_id))->state, AgentRunState::SUCCEEDED);

  // Past a short budget the write is given up; the next open settles the run.
  engine_->agent_runs().use_final_write_budget(std::chrono::milliseconds(100));
  auto lost = start(request("lost"));
  ASSERT_TRUE(lost);
  testing::internal::CaptureStderr();
  hold_then_end(lost->task_id, std::chrono::seconds(6));
  const std::string said = testing::internal::GetCapturedStderr();
  // The lost state and the run id are both in the log line, since the database does not have them.
  EXPECT_NE(
      said.find("[tarn-core] the final state SUCCEEDED of run " + lost->task_id + " was not recorded: "),
      std::string::npos)
      << said;
  // Row and running map disagree from here on: the row still says RUNNING, but the engine has
  // forgotten the run. The reopen below settles the row as INTERRUPTED.
  EXPECT_EQ(run(engine_->agent_runs().records().agent_get(lost->task_id))->state, AgentRunState::RUNNING);
  EXPECT_FALSE(engine_->agent_runs().is_running(lost->task_id));
  // Closed before the reopen, so the new engine has the database to itself.
  sqlite3_close(holder);
  reopen();
  EXPECT_EQ(run(engine_->agent_runs().records().agent_get(lost->task_id))->state, AgentRunState::INTERRUPTED);
}

TEST_F(Runs, DockerUnreachableOrGarbageFailsClearlyAndWritesNothing) {
  // One socket answers with nonsense and the other path has no listener; both must give the same
  // error code.
  tarn_test::FakeDocker garbage((tmp_ / "g.sock").string(), tarn_test::FakeDocker::Mode::Garbage);
  for (const auto& socket : {(tmp_ / "g.sock").string(), (tmp_ / "missing.sock").string()}) {
    reopen({socket});
    // Chosen outright: "automatic" would fall back to the local sandbox.
    ASSERT_TRUE(run(engine_->local_sandbox().configure_sandbox(tarn_domain::api::LocalRuntime::docker)));
    auto r = start(request("dock-" + socket));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::SandboxUnavailable) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
    // The database is the same in both rounds, so zero tasks also shows that the first refusal
    // wrote nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  }
}

// With the local sandbox chosen, Docker is not needed; its own tool is.
TEST_F(Runs, TheLocalSandboxNeedsItsToolButNotDocker) {
  // This socket path has no listener, so a start that still asked Docker would fail as in the test
  // above.
  reopen({(tmp_ / "missing.sock").string()});
  ASSERT_TRUE(run(engine_->local_sandbox().configure_sandbox(tarn_domain::api::LocalRuntime::macos)));
  auto local = start(request("local"));
  ASSERT_TRUE(local) << local.error().message;
  finish(local->task_id);

  // Points the sandbox's tool at a path that does not exist, which turns the same start into a
  // refusal.
  engine_->local_sandbox().use_bwrap(tmp_ / "no-such-bwrap");
  // The first run has left its task, so the check compares with this count instead of zero.
  const auto tasks = count("SELECT COUNT(*) FROM tasks");
  auto r = start(request("no-tool"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::SandboxUnavailable);
  EXPECT_EQ(r.error().message, "The macOS sandbox is not available on this system; start Docker instead");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), tasks);
}

// Closing a side chat whose run is still working: the close stops the run
// through its token, waits for its final state, then deletes the thread.
TEST_F(Runs, SideCloseStopsAWorkingSideChatThenDeletesIt) {
  auto base = start(request("base"));
  ASSERT_TRUE(base) << base.error().message;
  finish(base->task_id);
  auto side_req = request("side");
  side_req.fork_of = base->thread_id;
  side_req.side = true;
  auto side = start(side_req);
  ASSERT_TRUE(side) << side.error().message;
  // The side chat has to be parked at its gate, so that the close meets a run in the middle of its
  // work.
  until([&] { return gates_.contains(side->task_id); });
  ASSERT_TRUE(engine_->agent_runs().is_running(side->task_id));

  // A normal chat is refused, and the attempt must not disturb the side chat that was forked from
  // it.
  auto normal = run(engine_->agent_runs().threads().side_close(base->thread_id));
  ASSERT_FALSE(normal);
  EXPECT_EQ(normal.error().message, "only a side chat is closed this way");
  EXPECT_TRUE(engine_->agent_runs().is_running(side->task_id));

  // The test does not release the gate. The run's token ends the driver's wait, and without that
  // the close would not return.
  auto closed = run(engine_->agent_runs().threads().side_close(side->thread_id));
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_TRUE(*closed);
  EXPECT_FALSE(engine_->agent_runs().is_running(side->task_id));
  EXPECT_EQ(text("SELECT state FROM agent_runs WHERE task_id = '" + side->task_id + "'"), "CANCELLED");
  // Deleting marks the row with a time instead of removing it, which is why its state can still be
  // read above. The count of 1 shows that the base chat was left alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_runs WHERE deleted_at_ms IS NOT NULL"), 1);
  auto left = run(engine_->agent_runs().threads().side_chats(base->thread_id));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

// A task answers agent_active in "task.list" only while its run works.
TEST_F(Runs, TaskListTellsWhileARunWorks) {
  auto started = start(request("active"));
  ASSERT_TRUE(started) << started.error().message;
  // Waits until the driver is parked, so the run can't end between the start and the listing.
  until([&] { return gates_.contains(started->task_id); });
  auto listed = run(engine_->terminals().task_list(ws_));
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].agent_active);
  finish(started->task_id);
  // The finished task stays in the list; what changes is its flag.
  listed = run(engine_->terminals().task_list(ws_));
  ASSERT_TRUE(listed);
  EXPECT_FALSE((*listed)[0].agent_active);
}

}  // namespace
}  // namespace runs_test
}  // namespace agent_test
