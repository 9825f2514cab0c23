// Turn versions through the real binary: retries and their refusals, the
// version listing and switches, restore checks, putting a turn's files back
// (an applied candidate's journal, or a run's own checkpoint), kills at the
// put-back's pause points, and the settlement of a run's candidate. Files are
// checked with b3sum and stat, rows with sqlite3.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "tarn-engine/src/blobs/blob_store.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace agent_versions_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::read_file;
using tarn_test::write_file;
using namespace std::chrono_literals;
using namespace tarn_test::agent_e2e;

// The output of a shell command, its last line feed dropped.
std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string b3(const fs::path& file) { return shell("b3sum --no-names '" + file.string() + "'"); }
std::string b3_text(const std::string& text) {
  return shell("printf '%s' '" + text + "' | b3sum --no-names");
}
std::uint32_t mode_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A 2 MB tmpfs at `at` for the life of the value.
struct SmallDisk {
  explicit SmallDisk(fs::path where) : at(std::move(where)) {
    fs::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=2m") == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  fs::path at;
  bool mounted = false;
};

class AgentVersions : public AgentE2e {
 protected:
  AgentVersions() : AgentE2e("tarn-e2e-versions") {}
  void SetUp() override {
    write_file(tmp_ / "ws" / "lib.py", "x = 1\n");
    AgentE2e::SetUp();
    fs::permissions(ws() / "main.py", fs::perms(0755));
    auto& p = provider_.server;
    p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints({endpoint({"tools"}, 200000)}));
    p.on("/chat/completions", answer({say("Done."), finish(10, 1, 0)}));
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    ws_ = core_->ok("workspace.open", {{"root_path", ws().string()}})["workspace_id"];
  }
  fs::path ws() const { return tmp_ / "ws"; }
  json call(std::string_view method, json body) { return core_->call(method, std::move(body)); }
  json ok(std::string_view method, json body) { return core_->ok(method, std::move(body)); }
  json err(std::string_view method, json body) {
    json r = call(method, std::move(body));
    EXPECT_EQ(r["ok"], false) << method << ": " << r.dump();
    return r["error"];
  }
  // A first turn in a new chat, run to its end.
  std::string first_turn(const std::string& id, const std::string& text = "look") {
    const std::string task = ok(
        "agent.start", {{"workspace_id", ws_}, {"user_request", text}, {"client_command_id", id}})["task_id"];
    EXPECT_EQ(core_->settled_run(task)["state"], "SUCCEEDED");
    return task;
  }
  std::string retried(json body) {
    const std::string task = ok("agent.retry", std::move(body))["task_id"];
    core_->settled_run(task);
    return task;
  }
  std::string q(const std::string& sql) { return column(sql); }
  std::string of(const std::string& task, const std::string& key) {
    return q("SELECT json_extract(run_options, '$.version." + key + "') FROM agent_runs WHERE task_id = '" +
             task + "'");
  }
  // The sequence numbers after which the next events are listed.
  std::string last_seq() {
    json listed = ok("events.list", {{"after_seq", "0"}, {"limit", 10000}});
    return listed["events"].empty() ? "0" : listed["events"].back()["seq"].get<std::string>();
  }
  std::vector<json> events_after(const std::string& seq, const std::string& type) {
    std::vector<json> out;
    json listed = ok("events.list", {{"after_seq", seq}, {"limit", 10000}});
    for (const auto& e : listed["events"])
      if (e["event"]["type"] == type) out.push_back(e["event"]);
    return out;
  }
  // The task's candidate of `changes`, made against its own snapshot, named by
  // its run and applied.
  std::string apply_for(const std::string& task, const json& changes, const std::string& id) {
    const std::string snapshot = q("SELECT snapshot_id FROM tasks WHERE id = '" + task + "'");
    const std::string candidate =
        ok("candidate.create",
           {{"base_snapshot_id", snapshot}, {"summary", "s"}, {"changes", changes}})["candidate_id"];
    core_->sql("UPDATE agent_runs SET candidate_id = '" + candidate + "' WHERE task_id = '" + task + "'");
    ok("candidate.apply", {{"candidate_id", candidate}, {"client_command_id", id}});
    return candidate;
  }
  // The put-back's trail after `seq`: its roll-backs, reverted candidates and
  // run changes, in the order they were appended.
  std::vector<std::string> trail(const std::string& seq) {
    std::vector<std::string> out;
    json listed = ok("events.list", {{"after_seq", seq}, {"limit", 10000}});
    for (const auto& e : listed["events"]) {
      const json& ev = e["event"];
      if (ev["type"] == "apply_rolled_back")
        out.push_back("rolled back " + ev["journal_id"].get<std::string>());
      else if (ev["type"] == "candidate_reverted")
        out.push_back("reverted " + ev["candidate_id"].get<std::string>() + " " +
                      ev["needs_attention"].dump());
      else if (ev["type"] == "agent_run_changed")
        out.push_back(
            "run " + ev["run"]["task_id"].get<std::string>() + " " +
            (ev["run"]["apply_state"].is_string() ? ev["run"]["apply_state"].get<std::string>() : "-"));
    }
    return out;
  }
  std::string journal_of(const std::string& candidate) {
    return q("SELECT id FROM apply_journals WHERE candidate_id = '" + candidate + "'");
  }
  std::string put_blob(const std::string& bytes) {
    auto store = tarn_engine::blobs::BlobStore::open(tmp_ / "data" / "blobs");
    EXPECT_TRUE(store);
    auto digest = store->put(bytes);
    EXPECT_TRUE(digest);
    return *digest;
  }
  // The run wrote the folder itself: its checkpoint lists `changes` against
  // the task's snapshot.
  void checkpoint(const std::string& task, const json& changes) {
    core_->sql("UPDATE agent_runs SET auto_apply = 1 WHERE task_id = '" + task + "'");
    core_->sql("INSERT OR REPLACE INTO agent_checkpoints (task_id, turn, repairs, changes, at_ms) VALUES ('" +
               task + "', 1, 0, '" + changes.dump() + "', 1700000000123)");
  }
  void restart(const std::string& pause = "") {
    core_.reset();
    Core::Env env;
    if (!pause.empty()) env.emplace_back("TARN_TEST_PAUSE_AT", pause);
    core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(), env);
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  }
  // Sends a request on a core paused at `point`, kills it there and opens again.
  void kill_at(const std::string& point, std::string_view method, const json& body) {
    restart(point);
    ASSERT_TRUE(core_->client.send(tarn_test::request("k", method, body)));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (core_->client.stderr_text().find("[tarn-core] paused at " + point.substr(0, point.find(':'))) ==
           std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << core_->client.stderr_text();
      std::this_thread::sleep_for(10ms);
    }
    core_->kill9();
    restart();
  }

  std::string ws_;
};

TEST_F(AgentVersions, RetriesFormOneGroupAndSwitchesMoveTheShownMark) {
  const std::string a = first_turn("a");
  const std::string thread = ok("agent.get", {{"task_id", a}})["thread_id"];
  // A chat of one try lists no group.
  EXPECT_EQ(ok("agent.versions", {{"thread_id", thread}})["groups"], json::array());

  const json retry_b = {{"task_id", a}, {"client_command_id", "rb"}, {"change", "  fix \n\n the\t  test  "}};
  const std::string b = retried(retry_b);
  EXPECT_EQ(of(b, "of"), a);
  EXPECT_EQ(of(b, "change"), "fix the test");
  EXPECT_EQ(q("SELECT deleted_at_ms IS NOT NULL FROM agent_runs WHERE task_id = '" + a + "'"), "1");
  // A repeat answers the run it started as it is now; other parameters conflict.
  EXPECT_EQ(ok("agent.retry", retry_b)["task_id"], b);
  EXPECT_EQ(err("agent.retry", {{"task_id", a}, {"client_command_id", "rb"}})["code"], "COMMAND_CONFLICT");
  // The hidden try is no longer the latest message.
  json hidden = err("agent.retry", {{"task_id", a}, {"client_command_id", "rx"}});
  EXPECT_EQ(hidden["code"], "INVALID_TRANSITION");
  EXPECT_EQ(hidden["message"], "Only the latest message can be edited or tried again.");

  json listing = ok("agent.versions", {{"thread_id", thread}});
  ASSERT_EQ(listing["groups"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["groups"][0]["selected"], b);
  EXPECT_EQ(listing["groups"][0]["files_from"], nullptr);
  EXPECT_EQ(listing["groups"][0]["versions"][0]["task_id"], a);
  EXPECT_EQ(listing["groups"][0]["versions"][1]["task_id"], b);

  // Showing the shown one writes nothing; showing the hidden one swaps the
  // marks with two events, the formerly shown run first.
  std::string seq = last_seq();
  EXPECT_EQ(ok("agent.select_version", {{"task_id", b}}), listing);
  EXPECT_TRUE(events_after(seq, "agent_run_changed").empty());
  json switched = ok("agent.select_version", {{"task_id", a}});
  EXPECT_EQ(switched["groups"][0]["selected"], a);
  auto changed = events_after(seq, "agent_run_changed");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0]["run"]["task_id"], b);
  EXPECT_EQ(changed[1]["run"]["task_id"], a);
  EXPECT_EQ(q("SELECT group_concat(deleted_at_ms IS NULL) FROM agent_runs ORDER BY created_at_ms"), "1,0");

  // A retry of a retry links to the first try; all three form one group.
  core_->sql("UPDATE agent_runs SET run_options = json_set(run_options, '$.version', json('{\"of\":\"" + a +
             "\"}')) WHERE task_id = '" + a + "'");
  const std::string c = retried({{"task_id", a}, {"client_command_id", "rc"}, {"change", " \n "}});
  EXPECT_EQ(of(c, "of"), a);
  EXPECT_EQ(of(c, "change"), "NULL");
  listing = ok("agent.versions", {{"thread_id", thread}});
  ASSERT_EQ(listing["groups"].size(), 1u);
  EXPECT_EQ(listing["groups"][0]["versions"].size(), 3u);
  EXPECT_EQ(listing["groups"][0]["selected"], c);

  // A version of an older turn cannot be switched.
  const std::string next = ok(
      "agent.continue", {{"thread_id", thread}, {"client_command_id", "n"}, {"message", "more"}})["task_id"];
  core_->settled_run(next);
  json older = err("agent.select_version", {{"task_id", b}});
  EXPECT_EQ(older["code"], "INVALID_TRANSITION");
  EXPECT_EQ(older["message"], "Only the latest turn's versions can be switched.");
}

// The model and effort of a retry: the tried run's unless the request names
// them; a model other than the tried one's does not inherit its effort.
TEST_F(AgentVersions, ARetryCarriesTheModelAndItsEffort) {
  provider_.server.on("/models/m/other/endpoints", endpoints({endpoint({"tools"}, 200000)}));
  std::string last = first_turn("a");
  core_->sql("UPDATE agent_runs SET reasoning_effort = 'high' WHERE task_id = '" + last + "'");
  struct Case {
    std::string name;
    json extra;
    std::string model, effort;
  };
  const std::vector<Case> cases = {
      {"both of the tried run", json::object(), MODEL, "high"},
      {"the same model named", {{"model_id", MODEL}}, MODEL, "high"},
      {"an effort of the request", {{"reasoning_effort", "low"}}, MODEL, "low"},
      {"another model: its default effort", {{"model_id", "m/other"}}, "m/other", "medium"},
      {"the other model carried", json::object(), "m/other", "medium"},
      {"back to the first model with an effort",
       {{"model_id", MODEL}, {"reasoning_effort", "high"}},
       MODEL,
       "high"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = {{"task_id", last}, {"client_command_id", "m" + std::to_string(++n)}};
    body.update(c.extra);
    const std::string task = ok("agent.retry", body)["task_id"];
    core_->settled_run(task);
    EXPECT_EQ(q("SELECT model_id || '/' || reasoning_effort FROM agent_runs WHERE task_id = '" + task + "'"),
              c.model + "/" + c.effort);
    last = task;
  }
}

// A switch killed before its commit leaves exactly one shown version, the
// former one, and the switch can be made again.
TEST_F(AgentVersions, AKilledSwitchLeavesOneShownVersion) {
  const std::string a = first_turn("a");
  const std::string thread = ok("agent.get", {{"task_id", a}})["thread_id"];
  const std::string b = retried({{"task_id", a}, {"client_command_id", "b"}});
  kill_at("versions.switch", "agent.select_version", {{"task_id", a}});
  json listing = ok("agent.versions", {{"thread_id", thread}});
  ASSERT_EQ(listing["groups"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["groups"][0]["selected"], b);
  EXPECT_EQ(q("SELECT count(*) FROM agent_runs WHERE deleted_at_ms IS NULL"), "1");
  EXPECT_EQ(ok("agent.select_version", {{"task_id", a}})["groups"][0]["selected"], a);
  EXPECT_EQ(q("SELECT task_id FROM agent_runs WHERE deleted_at_ms IS NULL"), a);
}

// Each refusal of a retry, and what a retry carries: steering messages when
// it has no message of its own, a cut change.
TEST_F(AgentVersions, RetryRefusalsAsOneTableAndWhatARetryCarries) {
  const std::string a = first_turn("a");
  core_->sql("INSERT INTO conversation_items (task_id, seq, item, at_ms) VALUES ('" + a +
             "', 90, '{\"role\":\"user\",\"text\":\"The user adds, while you work: keep the tests\"}', 1)");
  const std::string runs_before = q("SELECT count(*) FROM agent_runs");
  struct Case {
    std::string name, setup, undo;
    json body;
    std::string code, message;
  };
  const std::string at = "UPDATE agent_runs SET ";
  const std::string where = " WHERE task_id = '" + a + "'";
  const std::vector<Case> cases = {
      {"empty id", "", "", {{"task_id", a}, {"client_command_id", ""}}, "INVALID_REQUEST", ""},
      {"no id", "", "", {{"task_id", a}}, "INVALID_REQUEST", ""},
      {"unknown run",
       "",
       "",
       {{"task_id", "task_nope"}, {"client_command_id", "u"}},
       "NOT_FOUND",
       "unknown agent run"},
      {"still working",
       at + "state = 'VERIFYING'" + where,
       at + "state = 'SUCCEEDED'" + where,
       {{"task_id", a}, {"client_command_id", "w"}},
       "BUSY",
       "This turn is still working. Wait for it to finish."},
      {"blank message",
       "",
       "",
       {{"task_id", a}, {"client_command_id", "m"}, {"message", " \n\t"}},
       "INVALID_REQUEST",
       "the message is empty"},
      {"side chat",
       at + "run_options = json_set(run_options, '$.side_of', 't')" + where,
       at + "run_options = json_remove(run_options, '$.side_of')" + where,
       {{"task_id", a}, {"client_command_id", "s"}},
       "INVALID_TRANSITION",
       "A side chat's turns can't be tried again."},
      {"hidden",
       at + "deleted_at_ms = 1" + where,
       at + "deleted_at_ms = NULL" + where,
       {{"task_id", a}, {"client_command_id", "h"}},
       "INVALID_TRANSITION",
       "Only the latest message can be edited or tried again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) core_->sql(c.setup);
    json e = err("agent.retry", c.body);
    EXPECT_EQ(e["code"], c.code) << e.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(e["message"], c.message);
    }
    if (!c.undo.empty()) core_->sql(c.undo);
    EXPECT_EQ(q("SELECT count(*) FROM agent_runs"), runs_before);
    EXPECT_EQ(q("SELECT count(*) FROM command_ledger WHERE client_command_id LIKE '%:agent' AND "
                "client_command_id != "
                "'a:agent'"),
              "0");
  }
  EXPECT_EQ(err("agent.versions", {{"thread", "x"}})["code"], "INVALID_REQUEST");
  EXPECT_EQ(err("agent.versions", {{"thread_id", "nope"}})["message"], "unknown thread");
  EXPECT_EQ(err("agent.restore_check", {{"task_id", "nope"}})["message"], "unknown agent run");
  EXPECT_EQ(err("agent.select_version", {{"task_id", "nope"}})["message"], "unknown agent run");
  EXPECT_EQ(err("agent.changes", {{"task_id", "nope"}})["message"], "unknown agent run");

  // Without a message the steering is carried; a long change is cut.
  const std::string b =
      retried({{"task_id", a}, {"client_command_id", "b"}, {"change", std::string(2'100, 'w')}});
  EXPECT_EQ(of(b, "steers"), "[\"keep the tests\"]");
  const std::string change = of(b, "change");
  EXPECT_EQ(change, std::string(2'000, 'w') + "\n… [100 more bytes not shown]");
  EXPECT_EQ(q("SELECT user_request FROM tasks WHERE id = '" + b + "'"), "look");
  const std::string c = retried({{"task_id", b}, {"client_command_id", "c"}, {"message", "look again"}});
  EXPECT_EQ(of(c, "steers"), "NULL");
  EXPECT_EQ(q("SELECT user_request FROM tasks WHERE id = '" + c + "'"), "look again");
  EXPECT_EQ(of(c, "of"), a);

  // A recorded retry whose stored answer lost its run is corruption, not a new retry.
  retried({{"task_id", c}, {"client_command_id", "led"}});
  core_->sql("UPDATE command_ledger SET result = '{\"task_id\":7}' WHERE client_command_id = 'led:agent'");
  json corrupt = err("agent.retry", {{"task_id", c}, {"client_command_id", "led"}});
  EXPECT_EQ(corrupt["code"], "CORRUPTION");
  EXPECT_EQ(corrupt["message"], "ledger entry");
}

// A turn whose candidate was applied: the listing names it, the restore check
// shows what a put-back would do and what stands in its way, and a retry with
// restore refuses over conflicts, then puts the files back.
TEST_F(AgentVersions, AnAppliedTurnIsCheckedAndPutBackThroughItsJournal) {
  const std::string main_before = b3(ws() / "main.py");
  const std::string a = first_turn("a");
  const std::string thread = ok("agent.get", {{"task_id", a}})["thread_id"];
  const std::string candidate = apply_for(
      a,
      json::parse(
          R"([{"path":"main.py","content":"print('new')\n"},{"path":"new.txt","content":"hello\n"},{"path":"lib.py"}])"),
      "ap");
  EXPECT_EQ(ok("agent.get", {{"task_id", a}})["apply_state"], "applied");
  const std::string b = retried({{"task_id", a}, {"client_command_id", "b"}});
  EXPECT_EQ(ok("agent.versions", {{"thread_id", thread}})["groups"][0]["files_from"], a);

  json check = ok("agent.restore_check", {{"task_id", b}});
  EXPECT_EQ(check["conflicts"], json::array());
  EXPECT_EQ(check["restore"], json::parse(R"(["lib.py","main.py","new.txt"])")) << check.dump();

  // The person edits one file and holds unsaved editor changes in another.
  write_file(ws() / "main.py", "print('mine')\n");
  json doc = ok("document.open", {{"workspace_id", ws_}, {"path", "new.txt"}});
  ok("document.edit", {{"document_id", doc["document_id"]},
                       {"base_revision", doc["revision"]},
                       {"client_edit_id", "e"},
                       {"edits", json::parse(R"([{"start_utf16":0,"end_utf16":0,"text":"x"}])")}});
  check = ok("agent.restore_check", {{"task_id", a}});
  EXPECT_EQ(check["restore"], json::parse(R"(["lib.py"])"));
  EXPECT_EQ(check["conflicts"], json::parse(R"([{"path":"main.py","reason":"changed since this turn"},
                                                {"path":"new.txt","reason":"unsaved changes in the editor"}])"));
  json refused = err("agent.retry", {{"task_id", b}, {"client_command_id", "r1"}, {"restore", true}});
  EXPECT_EQ(refused["code"], "APPLY_CONFLICT");
  EXPECT_EQ(refused["message"], "main.py, new.txt changed since this turn, so its files were not put back");
  EXPECT_EQ(refused["details"]["conflicts"], check["conflicts"]);
  EXPECT_EQ(read_file(ws() / "main.py"), "print('mine')\n");
  EXPECT_FALSE(fs::exists(ws() / "lib.py"));
  EXPECT_EQ(q("SELECT count(*) FROM agent_runs"), "2");

  // Once both are back as the turn left them, the retry puts the files back.
  write_file(ws() / "main.py", "print('new')\n");
  ok("document.close", {{"document_id", doc["document_id"]}, {"discard", true}});
  const std::string seq = last_seq();
  const std::string c = retried({{"task_id", b}, {"client_command_id", "r1"}, {"restore", true}});
  EXPECT_EQ(b3(ws() / "main.py"), main_before);
  EXPECT_EQ(mode_of(ws() / "main.py"), 0755u);
  EXPECT_EQ(read_file(ws() / "lib.py"), "x = 1\n");
  EXPECT_FALSE(fs::exists(ws() / "new.txt"));
  EXPECT_EQ(q("SELECT state FROM candidates WHERE id = '" + candidate + "'"), "reverted");
  EXPECT_EQ(q("SELECT apply_state FROM agent_runs WHERE task_id = '" + a + "'"), "reverted");
  auto reverted = events_after(seq, "candidate_reverted");
  ASSERT_EQ(reverted.size(), 1u);
  EXPECT_EQ(reverted[0]["needs_attention"], json::array());
  EXPECT_EQ(events_after(seq, "apply_rolled_back").size(), 1u);
  json listing = ok("agent.versions", {{"thread_id", thread}});
  EXPECT_EQ(listing["groups"][0]["files_from"], nullptr);
  EXPECT_EQ(listing["groups"][0]["selected"], c);
  // Nothing is left to put back: the next restore takes no lock and writes nothing.
  EXPECT_EQ(ok("agent.restore_check", {{"task_id", c}}), json::parse(R"({"restore":[],"conflicts":[]})"));
}

// A run that wrote the folder itself is put back from its checkpoint: a file
// it created goes, one it changed gets its bytes and mode back, one it
// deleted comes back; a kill after some files leaves what the check shows,
// and a file edited since the turn refuses the whole put-back.
TEST_F(AgentVersions, ACheckpointedTurnIsPutBackFileByFile) {
  const std::string main_before = b3(ws() / "main.py");
  const std::string a = first_turn("a");
  const std::string changed = "print('changed')\n";
  write_file(ws() / "main.py", changed);
  fs::permissions(ws() / "main.py", fs::perms(0644));
  write_file(ws() / "new.txt", "made\n");
  write_file(ws() / "zz.txt", "also made\n");
  fs::remove(ws() / "lib.py");
  checkpoint(a, json::array({{{"path", "main.py"}, {"digest", put_blob(changed)}, {"mode", 420}},
                             {{"path", "new.txt"}, {"digest", put_blob("made\n")}, {"mode", 420}},
                             {{"path", "lib.py"}, {"digest", nullptr}, {"mode", 420}},
                             {{"path", "gone.txt"}, {"digest", nullptr}, {"mode", 420}},
                             {{"path", "zz.txt"}, {"digest", put_blob("also made\n")}, {"mode", 420}}}));
  const std::string thread = ok("agent.get", {{"task_id", a}})["thread_id"];
  const std::string b = retried({{"task_id", a}, {"client_command_id", "b"}});
  EXPECT_EQ(ok("agent.versions", {{"thread_id", thread}})["groups"][0]["files_from"], a);
  EXPECT_EQ(ok("agent.restore_check", {{"task_id", b}})["restore"],
            json::parse(R"(["main.py","new.txt","lib.py","zz.txt"])"));

  // Killed after two files: the check shows the rest, the version still
  // counts as applied, and the repeat of the same retry finishes.
  const json retry = {{"task_id", b}, {"client_command_id", "r"}, {"restore", true}};
  kill_at("put_back.file:2", "agent.retry", retry);
  EXPECT_EQ(b3(ws() / "main.py"), main_before);
  EXPECT_FALSE(fs::exists(ws() / "new.txt"));
  EXPECT_EQ(ok("agent.restore_check", {{"task_id", b}})["restore"], json::parse(R"(["lib.py","zz.txt"])"));
  EXPECT_EQ(ok("agent.versions", {{"thread_id", thread}})["groups"][0]["files_from"], a);
  EXPECT_EQ(q("SELECT apply_state FROM agent_runs WHERE task_id = '" + a + "'"), "NULL");

  // A file edited by hand since the turn refuses the whole put-back.
  write_file(ws() / "zz.txt", "edited by hand\n");
  json e = err("agent.retry", retry);
  EXPECT_EQ(e["code"], "APPLY_CONFLICT");
  EXPECT_EQ(e["message"], "zz.txt changed since this turn, so its files were not put back");
  EXPECT_EQ(e["details"],
            json::parse(R"({"conflicts":[{"path":"zz.txt","reason":"changed since this turn"}]})"));
  EXPECT_FALSE(fs::exists(ws() / "lib.py"));
  write_file(ws() / "zz.txt", "also made\n");

  const std::string c = retried(retry);
  EXPECT_EQ(b3(ws() / "main.py"), main_before);
  EXPECT_EQ(mode_of(ws() / "main.py"), 0755u);
  EXPECT_EQ(read_file(ws() / "lib.py"), "x = 1\n");
  EXPECT_FALSE(fs::exists(ws() / "new.txt"));
  EXPECT_FALSE(fs::exists(ws() / "zz.txt"));
  EXPECT_EQ(q("SELECT apply_state FROM agent_runs WHERE task_id = '" + a + "'"), "reverted");
  EXPECT_EQ(ok("agent.versions", {{"thread_id", thread}})["groups"][0]["files_from"], nullptr);
  EXPECT_EQ(ok("agent.get", {{"task_id", c}})["state"], "SUCCEEDED");
}

// A project disk that fills during a put-back: the request fails naming its
// step, the version still counts as applied, and once there is room the same
// retry finishes.
TEST_F(AgentVersions, AFullProjectDiskFailsThePutBackAndLeavesTheVersion) {
  const SmallDisk disk(tmp_ / "small");
  ASSERT_TRUE(disk.mounted) << "the test needs to mount a tmpfs: " << std::strerror(errno);
  const fs::path& small = disk.at;
  const std::string big(900'000, 'b');
  write_file(small / "keep.txt", "keep\n");
  write_file(small / "big.bin", big);
  const std::string ws = ok("workspace.open", {{"root_path", small.string()}})["workspace_id"];
  const std::string a = ok(
      "agent.start", {{"workspace_id", ws}, {"user_request", "look"}, {"client_command_id", "a"}})["task_id"];
  ASSERT_EQ(core_->settled_run(a)["state"], "SUCCEEDED");
  // The run deleted big.bin and wrote a new file.
  fs::remove(small / "big.bin");
  write_file(small / "new.txt", "new\n");
  checkpoint(a, json::array({{{"path", "big.bin"}, {"digest", nullptr}, {"mode", 420}},
                             {{"path", "new.txt"}, {"digest", put_blob("new\n")}, {"mode", 420}}}));
  const std::string thread = ok("agent.get", {{"task_id", a}})["thread_id"];
  const std::string b = retried({{"task_id", a}, {"client_command_id", "b"}});
  // Leave less room than big.bin needs.
  write_file(small / "filler", std::string(1'500'000, 'f'));
  const json retry = {{"task_id", b}, {"client_command_id", "r"}, {"restore", true}};
  json e = err("agent.retry", retry);
  EXPECT_EQ(e["code"], "IO_ERROR") << e.dump();
  EXPECT_EQ(e["message"], "writing big.bin: disk is full");
  EXPECT_FALSE(fs::exists(small / "big.bin"));
  EXPECT_EQ(q("SELECT apply_state FROM agent_runs WHERE task_id = '" + a + "'"), "NULL");
  EXPECT_EQ(ok("agent.versions", {{"thread_id", thread}})["groups"][0]["files_from"], a);
  EXPECT_EQ(q("SELECT count(*) FROM agent_runs"), "2");

  fs::remove(small / "filler");
  const std::string c = retried(retry);
  EXPECT_EQ(read_file(small / "big.bin"), big);
  EXPECT_FALSE(fs::exists(small / "new.txt"));
  EXPECT_EQ(q("SELECT apply_state FROM agent_runs WHERE task_id = '" + a + "'"), "reverted");
  EXPECT_EQ(ok("agent.get", {{"task_id", c}})["state"], "SUCCEEDED");
}

// A put-back of an applied version killed between its roll-back's commit and
// its marks: the open marks it reverted, and nothing counts it as applied.
TEST_F(AgentVersions, APutBackCutAfterItsRollBackIsMarkedAtOpen) {
  const std::string a = first_turn("a");
  const std::string thread = ok("agent.get", {{"task_id", a}})["thread_id"];
  const std::string candidate = apply_for(a, json::parse(R"([{"path":"new.txt","content":"n\n"}])"), "ap");
  const std::string b = retried({{"task_id", a}, {"client_command_id", "b"}});
  const json retry = {{"task_id", b}, {"client_command_id", "r"}, {"restore", true}};
  kill_at("put_back.rolled_back", "agent.retry", retry);
  EXPECT_FALSE(fs::exists(ws() / "new.txt"));
  EXPECT_EQ(q("SELECT state FROM candidates WHERE id = '" + candidate + "'"), "reverted");
  EXPECT_EQ(q("SELECT apply_state FROM agent_runs WHERE task_id = '" + a + "'"), "reverted");
  EXPECT_EQ(q("SELECT count(*) FROM meta WHERE key LIKE 'versions.put_back:%'"), "0");
  EXPECT_EQ(ok("agent.versions", {{"thread_id", thread}})["groups"][0]["files_from"], nullptr);
  EXPECT_EQ(ok("agent.restore_check", {{"task_id", b}})["restore"], json::array());
  const std::string c = retried(retry);
  EXPECT_EQ(ok("agent.get", {{"task_id", c}})["state"], "SUCCEEDED");
}

// Two applied versions that changed one file (the older from A to B, the
// newer from B to C): the put-back rolls the newer back first, then the older,
// and each version's roll-back, reverted candidate and run change follow one
// another in that order.
TEST_F(AgentVersions, TwoAppliedVersionsAreUndoneNewestFirst) {
  write_file(ws() / "f.txt", "A\n");
  const std::string a = first_turn("a");
  const std::string ca = apply_for(a, json::parse(R"([{"path":"f.txt","content":"B\n"}])"), "ap-a");
  const std::string b = retried({{"task_id", a}, {"client_command_id", "b"}});
  const std::string cb = apply_for(
      b, json::parse(R"([{"path":"f.txt","content":"C\n"},{"path":"new.txt","content":"n\n"}])"), "ap-b");
  ASSERT_EQ(read_file(ws() / "f.txt"), "C\n");
  EXPECT_EQ(ok("agent.restore_check", {{"task_id", a}}), json::parse(R"({"restore":["f.txt","new.txt"],
                                                                        "conflicts":[]})"));

  const std::string seq = last_seq();
  const std::string c = retried({{"task_id", b}, {"client_command_id", "r"}, {"restore", true}});
  EXPECT_EQ(read_file(ws() / "f.txt"), "A\n");
  EXPECT_FALSE(fs::exists(ws() / "new.txt"));
  const std::vector<std::string> expected = {"rolled back " + journal_of(cb), "reverted " + cb + " []",
                                             "run " + b + " reverted",        "rolled back " + journal_of(ca),
                                             "reverted " + ca + " []",        "run " + a + " reverted"};
  const auto got = trail(seq);
  ASSERT_GE(got.size(), expected.size()) << json(got).dump();
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 6), expected) << json(got).dump();
  EXPECT_EQ(q("SELECT group_concat(state) FROM (SELECT state FROM candidates WHERE id IN ('" + ca + "', '" +
              cb + "'))"),
            "reverted,reverted");
  EXPECT_EQ(ok("agent.get", {{"task_id", c}})["state"], "SUCCEEDED");
}

// Three applied versions on a small disk: the newest is rolled back, the
// middle one cannot write its deleted file back, so its journal leaves that
// file for the person. The middle version is still marked reverted, the
// oldest is not touched, and the refusal names the file left as it is.
TEST_F(AgentVersions, ARollBackThatLeavesAFileStopsAfterMarkingItsVersion) {
  const SmallDisk disk(tmp_ / "small");
  ASSERT_TRUE(disk.mounted) << "the test needs to mount a tmpfs: " << std::strerror(errno);
  const fs::path& small = disk.at;
  const std::string big(900'000, 'b');
  write_file(small / "big.bin", big);
  const std::string ws = ok("workspace.open", {{"root_path", small.string()}})["workspace_id"];
  const std::string a = ok(
      "agent.start", {{"workspace_id", ws}, {"user_request", "look"}, {"client_command_id", "a"}})["task_id"];
  ASSERT_EQ(core_->settled_run(a)["state"], "SUCCEEDED");
  const std::string ca = apply_for(a, json::parse(R"([{"path":"a.txt","content":"a\n"}])"), "ap-a");
  const std::string b = retried({{"task_id", a}, {"client_command_id", "b"}});
  const std::string cb = apply_for(b, json::parse(R"([{"path":"big.bin"}])"), "ap-b");
  const std::string c = retried({{"task_id", b}, {"client_command_id", "c"}});
  const std::string cc = apply_for(c, json::parse(R"([{"path":"c.txt","content":"c\n"}])"), "ap-c");
  ASSERT_FALSE(fs::exists(small / "big.bin"));
  // Leave less room than big.bin needs.
  write_file(small / "filler", std::string(1'500'000, 'f'));

  const std::string seq = last_seq();
  const json retry = {{"task_id", c}, {"client_command_id", "r"}, {"restore", true}};
  json e = err("agent.retry", retry);
  EXPECT_EQ(e["code"], "APPLY_CONFLICT") << e.dump();
  EXPECT_EQ(e["retry_class"], "USER_ACTION");
  EXPECT_EQ(e["message"], "big.bin changed while the files were put back; it was left as it is");
  EXPECT_TRUE(!e.contains("details") || e["details"].is_null()) << e.dump();
  EXPECT_FALSE(fs::exists(small / "c.txt"));
  EXPECT_FALSE(fs::exists(small / "big.bin"));
  EXPECT_EQ(read_file(small / "a.txt"), "a\n");
  auto states = [&](const std::string& candidate, const std::string& task) {
    return q("SELECT state FROM candidates WHERE id = '" + candidate + "'") + "/" +
           q("SELECT apply_state FROM agent_runs WHERE task_id = '" + task + "'");
  };
  EXPECT_EQ(states(cc, c), "reverted/reverted");
  EXPECT_EQ(states(cb, b), "reverted/reverted");
  EXPECT_EQ(states(ca, a), "applied/applied");
  EXPECT_EQ(q("SELECT state FROM apply_journals WHERE candidate_id = '" + cb + "'"), "needs_attention");
  EXPECT_EQ(q("SELECT count(*) FROM meta WHERE key LIKE 'versions.put_back:%'"), "0");
  EXPECT_EQ(trail(seq),
            (std::vector<std::string>{"rolled back " + journal_of(cc), "reverted " + cc + " []",
                                      "run " + c + " reverted", "rolled back " + journal_of(cb),
                                      "reverted " + cb + " [\"big.bin\"]", "run " + b + " reverted"}));
  EXPECT_EQ(q("SELECT count(*) FROM agent_runs"), "3");
  // Only the oldest version is left to put back; the file left for the person
  // is no longer the turn's to restore.
  const std::string thread = ok("agent.get", {{"task_id", a}})["thread_id"];
  EXPECT_EQ(ok("agent.versions", {{"thread_id", thread}})["groups"][0]["files_from"], a);
  EXPECT_EQ(ok("agent.restore_check", {{"task_id", c}}),
            json::parse(R"({"restore":["a.txt"],"conflicts":[]})"));

  fs::remove(small / "filler");
  const std::string d = retried(retry);
  EXPECT_FALSE(fs::exists(small / "a.txt"));
  EXPECT_FALSE(fs::exists(small / "big.bin"));
  EXPECT_EQ(states(ca, a), "reverted/reverted");
  EXPECT_EQ(ok("agent.get", {{"task_id", d}})["state"], "SUCCEEDED");
}

// While another apply holds the workspace (here paused after writing its
// file), a put-back is refused at once and writes nothing; after the open
// rolls the cut apply back, the same retry goes through.
TEST_F(AgentVersions, APutBackIsRefusedWhileAnotherApplyRuns) {
  const std::string a = first_turn("a");
  const std::string ca = apply_for(a, json::parse(R"([{"path":"new.txt","content":"n\n"}])"), "ap-a");
  const std::string b = retried({{"task_id", a}, {"client_command_id", "b"}});
  const std::string snapshot = ok("snapshot.create", {{"workspace_id", ws_}})["snapshot_id"];
  const std::string lone = ok(
      "candidate.create", {{"base_snapshot_id", snapshot},
                           {"summary", "s"},
                           {"changes", json::parse(R"([{"path":"l.txt","content":"l"}])")}})["candidate_id"];

  restart("apply.file_written");
  ASSERT_TRUE(core_->client.send(
      tarn_test::request("k", "candidate.apply", {{"candidate_id", lone}, {"client_command_id", "lone"}})));
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (core_->client.stderr_text().find("[tarn-core] paused at apply.file_written") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << core_->client.stderr_text();
    std::this_thread::sleep_for(10ms);
  }
  const json retry = {{"task_id", b}, {"client_command_id", "r"}, {"restore", true}};
  const std::string seq = last_seq();
  json e = err("agent.retry", retry);
  EXPECT_EQ(e["code"], "BUSY") << e.dump();
  EXPECT_EQ(e["retry_class"], "AFTER_BACKOFF");
  EXPECT_EQ(e["message"], "another apply is running in this workspace");
  EXPECT_EQ(read_file(ws() / "new.txt"), "n\n");
  EXPECT_EQ(q("SELECT state FROM candidates WHERE id = '" + ca + "'"), "applied");
  EXPECT_EQ(q("SELECT apply_state FROM agent_runs WHERE task_id = '" + a + "'"), "applied");
  EXPECT_EQ(q("SELECT count(*) FROM agent_runs"), "2");
  EXPECT_EQ(q("SELECT count(*) FROM command_ledger WHERE client_command_id = 'r:agent'"), "0");
  EXPECT_EQ(trail(seq), std::vector<std::string>{});
  core_->kill9();
  restart();

  EXPECT_FALSE(fs::exists(ws() / "l.txt"));
  const std::string c = retried(retry);
  EXPECT_FALSE(fs::exists(ws() / "new.txt"));
  EXPECT_EQ(q("SELECT state FROM candidates WHERE id = '" + ca + "'"), "reverted");
  EXPECT_EQ(ok("agent.get", {{"task_id", c}})["state"], "SUCCEEDED");
}

// A retry with restore that its start refuses after the put-back's own
// checks leaves every file of the turn where it is, and writes no run.
TEST_F(AgentVersions, ARefusedRetryPutsNothingBack) {
  write_file(ws() / "f.txt", "A\n");
  const std::string a = first_turn("a");
  write_file(ws() / "f.txt", "B\n");
  write_file(ws() / "g.txt", "g\n");
  checkpoint(a, json::array({{{"path", "f.txt"}, {"digest", put_blob("B\n")}, {"mode", 420}},
                             {{"path", "g.txt"}, {"digest", put_blob("g\n")}, {"mode", 420}}}));
  core_->sql("UPDATE agent_runs SET packages = 1 WHERE task_id = '" + a + "'");

  struct Case {
    std::string name;
    std::function<void()> make;
    json retry;
    std::string code;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"a message too long for a task",
       [] {},
       {{"task_id", a},
        {"client_command_id", "r1"},
        {"restore", true},
        {"message", std::string(70'000, 'm')}},
       "INVALID_REQUEST",
       "user_request must be 1..=65536 bytes"},
      {"the package proxy cannot start",
       [this] {
         // The runtime check passes on the connection held from this start;
         // package access then meets the stopped daemon.
         ok("sandbox.configure", {{"local_runtime", "docker"}});
         json refused = call("agent.start", {{"workspace_id", ws_},
                                             {"user_request", "x"},
                                             {"client_command_id", "maya"},
                                             {"creative_tools", {"maya"}}});
         ASSERT_EQ(refused["error"]["message"], "maya is not installed on this Mac") << refused.dump();
         const std::string socket = docker_->path();
         docker_.reset();
         write_file(socket, "");
       },
       {{"task_id", a}, {"client_command_id", "r2"}, {"restore", true}},
       "SANDBOX_UNAVAILABLE",
       "Package registry access could not start: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    json e = err("agent.retry", c.retry);
    EXPECT_EQ(e["code"], c.code) << e.dump();
    EXPECT_TRUE(e["message"].get<std::string>().starts_with(c.message_start)) << e.dump();
    EXPECT_EQ(read_file(ws() / "f.txt"), "B\n");
    EXPECT_EQ(read_file(ws() / "g.txt"), "g\n");
    EXPECT_EQ(q("SELECT apply_state FROM agent_runs WHERE task_id = '" + a + "'"), "NULL");
    EXPECT_EQ(q("SELECT count(*) FROM agent_runs"), "1");
  }

  // Started, the same retry puts the turn's files back.
  ok("sandbox.configure", {{"local_runtime", "macos"}});
  const std::string b = retried({{"task_id", a}, {"client_command_id", "r3"}, {"restore", true}});
  EXPECT_EQ(read_file(ws() / "f.txt"), "A\n");
  EXPECT_FALSE(fs::exists(ws() / "g.txt"));
  EXPECT_EQ(q("SELECT apply_state FROM agent_runs WHERE task_id = '" + a + "'"), "reverted");
  EXPECT_EQ(ok("agent.get", {{"task_id", b}})["state"], "SUCCEEDED");
}

// A retry cancelled while its put-back is between two versions (the older
// version's marks wait for the database, held by the test) still puts both
// back and starts its run, and answers with it: a put-back is never left
// half done.
TEST_F(AgentVersions, ACancelDuringThePutBackLeavesItWhole) {
  write_file(ws() / "f.txt", "A\n");
  const std::string a = first_turn("a");
  write_file(ws() / "f.txt", "B\n");
  write_file(ws() / "g.txt", "g\n");
  checkpoint(a, json::array({{{"path", "f.txt"}, {"digest", put_blob("B\n")}, {"mode", 420}},
                             {{"path", "g.txt"}, {"digest", put_blob("g\n")}, {"mode", 420}}}));
  const std::string b = retried({{"task_id", a}, {"client_command_id", "b"}});
  write_file(ws() / "f.txt", "C\n");
  checkpoint(b, json::array({{{"path", "f.txt"}, {"digest", put_blob("C\n")}, {"mode", 420}}}));

  auto held = tarn_engine::storage::Connection::open(tmp_ / "data" / "tarn.db",
                                                     tarn_engine::storage::OpenMode::ReadWrite);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->execute("BEGIN IMMEDIATE"));
  const json retry = {{"task_id", b}, {"client_command_id", "r"}, {"restore", true}};
  ASSERT_TRUE(core_->client.send(tarn_test::request("k", "agent.retry", retry)));
  // The newer version is put back; its marks wait for the held database.
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (read_file(ws() / "f.txt") != "B\n") {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << read_file(ws() / "f.txt");
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(core_->client.send(tarn_test::cancel("k")));
  // The ping's answer shows the cancel was read; the database is let go
  // only then.
  ASSERT_TRUE(core_->client.send(tarn_test::request("p", "core.ping", {{"nonce", "n"}})));
  json answer;
  for (bool pinged = false; !pinged;) {
    auto frame = core_->client.read(20s);
    ASSERT_TRUE(frame);
    pinged = frame->value("request_id", "") == "p";
    if (frame->value("request_id", "") == "k") answer = *frame;
  }
  ASSERT_TRUE(held->execute("COMMIT"));
  while (answer.is_null()) {
    auto frame = core_->client.read(20s);
    ASSERT_TRUE(frame);
    if (frame->value("request_id", "") == "k") answer = *frame;
  }
  ASSERT_EQ(answer["ok"], true) << answer.dump();

  std::string started;
  for (int i = 0; i < 400 && started.empty(); ++i) {
    started = q("SELECT task_id FROM agent_runs WHERE task_id NOT IN ('" + a + "', '" + b + "')");
    if (started.empty()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_FALSE(started.empty()) << "the cancelled retry started no run";
  EXPECT_EQ(answer["body"]["task_id"], started) << answer.dump();
  EXPECT_EQ(core_->settled_run(started)["state"], "SUCCEEDED");
  EXPECT_EQ(read_file(ws() / "f.txt"), "A\n");
  EXPECT_FALSE(fs::exists(ws() / "g.txt"));
  EXPECT_EQ(
      q("SELECT group_concat(apply_state) FROM (SELECT apply_state FROM agent_runs WHERE task_id IN ('" + a +
        "', '" + b + "') ORDER BY task_id)"),
      "reverted,reverted");
}

// Two versions that wrote one file themselves, the older from A to B and the
// newer from B to C: the plan follows the file back through both versions, and
// a folder standing where a file was is a conflict of its own.
TEST_F(AgentVersions, TheRestorePlanFollowsAFileThroughTwoVersions) {
  write_file(ws() / "f.txt", "A\n");
  const std::string a = first_turn("a");
  write_file(ws() / "f.txt", "B\n");
  write_file(ws() / "g.txt", "g\n");
  checkpoint(a, json::array({{{"path", "f.txt"}, {"digest", put_blob("B\n")}, {"mode", 420}},
                             {{"path", "g.txt"}, {"digest", put_blob("g\n")}, {"mode", 420}}}));
  const std::string b = retried({{"task_id", a}, {"client_command_id", "b"}});
  write_file(ws() / "f.txt", "C\n");
  checkpoint(b, json::array({{{"path", "f.txt"}, {"digest", put_blob("C\n")}, {"mode", 420}}}));

  struct Case {
    std::string name;
    std::function<void()> make;
    json check;
  };
  auto f_holds = [&](const std::string& text) {
    return [this, text] {
      fs::remove_all(ws() / "f.txt");
      write_file(ws() / "f.txt", text);
    };
  };
  const std::vector<Case> cases = {
      {"as the newer version left it", f_holds("C\n"),
       json::parse(R"({"restore":["f.txt","g.txt"],"conflicts":[]})")},
      {"the newer version undone by hand", f_holds("B\n"),
       json::parse(R"({"restore":["f.txt","g.txt"],"conflicts":[]})")},
      {"changed by the person", f_holds("mine\n"),
       json::parse(
           R"({"restore":["g.txt"],"conflicts":[{"path":"f.txt","reason":"changed since this turn"}]})")},
      {"a folder in its place",
       [this] {
         fs::remove(ws() / "f.txt");
         fs::create_directories(ws() / "f.txt" / "inner");
       },
       json::parse(
           R"({"restore":["g.txt"],"conflicts":[{"path":"f.txt","reason":"f.txt is not a regular file"}]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_EQ(ok("agent.restore_check", {{"task_id", b}}), c.check);
  }
  // The put-back refuses over the folder and leaves everything as it is.
  json e = err("agent.retry", {{"task_id", b}, {"client_command_id", "r0"}, {"restore", true}});
  EXPECT_EQ(e["message"], "f.txt changed since this turn, so its files were not put back");
  EXPECT_EQ(e["details"]["conflicts"], cases.back().check["conflicts"]);
  EXPECT_TRUE(fs::is_directory(ws() / "f.txt"));
  EXPECT_EQ(read_file(ws() / "g.txt"), "g\n");

  // From C the put-back writes B, then A, the newer version's run first.
  f_holds("C\n")();
  const std::string seq = last_seq();
  const std::string c = retried({{"task_id", b}, {"client_command_id", "r"}, {"restore", true}});
  EXPECT_EQ(read_file(ws() / "f.txt"), "A\n");
  EXPECT_FALSE(fs::exists(ws() / "g.txt"));
  const auto got = trail(seq);
  ASSERT_GE(got.size(), 2u) << json(got).dump();
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 2),
            (std::vector<std::string>{"run " + b + " reverted", "run " + a + " reverted"}));
  EXPECT_EQ(ok("agent.get", {{"task_id", c}})["state"], "SUCCEEDED");
}

// The version whose journal was rolled back by an undo no longer counts, and
// an older applied version is named instead of a newer reverted one.
TEST_F(AgentVersions, FilesFromFollowsTheJournals) {
  const std::string a = first_turn("a");
  const std::string thread = ok("agent.get", {{"task_id", a}})["thread_id"];
  apply_for(a, json::parse(R"([{"path":"a.txt","content":"a\n"}])"), "ap-a");
  const std::string b = retried({{"task_id", a}, {"client_command_id", "b"}});
  const std::string cb = apply_for(b, json::parse(R"([{"path":"b.txt","content":"b\n"}])"), "ap-b");
  EXPECT_EQ(ok("agent.versions", {{"thread_id", thread}})["groups"][0]["files_from"], b);
  ok("candidate.undo", {{"candidate_id", cb}, {"client_command_id", "u"}});
  EXPECT_EQ(q("SELECT apply_state FROM agent_runs WHERE task_id = '" + b + "'"), "reverted");
  EXPECT_EQ(ok("agent.versions", {{"thread_id", thread}})["groups"][0]["files_from"], a);
  // Marked applied, but its journal rolled back: not in the folder.
  core_->sql(
      "UPDATE apply_journals SET state = 'rolled_back' WHERE candidate_id = (SELECT candidate_id FROM "
      "agent_runs WHERE task_id = '" +
      a + "')");
  EXPECT_EQ(ok("agent.versions", {{"thread_id", thread}})["groups"][0]["files_from"], nullptr);
  EXPECT_EQ(ok("agent.restore_check", {{"task_id", a}})["restore"], json::array());
}

// Members with the same creation time keep the order of their rows; a run
// whose options do not read as JSON is the root of a group of its own, never
// an error, and a retry of it starts from the default options.
TEST_F(AgentVersions, TiesKeepRowOrderAndUnreadableOptionsMakeTheirOwnRoot) {
  const std::string a = first_turn("a");
  const std::string thread = ok("agent.get", {{"task_id", a}})["thread_id"];
  const std::string b = retried({{"task_id", a}, {"client_command_id", "b"}});
  const std::string c = retried({{"task_id", b}, {"client_command_id", "c"}});
  // One creation time for all three, and the first try moved to the last row.
  core_->sql("UPDATE agent_runs SET created_at_ms = 1700000000000");
  core_->sql("UPDATE agent_runs SET rowid = (SELECT max(rowid) + 1 FROM agent_runs) WHERE task_id = '" + a +
             "'");
  auto members = [&](const json& group) {
    std::vector<std::string> out;
    for (const auto& v : group["versions"]) out.push_back(v["task_id"]);
    return out;
  };
  json listing = ok("agent.versions", {{"thread_id", thread}});
  ASSERT_EQ(listing["groups"].size(), 1u) << listing.dump();
  EXPECT_EQ(members(listing["groups"][0]), (std::vector<std::string>{b, c, a}));
  EXPECT_EQ(listing["groups"][0]["selected"], c);

  core_->sql("UPDATE agent_runs SET run_options = 'not json {' WHERE task_id = '" + c + "'");
  // c now stands alone and a, b have no shown member: no group is listed.
  EXPECT_EQ(ok("agent.versions", {{"thread_id", thread}})["groups"], json::array());
  EXPECT_EQ(ok("agent.get", {{"task_id", c}})["task_id"], c);
  const std::string d = retried({{"task_id", c}, {"client_command_id", "d"}});
  EXPECT_EQ(of(d, "of"), c);
  listing = ok("agent.versions", {{"thread_id", thread}});
  ASSERT_EQ(listing["groups"].size(), 1u) << listing.dump();
  EXPECT_EQ(members(listing["groups"][0]), (std::vector<std::string>{c, d}));
  EXPECT_EQ(listing["groups"][0]["selected"], d);
  EXPECT_EQ(ok("agent.select_version", {{"task_id", c}})["groups"][0]["selected"], c);
}

// "agent.changes": the checkpoint against the snapshot, sides within their
// limits, in byte order of their paths; a damaged blob fails the answer.
TEST_F(AgentVersions, ChangedFilesOfARun) {
  const std::string a = first_turn("a");
  core_->sql("DELETE FROM agent_checkpoints WHERE task_id = '" + a + "'");
  EXPECT_EQ(ok("agent.changes", {{"task_id", a}}), json::parse(R"({"files":[],"saved_at_ms":null})"));
  const std::string two_mib(2'097'152, 'a');
  const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0');
  checkpoint(a, json::array({{{"path", "main.py"}, {"digest", put_blob("print('x')\n")}},
                             {{"path", "lib.py"}, {"digest", b3_text("x = 1\n")}},
                             {{"path", "temp.txt"}, {"digest", nullptr}},
                             {{"path", "Zed.txt"}, {"digest", put_blob("z\n")}},
                             {{"path", "big.txt"}, {"digest", put_blob(two_mib)}},
                             {{"path", "bigger.txt"}, {"digest", put_blob(two_mib + "a")}},
                             {{"path", "pic.png"}, {"digest", put_blob(image)}},
                             {{"path", "second.txt"}, {"digest", put_blob(std::string(1'500'000, 'b'))}},
                             {{"path", "small.txt"}, {"digest", put_blob("s\n")}}}));
  json changes = ok("agent.changes", {{"task_id", a}});
  EXPECT_EQ(changes["saved_at_ms"], "1700000000123");
  std::vector<std::string> paths;
  for (const auto& f : changes["files"]) paths.push_back(f["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"Zed.txt", "big.txt", "bigger.txt", "main.py", "pic.png",
                                             "second.txt", "small.txt"}));
  auto file = [&](const std::string& path) {
    for (const auto& f : changes["files"])
      if (f["path"] == path) return f;
    return json();
  };
  EXPECT_EQ(file("main.py")["change"], "modified");
  EXPECT_EQ(file("main.py")["content"],
            (json{{"before", "print('hi')\n"}, {"after", "print('x')\n"}, {"binary", false}}));
  EXPECT_EQ(file("Zed.txt")["content"], (json{{"before", nullptr}, {"after", "z\n"}, {"binary", false}}));
  EXPECT_EQ(file("big.txt")["content"]["after"], two_mib);
  EXPECT_EQ(file("bigger.txt")["content"], (json{{"before", nullptr}, {"after", nullptr}, {"binary", true}}));
  EXPECT_EQ(file("pic.png")["change"], "added");
  EXPECT_EQ(file("pic.png")["content"]["binary"], true);
  // The answer's budget is spent by big.txt; the later large side is left
  // out, the small one still fits.
  EXPECT_EQ(file("second.txt")["content"], (json{{"before", nullptr}, {"after", nullptr}, {"binary", true}}));
  EXPECT_EQ(file("small.txt")["content"]["after"], "s\n");

  // A deleted file lists its earlier side.
  checkpoint(a, json::array({{{"path", "lib.py"}, {"digest", nullptr}, {"mode", 420}}}));
  EXPECT_EQ(
      ok("agent.changes", {{"task_id", a}})["files"],
      json::parse(
          R"([{"path":"lib.py","change":"deleted","content":{"before":"x = 1\n","after":null,"binary":false}}])"));

  // A damaged blob fails the whole answer; an unreadable list is corruption.
  const std::string bad = put_blob("bad\n");
  write_file(tmp_ / "data" / "blobs" / bad.substr(0, 2) / bad, "tampered\n");
  checkpoint(a, json::array({{{"path", "x.txt"}, {"digest", bad}}}));
  EXPECT_EQ(err("agent.changes", {{"task_id", a}})["code"], "CORRUPTION");
  core_->sql("UPDATE agent_checkpoints SET changes = '{\"path\":1}' WHERE task_id = '" + a + "'");
  json unreadable = err("agent.changes", {{"task_id", a}});
  EXPECT_EQ(unreadable["message"], "stored working changes are unreadable");
  EXPECT_EQ(err("agent.restore_check", {{"task_id", a}})["message"], "stored checkpoint is unreadable");
}

// Settling a run's candidate through "candidate.apply" and "candidate.reject",
// by the run's delivery verdict and its task's state; and a kill between the
// recorded decision and the task's moves, which the open settles.
TEST_F(AgentVersions, SettlingARunsCandidate) {
  struct Case {
    std::string name;
    bool apply;
    std::string outcome, task_state, expect_task, expect_apply;
  };
  const std::vector<Case> cases = {
      {"rejected in review", false, "SUCCEEDED", "READY_FOR_REVIEW", "REJECTED", "rejected"},
      {"applied unverified", true, "UNVERIFIED", "READY_FOR_REVIEW", "READY_FOR_REVIEW", "applied"},
      {"applied failed", true, "FAILED", "READY_FOR_REVIEW", "FAILED", "applied"},
      {"applied, no outcome", true, "NULL", "READY_FOR_REVIEW", "COMPLETED", "applied"},
      {"applied interrupted", true, "INTERRUPTED", "READY_FOR_REVIEW", "COMPLETED", "applied"},
      {"applied after cancel", true, "SUCCEEDED", "CANCELLED", "CANCELLED", "applied"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = first_turn("s" + std::to_string(++n));
    const std::string snapshot = q("SELECT snapshot_id FROM tasks WHERE id = '" + task + "'");
    const std::string candidate =
        ok("candidate.create", {{"base_snapshot_id", snapshot},
                                {"summary", "s"},
                                {"changes", json::parse(R"([{"path":"s.txt","content":")" +
                                                        std::to_string(n) + R"("}])")}})["candidate_id"];
    core_->sql("UPDATE agent_runs SET candidate_id = '" + candidate + "', delivery_outcome = " +
               (c.outcome == "NULL" ? "NULL" : "'" + c.outcome + "'") + " WHERE task_id = '" + task + "'");
    core_->sql("UPDATE tasks SET state = '" + c.task_state + "' WHERE id = '" + task + "'");
    const std::string seq = last_seq();
    if (c.apply)
      ok("candidate.apply", {{"candidate_id", candidate}, {"client_command_id", "ap" + std::to_string(n)}});
    else
      ok("candidate.reject", {{"candidate_id", candidate}});
    EXPECT_EQ(q("SELECT state FROM tasks WHERE id = '" + task + "'"), c.expect_task);
    EXPECT_EQ(q("SELECT apply_state FROM agent_runs WHERE task_id = '" + task + "'"), c.expect_apply);
    std::vector<std::string> moves;
    for (const auto& e : events_after(seq, "task_state_changed"))
      if (e["task_id"] == task) moves.push_back(e["state"]);
    if (c.expect_task == "COMPLETED" || c.expect_task == "FAILED") {
      EXPECT_EQ(moves, (std::vector<std::string>{"APPLYING", c.expect_task}));
    }
    if (fs::exists(ws() / "s.txt")) fs::remove(ws() / "s.txt");
  }
  // A candidate no run made settles nothing.
  const std::string snapshot = ok("snapshot.create", {{"workspace_id", ws_}})["snapshot_id"];
  const std::string lone = ok(
      "candidate.create", {{"base_snapshot_id", snapshot},
                           {"summary", "s"},
                           {"changes", json::parse(R"([{"path":"l.txt","content":"l"}])")}})["candidate_id"];
  const std::string rows = q("SELECT group_concat(COALESCE(apply_state, '-')) FROM agent_runs");
  ok("candidate.reject", {{"candidate_id", lone}});
  EXPECT_EQ(q("SELECT group_concat(COALESCE(apply_state, '-')) FROM agent_runs"), rows);

  // Killed after the decision is recorded, before the task moves: the open
  // settles the run to each end state, and the task never rests in APPLYING.
  struct Kill {
    std::string name;
    bool apply;
    std::string outcome, expect_task, expect_apply;
  };
  const std::vector<Kill> kills = {
      {"applied failed", true, "'FAILED'", "FAILED", "applied"},
      {"applied, no outcome", true, "NULL", "COMPLETED", "applied"},
      {"applied unverified", true, "'UNVERIFIED'", "READY_FOR_REVIEW", "applied"},
      {"rejected", false, "'SUCCEEDED'", "REJECTED", "rejected"},
  };
  for (const auto& k : kills) {
    SCOPED_TRACE(k.name);
    const std::string task = first_turn("k" + std::to_string(++n));
    const std::string candidate =
        ok("candidate.create",
           {{"base_snapshot_id", q("SELECT snapshot_id FROM tasks WHERE id = '" + task + "'")},
            {"summary", "s"},
            {"changes",
             json::parse(R"([{"path":"k.txt","content":")" + std::to_string(n) + R"("}])")}})["candidate_id"];
    core_->sql("UPDATE agent_runs SET candidate_id = '" + candidate + "', delivery_outcome = " + k.outcome +
               " WHERE task_id = '" + task + "'");
    core_->sql("UPDATE tasks SET state = 'READY_FOR_REVIEW' WHERE id = '" + task + "'");
    if (k.apply)
      kill_at("settle.recorded", "candidate.apply",
              {{"candidate_id", candidate}, {"client_command_id", "kk" + std::to_string(n)}});
    else
      kill_at("settle.recorded", "candidate.reject", {{"candidate_id", candidate}});
    EXPECT_EQ(q("SELECT state FROM tasks WHERE id = '" + task + "'"), k.expect_task);
    EXPECT_EQ(q("SELECT apply_state FROM agent_runs WHERE task_id = '" + task + "'"), k.expect_apply);
    if (fs::exists(ws() / "k.txt")) fs::remove(ws() / "k.txt");
  }
}

}  // namespace
}  // namespace agent_versions_test
