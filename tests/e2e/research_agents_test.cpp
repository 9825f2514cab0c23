// Research helpers and background workers through the binary: the scripted
// provider plays the parent's turns and the sub-agents' turns, in the order
// their requests arrive, and the answers, rows and merged files are checked.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace research_agents_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;

// Fixture for runs that start sub-agents. Parent and sub-agents ask the same scripted provider, so
// a reply list has to match the order in which their requests arrive. task_ names the run started
// last, and settled() and result() refer to it.
class SubAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "ws");
    // The starting project: a file for helpers to read, one that both parent and worker change,
    // and one for a worker to delete.
    tarn_test::write_file(tmp_ / "ws" / "notes.txt", "the answer is 42\n");
    tarn_test::write_file(tmp_ / "ws" / "a.txt", "base a\n");
    tarn_test::write_file(tmp_ / "ws" / "old.txt", "remove me\n");
    docker_ = std::make_unique<tarn_test::FakeDocker>((tmp_ / "d.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    // The helper limit is cut to 1.5 seconds, so the stalled-helper test ends quickly. Delays in
    // the other tests that a helper has to survive must stay below it.
    core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(),
                                   Core::Env{{"TARN_TEST_HELPER_LIMIT_MS", "1500"}});
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  }
  // On a failure the conversation is printed first, while there is still a core to read it
  // through. The check of core_ covers a SetUp that failed before it was created.
  void TearDown() override {
    if (HasFailure() && core_)
      std::cerr << core_->column("SELECT item FROM conversation_items ORDER BY seq") << "\n";
    core_.reset();
  }

  std::string start(const std::string& request, bool research) {
    return start_in(ws_, request, research, false);
  }
  // `live`: the run edits the project folder itself.
  std::string start_in(const std::string& ws, const std::string& request, bool research, bool live) {
    // The counter gives each start its own command id, "c1", "c2" and so on, so a second start in
    // one test is not taken for a repeat of the first.
    json body = {
        {"workspace_id", ws}, {"user_request", request}, {"client_command_id", "c" + std::to_string(++n_)}};
    if (research) body["research"] = true;
    if (live) body["auto_apply"] = true;
    task_ = core_->ok("agent.start", body)["task_id"];
    return task_;
  }
  json settled() { return core_->settled_run(task_); }
  // Finds what the run recorded for one tool call: whether it succeeded, and the text the model
  // was given. json_extract yields 1 for a JSON true, hence the comparison with "1". The search is
  // limited to task_, so call ids may be used again by another run in the same test.
  std::pair<bool, std::string> result(const std::string& id) {
    const std::string where = "json_extract(item, '$.call_id') = '" + id + "' AND task_id = '" + task_ + "'";
    return {core_->column("SELECT json_extract(item, '$.ok') FROM conversation_items WHERE " + where) == "1",
            core_->column("SELECT json_extract(item, '$.content') FROM conversation_items WHERE " + where)};
  }
  std::string column(const std::string& q) { return core_->column(q); }
  // Chat requests' bodies in arrival order.
  std::vector<json> chats() {
    // The provider also gets requests for the model's endpoints; the exact target keeps those out,
    // so that indexes into the result count model turns.
    std::vector<json> out;
    for (const auto& r : provider_.server.requests())
      if (r.target == "/chat/completions") out.push_back(json::parse(r.body));
    return out;
  }

  // Members are destroyed in reverse order, so the core goes before the Docker and provider
  // servers it talks to, and the temporary folder goes last.
  tarn_test::TempDir tmp_{"tarn-e2e-subagents"};
  Provider provider_;
  std::unique_ptr<tarn_test::FakeDocker> docker_;
  std::unique_ptr<Core> core_;
  std::string ws_, task_;
  int n_ = 0;
};

TEST_F(SubAgents, AHelperReadsTheTreeAsItWasAndItsLongAnswerIsCut) {
  const std::string long_answer(10'000, 'z');
  // The replies are handed out by arrival: parent, helper, helper, parent. This works because the
  // parent's next request waits for the helper's answer.
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{
          // The parent: one question and, in the same message, an edit.
          answer({call("q1", "research", {{"question", " what is the answer? "}}, 0),
                  call("w1", "write_file", {{"path", "notes.txt"}, {"content", "changed\n"}}, 1),
                  finish("tool_calls", 10, 1, 0)}),
          // The helper: it reads, then answers.
          answer({call("h1", "read_file", {{"path", "notes.txt"}}, 0), finish("tool_calls", 5, 1, 0)}),
          answer({call("h2", "answer", {{"answer", long_answer}}, 0), finish("tool_calls", 5, 1, 0)}),
          answer({say("Done."), finish("stop", 10, 1, 0)}),
      });
  start("find the answer", true);
  settled();
  auto got = result("q1");
  EXPECT_TRUE(got.first);
  // 10,000 bytes less the 8,192 that are kept leaves the 1,808 named in the note.
  EXPECT_EQ(got.second, std::string(8192, 'z') + "\n… [1808 more bytes not shown]");
  // The helper's second turn saw the file as it was before the edit.
  auto bodies = chats();
  // Request 0 is the parent's, 1 and 2 are the helper's two turns. Request 2 is the first one that
  // can hold the result of the helper's read.
  ASSERT_GE(bodies.size(), 3u);
  const std::string second = bodies[2]["messages"].dump();
  EXPECT_NE(second.find("the answer is 42"), std::string::npos) << second;
  EXPECT_EQ(second.find("changed"), std::string::npos);
  // The question, then the skills the research run carries.
  const std::string question = bodies[1]["messages"][1]["content"];
  EXPECT_TRUE(
      question.starts_with("what is the answer?\n\n---\nProcedures the user attached to this task (skills)."))
      << question.substr(0, 200);
  // The question is stored trimmed, behind the role's name. The two turns are the read and the
  // answer.
  EXPECT_EQ(column("SELECT question || '|' || state || '|' || turns FROM research_helpers WHERE task_id = '" +
                   task_ + "'"),
            "[role: Researcher] what is the answer?|ANSWERED|2");
  // A research run owes a hand-off, so its later turns may go on asking.
  EXPECT_TRUE(
      column("SELECT outcome FROM model_calls WHERE task_id = '" + task_ + "' ORDER BY started_at_ms, rowid")
          .starts_with("OK|OK (research helper)|OK (research helper)|OK"));
  // Its tool-call line names the role and the question.
  json events = core_->ok("events.list", {{"after_seq", "0"}, {"limit", 1000}});
  // Stays empty if no such event turns up, and then the comparison fails.
  std::string summary;
  for (const auto& e : events["events"])
    if (e["event"]["type"] == "agent_tool_call" && e["event"]["call_id"] == "q1")
      summary = e["event"]["summary"];
  EXPECT_EQ(summary, "research researcher: what is the answer?");
}

TEST_F(SubAgents, AtMostFourHelpersPerTaskAndBadArgumentsRunNothing) {
  std::vector<std::string> calls;
  // Five questions against a limit of four. They are numbered in order, so "q4" is the one over
  // the limit.
  for (int i = 0; i < 5; ++i)
    calls.push_back(
        call("q" + std::to_string(i), "research", {{"question", "look " + std::to_string(i)}}, i));
  // "scope" is not a known field. The call is refused as a whole, although its question would do
  // by itself.
  calls.push_back(call("bad", "research", {{"question", "q"}, {"scope", 1}}, 5));
  calls.push_back(finish("tool_calls", 10, 1, 0));
  std::vector<Reply> replies = {answer(calls)};
  // The four helpers run side by side and their requests may arrive in any order, so they all get
  // the same answer and it does not matter which helper takes which reply.
  for (int i = 0; i < 4; ++i) replies.push_back(answer({say("found it"), finish("stop", 5, 1, 0)}));
  replies.push_back(answer({say("Done."), finish("stop", 10, 1, 0)}));
  provider_.server.on("/chat/completions", replies);
  start("look around", true);
  settled();
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(result("q" + std::to_string(i)), std::pair(true, std::string("found it"))) << i;
  EXPECT_EQ(result("q4"), std::pair(false, std::string("not run: at most 4 research helpers per task")));
  EXPECT_FALSE(result("bad").first);
  EXPECT_TRUE(result("bad").second.starts_with("invalid research arguments: unknown field `scope`"))
      << result("bad").second;
  EXPECT_EQ(
      column("SELECT count(*) FROM research_helpers WHERE task_id = '" + task_ + "' AND state = 'ANSWERED'"),
      "4");
  // Four helper calls in the table: neither the refused fifth question nor the call with the bad
  // argument reached the model.
  EXPECT_EQ(column("SELECT count(*) FROM model_calls WHERE task_id = '" + task_ +
                   "' AND outcome LIKE '%research helper%'"),
            "4");
  // The figure the issue asks for: the engine's own time the four helpers add
  // to the turn, that is the gap between the parent's two model calls less the
  // time some helper's model call was open (the helpers run side by side).
  const std::string rows = column(
      "SELECT group_concat(started_at_ms || ',' || ended_at_ms || ',' || outcome, ';') FROM (SELECT * FROM "
      "model_calls WHERE task_id = '" +
      task_ + "' ORDER BY started_at_ms, rowid)");
  std::vector<std::array<long long, 2>> parent, helpers;
  std::stringstream all(rows);
  // One row per call, cut at ';'. The %63[^\n] takes the outcome with its spaces and leaves room
  // for the terminating zero in the 64 bytes. A call without an end time makes its whole SQL
  // expression NULL, and group_concat leaves it out.
  for (std::string row; std::getline(all, row, ';');) {
    long long start = 0, end = 0;
    char outcome[64] = {0};
    if (std::sscanf(row.c_str(), "%lld,%lld,%63[^\n]", &start, &end, outcome) != 3) continue;
    (std::string(outcome).find("research helper") != std::string::npos ? helpers : parent)
        .push_back({start, end});
  }
  // The gap below is taken between the first two parent calls, so there have to be two.
  ASSERT_GE(parent.size(), 2u);
  // Adds up the time covered by at least one helper call and counts overlaps once; the rows are
  // already sorted by start. With calls 100 to 200 and 150 to 260, the first adds 100 and the
  // second just 60, the part after 200, which makes 160. A call that lies inside the time already
  // covered adds nothing.
  long long open = 0, reach = 0;
  for (const auto& [s, e] : helpers) {
    if (e > reach) open += e - std::max(s, reach);
    reach = std::max(reach, e);
  }
  const long long gap = parent[1][0] - parent[0][1];
  // The figure is printed and not checked, so a slow machine cannot fail the test through it.
  std::cout << "four helpers: turn gap " << gap << " ms, helper model calls open " << open << " ms, engine "
            << gap - open << " ms\n";
}

TEST_F(SubAgents, AStalledHelperFailsAtItsLimitAndLeavesNoOpenCall) {
  // No headers are ever sent for the helper's request, so the time limit is the one thing that
  // ends it.
  Reply stalled = answer({say("never")});
  stalled.stall_before_headers = true;
  // No role is given, and the row checked below shows that the helper then runs as an Explorer.
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{answer({call("q1", "spawn_agent", {{"task", "map the code"}}, 0),
                                                 finish("tool_calls", 10, 1, 0)}),
                                         stalled, answer({say("Done."), finish("stop", 10, 1, 0)})});
  start("explore", false);
  settled();
  // The text speaks of 120 s even though the fixture has set the limit to 1.5 s; the wording does
  // not follow the setting.
  EXPECT_EQ(
      result("q1"),
      std::pair(false, std::string("The helper could not answer: the helper did not answer within 120 s")));
  EXPECT_EQ(column("SELECT question || '|' || state FROM research_helpers WHERE task_id = '" + task_ + "'"),
            "[role: Explorer] map the code|FAILED");
  // The dropped call was closed: nothing stays STARTED and nothing stays reserved.
  for (int i = 0; i < 100; ++i) {
    // The dropped call may be closed shortly after the run has ended, so this polls for up to 2
    // seconds. The check after the loop is the one that counts.
    if (column("SELECT count(*) FROM model_calls WHERE outcome = 'STARTED'") == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(column("SELECT count(*) FROM model_calls WHERE outcome = 'STARTED'"), "0");
  // The helper's call sits between the parent's two and is recorded as cancelled. The parent
  // itself goes on and ends normally.
  EXPECT_EQ(
      column("SELECT outcome FROM model_calls WHERE task_id = '" + task_ + "' ORDER BY started_at_ms, rowid"),
      "OK|CANCELLED (research helper)|OK");
  EXPECT_EQ(column("SELECT count(*) FROM model_call_reservations"), "0");
}

TEST_F(SubAgents, ANewAttemptDiscardsTheAnswerAndACancelledRunCancelsTheHelper) {
  // The helper answers late; meanwhile the task moves to a new attempt.
  Reply late = answer({say("late answer"), finish("stop", 5, 1, 0)});
  // 600 ms is long enough to change the task while the helper waits, and well under the 1.5-second
  // limit, so the helper does answer and its answer is what gets judged.
  late.header_delay = std::chrono::milliseconds(600);
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{answer({call("q1", "spawn_agent", {{"task", "look"}}, 0),
                                                 finish("tool_calls", 10, 1, 0)}),
                                         late, answer({say("Done."), finish("stop", 10, 1, 0)})});
  start("look", false);
  // The parent's request and the helper's. Once the second has arrived, the helper is at work and
  // the attempt can be changed under it.
  auto helper_asked = [&] { return provider_.server.count("/chat/completions") >= 2; };
  tarn_test::wait_until([&] { return helper_asked(); });
  ASSERT_TRUE(helper_asked());
  EXPECT_EQ(column("SELECT state FROM research_helpers WHERE task_id = '" + task_ + "'"), "RUNNING");
  // The helper was started under the old epoch. Raising it while the answer is on its way makes
  // that answer belong to an earlier attempt.
  core_->sql("UPDATE tasks SET attempt_epoch = attempt_epoch + 1 WHERE id = '" + task_ + "'");
  settled();
  const std::string discarded =
      "The helper's answer belongs to an older attempt of this task and was discarded.";
  EXPECT_EQ(result("q1"), std::pair(false, discarded));
  // The row keeps the explanation in place of "late answer", so the discarded text does not
  // survive there either.
  EXPECT_EQ(column("SELECT state || '|' || answer FROM research_helpers WHERE task_id = '" + task_ + "'"),
            "DISCARDED|" + discarded);

  // A stalled helper of a run that is cancelled ends CANCELLED.
  Reply stalled = answer({say("never")});
  stalled.stall_before_headers = true;
  provider_.server.on("/chat/completions",
                      std::vector<Reply>{answer({call("q2", "spawn_agent", {{"task", "wait"}}, 0),
                                                 finish("tool_calls", 10, 1, 0)}),
                                         stalled});
  // The provider's count goes on from the first half of the test, so the new requests are counted
  // from here: one for the parent and one for the stalled helper.
  const std::size_t before = provider_.server.count("/chat/completions");
  start("wait", false);
  auto stalled_asked = [&] { return provider_.server.count("/chat/completions") >= before + 2; };
  for (int i = 0; i < 200 && !stalled_asked(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(stalled_asked());
  // The helper would otherwise stall until its limit and end FAILED. The state CANCELLED below
  // shows that it was the cancel that ended it.
  core_->ok("task.cancel", {{"task_id", task_}});
  settled();
  EXPECT_EQ(column("SELECT state || '|' || answer FROM research_helpers WHERE task_id = '" + task_ + "'"),
            "CANCELLED|cancelled");
  for (int i = 0; i < 100; ++i) {
    if (column("SELECT count(*) FROM model_calls WHERE outcome = 'STARTED'") == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(column("SELECT count(*) FROM model_calls WHERE outcome = 'STARTED'"), "0");
}

TEST_F(SubAgents, WorkersAnswerAtOnceBlockFinishAndMergeOnWait) {
  // One parent message carries the spawn, an early finish, two writes and the wait. The writes
  // clash with the worker's on purpose: "a.txt" exists before the run, "both.txt" is created by
  // both sides.
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{
          // The parent starts a worker, tries to finish, changes two files, then waits.
          answer({call("s1", "spawn_agent", {{"task", "tidy the files"}, {"role", "worker"}}, 0),
                  call("f1", "finish", {{"summary", "early"}}, 1),
                  call("p1", "write_file", {{"path", "a.txt"}, {"content", "parent a\n"}}, 2),
                  call("p2", "write_file", {{"path", "both.txt"}, {"content", "parent both\n"}}, 3),
                  call("wa", "wait_agent", json::object(), 4), finish("tool_calls", 10, 1, 0)}),
          // The worker's one turn.
          answer({call("k1", "write_file", {{"path", "a.txt"}, {"content", "worker a\n"}}, 0),
                  call("k2", "write_file", {{"path", "both.txt"}, {"content", "worker both\n"}}, 1),
                  call("k3", "write_file", {{"path", "new.txt"}, {"content", "worker new\n"}}, 2),
                  call("k4", "delete_file", {{"path", "old.txt"}}, 3),
                  call("k5", "run_command", {{"command", "ls"}}, 4),
                  call("k6", "answer", {{"answer", "  tidied  "}}, 5), finish("tool_calls", 5, 1, 0)}),
          answer({call("wb", "wait_agent", json::object(), 0),
                  call("wc", "wait_agent", {{"ids", {"worker_nobody"}}}, 1),
                  call("wd", "wait_agent", {{"timeout_seconds", -1}}, 2), finish("tool_calls", 10, 1, 0)}),
          answer({say("Done."), finish("stop", 10, 1, 0)}),
      });
  start("tidy up", false);
  settled();
  auto spawned = result("s1");
  ASSERT_TRUE(spawned.first) << spawned.second;
  ASSERT_TRUE(spawned.second.starts_with("Started worker worker_")) << spawned.second;
  // "Started worker " is 15 characters long. The id after it has 23: "worker_" and 16 more.
  const std::string id = spawned.second.substr(15, 23);
  EXPECT_TRUE(spawned.second.ends_with(
      " in the background on its own copy of the project. Keep working; its changes "
      "and answer come back when it finishes. Call wait_agent before you rely on its "
      "files."));
  // Finish is refused while a worker is out, because the run would otherwise end without the
  // worker's changes. The refusal names the worker, and the parent can carry on.
  EXPECT_EQ(result("f1"), std::pair(false, "Workers are still running (" + id +
                                               "). Call wait_agent to take in their changes, then finish."));
  // Merging goes file by file. Files that the parent left alone, "new.txt" and "old.txt", are
  // taken over, the deletion included. The two it had written keep the parent's version and are
  // reported. The worker's answer arrives trimmed: "  tidied  " becomes "tidied".
  EXPECT_EQ(
      result("wa"),
      std::pair(true,
                "Worker " + id +
                    " finished (its task: tidy the files).\ntidied\nIts changes are now in the project: "
                    "new.txt, old.txt.\nNot applied, because you changed them while it worked: a.txt, "
                    "both.txt. Read them and redo its part there if it is still needed.\n"));
  // The first wait already took the worker back, so there is nothing left to wait for. That counts
  // as success, and so does a wait for an unknown id; a negative time-out is an argument error.
  EXPECT_EQ(result("wb"), std::pair(true, std::string("No workers are running.")));
  EXPECT_EQ(result("wc"),
            std::pair(true, std::string(
                                "No running worker named worker_nobody (it may have reported already).\n")));
  EXPECT_FALSE(result("wd").first);
  EXPECT_TRUE(result("wd").second.starts_with("invalid wait_agent arguments: ")) << result("wd").second;
  // The worker's run_command was refused and it went on.
  auto bodies = chats();
  ASSERT_GE(bodies.size(), 2u);
  // The merged files are in the run's copy; the parent's versions kept.
  const std::string volume = column("SELECT volume FROM sandbox_workspaces WHERE task_id = '" + task_ + "'");
  ASSERT_TRUE(volume.starts_with("macos:")) << volume;
  // What follows the "macos:" prefix, six characters, is the path of the run's own copy of the
  // project.
  const fs::path copy = volume.substr(6);
  EXPECT_EQ(tarn_test::read_file(copy / "new.txt"), "worker new\n");
  EXPECT_FALSE(fs::exists(copy / "old.txt"));
  EXPECT_EQ(tarn_test::read_file(copy / "a.txt"), "parent a\n");
  EXPECT_EQ(tarn_test::read_file(copy / "both.txt"), "parent both\n");
  // The run's candidate holds the worker's files beside the parent's: its new
  // file with mode 420, its deletion without content.
  EXPECT_EQ(column("SELECT group_concat(path || ':' || CASE WHEN after_digest IS NULL THEN 'deleted' ELSE "
                   "file_mode END, ' ') FROM (SELECT f.* FROM agent_runs r JOIN candidate_files f ON "
                   "f.candidate_id = r.candidate_id WHERE r.task_id = '" +
                   task_ + "' ORDER BY f.path)"),
            "a.txt:420 both.txt:420 new.txt:420 old.txt:deleted");
  // The worker took a single turn for its six calls, and it falls between the parent's first and
  // second.
  EXPECT_EQ(
      column("SELECT outcome FROM model_calls WHERE task_id = '" + task_ + "' ORDER BY started_at_ms, rowid"),
      "OK|OK (background worker)|OK|OK");
}

TEST_F(SubAgents, WorkerLimitsFourAtOnceEightPerTask) {
  // Builds one parent message: the given number of workers, then a wait, then the finish reason.
  // The wait keeps the parent's next request behind those of the workers, and the order of the
  // scripted replies relies on that.
  auto spawns = [](const std::string& prefix, int count) {
    std::vector<std::string> calls;
    for (int i = 0; i < count; ++i)
      calls.push_back(
          call(prefix + std::to_string(i), "spawn_agent", {{"task", "job"}, {"role", "worker"}}, i));
    calls.push_back(call(prefix + "w", "wait_agent", json::object(), count));
    calls.push_back(finish("tool_calls", 10, 1, 0));
    return calls;
  };
  // Five starts against a limit of four at once, so "a4" is refused. It does not count towards the
  // eight per task: "b3" still starts, which makes 4 + 4, and "c0" is the ninth.
  std::vector<Reply> replies = {answer(spawns("a", 5))};
  for (int i = 0; i < 4; ++i) replies.push_back(answer({say("done a"), finish("stop", 5, 1, 0)}));
  replies.push_back(answer(spawns("b", 4)));
  for (int i = 0; i < 4; ++i) replies.push_back(answer({say("done b"), finish("stop", 5, 1, 0)}));
  replies.push_back(answer(spawns("c", 1)));
  replies.push_back(answer({say("Done."), finish("stop", 10, 1, 0)}));
  provider_.server.on("/chat/completions", replies);
  start("many jobs", false);
  settled();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(result("a" + std::to_string(i)).first) << i;
  EXPECT_EQ(
      result("a4"),
      std::pair(false, std::string("not started: at most 4 workers at once; wait for one with wait_agent")));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(result("b" + std::to_string(i)).first) << i;
  // Searched for rather than compared whole, because the notice also holds the worker's id and has
  // an entry for each of the four.
  EXPECT_NE(result("bw").second.find("finished (its task: job).\ndone b\nIt changed no files.\n"),
            std::string::npos)
      << result("bw").second;
  // Taken back or not, the ninth start of the task is refused.
  EXPECT_EQ(result("c0"), std::pair(false, std::string("not started: at most 8 workers per task")));
  EXPECT_EQ(result("cw"), std::pair(true, std::string("No workers are running.")));
}

// A live run edits the project folder itself. The parent waits on the
// person (an escalated command) while its worker runs; meanwhile the person
// edits one file the worker also writes and turns another into a link out of
// the folder, which the check cannot read. The worker is taken back at the
// start of the next turn: both of those are kept as the person left them
// (nothing goes through the link), the rest lands in the folder with its
// mode, and the notice is that turn's user message.
TEST_F(SubAgents, ALiveRunTakesAWorkerBackAtTheNextTurnAndKeepsThePersonsEdit) {
  // The script starts out executable, so the end of the test can tell whether a worker's edit
  // keeps a file's mode.
  tarn_test::write_file(tmp_ / "ws" / "run.sh", "echo base\n");
  fs::permissions(tmp_ / "ws" / "run.sh", fs::perms(0755));
  tarn_test::write_file(tmp_ / "ws" / "b.txt", "base b\n");
  tarn_test::write_file(tmp_ / "outside.txt", "outside\n");
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{
          answer({call("s1", "spawn_agent", {{"task", "tidy the files"}, {"role", "worker"}}, 0),
                  call("c1", "run_command",
                       {{"command", "echo hi"}, {"sandbox_permissions", "require_escalated"}}, 1),
                  finish("tool_calls", 10, 1, 0)}),
          answer({call("k1", "write_file", {{"path", "a.txt"}, {"content", "worker a\n"}}, 0),
                  call("k2", "write_file", {{"path", "new.txt"}, {"content", "worker new\n"}}, 1),
                  call("k3", "delete_file", {{"path", "old.txt"}}, 2),
                  call("k4", "edit_file",
                       {{"path", "run.sh"}, {"old_string", "base"}, {"new_string", "worker"}}, 3),
                  call("k5", "write_file", {{"path", "b.txt"}, {"content", "worker b\n"}}, 4),
                  call("k6", "answer", {{"answer", "tidied"}}, 5), finish("tool_calls", 5, 1, 0)}),
          // The parent's next turn: nothing is listed any more, so finish passes.
          answer({call("f1", "finish", {{"summary", "tidied"}}, 0), finish("tool_calls", 10, 1, 0)}),
          answer({say("Done."), finish("stop", 10, 1, 0)}),
      });
  // With on_request and the user as reviewer, the escalated command becomes a question to the
  // person. The parent stays parked on it until the test answers.
  const json permissions = {{"approval_policy", "on_request"},
                            {"sandbox", "workspace_write"},
                            {"reviewer", "user"},
                            {"network", false}};
  // Started directly because start_in sends no permissions. task_ still has to be set, since
  // result() and settled() read it.
  task_ = core_->ok("agent.start", {{"workspace_id", ws_},
                                    {"user_request", "tidy up"},
                                    {"client_command_id", "live1"},
                                    {"auto_apply", true},
                                    {"permissions", permissions}})["task_id"];
  json asked;
  // Waits up to 8 seconds for the question. When it appears the parent is parked on "c1", which
  // stands after the spawn in the same message, and the folder can be changed under the worker.
  for (int i = 0; i < 400 && asked.is_null(); ++i) {
    const json listed = core_->ok("agent.requests", json::object())["requests"];
    if (!listed.empty())
      asked = listed[0];
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(asked.is_null()) << "the command was not asked";
  // The person's changes reach two of the files the worker writes: "a.txt" gets other content, and
  // "b.txt" is replaced by a link to a file outside the folder.
  tarn_test::write_file(tmp_ / "ws" / "a.txt", "person a\n");
  fs::remove(tmp_ / "ws" / "b.txt");
  fs::create_symlink(tmp_ / "outside.txt", tmp_ / "ws" / "b.txt");
  // The outcome of the worker's model call shows that its reply has come in. The question is
  // answered only after that, so the worker is ready to be taken back when the parent's next turn
  // begins.
  auto worker_done = [&] {
    return column("SELECT count(*) FROM model_calls WHERE task_id = '" + task_ +
                  "' AND outcome = 'OK (background worker)'") == "1";
  };
  tarn_test::wait_until([&] { return worker_done(); });
  ASSERT_TRUE(worker_done());
  core_->ok("agent.answer_request", {{"request_id", asked["request_id"]}, {"decision", "deny"}});
  settled();
  // The "bind:" prefix, in place of "macos:", shows that this run works on the project folder
  // itself and not on a copy.
  ASSERT_TRUE(
      column("SELECT volume FROM sandbox_workspaces WHERE task_id = '" + task_ + "'").starts_with("bind:"));
  auto spawned = result("s1");
  ASSERT_TRUE(spawned.first) << spawned.second;
  const std::string id = spawned.second.substr(15, 23);
  // Both files the person touched are listed as not applied. The notice says "you" for such a
  // change whoever made it, the parent or, as here, the person.
  const std::string notice =
      "Worker " + id +
      " finished (its task: tidy the files).\ntidied\nIts changes are now in the project: "
      "new.txt, old.txt, run.sh.\nNot applied, because you changed them while it worked: "
      "a.txt, b.txt. Read them and redo its part there if it is still needed.\n";
  // No wait_agent call was made, so the notice is not a tool result. It is stored as a user item
  // and is found by its first word.
  EXPECT_EQ(
      column("SELECT json_extract(item, '$.text') FROM conversation_items WHERE task_id = '" + task_ +
             "' AND json_extract(item, '$.role') = 'user' AND json_extract(item, '$.text') LIKE 'Worker %'"),
      notice);
  // It reached the model in the turn after the spawn, as that turn's last user message.
  auto bodies = chats();
  // Request 0 is the parent's first turn, 1 the worker's single one, 2 the parent's next.
  ASSERT_GE(bodies.size(), 3u);
  const json& messages = bodies[2]["messages"];
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["role"], "user");
  const json& content = messages.back()["content"];
  // The content may be a plain string or a list of parts; for a list the text of the first part is
  // compared.
  EXPECT_EQ(content.is_string() ? content : content.at(0).at("text"), notice);
  EXPECT_TRUE(result("f1").first) << result("f1").second;
  // The folder: the person's edit stands; the worker's files carry their modes.
  const fs::path ws = tmp_ / "ws";
  EXPECT_EQ(tarn_test::read_file(ws / "a.txt"), "person a\n");
  EXPECT_EQ(tarn_test::read_file(ws / "new.txt"), "worker new\n");
  // A new file gets 0644. The script below keeps its 0755, although its content was rewritten by
  // an edit.
  EXPECT_EQ(fs::status(ws / "new.txt").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(tarn_test::read_file(ws / "run.sh"), "echo worker\n");
  EXPECT_EQ(fs::status(ws / "run.sh").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(ws / "old.txt"));
  // The link itself is still in place and its target unchanged, so the worker's "b.txt" was
  // written neither over the link nor through it.
  EXPECT_TRUE(fs::is_symlink(ws / "b.txt"));
  EXPECT_EQ(tarn_test::read_file(tmp_ / "outside.txt"), "outside\n");
}

// A live run in a read-only chat: the worker's change to the project folder
// passes the same edit gate the agent's own edits pass. The person is asked
// once the worker is taken back; a denial leaves the folder as it was, an
// approval lets the file in, and the notice says which.
TEST_F(SubAgents, AReadOnlyChatAsksBeforeAWorkersChangeReachesTheFolder) {
  // The sandbox is read-only and the policy is on_request, so a change to the folder is put to the
  // person instead of being refused outright.
  const json permissions = {
      {"approval_policy", "on_request"}, {"sandbox", "read_only"}, {"reviewer", "user"}, {"network", false}};
  struct Case {
    std::string decision;
    std::string want;  // a.txt in the folder afterwards
    std::string notice_tail;
  };
  const std::vector<Case> cases = {
      {"deny", "base a\n",
       "Not applied, because they were not approved: a.txt.\nDeclined by the user. Do not try it again "
       "another "
       "way; continue without it, or say what you need.\n"},
      {"allow_once", "worker a\n",
       "Its changes are now in the project: a.txt.\nApproved by the user: once.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decision);
    // Each decision gets its own folder, so the file approved in one case cannot be mistaken for
    // the result of the other.
    const fs::path root = tmp_ / ("ro-" + c.decision);
    fs::create_directories(root);
    tarn_test::write_file(root / "a.txt", "base a\n");
    const std::string ws = core_->ok("workspace.open", {{"root_path", root.string()}})["workspace_id"];
    provider_.server.on(
        "/chat/completions",
        std::vector<Reply>{
            answer({call("s1", "spawn_agent", {{"task", "rewrite a.txt"}, {"role", "worker"}}, 0),
                    call("wa", "wait_agent", json::object(), 1), finish("tool_calls", 10, 1, 0)}),
            answer({call("k1", "write_file", {{"path", "a.txt"}, {"content", "worker a\n"}}, 0),
                    call("k2", "answer", {{"answer", "rewrote it"}}, 1), finish("tool_calls", 5, 1, 0)}),
            answer({say("Done."), finish("stop", 10, 1, 0)}),
        });
    task_ = core_->ok("agent.start", {{"workspace_id", ws},
                                      {"user_request", "rewrite a.txt"},
                                      {"client_command_id", "ro-" + c.decision},
                                      {"auto_apply", true},
                                      {"permissions", permissions}})["task_id"];
    json asked;
    // Polls for up to 8 seconds. The run cannot go past the wait_agent call until the request is
    // answered, so the request stays there to be found.
    for (int i = 0; i < 400 && asked.is_null(); ++i) {
      const json listed = core_->ok("agent.requests", json::object())["requests"];
      if (!listed.empty())
        asked = listed[0];
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(asked.is_null()) << "the worker's change was not asked";
    EXPECT_EQ(asked["kind"], "file_change");
    // One line is replaced by another, which counts as one added and one removed.
    EXPECT_EQ(asked["files"], json::parse(R"([{"path":"a.txt","change":"edit","added":1,"removed":1}])"));
    // Nothing reached the folder while the person is asked.
    EXPECT_EQ(tarn_test::read_file(root / "a.txt"), "base a\n");
    core_->ok("agent.answer_request", {{"request_id", asked["request_id"]}, {"decision", c.decision}});
    settled();
    auto spawned = result("s1");
    ASSERT_TRUE(spawned.first) << spawned.second;
    const std::string id = spawned.second.substr(15, 23);
    // The request is filed under the worker's id and not under "wa", the call that was waiting
    // when the worker was taken back.
    EXPECT_EQ(asked["call_id"], id);
    // The wait succeeds after a denial too. What became of the files is told in the text, followed
    // by the person's decision.
    EXPECT_EQ(result("wa"),
              std::pair(true, "Worker " + id + " finished (its task: rewrite a.txt).\nrewrote it\n" +
                                  c.notice_tail));
    EXPECT_EQ(tarn_test::read_file(root / "a.txt"), c.want);
    // No request is left over, so the next case's loop cannot pick up an old one.
    EXPECT_EQ(core_->ok("agent.requests", json::object())["requests"], json::array());
  }
}

// Plan mode looks and asks: it offers no "spawn_agent" (nor "wait_agent"),
// and a call of it anyway starts no sub-agent of any role.
TEST_F(SubAgents, PlanModeOffersNoSpawnAgentAndRefusesIt) {
  // Two calls are tried: one for a worker and one without a role, which would be a helper. Just
  // the parent's two replies are scripted.
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{
          answer({call("s1", "spawn_agent", {{"task", "tidy the files"}, {"role", "worker"}}, 0),
                  call("s2", "spawn_agent", {{"task", "map the code"}}, 1), finish("tool_calls", 10, 1, 0)}),
          answer({say("Here is the plan."), finish("stop", 10, 1, 0)})});
  // The request's opening words are what sets this start apart from the other tests' calls, so
  // plan mode is taken from them.
  start("Plan mode: how would you tidy the files?", false);
  settled();
  auto bodies = chats();
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies.size(), 2u);  // the parent's two turns, no sub-agent's
  std::vector<std::string> offered;
  for (const auto& t : bodies[0]["tools"]) offered.push_back(t["function"]["name"]);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "spawn_agent"), 0) << bodies[0]["tools"];
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "wait_agent"), 0);
  // Finding a reading tool shows that the list was really filled, so the two zero counts above
  // mean something.
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "read_file"), 1);
  for (const char* id : {"s1", "s2"})
    EXPECT_EQ(result(id), std::pair(false, std::string("unknown tool \"spawn_agent\""))) << id;
  // Calls made by sub-agents have their kind in brackets after the outcome, as in "OK (background
  // worker)". The parent's have none, so a '(' would give a sub-agent away.
  EXPECT_EQ(column("SELECT count(*) FROM model_calls WHERE task_id = '" + task_ + "' AND outcome LIKE '%(%'"),
            "0");
  EXPECT_EQ(tarn_test::read_file(tmp_ / "ws" / "a.txt"), "base a\n");
}

// A live write that fails while a worker is taken back: through a link that
// points out of the folder, or into a full folder. The run ends with the
// write's error and asks nothing more; the notice is kept in the
// conversation; nothing lands outside the folder and no partial or temporary
// file is left in it.
TEST_F(SubAgents, AFailingLiveWriteOfAWorkersFilesEndsTheRunAndKeepsItsNotice) {
  // One way for the second of the worker's two files to fail. The first, "aa.txt", comes before
  // both "docs/x.txt" and "zz.txt" in path order and can be written.
  struct Case {
    std::string name;
    std::string path;    // the worker's second file, the one that cannot be written
    std::size_t bytes;   // its size
    std::string reason;  // the run's
  };
  const std::vector<Case> cases = {
      {"link", "docs/x.txt", 10, "docs/x.txt: path leaves the workspace"},
      {"full", "zz.txt", 200'000, "writing zz.txt: disk is full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = tmp_ / ("live-" + c.name), outside = tmp_ / ("outside-" + c.name);
    fs::create_directories(root);
    fs::create_directories(outside);
    // Takes the mount away when the case is left, also when an ASSERT returns early, so the
    // temporary folder can be removed afterwards. An empty path means that nothing was mounted.
    // MNT_DETACH lets the unmount succeed even if the core still has something open there.
    struct Unmount {
      fs::path at;
      ~Unmount() {
        if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
      }
    } unmount;
    if (c.name == "full") {
      // The folder becomes a file system of 64 KiB, so the 200,000-byte file cannot fit while
      // "aa.txt" and "keep.txt" can. Mounting needs the privilege to do so.
      ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k"), 0)
          << "the test needs to mount a tmpfs: " << std::strerror(errno);
      // Set only once the mount has succeeded, so that the destructor never unmounts something
      // this test did not mount.
      unmount.at = root;
    } else {
      fs::create_directory_symlink(outside, root / "docs");
    }
    // Written after the mount; a file put there earlier would be hidden beneath it.
    tarn_test::write_file(root / "keep.txt", "kept\n");
    const std::string ws = core_->ok("workspace.open", {{"root_path", root.string()}})["workspace_id"];
    provider_.server.on(
        "/chat/completions",
        std::vector<Reply>{
            answer({call("s1", "spawn_agent", {{"task", "write two files"}, {"role", "worker"}}, 0),
                    call("wa", "wait_agent", json::object(), 1), finish("tool_calls", 10, 1, 0)}),
            answer({call("k1", "write_file", {{"path", "aa.txt"}, {"content", "first\n"}}, 0),
                    call("k2", "write_file", {{"path", c.path}, {"content", std::string(c.bytes, 'x')}}, 1),
                    call("k3", "answer", {{"answer", "wrote both"}}, 2), finish("tool_calls", 5, 1, 0)}),
            answer({say("Not reached."), finish("stop", 10, 1, 0)}),
        });
    // The count goes on across the cases. Just two more requests may follow, the parent's and the
    // worker's, which shows that the third scripted reply was never asked for.
    const std::size_t asked = provider_.server.count("/chat/completions");
    start_in(ws, "write", false, true);
    json run = settled();
    EXPECT_EQ(run["state"], "FAILED") << run.dump();
    // The reason names the file and the cause, and the run fails instead of passing the error to
    // the model as a tool result.
    EXPECT_EQ(run["reason"], c.reason) << run.dump();
    EXPECT_EQ(provider_.server.count("/chat/completions"), asked + 2);
    auto spawned = result("s1");
    ASSERT_TRUE(spawned.first) << spawned.second;
    const std::string id = spawned.second.substr(15, 23);
    // The parent never gets another turn, so the notice is looked up in the stored conversation,
    // as a user item.
    EXPECT_EQ(
        column(
            "SELECT json_extract(item, '$.text') FROM conversation_items WHERE task_id = '" + task_ +
            "' AND json_extract(item, '$.role') = 'user' AND json_extract(item, '$.text') LIKE 'Worker %'"),
        "Worker " + id +
            " finished (its task: write two files).\nwrote both\nIts changes are now in the "
            "project: aa.txt, " +
            c.path + ".\n");
    // The files before the failing one were written whole; that one not at all.
    EXPECT_EQ(tarn_test::read_file(root / "aa.txt"), "first\n");
    EXPECT_EQ(tarn_test::read_file(root / "keep.txt"), "kept\n");
    EXPECT_TRUE(fs::is_empty(outside));
    std::vector<std::string> left;
    // The iterator does not follow links to folders by default, so "docs" is listed as an entry
    // but nothing behind it is. What is behind it is covered by the check of the outside folder.
    for (const auto& e : fs::recursive_directory_iterator(root))
      left.push_back(e.path().lexically_relative(root).string());
    // Directory order is not defined, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    const std::vector<std::string> expected = c.name == "link"
                                                  ? std::vector<std::string>{"aa.txt", "docs", "keep.txt"}
                                                  : std::vector<std::string>{"aa.txt", "keep.txt"};
    EXPECT_EQ(left, expected);
  }
}

// A research run's finish is checked against the pages its thread read (the
// receipts are seeded as web_read stores them, since a scripted model cannot
// echo a read's time): a finish that does not declare the hand-off files gets
// the correction, the next one passes with the coverage summary.
TEST_F(SubAgents, AResearchFinishIsCheckedAgainstTheThreadsReceipts) {
  // Three pages on two hosts, which is why the summary expects three sources and two domains.
  const std::vector<std::pair<char, std::string>> pages = {{'a', "https://docs.example.com/a"},
                                                           {'b', "https://docs.example.com/b"},
                                                           {'c', "https://blog.example.org/c"}};
  auto id_of = [](char c) { return "source_" + std::string(16, c); };
  json sources = json::array(), digests = json::object();
  std::string report = "The cache expires after ten minutes of idle time.";
  // Each page goes into three places that have to agree: the source list, the digests and the
  // report's citations. The digest is taken of "page text a" and so on, the same text the receipts
  // carry further down.
  for (const auto& [c, url] : pages) {
    sources.push_back({{"source_id", id_of(c)},
                       {"url", url},
                       {"title", "Title"},
                       {"publisher", "Pub"},
                       {"accessed_at", "1700000000000"}});
    digests[id_of(c)] = tarn_engine::util::digest_hex(std::string_view(std::string("page text ") + c));
    report += " [" + id_of(c) + "]";
  }
  report += "\n";
  while (report.size() < 1200) report += "More words about the findings in plain text here. ";
  std::string methods;
  while (methods.size() < 260) methods += "We read pages with web_read and compared them. ";
  // The claim repeats the report's first sentence word for word and cites pages a and c. Page b is
  // in the source list and in the report but backs no claim, and the finish is still accepted.
  const json evidence = json::array({{{"claim_id", "c1"},
                                      {"claim", "The cache expires after ten minutes of idle time."},
                                      {"source_ids", {id_of('a'), id_of('c')}},
                                      {"confidence", "high"},
                                      {"kind", "observation"},
                                      {"limitations", ""}}});
  const json outputs = {"report.md", "methods.md", "sources.json", "evidence.json"};
  // The four files are written in the first turn, and the finish after them leaves out "outputs".
  // So the missing declaration is what gets corrected, not missing files.
  Reply first =
      answer({call("w1", "write_file", {{"path", "report.md"}, {"content", report}}, 0),
              call("w2", "write_file", {{"path", "methods.md"}, {"content", methods}}, 1),
              call("w3", "write_file", {{"path", "sources.json"}, {"content", sources.dump()}}, 2),
              call("w4", "write_file", {{"path", "evidence.json"}, {"content", evidence.dump()}}, 3),
              call("f1", "finish", {{"summary", "report written"}}, 4), finish("tool_calls", 10, 1, 0)});
  // The receipts need the task's id and can only be inserted once the run has started. The delay
  // keeps the first finish from being checked before they are there.
  first.header_delay = std::chrono::milliseconds(400);  // the receipts are in first
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{
          first,
          answer({call("f2", "finish", {{"summary", "report written"}, {"outputs", outputs}}, 0),
                  finish("tool_calls", 10, 1, 0)}),
          answer({say("Done."), finish("stop", 10, 1, 0)})});
  start("research the cache", true);
  for (const auto& [c, url] : pages) {
    const std::string text = std::string("page text ") + c;
    // The id, address, title and access time match the page's entry in sources.json.
    const json receipt = {{"source_id", id_of(c)},
                          {"url", url},
                          {"title", "Title"},
                          {"accessed_at_ms", "1700000000000"},
                          {"status", 200},
                          {"content_type", "text/html"},
                          {"content_digest", digests[id_of(c)]},
                          {"body_digest", digests[id_of(c)]},
                          {"text", text},
                          {"truncated", false}};
    // The receipt is placed inside a quoted SQL string as it is. That works because none of its
    // values has a single quote in it.
    core_->sql(
        "INSERT INTO research_source_reads (task_id, call_id, source_id, receipt_json, read_at_ms) VALUES "
        "('" +
        task_ + "', 'read_" + c + "', '" + id_of(c) + "', '" + receipt.dump() + "', 1)");
  }
  settled();
  EXPECT_EQ(
      result("f1"),
      std::pair(false, std::string("Research handoff needs correction: finish must declare report.md as a "
                                   "research output at the project root. Repair the files and call finish "
                                   "again. Do not invent source receipts.")));
  // json objects keep their keys sorted, so dump() gives the same text whatever order they are
  // written in here. Arrays are not sorted: the domains have to stand in this order, blog before
  // docs, although the pages list docs first.
  const json summary = {{"claim_count", 1},
                        {"coverage_validated", true},
                        {"domains", {"blog.example.org", "docs.example.com"}},
                        {"factual_accuracy_verified", false},
                        {"gate", "research-source-coverage-v1"},
                        {"methods_digest", tarn_engine::util::digest_hex(std::string_view(methods))},
                        {"report_digest", tarn_engine::util::digest_hex(std::string_view(report))},
                        {"scope",
                         "Recorded source reads and artifact citation consistency; semantic entailment "
                         "requires independent review."},
                        {"source_count", 3},
                        {"source_digests", digests}};
  EXPECT_EQ(result("f2"), std::pair(true, "Research evidence coverage: " + summary.dump() +
                                              ". The app now runs the project verification."));
}

// wait_agent's time-out through the binary: 0 takes back nothing that is
// still running, 5000 is accepted (capped, not refused) and waits; refused
// spawn_agent arguments start nothing.
TEST_F(SubAgents, WaitTimeOutsAndRefusedSpawnArguments) {
  Reply slow = answer({call("k1", "write_file", {{"path", "new.txt"}, {"content", "worker new\n"}}, 0),
                       call("k2", "answer", {{"answer", "wrote it"}}, 1), finish("tool_calls", 5, 1, 0)});
  // The worker's reply takes 600 ms, so the wait with a time-out of 0 finds it still running and
  // the long one has something to wait for.
  slow.header_delay = std::chrono::milliseconds(600);
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{
          answer({call("s1", "spawn_agent", {{"task", "write new.txt"}, {"role", "worker"}}, 0),
                  call("b1", "spawn_agent", {{"task", ""}, {"role", "Explorer"}}, 1),
                  call("b2", "spawn_agent", {{"task", "  "}}, 2),
                  call("t0", "wait_agent", {{"timeout_seconds", 0}}, 3),
                  call("t5", "wait_agent", {{"timeout_seconds", 5000}}, 4), finish("tool_calls", 10, 1, 0)}),
          slow, answer({say("Done."), finish("stop", 10, 1, 0)})});
  start("write it", false);
  settled();
  auto spawned = result("s1");
  ASSERT_TRUE(spawned.first) << spawned.second;
  const std::string id = spawned.second.substr(15, 23);
  // This call has an empty task as well as a wrongly cased role. The answer is about the role, so
  // the role is checked before the task.
  EXPECT_EQ(
      result("b1"),
      std::pair(false,
                std::string("unknown subagent role `Explorer`: use explorer, web_researcher, reviewer or "
                            "worker")));
  EXPECT_EQ(result("b2"), std::pair(false, std::string("invalid arguments: `task` is required")));
  // A time-out of 0 reports the worker and returns at once. That is a successful result, not an
  // error, and the worker can still be taken back by the next call.
  EXPECT_EQ(result("t0"), std::pair(true, "Still working: " + id + ".\n"));
  // The wait ends when the worker does, after well under a second, and not when its time-out runs
  // out.
  EXPECT_EQ(result("t5"),
            std::pair(true, "Worker " + id +
                                " finished (its task: write new.txt).\nwrote it\nIts changes are now "
                                "in the project: new.txt.\n"));
  // Neither refused call left a helper row. The three requests below are the parent's two turns
  // and the worker's one.
  EXPECT_EQ(column("SELECT count(*) FROM research_helpers WHERE task_id = '" + task_ + "'"), "0");
  EXPECT_EQ(provider_.server.count("/chat/completions"), 3u);
}

}  // namespace
}  // namespace research_agents_test
