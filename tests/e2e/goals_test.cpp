// A chat's goal through the real binary: "goal.get" and "goal.update" with
// their refusals and budget texts, scripted runs that go on by themselves
// until the limit of turns on their own, a budget, a failure, a stop, the
// agent's update_goal, a waiting message, a continuation that cannot start,
// a kill in the middle of a goal's turn and of the open that settles it, and
// a locked or full database.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/temp_dir.hpp"

namespace goals_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;
using namespace std::chrono_literals;

// Compared with ==, as the tail of each follow-up prompt, so a change of one character in the
// engine's wording fails the tests that read those prompts. The adjacent literals join into a
// single line without breaks.
const std::string GUIDANCE =
    "The app started this turn because the goal is still open. Pick up where the last turn left off (its "
    "record is "
    "above): do not start over and do not shrink the goal. First check which requirements are already met, "
    "with "
    "real evidence (tests, the running app, the files), then make the next concrete step. When every "
    "requirement "
    "is met and checked, call update_goal with status complete, then finish. If the same blocker has stopped "
    "you "
    "three turns in a row, call update_goal with status blocked, say what you need from the user, then "
    "finish.";

// One turn answered this way costs 10 + 1 = 11 tokens. The totals expected below rest on it: 66
// for six turns, 10006 for 9995 plus one turn.
Reply working() { return answer({say("Working."), finish("stop", 10, 1, 0)}); }
// The message has to come through to the goal's note, where the failure test searches for it.
Reply refused() { return Reply::json(400, R"({"error":{"message":"the request was refused"}})"); }
// The reply is held back before its headers, so a run that asked for it stays at work until the
// test cancels it or kills the engine.
Reply stalled() {
  Reply r;
  r.stall_before_headers = true;
  return r;
}

// Each test gets its own data directory, scripted provider, fake Docker and engine process. The
// tests act through the engine's calls and check the result both in its answers and in the rows of
// its database. The id of a chat's first task also serves as its thread id, which is why the value
// from start() is passed as either one.
class Goals : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "ws");
    tarn_test::write_file(tmp_ / "ws" / "README.md", "# demo\n");
    // Has to exist before open_core(), which hands its socket path to the engine.
    docker_ = std::make_unique<tarn_test::FakeDocker>((tmp_ / "d.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    // The default for every turn: it ends normally and leaves the goal open. Tests that need
    // another outcome replace this script.
    provider_.server.on("/chat/completions", working());
    open_core();
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  }
  void TearDown() override { core_.reset(); }
  // Opens the same data directory each time, so a second call sees what the earlier process
  // stored. The new Core is built before the assignment drops the old one, so a caller that
  // reopens must reset core_ first or two engines would share the directory.
  void open_core() {
    core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path());
  }

  // The text decides whether the chat has a goal: "Goal: ship it" gives it one, a plain "hello"
  // does not.
  std::string start(const std::string& text, const std::string& command) {
    return core_->ok(
        "agent.start",
        {{"workspace_id", ws_}, {"user_request", text}, {"client_command_id", command}})["task_id"];
  }
  json goal_get(const std::string& thread) { return core_->ok("goal.get", {{"thread_id", thread}}); }
  // Returns the whole envelope with "ok", "body" and "error", so that refusals can be looked at.
  // goal_get() goes through ok() and gives the body alone.
  json update(json body) { return core_->call("goal.update", std::move(body)); }
  // Reads the database file directly and not through the engine, so it also works while no engine
  // is running, as after the kill.
  std::string q(const std::string& query) { return column_of(tmp_ / "data", query); }
  std::string options_of(const std::string& task) {
    return q("SELECT run_options FROM agent_runs WHERE task_id = '" + task + "'");
  }
  // Turns can be created within the same millisecond; rowid then decides which one is newer.
  std::string latest(const std::string& thread) {
    return q("SELECT task_id FROM agent_runs WHERE thread_id = '" + thread +
             "' ORDER BY created_at_ms DESC, rowid DESC LIMIT 1");
  }
  int runs_in(const std::string& thread) {
    return std::stoi(q("SELECT count(*) FROM agent_runs WHERE thread_id = '" + thread + "'"));
  }
  // What each run of the chat was asked, oldest first, with the same tie-break as latest(). The
  // join is needed because the text is kept in the task's row and not in the run's. An empty list
  // also comes back when the database cannot be opened.
  std::vector<std::string> requests(const std::string& thread) {
    std::vector<std::string> out;
    auto c = tarn_engine::storage::Connection::open(tmp_ / "data" / "tarn.db",
                                                    tarn_engine::storage::OpenMode::ReadOnly);
    if (!c) return out;
    auto st = c->query(
        "SELECT t.user_request FROM agent_runs a JOIN tasks t ON t.id = a.task_id WHERE a.thread_id = ? "
        "ORDER BY a.created_at_ms, a.rowid",
        thread);
    while (st && *st->step()) out.push_back(st->row().text(0));
    return out;
  }
  // Until the chat's newest run has ended and no turn is about to start.
  void wait_idle(
      const std::string& thread, std::function<bool()> also = [] { return true; }) {
    // One deadline for the whole wait, however many turns the goal takes in that time.
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const std::string state = q("SELECT state FROM agent_runs WHERE task_id = '" + latest(thread) + "'");
      // "goal" is null for a chat without one, hence the is_object() checks before its fields are
      // read.
      const json g = goal_get(thread)["goal"];
      // A turn's end and the goal's settling of it are two writes: wait for both.
      const bool settling = g.is_object() && !g["turn_started_at_unix_ms"].is_null();
      // All of it must hold in the same pass: the newest run has ended, no next turn is announced,
      // the goal has no turn open, and the caller's own condition is met. Callers pass a run count
      // such as 6 so that a quiet moment between two turns is not taken for the end.
      if (state != "RUNNING" && state != "VERIFYING" && !(g.is_object() && g["continuing"] == true) &&
          !settling && also())
        return;
      // A fatal assertion leaves only this function, and needs it to return void. After a timeout
      // the calling test goes on with its own checks, so the state printed here is the one that
      // explains them.
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "still working: " << state << " " << g.dump();
      std::this_thread::sleep_for(50ms);
    }
  }
  // A finished chat without a goal, then given the stored goal.
  std::string chat_with_goal(const std::string& command, const std::string& goal_json) {
    const std::string task = start("hello", command);
    // The goal is stored only after the run has settled, so that this first turn runs without one
    // and is not counted toward it.
    core_->settled_run(task);
    set_goal(task, goal_json);
    return task;
  }
  // Replaces the whole goal and leaves the other options alone. COALESCE is needed because
  // json_set on NULL gives NULL, and json() stores an object where plain text would become a
  // string. The text goes between single quotes in the SQL, so it must not contain one.
  void set_goal(const std::string& task, const std::string& goal_json) {
    core_->sql("UPDATE agent_runs SET run_options = json_set(COALESCE(run_options, '{}'), '$.goal', json('" +
               goal_json + "')) WHERE task_id = '" + task + "'");
  }

  // Declared first and so destroyed last: the database, the workspace and the Docker socket all
  // lie in this directory.
  tarn_test::TempDir tmp_{"tarn-e2e-goals"};
  Provider provider_;
  std::unique_ptr<tarn_test::FakeDocker> docker_;
  // Declared after the provider and the fake Docker, so the engine is gone before the servers it
  // talks to, even without TearDown.
  std::unique_ptr<Core> core_;
  std::string ws_;
};

// Bad bodies and a chat that is not there: typed errors, nothing stored.
TEST_F(Goals, BadBodiesAndMissingChatsAreRefused) {
  const std::string task = chat_with_goal("base", R"({"objective":"o","status":"active","state":"paused"})");
  // The raw text of the options, so the comparison at the end catches any rewrite, even one that
  // keeps the meaning.
  const std::string stored = options_of(task);
  struct Case {
    std::string method;
    json body;
    std::string code;
    // Only the start of the message is compared. Cases that end in "body: " leave the rest of the
    // wording open.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"goal.get", json::object(), "INVALID_REQUEST", "invalid goal.get body: missing field `thread_id`"},
      {"goal.get",
       {{"thread_id", task}, {"x", 1}},
       "INVALID_REQUEST",
       "invalid goal.get body: unknown field `x`"},
      {"goal.update",
       {{"thread_id", task}, {"action", "stop"}},
       "INVALID_REQUEST",
       "invalid goal.update body: "},
      {"goal.update",
       {{"thread_id", task}},
       "INVALID_REQUEST",
       "invalid goal.update body: missing field `action`"},
      {"goal.update",
       {{"thread_id", task}, {"action", "edit"}, {"objective", 5}},
       "INVALID_REQUEST",
       "invalid goal.update body: "},
      {"goal.update", json::array(), "INVALID_REQUEST", "invalid goal.update body: expected an object"},
      {"goal.get", {{"thread_id", "th_none"}}, "NOT_FOUND", "This chat is no longer available"},
      {"goal.update",
       {{"thread_id", "th_none"}, {"action", "clear"}},
       "NOT_FOUND",
       "This chat is no longer available"},
  };
  for (const auto& c : cases) {
    json r = core_->call(c.method, c.body);
    // Stops here if a bad body was accepted: there would be no message to read below, and
    // get<std::string>() would throw on null.
    ASSERT_EQ(r["ok"], false) << c.body.dump();
    EXPECT_EQ(r["error"]["code"], c.code) << c.body.dump();
    EXPECT_EQ(r["error"]["retry_class"], "NEVER") << c.body.dump();
    EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with(c.message)) << r.dump();
  }
  EXPECT_EQ(options_of(task), stored);
}

// The person's changes through "goal.update" on stored goals: the answer is
// "goal.get"'s, a refusal changes nothing, and keys the engine does not know
// stay in the options.
TEST_F(Goals, UpdatesAndRefusalsOnStoredGoals) {
  const std::string task = start("hello", "base");
  core_->settled_run(task);
  // Stands for an option the engine has no meaning for. It is checked after every case, since a
  // change that rebuilt the options from known fields would lose it.
  core_->sql(
      "UPDATE agent_runs SET run_options = json_set(run_options, '$.later_key', json('[1,2]')) WHERE task_id "
      "= '" +
      task + "'");
  struct Case {
    std::string name;
    std::string goal;  // stored before the change
    json change;
    std::string refusal;  // empty: the change is made
    // Called without a test for null, so a case with an empty refusal must set it; an empty
    // std::function would throw.
    std::function<void(const json& answer)> check = nullptr;
  };
  // The 2000 tokens used are exactly the budget "2,000" that a case below sets.
  const std::string active = R"({"objective":"o","status":"active","state":"active","tokens_used":2000})";
  // The stored goal has both a "status" and a "state", and the answer's "status" follows the
  // stored "state": this one is stored as blocked but shown as paused.
  const std::string paused = R"({"objective":"o","status":"blocked","state":"paused","note":"n"})";
  // Already past its budget, 1200 used of 1000. An edit to 1.5k gives 1500, which is above the
  // 1200 and so lifts the stop.
  const std::string limited =
      R"({"objective":"o","status":"blocked","state":"budget_limited","token_budget":1000,)"
      R"("tokens_used":1200})";
  const std::string complete =
      R"({"objective":"o","status":"complete","state":"complete","time_used_ms":77})";
  // The cases do not depend on their order, because the loop stores a fresh goal before each.
  // 1e400 is larger than a double can hold and must meet the same refusal as 999, not count as a
  // huge budget.
  const std::vector<Case> cases = {
      {"pause an active goal",
       active,
       {{"action", "pause"}},
       "",
       [](const json& a) {
         EXPECT_EQ(a["goal"]["status"], "paused");
         // A pause the person asked for carries no note, unlike the pauses the engine makes by
         // itself.
         EXPECT_EQ(a["goal"]["note"], nullptr);
       }},
      {"pause a paused goal", paused, {{"action", "pause"}}, "Only a goal being pursued can be paused"},
      {"resume a spent budget", limited, {{"action", "resume"}}, "Raise the goal's token budget first"},
      {"edit without an objective", paused, {{"action", "edit"}, {"objective", "  "}}, "Describe the goal"},
      {"a hexadecimal budget",
       paused,
       {{"action", "edit"}, {"objective", "o"}, {"token_budget", "0x10"}},
       "Enter the budget as a number of tokens, such as 500k"},
      {"a budget too large to hold",
       paused,
       {{"action", "edit"}, {"objective", "o"}, {"token_budget", "1e400"}},
       "A token budget is at least 1,000 tokens"},
      {"a budget too small",
       paused,
       {{"action", "edit"}, {"objective", "o"}, {"token_budget", "999"}},
       "A token budget is at least 1,000 tokens"},
      {"edit keeps the state and note",
       paused,
       {{"action", "edit"}, {"objective", "  new aim "}, {"token_budget", " 500 K "}},
       "",
       [](const json& a) {
         EXPECT_EQ(a["goal"]["objective"], "new aim");
         // Spaces around and inside the amount and a capital K are accepted. The answer gives the
         // count as a string, as it does the other token and time figures.
         EXPECT_EQ(a["goal"]["token_budget"], "500000");
         EXPECT_EQ(a["goal"]["status"], "paused");
         EXPECT_EQ(a["goal"]["note"], "n");
       }},
      {"an edit at the tokens used stops it",
       active,
       {{"action", "edit"}, {"objective", "o"}, {"token_budget", "2,000"}},
       "",
       [](const json& a) {
         // Reaching the budget is enough, it need not be passed: 2000 used against 2000 stops the
         // goal.
         EXPECT_EQ(a["goal"]["status"], "budget_limited");
         EXPECT_EQ(a["goal"]["note"], "The goal used its token budget.");
       }},
      {"raising a spent budget pauses",
       limited,
       {{"action", "edit"}, {"objective", "o"}, {"token_budget", "1.5k"}},
       "",
       [](const json& a) {
         // More budget alone does not set the goal going; it waits as paused for a resume.
         EXPECT_EQ(a["goal"]["status"], "paused");
         EXPECT_EQ(a["goal"]["note"], "The token budget was raised. Resume to keep going.");
         EXPECT_EQ(a["goal"]["token_budget"], "1500");
       }},
      {"resume a complete goal", complete, {{"action", "resume"}}, "This goal is already achieved"},
      {"clear a complete goal keeps it achieved",
       complete,
       {{"action", "clear"}},
       "",
       [&](const json& a) {
         // Clearing takes the goal away from the chat, but the achievement stays listed with its
         // task and the stored 77 ms.
         EXPECT_EQ(a["goal"], nullptr);
         EXPECT_EQ(a["achieved"], json::array({{{"task_id", task}, {"time_used_ms", "77"}}}));
       }},
      {"clear another goal removes it",
       paused,
       {{"action", "clear"}},
       "",
       [&](const json& a) {
         EXPECT_EQ(a, json({{"goal", nullptr}, {"achieved", json::array()}}));
         // json_type gives SQL NULL only when the key is absent. A goal overwritten with a JSON
         // null would give the text 'null' and fail here.
         EXPECT_EQ(q("SELECT json_type(run_options, '$.goal') IS NULL FROM agent_runs WHERE task_id = '" +
                     task + "'"),
                   "1");
       }},
  };
  for (const auto& c : cases) {
    set_goal(task, c.goal);
    // Taken after set_goal(), so a refusal is measured against this case's own goal and not the
    // previous one's.
    const std::string before = options_of(task);
    json body = c.change;
    body["thread_id"] = task;
    json r = update(body);
    if (!c.refusal.empty()) {
      ASSERT_EQ(r["ok"], false) << c.name;
      EXPECT_EQ(r["error"]["code"], "INVALID_REQUEST") << c.name;
      EXPECT_EQ(r["error"]["retry_class"], "NEVER") << c.name;
      EXPECT_EQ(r["error"]["message"], c.refusal) << c.name;
      EXPECT_EQ(options_of(task), before) << c.name;
    } else {
      ASSERT_EQ(r["ok"], true) << c.name << ": " << r.dump();
      c.check(r["body"]);
      // Asking again must give the same body, which shows that the change was stored and not just
      // echoed.
      EXPECT_EQ(r["body"], goal_get(task)) << c.name;
    }
    EXPECT_EQ(
        q("SELECT json_extract(run_options, '$.later_key') FROM agent_runs WHERE task_id = '" + task + "'"),
        "[1,2]")
        << c.name;
  }
  // No new turn was asked for by any of these.
  EXPECT_EQ(runs_in(task), 1);
}

// A goal with no budget goes on by itself after each turn, the prompts
// counting "(1 of 5)" to "(5 of 5)", and the fifth turn on its own pauses
// it; every turn's tokens are counted once. A resume starts again from 1,
// and a turn that fails blocks the goal with its message.
TEST_F(Goals, FiveTurnsOnItsOwnThenPausedAndAFailureBlocks) {
  const std::string thread = start("Goal: ship it\n\nwith the details", "five");
  // Six runs: the person's first turn and the five the goal starts by itself.
  wait_idle(thread, [&] { return runs_in(thread) == 6; });
  const auto asked = requests(thread);
  ASSERT_EQ(asked.size(), 6u);
  EXPECT_EQ(asked[0], "Goal: ship it\n\nwith the details");
  // asked[0] is the person's own message, so turn i on its own is at index i. The prompt quotes
  // the objective as "ship it" alone, without the details that followed the blank line.
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(asked[i],
              "Continue toward the goal. (" + std::to_string(i) + " of 5) The goal: ship it\n\n" + GUIDANCE);
  json g = goal_get(thread)["goal"];
  EXPECT_EQ(g["status"], "paused");
  EXPECT_EQ(g["note"], "Paused after 5 turns on its own. Resume to keep going.");
  // The goal moves along with the turns: it now belongs to the newest run, not to the one that set
  // it.
  EXPECT_EQ(g["task_id"], latest(thread));
  // The goal's running total must agree with the sum over the runs. A turn counted twice, or left
  // out, would make them differ; the next check fixes the amount at 6 * 11 = 66.
  EXPECT_EQ(g["tokens_used"],
            q("SELECT sum(input_tokens + output_tokens) FROM agent_runs WHERE thread_id = '" + thread + "'"));
  EXPECT_EQ(g["tokens_used"], "66");
  EXPECT_GT(std::stoll(g["time_used_ms"].get<std::string>()), 0);
  EXPECT_EQ(g["turn_started_at_unix_ms"], nullptr);
  EXPECT_EQ(g["continuing"], false);
  // The count of turns on its own is kept in the newest run's options, so it is carried from run
  // to run.
  EXPECT_EQ(q("SELECT json_extract(run_options, '$.goal.continuations') FROM agent_runs WHERE task_id = '" +
              latest(thread) + "'"),
            "5");

  // Scripted before the resume, since the resumed turn may ask the provider at once.
  provider_.server.on("/chat/completions", refused());
  json resumed = update({{"thread_id", thread}, {"action", "resume"}});
  ASSERT_EQ(resumed["ok"], true) << resumed.dump();
  wait_idle(thread, [&] { return runs_in(thread) == 7; });
  EXPECT_EQ(requests(thread).back(), "Continue toward the goal. (1 of 5) The goal: ship it\n\n" + GUIDANCE);
  const std::string failed = latest(thread);
  EXPECT_EQ(q("SELECT state FROM agent_runs WHERE task_id = '" + failed + "'"), "FAILED");
  g = goal_get(thread)["goal"];
  EXPECT_EQ(g["status"], "blocked");
  // The note is the failed run's own reason, word for word. The next check makes sure that this
  // reason really holds the provider's message.
  EXPECT_EQ(g["note"], q("SELECT reason FROM agent_runs WHERE task_id = '" + failed + "'"));
  EXPECT_NE(g["note"].get<std::string>().find("the request was refused"), std::string::npos) << g.dump();
}

// With a budget the prompt counts no turns and the limit is 50; a turn
// whose tokens reach the budget stops the goal, which then resumes only
// after the budget is raised.
TEST_F(Goals, ABudgetCountsNoTurnsStopsAtFiftyAndWhenReached) {
  // Stored one short of the limit, so a single turn reaches it: 49 + 1 = 50. The budget of 1000000
  // is far off and cannot be what stops the goal.
  const std::string thread = chat_with_goal(
      "base",
      R"({"objective":"ship it","status":"active","state":"active","continuations":49,"token_budget":1000000})");
  // The goal is already active, and here a resume keeps the count. Were it set back, as after a
  // pause, the goal would go on past the second run.
  ASSERT_EQ(update({{"thread_id", thread}, {"action", "resume"}})["ok"], true);
  wait_idle(thread, [&] { return runs_in(thread) == 2; });
  EXPECT_EQ(requests(thread).back(), "Continue toward the goal. The goal: ship it\n\n" + GUIDANCE);
  json g = goal_get(thread)["goal"];
  EXPECT_EQ(g["status"], "paused");
  EXPECT_EQ(g["note"], "Paused after 50 turns on its own. Resume to keep going.");
  // Only the goal's own turn is counted. The "hello" turn before it also used 11 tokens, but the
  // chat had no goal then.
  EXPECT_EQ(g["tokens_used"], "11");

  // 9,995 of 10,000 used: the next turn's 11 tokens reach the budget.
  set_goal(latest(thread),
           R"({"objective":"ship it","status":"blocked","state":"paused","token_budget":10000,)"
           R"("tokens_used":9995})");
  ASSERT_EQ(update({{"thread_id", thread}, {"action", "resume"}})["ok"], true);
  wait_idle(thread, [&] { return runs_in(thread) == 3; });
  g = goal_get(thread)["goal"];
  EXPECT_EQ(g["status"], "budget_limited");
  EXPECT_EQ(g["note"], "The goal used its token budget.");
  // The turn that crosses the budget is counted in full, so the total can end above it: 9995 + 11
  // = 10006.
  EXPECT_EQ(g["tokens_used"], "10006");
  EXPECT_EQ(update({{"thread_id", thread}, {"action", "resume"}})["error"]["message"],
            "Raise the goal's token budget first");
  // 20k is above the 10006 used, so the edit lifts the stop, but only to paused. The run count
  // below stays at 3.
  EXPECT_EQ(update({{"thread_id", thread},
                    {"action", "edit"},
                    {"objective", "ship it"},
                    {"token_budget", "20k"}})["body"]["goal"]["status"],
            "paused");
  EXPECT_EQ(runs_in(thread), 3);
}

// A stopped turn pauses the goal and nothing starts; a resume starts the next
// turn although a cancelled run alone never goes on.
TEST_F(Goals, AStopPausesAndAResumeAfterItStartsATurn) {
  provider_.server.on("/chat/completions", stalled());
  const std::string thread = start("Goal: ship it", "stop");
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Waits until the model has been asked, so that the cancel meets a turn really at work and not
  // one still starting.
  while (provider_.server.count("/chat/completions") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(20ms);
  }
  json during = goal_get(thread)["goal"];
  // While a turn works, its start is the run's creation time. wait_idle() relies on this field
  // going back to null once the turn is settled.
  EXPECT_EQ(during["turn_started_at_unix_ms"],
            q("SELECT created_at_ms FROM agent_runs WHERE task_id = '" + thread + "'"));
  // "continuing" speaks of a next turn about to start, so it is false while one is working.
  EXPECT_EQ(during["continuing"], false);
  core_->ok("task.cancel", {{"task_id", thread}});
  wait_idle(thread);
  EXPECT_EQ(q("SELECT state FROM agent_runs WHERE task_id = '" + thread + "'"), "CANCELLED");
  json g = goal_get(thread)["goal"];
  EXPECT_EQ(g["status"], "paused");
  EXPECT_EQ(g["note"], "Paused because you stopped the task.");
  // The wait would also end if a further turn had come and gone; the count shows that none did.
  EXPECT_EQ(runs_in(thread), 1);

  // The resumed turn fails, so the goal stops there.
  provider_.server.on("/chat/completions", refused());
  ASSERT_EQ(update({{"thread_id", thread}, {"action", "resume"}})["ok"], true);
  wait_idle(thread, [&] { return runs_in(thread) == 2; });
  // The count starts at 1: the stopped turn was the person's own and did not count as one of the
  // five.
  EXPECT_EQ(requests(thread).back(), "Continue toward the goal. (1 of 5) The goal: ship it\n\n" + GUIDANCE);
  EXPECT_EQ(goal_get(thread)["goal"]["status"], "blocked");
}

// The agent marks the goal complete: no turn follows, the goal shows as
// achieved, and the next message's turn does not carry it.
TEST_F(Goals, UpdateGoalCompleteEndsIt) {
  // The replies are used in order. The first calls the tool; the second answers the request that
  // follows with the tool's result and ends the same turn. That is two requests to the model but
  // one run.
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{
          answer({call("u1", "update_goal", {{"status", "complete"}, {"note", "tests pass"}}, 0),
                  finish("tool_calls", 10, 1, 0)}),
          working()});
  const std::string thread = start("Goal: ship it", "complete");
  wait_idle(thread);
  EXPECT_EQ(runs_in(thread), 1);
  json got = goal_get(thread);
  EXPECT_EQ(got["goal"]["status"], "complete");
  EXPECT_EQ(got["goal"]["note"], "tests pass");
  EXPECT_EQ(got["goal"]["continuing"], false);
  ASSERT_EQ(got["achieved"].size(), 1u);
  // The achievement names the run that completed the goal, here the chat's first.
  EXPECT_EQ(got["achieved"][0]["task_id"], thread);
  EXPECT_EQ(got["achieved"][0]["time_used_ms"], got["goal"]["time_used_ms"]);

  // An ordinary message in the same chat. Its run must start without a goal, or the completed one
  // would be taken up again.
  const std::string next =
      core_->ok("agent.continue",
                {{"thread_id", thread}, {"client_command_id", "more"}, {"message", "more"}})["task_id"];
  wait_idle(thread);
  EXPECT_EQ(runs_in(thread), 2);
  // An absent key gives SQL NULL, which COALESCE turns into 'none', so the check tells "no goal"
  // from any stored value.
  EXPECT_EQ(q("SELECT COALESCE(json_type(run_options, '$.goal'), 'none') FROM agent_runs WHERE task_id = '" +
              next + "'"),
            "none");
  json after = goal_get(thread);
  EXPECT_EQ(after["goal"], nullptr);
  // The list looks past the newest run: the earlier run's achievement is still there, unchanged,
  // although the chat has no goal now.
  EXPECT_EQ(after["achieved"], got["achieved"]);
}

// A message waiting in the chat's queue goes first: a resume starts no turn
// and the goal stays active, shown as continuing only once nothing waits and
// within 15 seconds of the turn's end.
TEST_F(Goals, AWaitingMessageHoldsTheGoalsTurn) {
  const std::string thread =
      chat_with_goal("base", R"({"objective":"o","status":"blocked","state":"paused"})");
  // The row is written straight into the table, so that it is certain to be pending at the moment
  // of the resume.
  core_->sql(
      "INSERT INTO queued_messages (id, thread_id, payload, state, behavior, created_at_ms) VALUES ('q1', '" +
      thread + "', '{}', 'pending', 'queue', 0)");
  json r = update({{"thread_id", thread}, {"action", "resume"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The resume itself succeeds. Only the turn is held back, which is why the goal is active and
  // yet not continuing.
  EXPECT_EQ(r["body"]["goal"]["status"], "active");
  EXPECT_EQ(r["body"]["goal"]["continuing"], false);
  EXPECT_EQ(runs_in(thread), 1);
  // Takes the message out of the way without a turn of its own, so that from here on only the age
  // of the last run decides.
  core_->sql("UPDATE queued_messages SET state = 'sent'");
  // Within the window, then past it.
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The window is measured from the run's updated_at_ms in wall-clock time, so the test moves that
  // back and need not sleep. At 10 s old there are 5 s to spare for a slow call.
  core_->sql("UPDATE agent_runs SET updated_at_ms = " + std::to_string(now_ms() - 10'000));
  EXPECT_EQ(goal_get(thread)["goal"]["continuing"], true);
  // One millisecond past the 15 s limit. Time spent before the call only makes the run older, so
  // the check cannot tip the other way.
  core_->sql("UPDATE agent_runs SET updated_at_ms = " + std::to_string(now_ms() - 15'001));
  EXPECT_EQ(goal_get(thread)["goal"]["continuing"], false);
  // Showing the goal as continuing starts nothing by itself: no run was added by reading it.
  EXPECT_EQ(runs_in(thread), 1);
}

// The next turn cannot start (the model check fails): the goal is blocked
// with the start's message.
TEST_F(Goals, AContinuationThatCannotStartBlocksTheGoal) {
  // The first reply lets the person's own turn start; the 404 meets the check made for the turn
  // after it.
  provider_.server.on("/models/" + std::string(MODEL) + "/endpoints",
                      std::vector<Reply>{endpoints(), Reply::json(404, "{}")});
  const std::string thread = start("Goal: ship it", "nostart");
  // The goal is blocked only after the first turn has ended and the next start has failed, so the
  // wait also asks for it to have left "active".
  wait_idle(thread, [&] { return goal_get(thread)["goal"]["status"] != "active"; });
  // The start that failed leaves no run behind, so the note on the goal is the only trace of it.
  EXPECT_EQ(runs_in(thread), 1);
  json g = goal_get(thread)["goal"];
  EXPECT_EQ(g["status"], "blocked");
  EXPECT_EQ(g["note"], "model unavailable: " + std::string(MODEL) + " is not offered (404)") << g.dump();
}

// Killed while a goal's turn works, and again in the open that settles it:
// the goal counts the turn once, up to the first open, and is paused.
TEST_F(Goals, AKillInAGoalsTurnAndInTheOpenCountsItOnce) {
  provider_.server.on("/chat/completions", stalled());
  const std::string thread = start("Goal: ship it", "killed");
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (provider_.server.count("/chat/completions") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(20ms);
  }
  // Ends the process with no chance to settle anything: the run is left in the database as still
  // active, with the goal's turn open.
  core_->kill9();
  core_.reset();

  {
    // A bare client and not a Core, because this process has to be killed halfway through its
    // opening pass. The variable makes the engine stop at the named point and say so on stderr.
    tarn_test::FrameClient paused(
        tarn_test::core_binary(),
        tarn_test::FrameClient::Options{
            .args = {"--data-dir", (tmp_ / "data").string(), "--scripted-provider",
                     provider_.server.base_url()},
            .env = with_docker(docker_->path(), {{"TARN_TEST_PAUSE_AT", "agent.interrupt_run"}}),
            .unset_env = {}});
    ASSERT_TRUE(paused.send(tarn_test::hello()));
    const auto wait = std::chrono::steady_clock::now() + 60s;
    // The marker is the sign that the pause point has been reached. A kill before it could come
    // ahead of the writes that the checks below look for.
    while (paused.stderr_text().find("[tarn-core] paused at agent.interrupt_run") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), wait) << paused.stderr_text();
      std::this_thread::sleep_for(20ms);
    }
    ::kill(paused.pid(), SIGKILL);
    // The process must be gone before the database is read and opened again.
    paused.wait_exit();
  }
  // The run's end and its goal's count were written together; the pause
  // comes later in the pass.
  const std::string run_query = "FROM agent_runs WHERE task_id = '" + thread + "'";
  EXPECT_EQ(q("SELECT state || '/' || reason " + run_query),
            "INTERRUPTED/the app stopped while the run was active");
  // The goal is still active, so the second kill did come before the pause was written. "counted"
  // names the run already added to the totals, which lets a later open see that there is nothing
  // more to add.
  EXPECT_EQ(q("SELECT json_extract(run_options, '$.goal.state') || '/' || json_extract(run_options, "
              "'$.goal.counted.task_id') " +
              run_query),
            "active/" + thread);
  // Kept as the figure that the later opens must repeat exactly.
  const std::string counted = q("SELECT json_extract(run_options, '$.goal.time_used_ms') " + run_query);
  EXPECT_GT(std::stoll(counted), 0);

  // The first open finishes the work that was cut short and pauses the goal. The second finds it
  // settled and must leave the note, the time and the number of runs as they are.
  for (int open = 0; open < 2; ++open) {
    open_core();
    json g = goal_get(thread)["goal"];
    EXPECT_EQ(g["status"], "paused") << open;
    EXPECT_EQ(g["note"], "Paused because Vireo closed while it worked.") << open;
    EXPECT_EQ(g["time_used_ms"], counted) << open;
    EXPECT_EQ(runs_in(thread), 1);
    // The engine has to be gone before the next pass calls open_core() on the same directory.
    core_.reset();
  }
}

// "goal.update" on a locked database, then on a full disk: the error comes
// back and the goal is as it was.
TEST_F(Goals, ALockedOrFullDatabaseLeavesTheGoal) {
  const std::string thread =
      chat_with_goal("base", R"({"objective":"o","status":"active","state":"active"})");
  // The goal lies inside these options, so comparing the whole text covers it and everything
  // beside it.
  const std::string stored = options_of(thread);
  // A second connection, held by the test's own process, that competes with the engine for the
  // database.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
  // The engine may be writing as the test takes the lock: wait for it.
  sqlite3_busy_timeout(h, 60'000);
  ASSERT_EQ(sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The lock is held for the whole call, so the answer has to come while the database is still
  // locked. It is released only afterwards, before the options are read again.
  json e = update({{"thread_id", thread}, {"action", "pause"}})["error"];
  sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  EXPECT_EQ(e["code"], "BUSY") << e.dump();
  // A lock passes, so the caller is told to try again later, where the refusals above answer
  // NEVER.
  EXPECT_EQ(e["retry_class"], "AFTER_BACKOFF");
  EXPECT_TRUE(e["message"].get<std::string>().starts_with("database error: ")) << e.dump();
  EXPECT_EQ(options_of(thread), stored);
}

TEST_F(Goals, AFullDiskFailsTheChangeAndLeavesTheGoal) {
  // The fixture's engine is not used here; the test runs its own on the small disk.
  core_.reset();
  const fs::path data = tmp_ / "small";
  fs::create_directories(data);
  // The size limit makes a disk that 24 MB fill, without touching the real one. Mounting needs the
  // privilege to do so, and without it the test fails here.
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=24m"), 0)
      << "the test needs to mount a tmpfs: " << std::strerror(errno);
  // Unmounts on every way out, a failed assertion included. The inner block ends first, so the
  // engine is closed by then, and the fixture removes its directory only later. MNT_DETACH lets
  // the unmount go through even if something still holds a file open.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};
  {
    // The data directory is new and empty, so the setup done by the fixture has to be repeated for
    // this engine.
    Core core(data, provider_.server.base_url(), docker_->path());
    core.ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core.ok("sandbox.configure", {{"local_runtime", "macos"}});
    const std::string ws = core.ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    const std::string task =
        core.ok("agent.start",
                {{"workspace_id", ws}, {"user_request", "hello"}, {"client_command_id", "full"}})["task_id"];
    core.settled_run(task);
    core.sql(
        "UPDATE agent_runs SET run_options = json_set(run_options, '$.goal', "
        "json('{\"objective\":\"o\",\"status\":"
        "\"active\",\"state\":\"active\"}')) WHERE task_id = '" +
        task + "'");
    // Read through this Core because q() looks at the fixture's own database in another directory.
    const std::string stored =
        core.column("SELECT run_options FROM agent_runs WHERE task_id = '" + task + "'");
    {
      std::ofstream filler(data / "filler", std::ios::binary);
      const std::string block(1 << 20, 'f');
      // Writes blocks of 1 MiB until one fails, which happens when no room is left. The scope
      // around it closes the file before the engine is asked for the change.
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    // A valid edit, so only the storage can fail it. The objective of 1,900 characters makes the
    // stored options much longer than the one-letter goal they replace.
    json r = core.call("goal.update", {{"thread_id", task},
                                       {"action", "edit"},
                                       {"objective", std::string(1'900, 'o')},
                                       {"token_budget", "5k"}});
    // Comes before the assertions, so there is room again for the read below and for the engine's
    // closing, also when one of them fails.
    fs::remove(data / "filler");
    ASSERT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"]["code"], "STORAGE_UNAVAILABLE") << r.dump();
    EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with("database error: ")) << r.dump();
    // The stored text is the same as before the edit: neither the new objective nor the budget was
    // left behind.
    EXPECT_EQ(core.column("SELECT run_options FROM agent_runs WHERE task_id = '" + task + "'"), stored);
  }
}

}  // namespace
}  // namespace goals_test
