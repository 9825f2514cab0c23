// Tasks and the read side of agent runs through the real binary: task.create
// with its text limits, repeats and conflicts; task.get; agent.get of an
// unknown run; agent.list over stored runs (the 50 newest, no side chats,
// threads moved away and moved in).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/core_fixture.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace tasks_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::TempDir;

// The core runs against a fresh folder with two open workspaces in each test. Rows that requests
// alone would not give, such as finished runs with chosen times, go straight into the database
// through sql, and the assertions then read them back through requests.
class TasksE2E : public tarn_test::CoreFixture {
 protected:
  TasksE2E() : CoreFixture("tarn-e2e-tasks") {}
  void SetUp() override {
    fs::create_directories(tmp_ / "ws");
    fs::create_directories(tmp_ / "other");
    start();
    ws_ = ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    other_ = ok("workspace.open", {{"root_path", (tmp_ / "other").string()}})["workspace_id"];
  }
  // Asks for one page of at most 1024 events from the start of the log, so the count is right only
  // while a test's whole log fits in that page.
  int count_events(std::string_view type) {
    int n = 0;
    json listed = ok("events.list", {{"after_seq", "0"}, {"limit", 1024}});
    for (const auto& e : listed["events"])
      if (e["event"]["type"] == type) ++n;
    return n;
  }

  std::string ws_, other_;
};

TEST_F(TasksE2E, CreateGetRepeatsAndRefusals) {
  // 65,536 bytes is the longest user_request accepted; the first refused case below sends one byte
  // more.
  json made =
      ok("task.create",
         {{"workspace_id", ws_}, {"user_request", std::string(65'536, 'a')}, {"client_command_id", "c-1"}});
  EXPECT_EQ(made["state"], "QUEUED");
  EXPECT_EQ(made["state_version"], "1");
  EXPECT_EQ(made["attempt_epoch"], "1");
  EXPECT_EQ(made["execution_owner"], "LOCAL");
  EXPECT_EQ(made["image"], "alpine:3");
  // Pins the number of fields in the reply, so a field added to or dropped from the task fails
  // here even when the checked values stay right.
  EXPECT_EQ(made.size(), 11u);
  // Times travel as decimal strings and have to be parsed before subtracting. The deadline lies
  // 3,600,000 ms, one hour, after creation.
  EXPECT_EQ(std::stoll(made["deadline_at_unix_ms"].get<std::string>()) -
                std::stoll(made["created_at_unix_ms"].get<std::string>()),
            3'600'000);
  // Same command id and same body: the reply must equal the first one in full, task id and times
  // included, and no second state event may appear.
  json again =
      ok("task.create",
         {{"workspace_id", ws_}, {"user_request", std::string(65'536, 'a')}, {"client_command_id", "c-1"}});
  EXPECT_EQ(again, made);
  EXPECT_EQ(count_events("task_state_changed"), 1);
  EXPECT_EQ(ok("task.get", {{"task_id", made["task_id"]}}), made);

  json conflict =
      err("task.create", {{"workspace_id", ws_}, {"user_request", "other"}, {"client_command_id", "c-1"}});
  EXPECT_EQ(conflict["code"], "COMMAND_CONFLICT");
  EXPECT_EQ(conflict["message"], "client_command_id was already used with a different request");

  struct Case {
    json body;
    std::string code, message;
  };
  // Each case that carries a usable command id has one of its own, so none can run into c-1 and
  // fail with COMMAND_CONFLICT instead of the expected refusal. The blank text is five bytes long
  // and still gets the length message: whitespace alone counts as empty.
  const std::vector<Case> cases = {
      {{{"workspace_id", ws_}, {"user_request", std::string(65'537, 'a')}, {"client_command_id", "c-2"}},
       "INVALID_REQUEST",
       "user_request must be 1..=65536 bytes"},
      {{{"workspace_id", ws_}, {"user_request", ""}, {"client_command_id", "c-3"}},
       "INVALID_REQUEST",
       "user_request must be 1..=65536 bytes"},
      {{{"workspace_id", ws_}, {"user_request", "  \n\t "}, {"client_command_id", "c-4"}},
       "INVALID_REQUEST",
       "user_request must be 1..=65536 bytes"},
      {{{"workspace_id", ws_}, {"user_request", "x"}, {"client_command_id", std::string(129, 'c')}},
       "INVALID_REQUEST",
       "client_command_id must be 1..=128 bytes"},
      {{{"workspace_id", "ws_none"}, {"user_request", "x"}, {"client_command_id", "c-5"}},
       "NOT_FOUND",
       "unknown workspace"},
      {{{"workspace_id", ws_}, {"user_request", "x"}, {"client_command_id", nullptr}},
       "INVALID_REQUEST",
       "invalid task.create body: invalid type: null, expected a string"},
      {{{"workspace_id", ws_}, {"user_request", "x"}},
       "INVALID_REQUEST",
       "invalid task.create body: missing field `client_command_id`"},
  };
  for (const auto& c : cases) {
    json e = err("task.create", c.body);
    // The first body is over 65,000 bytes long; only its first 200 characters are printed on a
    // failure.
    EXPECT_EQ(e["code"], c.code) << c.body.dump().substr(0, 200);
    EXPECT_EQ(e["message"], c.message) << c.body.dump().substr(0, 200);
  }
  // The unknown workspace left no row: the same command may be sent again.
  EXPECT_EQ(count_events("task_state_changed"), 1);
  // c-5 was last sent with the text "x". Had that refused command been recorded, this different
  // request would be a conflict. The leading spaces must come back too: the blank check does not
  // trim what is stored.
  json spaced =
      ok("task.create",
         {{"workspace_id", ws_}, {"user_request", "  keep my spaces"}, {"client_command_id", "c-5"}});
  EXPECT_EQ(spaced["user_request"], "  keep my spaces");

  EXPECT_EQ(err("task.get", {{"task_id", "task_none"}})["message"], "unknown task");
  EXPECT_EQ(err("task.get", json::object())["message"], "invalid task.get body: missing field `task_id`");
  // The task exists but no run was ever started for it, so agent.get has to look for a run and not
  // just for a task.
  json unknown_run = err("agent.get", {{"task_id", made["task_id"]}});
  EXPECT_EQ(unknown_run["code"], "NOT_FOUND");
  EXPECT_EQ(unknown_run["message"], "unknown agent run");
}

TEST_F(TasksE2E, ListsTheFiftyNewestWithoutSideChatsAndFollowsMovedThreads) {
  // A task made by the core supplies a real snapshot_id, which the rows inserted below copy.
  json task =
      ok("task.create", {{"workspace_id", ws_}, {"user_request", "seed"}, {"client_command_id", "seed"}});
  stop();
  // 60 finished runs of their own tasks in ws, then a side chat, a thread
  // moved to `other`, and a run of `other` whose thread moved into ws.
  std::string seed = "BEGIN;";
  // Appends to the captured seed, so calls must fall between its BEGIN and COMMIT. The id,
  // workspace and thread are put between quotes unescaped and must hold no single quote. The
  // options go in as raw SQL: either NULL or a literal with its own quotes. The SELECT reads the
  // seed task's row and would insert no task if that row were missing.
  auto run_row = [&](const std::string& id, const std::string& ws, long created, const std::string& thread,
                     const std::string& options) {
    seed +=
        "INSERT INTO tasks (id, workspace_id, snapshot_id, user_request, state, state_version, "
        "attempt_epoch, "
        "execution_owner, image, created_at_ms, updated_at_ms, deadline_at_ms) SELECT '" +
        id + "', '" + ws + "', snapshot_id, 'req " + id + "', 'COMPLETED', 1, 1, 'LOCAL', 'alpine:3', " +
        std::to_string(created) + ", " + std::to_string(created) + ", 0 FROM tasks WHERE id = '" +
        task["task_id"].get<std::string>() + "';";
    seed +=
        "INSERT INTO agent_runs (task_id, provider, endpoint, model_id, verified_at_ms, toolchain, "
        "allow_exec, "
        "state, created_at_ms, updated_at_ms, thread_id, run_options) VALUES ('" +
        id + "', 'openrouter', 'e', 'm', 1, 'node', 1, 'SUCCEEDED', " + std::to_string(created) + ", " +
        std::to_string(created) + ", '" + thread + "', " + options + ");";
  };
  // Gives task_run100 to task_run159, created at 1000 to 1059, so a higher number means a newer
  // run. Each is the only run of its thread.
  for (int i = 0; i < 60; ++i) {
    const std::string id = "task_run" + std::to_string(100 + i);
    run_row(id, ws_, 1000 + i, id, "NULL");
  }
  // Both are newer than the 60 runs, so a wrong workspace choice shows at the top of the list
  // instead of being hidden by the limit of 50.
  run_row("task_away", ws_, 5001, "th_away", "NULL");
  // The run_options are not JSON on purpose: the run must still be listed.
  run_row("task_in", other_, 5002, "th_in", "'not json'");
  // The workspace_id in a thread's meta entry outranks the one on the task row; these two entries
  // swap where the runs are listed.
  seed += "INSERT INTO meta (key, value) VALUES ('thread:th_away', '{\"workspace_id\":\"" + other_ + "\"}');";
  seed += "INSERT INTO meta (key, value) VALUES ('thread:th_in', '{\"workspace_id\":\"" + ws_ + "\"}');";
  seed += "COMMIT;";
  sql(seed);
  start();
  // A side chat, given to the running core: an open drops side chats.
  seed = "BEGIN;";
  // The caller has reset seed to a new BEGIN, or the first batch would be inserted again. At 5000
  // this run is newer than all the task_run rows, so only the side chat rule keeps it out of the
  // list.
  run_row("task_side", ws_, 5000, "th_side",
          "'{\"side_of\":\"task_run100\",\"forked_from\":\"task_run100\"}'");
  seed += "COMMIT;";
  sql(seed);

  json listed = ok("agent.list", {{"workspace_id", ws_}});
  // 61 runs qualify: the 60 plus task_in. The first 50 are task_in and then 49 of the others,
  // task_run159 down to task_run111.
  ASSERT_EQ(listed["runs"].size(), 50u);
  EXPECT_EQ(listed["runs"][0]["task_id"], "task_in");
  EXPECT_EQ(listed["runs"][1]["task_id"], "task_run159");
  EXPECT_EQ(listed["runs"][49]["task_id"], "task_run111");
  for (const auto& r : listed["runs"]) {
    EXPECT_NE(r["task_id"], "task_side");
    EXPECT_NE(r["task_id"], "task_away");
  }
  // task_in has `other` on its task row but moved out, leaving only the thread that moved in.
  json away = ok("agent.list", {{"workspace_id", other_}});
  ASSERT_EQ(away["runs"].size(), 1u);
  EXPECT_EQ(away["runs"][0]["task_id"], "task_away");

  // One thread's runs include its side chats; a thread in another project lists nothing.
  json thread = ok("agent.list", {{"workspace_id", ws_}, {"thread_id", "th_side"}});
  ASSERT_EQ(thread["runs"].size(), 1u);
  EXPECT_EQ(thread["runs"][0]["fork"]["side"], true);
  // The seeded options name no turns; the reply gives an empty array, not null or a missing key.
  EXPECT_EQ(thread["runs"][0]["fork"]["turns"], json::array());
  // The task row of task_away still says ws, yet asking by thread id does not get round the move.
  EXPECT_EQ(ok("agent.list", {{"workspace_id", ws_}, {"thread_id", "th_away"}})["runs"], json::array());

  json one = ok("agent.get", {{"task_id", "task_run120"}});
  EXPECT_EQ(one["state"], "SUCCEEDED");
  EXPECT_EQ(one["thread_id"], "task_run120");
  EXPECT_EQ(one["user_request"], "req task_run120");
  EXPECT_EQ(one["usage"]["input_tokens"], "0");
  EXPECT_EQ(one["apply_conflicts"], json::array());
  // With run_options NULL the fork key is left out altogether, while usage and apply_conflicts are
  // present with empty values.
  EXPECT_FALSE(one.contains("fork"));
}

// task.list: the 100 newest of 150 tasks, newest first, with whether each
// task's sandbox workspace is ready for its current attempt.
TEST_F(TasksE2E, TaskListGivesTheNewestHundredWithTheirSandboxState) {
  json task =
      ok("task.create", {{"workspace_id", ws_}, {"user_request", "seed"}, {"client_command_id", "seed"}});
  const std::string seed_id = task["task_id"];
  stop();
  std::string seed = "BEGIN;";
  // Creation times are the seed's plus 1 to 150, so the seed is the oldest of 151 tasks and the
  // order has no ties. The newest hundred run from task_l1149 down to task_l1050.
  for (int i = 0; i < 150; ++i) {
    const std::string id = "task_l" + std::to_string(1000 + i);
    seed +=
        "INSERT INTO tasks (id, workspace_id, snapshot_id, user_request, state, state_version, "
        "attempt_epoch, "
        "execution_owner, image, created_at_ms, updated_at_ms, deadline_at_ms) SELECT '" +
        id + "', workspace_id, snapshot_id, 'r', 'COMPLETED', 3, 2, 'LOCAL', 'alpine:3', created_at_ms + " +
        std::to_string(1 + i) + ", 1, 0 FROM tasks WHERE id = '" + seed_id + "';";
  }
  // The INSERT names no columns, so the values must follow the table's own column order. The epoch
  // stands both in the volume name and in its own column, and is compared with the task's
  // attempt_epoch, which is 2 for all these rows.
  auto volume = [&](const std::string& task, int epoch, const std::string& state) {
    seed += "INSERT INTO sandbox_workspaces VALUES ('tarn-ws-" + task + "-e" + std::to_string(epoch) +
            "', '" + task + "', " + std::to_string(epoch) + ", 'snap', 'alpine:3', 'sha256:x', '" + state +
            "', 1);";
  };
  volume("task_l1149", 2, "ready");
  volume("task_l1148", 2, "removed");
  volume("task_l1147", 1, "ready");
  seed += "COMMIT;";
  sql(seed);
  start();

  json listed = ok("task.list", {{"workspace_id", ws_}});
  ASSERT_EQ(listed["tasks"].size(), 100u);
  EXPECT_EQ(listed["tasks"][0]["task"]["task_id"], "task_l1149");
  EXPECT_EQ(listed["tasks"][99]["task"]["task_id"], "task_l1050");
  EXPECT_EQ(listed["tasks"][0]["sandbox_ready"], true);
  EXPECT_EQ(listed["tasks"][1]["sandbox_ready"], false);  // the current attempt's volume was removed
  EXPECT_EQ(listed["tasks"][2]["sandbox_ready"], false);  // ready only for an earlier attempt
  // No agent_runs row was added for these tasks.
  EXPECT_EQ(listed["tasks"][0]["agent_active"], false);
  EXPECT_EQ(listed["tasks"][0]["task"]["attempt_epoch"], "2");
  // An unknown workspace gives an empty list here, whereas task.create answers NOT_FOUND for it.
  EXPECT_EQ(ok("task.list", {{"workspace_id", "ws_none"}})["tasks"], json::array());
  EXPECT_EQ(err("task.list", json::object())["message"],
            "invalid task.list body: missing field `workspace_id`");
}

}  // namespace
}  // namespace tasks_test
