// "agent.resume" through the real binary: a run killed while RUNNING comes
// back INTERRUPTED and resumes to the scripted answer, the refusals as one
// table, and two resumes at once give one run task.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tarn-engine/src/storage/sqlite.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace agent_resume_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_engine::storage::Connection;
using tarn_engine::storage::OpenMode;
using tarn_test::FrameClient;
using tarn_test::Reply;
using tarn_test::Step;
using namespace std::chrono_literals;
using namespace tarn_test::agent_e2e;

// The `n`-th chat request the provider was sent, from 0; null when fewer came.
template <class Server>
json completion_request(const Server& p, std::size_t n) {
  std::size_t seen = 0;
  for (const auto& r : p.requests())
    if (r.target == "/chat/completions" && seen++ == n) return json::parse(r.body);
  return json();
}

// The text of a request's newest user message: text, or parts (the newest
// message carries the cache marker).
std::string newest_user_text(const json& request) {
  std::string text;
  for (const auto& m : request["messages"]) {
    if (m["role"] != "user") continue;
    text.clear();
    if (m["content"].is_string()) text = m["content"];
    for (const auto& part : m["content"].is_array() ? m["content"] : json::array())
      text += part.value("text", "");
  }
  return text;
}

class AgentResume : public AgentE2e {
 protected:
  AgentResume() : AgentE2e("tarn-e2e-resume") {}

  // Writes into the database, beside a running core too: its lock waits.
  void seed(const std::string& script) {
    auto c = Connection::open(tmp_ / "data" / "tarn.db", OpenMode::ReadWrite);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("PRAGMA busy_timeout = 60000"));
    auto done = c->exec_script(script);
    ASSERT_TRUE(done) << done.error().text << "\n" << script;
  }
  json wait_settled(const std::string& task) {
    json run;
    for (int i = 0; i < 400; ++i) {
      run = core_->ok("agent.get", {{"task_id", task}});
      if (run["state"] != "RUNNING" && run["state"] != "VERIFYING") break;
      std::this_thread::sleep_for(50ms);
    }
    return run;
  }
  // A run that streams half an answer and stalls, killed while RUNNING, and
  // the core started again: the run is INTERRUPTED.
  std::string interrupted_run() {
    auto& p = provider_.server;
    p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints({endpoint({"tools"}, 1000)}));
    Reply stalled = Reply::sse({say("half an answer")});
    stalled.body.push_back(Step::stall());
    p.on("/chat/completions",
         std::vector<Reply>{stalled, Reply::sse({say("All done."), finish(3, 2, 0), "[DONE]"})});
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    json started = core_->ok("agent.start",
                             {{"workspace_id", ws_}, {"user_request", "look"}, {"client_command_id", "k1"}});
    const std::string task = started["task_id"];
    for (int i = 0;
         i < 200 && column("SELECT count(*) FROM events WHERE payload LIKE '%half an answer%'") != "1"; ++i)
      std::this_thread::sleep_for(50ms);
    // A RUNNING run is not resumed.
    json running = core_->call("agent.resume", {{"task_id", task}});
    EXPECT_EQ(running["ok"], false);
    EXPECT_EQ(running["error"]["message"], "only an interrupted run can be resumed") << running.dump();
    core_->kill9();
    core_.reset();
    return task;
  }
  // The key store lives as long as the process: each start stores the key again.
  void restart() {
    core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path());
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  }
  std::string ws_;
};

TEST_F(AgentResume, AKilledRunResumesAndSettlesOnTheScriptedAnswer) {
  const std::string task = interrupted_run();
  restart();
  json before = core_->ok("agent.get", {{"task_id", task}});
  ASSERT_EQ(before["state"], "INTERRUPTED") << before.dump();
  EXPECT_EQ(column("SELECT state FROM tasks WHERE id = '" + task + "'"), "RECOVERING");
  const std::string epochs = column("SELECT count(*) FROM task_attempts WHERE task_id = '" + task + "'");

  json resumed = core_->ok("agent.resume", {{"task_id", task}});
  EXPECT_EQ(resumed["state"], "RUNNING") << resumed.dump();
  EXPECT_EQ(resumed["reason"], "the app stopped while the run was active") << resumed.dump();
  json run = wait_settled(task);
  EXPECT_EQ(run["state"], "UNVERIFIED") << run.dump();
  EXPECT_EQ(column("SELECT json_extract(item, '$.text') FROM conversation_items WHERE task_id = '" + task +
                   "' AND item LIKE '{\"role\":\"assistant\"%'"),
            "All done.");
  // The restart already recovered the task: the resume starts no second attempt.
  EXPECT_EQ(column("SELECT count(*) FROM task_attempts WHERE task_id = '" + task + "'"), epochs);
  EXPECT_EQ(
      column("SELECT reason FROM task_attempts WHERE task_id = '" + task + "' ORDER BY epoch DESC LIMIT 1"),
      "core restart");
  EXPECT_EQ(column("SELECT state FROM tasks WHERE id = '" + task + "'"), "READY_FOR_REVIEW");
  EXPECT_NE(column("SELECT report FROM agent_runs WHERE task_id = '" + task + "'"), "NULL");
}

// Playtest evidence that can no longer be read (its job's rows are not this
// owner's, as after a sign-in) does not stop a resumed run: the request goes
// without it and the work log says so.
TEST_F(AgentResume, UnreadablePlaytestEvidenceIsLeftOut) {
  const std::string task = interrupted_run();
  const std::string call =
      R"({"role":"assistant","text":"","tool_calls":[{"id":"p1","name":"web_playtest","arguments":"{}"}]})";
  const std::string result =
      R"({"role":"tool","call_id":"p1","name":"web_playtest","ok":true,"content":"{\"id\":\"gj_00000000000000aa\",\"state\":\"SUCCEEDED\"}"})";
  seed("INSERT INTO conversation_items (task_id, seq, item, at_ms) VALUES ('" + task + "', 1, '" + call +
       "', 1), ('" + task + "', 2, '" + result + "', 1)");
  restart();
  const std::size_t before = provider_.server.count("/chat/completions");
  EXPECT_EQ(core_->ok("agent.resume", {{"task_id", task}})["state"], "RUNNING");
  json run = wait_settled(task);
  EXPECT_EQ(run["state"], "UNVERIFIED") << run.dump();
  ASSERT_EQ(provider_.server.count("/chat/completions"), before + 1);
  json sent;
  for (const auto& r : provider_.server.requests())
    if (r.target == "/chat/completions") sent = json::parse(r.body);
  EXPECT_EQ(sent.dump().find("Actual screenshots"), std::string::npos);
  EXPECT_EQ(column("SELECT json_extract(payload, '$.text') FROM events WHERE json_extract(payload, "
                   "'$.type') = 'agent_delta' AND json_extract(payload, '$.kind') = 'status' AND "
                   "json_extract(payload, '$.task_id') = '" +
                   task + "'"),
            "Playtest screenshots left out of this request: Successful task playtest evidence unavailable.");
}

// A run killed while its second model call streams has its first turn on
// record: the tool's result, the turn's checkpoint with the file it wrote,
// the turn count. The resume closes no call as unfinished and ends with the
// file in its copy and its checkpoint.
TEST_F(AgentResume, AKilledRunKeepsTheToolTurnBeforeItsNextModelCall) {
  auto& p = provider_.server;
  p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints({endpoint({"tools"}, 1000)}));
  Reply stalled = Reply::sse({say("half an answer")});
  stalled.body.push_back(Step::stall());
  p.on("/chat/completions",
       std::vector<Reply>{answer({call("w1", "write_file", {{"path", "new.txt"}, {"content", "N\n"}}),
                                  finish("tool_calls", 10, 1, 0)}),
                          stalled, Reply::sse({say("All done."), finish(3, 2, 0), "[DONE]"})});
  core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
  ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  const std::string task = core_->ok(
      "agent.start",
      {{"workspace_id", ws_}, {"user_request", "write new.txt"}, {"client_command_id", "k2"}})["task_id"];
  ASSERT_TRUE(tarn_test::wait_until(
      [&] { return column("SELECT count(*) FROM events WHERE payload LIKE '%half an answer%'") == "1"; },
      tarn_test::EVENT_LIMIT, 50ms));
  ASSERT_EQ(p.count("/chat/completions"), 2u);
  core_->kill9();
  core_.reset();
  restart();

  const std::string where = " WHERE task_id = '" + task + "'";
  auto listed = [&] {
    const json changes = json::parse(column("SELECT changes FROM agent_checkpoints" + where));
    for (const auto& c : changes)
      if (c["path"] == "new.txt") return c["digest"].is_string();
    return false;
  };
  EXPECT_EQ(column("SELECT turn FROM agent_checkpoints" + where), "1");
  EXPECT_TRUE(listed());
  EXPECT_EQ(column("SELECT json_extract(item, '$.content') FROM conversation_items" + where +
                   " AND json_extract(item, '$.call_id') = 'w1'"),
            "created new.txt (2 bytes)");
  EXPECT_EQ(column("SELECT turns FROM agent_runs" + where), "2");
  // The second call's receipt was opened before its request left.
  EXPECT_EQ(column("SELECT count(*) FROM model_calls" + where), "2");

  EXPECT_EQ(core_->ok("agent.resume", {{"task_id", task}})["state"], "RUNNING");
  json run = wait_settled(task);
  EXPECT_EQ(run["state"], "UNVERIFIED") << run.dump();
  EXPECT_EQ(column("SELECT count(*) FROM conversation_items" + where + " AND item LIKE '%not completed%'"),
            "0");
  EXPECT_TRUE(listed());
  const std::string volume =
      column("SELECT volume FROM sandbox_workspaces" + where + " ORDER BY epoch DESC LIMIT 1");
  ASSERT_TRUE(volume.starts_with("macos:")) << volume;
  EXPECT_EQ(tarn_test::read_file(fs::path(volume.substr(6)) / "new.txt"), "N\n");
}

// Eight write_file calls in one answer, the core killed at two moments of
// that turn and resumed: every result the client was shown names a stored
// item, and the resumed request calls none of them unfinished. Results
// stored while the turn's checkpoint is not (so the rebuilt copy lacks their
// files) are named in the resume notice.
TEST_F(AgentResume, AKilledToolTurnKeepsEveryResultItShowed) {
  struct Case {
    std::string name;
    // Where the core stops; none: killed once the last result is shown.
    std::string pause;
    bool checkpointed;
    // The eighth call waits for background workers instead of writing.
    bool waits_last = false;
  };
  const std::vector<Case> cases = {
      {"after the calls, before the turn's files are written out", "agent.turn.calls_done:1", false},
      {"the client has read the last call's result", "", true},
      {"a wait for workers last, killed after the calls", "agent.turn.calls_done:1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_.reset();
    fs::remove_all(tmp_ / "data");
    auto& p = provider_.server;
    p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints({endpoint({"tools"}, 1000)}));
    std::vector<std::string> eight;
    for (int i = 0; i < 8; ++i)
      eight.push_back(i == 7 && c.waits_last
                          ? call("w7", "wait_agent", json::object(), i)
                          : call("w" + std::to_string(i), "write_file",
                                 {{"path", "f" + std::to_string(i) + ".txt"}, {"content", "F\n"}}, i));
    eight.push_back(finish("tool_calls", 10, 1, 0));
    Reply stalled = Reply::sse({say("half an answer")});
    stalled.body.push_back(Step::stall());
    std::vector<Reply> replies{answer(eight)};
    if (c.pause.empty()) replies.push_back(stalled);
    replies.push_back(Reply::sse({say("All done."), finish(3, 2, 0), "[DONE]"}));
    p.on("/chat/completions", replies);
    const std::size_t asked = p.count("/chat/completions");
    Core::Env env;
    if (!c.pause.empty()) env.emplace_back("TARN_TEST_PAUSE_AT", c.pause);
    core_ = std::make_unique<Core>(tmp_ / "data", p.base_url(), docker_->path(), env);
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    const std::string task = core_->ok("agent.start", {{"workspace_id", ws_},
                                                       {"user_request", "write eight files"},
                                                       {"client_command_id", "k8"}})["task_id"];
    const std::string where = " WHERE task_id = '" + task + "'";
    const std::string results = "FROM events WHERE json_extract(payload, '$.type') = 'agent_tool_result'";
    if (c.pause.empty()) {
      ASSERT_TRUE(tarn_test::wait_until(
          [&] { return column("SELECT count(*) " + results + " AND payload LIKE '%\"w7\"%'") == "1"; }));
      // The next request has left: nothing of the turn is still to come.
      ASSERT_TRUE(tarn_test::wait_until([&] { return p.count("/chat/completions") == asked + 2; }));
    } else {
      ASSERT_TRUE(tarn_test::wait_until([&] {
        return core_->client.stderr_text().find("paused at agent.turn.calls_done") != std::string::npos;
      }));
    }
    core_->kill9();
    core_.reset();
    restart();

    // Every result shown names a stored item.
    const std::string shown_text = column("SELECT json_extract(payload, '$.call_id') " + results +
                                          " AND json_extract(payload, '$.task_id') = '" + task + "'");
    std::vector<std::string> shown;
    for (std::size_t at = 0; at <= shown_text.size() && !shown_text.empty();) {
      const auto bar = std::min(shown_text.find('|', at), shown_text.size());
      shown.push_back(shown_text.substr(at, bar - at));
      at = bar + 1;
    }
    EXPECT_EQ(shown.size(), c.checkpointed ? 8u : 7u) << shown_text;
    for (const auto& id : shown)
      EXPECT_EQ(column("SELECT json_extract(item, '$.content') FROM conversation_items" + where +
                       " AND json_extract(item, '$.call_id') = '" + id + "'"),
                "created f" + id.substr(1) + ".txt (2 bytes)")
          << id;
    EXPECT_EQ(column("SELECT count(*) FROM agent_checkpoints" + where), c.checkpointed ? "1" : "0");

    const std::size_t before = p.count("/chat/completions");
    EXPECT_EQ(core_->ok("agent.resume", {{"task_id", task}})["state"], "RUNNING");
    json run = wait_settled(task);
    EXPECT_EQ(run["state"], "UNVERIFIED") << run.dump();
    // The first request after the resume (the completion audit may follow it).
    const json resumed = completion_request(p, before);
    ASSERT_TRUE(resumed.is_object());
    std::map<std::string, std::string> told;
    for (const auto& m : resumed["messages"])
      if (m["role"] == "tool") told[m["tool_call_id"]] = m["content"];
    const std::string notice = newest_user_text(resumed);
    for (const auto& id : shown)
      EXPECT_FALSE(told[id].starts_with("not completed")) << id << ": " << told[id];
    EXPECT_TRUE(notice.starts_with("The run was stopped and has now been resumed.")) << notice;
    EXPECT_EQ(
        notice.find("The file changes made by the tool calls of turn 1 were not kept") != std::string::npos,
        !c.checkpointed)
        << notice;
  }
}

// A run killed while stored results or a worker's notice are newer than its
// checkpoint, resumed: the notice names the turn the rebuilt copy's files
// are as of and every such result and worker as not kept, and the model is
// never told of a file the copy lacks.
TEST_F(AgentResume, TheResumeNoticeNamesWhatTheCheckpointDoesNotHold) {
  struct Case {
    std::string name;
    // The calls of the model's answers before the stop.
    std::vector<std::vector<std::string>> answers;
    // Where the core stops; none: while the next model call streams.
    std::string pause;
    // A background worker writes w1.txt (the second request is its own);
    // turn 1's command ends once it answered.
    bool worker = false;
    // Run on the database before the resume.
    std::string seed;
    // Texts of the notice ("{worker}" for the worker's id), and one it lacks.
    std::vector<std::string> told;
    std::string untold;
    // Files of the rebuilt copy, and files it lacks.
    std::vector<std::string> kept, lost;
  };
  const std::vector<Case> cases = {
      {"a command's and a write's results stored after the command's checkpoint",
       {{call("c1", "run_command", {{"command", "printf made > c.txt && echo made c.txt"}}, 0),
         call("w2", "write_file", {{"path", "b.txt"}, {"content", "B\n"}}, 1),
         call("r3", "read_file", {{"path", "main.py"}}, 2)}},
       "agent.turn.calls_done:1",
       false,
       "",
       {"(0 files, saved during turn 1).",
        "The file changes made by run_command (c1), write_file (w2) were not kept, even where their results "
        "above report them: read a file again before you rely on it."},
       "as of the end of turn",
       {},
       {"c.txt", "b.txt"}},
      {"a worker taken back as the next turn starts",
       {{call("s1", "spawn_agent", {{"task", "write w1.txt"}, {"role", "worker"}}, 0),
         call("c1", "run_command", {{"command", "until [ -e go ]; do sleep 0.01; done"}}, 1)}},
       "",
       true,
       "",
       {"(1 file, as of the end of turn 1).",
        "The changes of worker {worker} were not kept, even where its notice above reports them: read a "
        "file again before you rely on it."},
       "tool calls",
       {"go"},
       {"w1.txt"}},
      {"a write in turn 1, the core killed in turn 2's model call",
       {{call("w1", "write_file", {{"path", "new.txt"}, {"content", "N\n"}}, 0)}},
       "",
       false,
       "",
       {"(1 file, as of the end of turn 1)."},
       "not kept",
       {"new.txt"},
       {}},
      {"a row kept from before rows named what they cover is read by its turn",
       {{call("w1", "write_file", {{"path", "a.txt"}, {"content", "A\n"}}, 0)},
        {call("w2", "write_file", {{"path", "b.txt"}, {"content", "B\n"}}, 0),
         call("r3", "read_file", {{"path", "main.py"}}, 1)}},
       "agent.turn.calls_done:2",
       false,
       "UPDATE agent_checkpoints SET covers_to = NULL",
       {"(1 file, as of the end of turn 1).",
        "The file changes made by the tool calls of turn 2 were not kept, even where their results above "
        "report them: read a file again before you rely on it."},
       "write_file (w1)",
       {"a.txt"},
       {"b.txt"}},
  };
  fs::create_directories(tmp_ / "home");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_.reset();
    fs::remove_all(tmp_ / "data");
    auto& p = provider_.server;
    p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints({endpoint({"tools"}, 1000)}));
    std::vector<Reply> replies;
    for (auto calls : c.answers) {
      calls.push_back(finish("tool_calls", 10, 1, 0));
      replies.push_back(answer(calls));
    }
    if (c.worker)
      replies.insert(
          replies.begin() + 1,
          answer({call("k1", "write_file", {{"path", "w1.txt"}, {"content", "W\n"}}, 0),
                  call("k2", "answer", {{"answer", "wrote w1.txt"}}, 1), finish("tool_calls", 5, 1, 0)}));
    if (c.pause.empty()) {
      Reply stalled = Reply::sse({say("half an answer")});
      stalled.body.push_back(Step::stall());
      replies.push_back(stalled);
    }
    replies.push_back(Reply::sse({say("All done."), finish(3, 2, 0), "[DONE]"}));
    p.on("/chat/completions", replies);
    Core::Env env{{"HOME", (tmp_ / "home").string()}, {"SHELL", "/usr/bin/dash"}};
    if (!c.pause.empty()) env.emplace_back("TARN_TEST_PAUSE_AT", c.pause);
    core_ = std::make_unique<Core>(tmp_ / "data", p.base_url(), docker_->path(), env);
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    const std::string task = core_->ok(
        "agent.start",
        {{"workspace_id", ws_}, {"user_request", "change files"}, {"client_command_id", "kn"}})["task_id"];
    const std::string where = " WHERE task_id = '" + task + "'";
    auto copy = [&] {
      const std::string volume =
          column("SELECT volume FROM sandbox_workspaces" + where + " ORDER BY epoch DESC LIMIT 1");
      EXPECT_TRUE(volume.starts_with("macos:")) << volume;
      return fs::path(volume.substr(std::min<std::size_t>(volume.size(), 6)));
    };
    if (c.worker) {
      ASSERT_TRUE(tarn_test::wait_until([&] {
        return column("SELECT count(*) FROM model_calls" + where +
                      " AND outcome = 'OK (background worker)'") == "1";
      }));
      tarn_test::write_file(copy() / "go", "");
    }
    if (c.pause.empty())
      ASSERT_TRUE(tarn_test::wait_until([&] {
        return column("SELECT count(*) FROM events WHERE payload LIKE '%half an answer%'") == "1";
      }));
    else
      ASSERT_TRUE(tarn_test::wait_until([&] {
        return core_->client.stderr_text().find("paused at agent.turn.calls_done") != std::string::npos;
      }));
    core_->kill9();
    core_.reset();
    if (!c.seed.empty()) seed(c.seed);
    restart();
    std::string worker;
    if (c.worker) {
      // The worker was taken back: its notice is stored.
      ASSERT_EQ(column("SELECT count(*) FROM conversation_items" + where +
                       " AND json_extract(item, '$.text') LIKE 'Worker %Its changes are now in the project: "
                       "w1.txt.%'"),
                "1");
      worker = column("SELECT json_extract(item, '$.content') FROM conversation_items" + where +
                      " AND json_extract(item, '$.call_id') = 's1'")
                   .substr(15, 23);
    }

    const std::size_t before = p.count("/chat/completions");
    EXPECT_EQ(core_->ok("agent.resume", {{"task_id", task}})["state"], "RUNNING");
    json run = wait_settled(task);
    EXPECT_EQ(run["state"], "UNVERIFIED") << run.dump();
    const json resumed = completion_request(p, before);
    ASSERT_TRUE(resumed.is_object());
    const std::string notice = newest_user_text(resumed);
    ASSERT_TRUE(notice.starts_with("The run was stopped and has now been resumed.")) << notice;
    for (std::string text : c.told) {
      if (const auto at = text.find("{worker}"); at != std::string::npos) text.replace(at, 8, worker);
      EXPECT_NE(notice.find(text), std::string::npos) << text << "\nin: " << notice;
    }
    EXPECT_EQ(notice.find(c.untold), std::string::npos) << notice;
    const fs::path rebuilt = copy();
    for (const auto& file : c.kept) EXPECT_TRUE(fs::exists(rebuilt / file)) << file;
    for (const auto& file : c.lost) EXPECT_FALSE(fs::exists(rebuilt / file)) << file;
  }
}

TEST_F(AgentResume, RefusalsAndOneRunTaskForTwoResumes) {
  const std::string task = interrupted_run();
  struct Case {
    std::string name;
    std::string seed;
    std::string task;
    std::string message;
  };
  const std::string newer =
      "CREATE TEMP TABLE t AS SELECT * FROM tasks WHERE id = '" + task +
      "'; UPDATE t SET id = 'task_v2';"
      "INSERT INTO tasks SELECT * FROM t; CREATE TEMP TABLE r AS SELECT * FROM agent_runs WHERE task_id = '" +
      task +
      "'; UPDATE r SET task_id = 'task_v2', state = 'SUCCEEDED', created_at_ms = created_at_ms + 1, "
      "run_options = "
      "'{\"version\":{\"of\":\"" +
      task + "\"}}'; INSERT INTO agent_runs SELECT * FROM r;";
  const std::vector<Case> cases = {
      {"unknown run", "", "task_nope", "unknown agent run"},
      {"a newer version", newer, task, "A newer version of this turn replaced it. Try again instead."},
      {"an ended task",
       "DELETE FROM agent_runs WHERE task_id = 'task_v2'; UPDATE tasks SET state = 'COMPLETED' WHERE id = '" +
           task + "'",
       task, "the task has already ended; start a new one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.seed.empty()) seed(c.seed);
    restart();
    json r = core_->call("agent.resume", {{"task_id", c.task}});
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"]["message"], c.message) << r.dump();
    // A refusal leaves the run INTERRUPTED.
    EXPECT_EQ(core_->ok("agent.get", {{"task_id", task}})["state"], "INTERRUPTED");
    core_.reset();
  }

  // The run is resumable again; two resumes sent at once give one run task.
  restart();
  // A resume failing at the model binding leaves the run INTERRUPTED and
  // gives its claim back.
  seed("UPDATE agent_runs SET model_id = 'bad..model' WHERE task_id = '" + task +
       "'; UPDATE tasks SET state = "
       "'RUNNING' WHERE id = '" +
       task + "'");
  json bad = core_->call("agent.resume", {{"task_id", task}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"]["message"], "model_id has unexpected characters") << bad.dump();
  EXPECT_EQ(core_->ok("agent.get", {{"task_id", task}})["state"], "INTERRUPTED");
  // The recovery it committed stays (the task is RECOVERING with its new attempt).
  EXPECT_EQ(column("SELECT state FROM tasks WHERE id = '" + task + "'"), "RECOVERING");
  seed("UPDATE agent_runs SET model_id = '" + std::string(MODEL) + "' WHERE task_id = '" + task + "'");
  ASSERT_TRUE(core_->client.send(tarn_test::request("a1", "agent.resume", {{"task_id", task}})));
  ASSERT_TRUE(core_->client.send(tarn_test::request("a2", "agent.resume", {{"task_id", task}})));
  std::map<std::string, json> answers;
  while (answers.size() < 2) {
    auto frame = core_->client.read(30s);
    ASSERT_TRUE(frame);
    if (frame->value("kind", "") == "response") answers[(*frame)["request_id"]] = *frame;
  }
  int accepted = 0;
  for (auto& [id, a] : answers) {
    if (a["ok"] == true) {
      ++accepted;
    } else {
      EXPECT_EQ(a["error"]["message"], "the run is still stopping") << a.dump();
    }
  }
  EXPECT_EQ(accepted, 1);
  json run = wait_settled(task);
  EXPECT_EQ(run["state"], "UNVERIFIED") << run.dump();
  // One run task: one new attempt, one settled answer.
  EXPECT_EQ(column("SELECT count(*) FROM task_attempts WHERE task_id = '" + task +
                   "' AND reason = 'recovery requested'"),
            "1");
  EXPECT_EQ(column("SELECT count(*) FROM conversation_items WHERE task_id = '" + task +
                   "' AND item LIKE '{\"role\":\"assistant\"%'"),
            "1");
}

}  // namespace
}  // namespace agent_resume_test
