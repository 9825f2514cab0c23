// Automations through the real binary: saves and their refusals (nothing
// stored by a refusal), the list with its schedule extras, removal,
// notification claims, starting a run now (repeats, conflicts, the busy
// check, continued chats, refused starts), heartbeat turns and their gate,
// hostile rows and faults planted with SQLite triggers beside the core.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/wait.hpp"

namespace automations_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using tarn_test::write_file;
using namespace tarn_test::agent_e2e;

class AutomationsE2e : public AgentE2e {
 protected:
  AutomationsE2e() : AgentE2e("tarn-e2e-automations") {}
  void SetUp() override {
    AgentE2e::SetUp();
    auto& p = provider_.server;
    p.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    p.on("/chat/completions", answer({say("Done."), finish(10, 1, 0)}));
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  }
  json spec(const std::string& name = "Daily check", json extra = json::object()) {
    json s = {
        {"name", name},
        {"request", {{"workspace_id", ws_}, {"user_request", "check the tests"}, {"client_command_id", "x"}}},
        {"timezone", "Europe/Berlin"},
        {"hour", 9},
        {"minute", 0},
        {"weekdays", {0, 1, 2, 3, 4}},
        {"enabled", true}};
    s.update(extra);
    return s;
  }
  json save(const std::string& id, const json& s, const json& schedule = nullptr) {
    json body = {{"id", id}, {"spec", s}};
    if (!schedule.is_null()) body["schedule"] = schedule;
    return core_->call("automations.save", body);
  }
  json err(std::string_view method, json body) {
    json r = core_->call(method, std::move(body));
    EXPECT_EQ(r["ok"], false) << method << ": " << r.dump();
    return r["error"];
  }
  std::string q(const std::string& sql) { return core_->column(sql); }
  json listed(const std::string& id) {
    const json all = core_->ok("automations.list", json::object());
    for (const json& a : all["automations"])
      if (a["id"] == id) return a;
    return nullptr;
  }
  // A chat whose first turn has ended.
  std::string chat(const std::string& command = "first") {
    const std::string task = core_->ok(
        "agent.start",
        {{"workspace_id", ws_}, {"user_request", "look"}, {"client_command_id", command}})["task_id"];
    core_->settled_run(task);
    return core_->ok("agent.get", {{"task_id", task}})["thread_id"];
  }
  // What the store holds: rows and extras, as one text.
  std::string stored() {
    return q("SELECT id||':'||spec||':'||next_at_ms FROM automations ORDER BY id") + "#" +
           q("SELECT key||'='||value FROM meta WHERE key LIKE 'automation:%' ORDER BY key");
  }

  // The row's columns as one text: last_state|notice|missed.
  std::string row(const std::string& id) {
    return q("SELECT last_state||'|'||notice||'|'||missed FROM automations WHERE id='" + id + "'");
  }
  void plant_due(const std::string& id, std::int64_t at) {
    core_->sql("UPDATE automations SET next_at_ms=" + std::to_string(at) + " WHERE id='" + id + "'");
  }
  void restart(Core::Env env = {}) {
    core_.reset();
    core_ =
        std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(), std::move(env));
  }
  bool logged(const std::string& line) {
    return tarn_test::wait_until([&] { return core_->client.stderr_text().find(line) != std::string::npos; });
  }

  std::string ws_;
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(AutomationsE2e, SavesListAndRefusalsStoreNothing) {
  const std::string thread = chat();
  const std::string moved_root = (tmp_ / "other").string();
  std::filesystem::create_directories(moved_root);
  const std::string other = core_->ok("workspace.open", {{"root_path", moved_root}})["workspace_id"];
  ASSERT_EQ(save("keep", spec())["ok"], true);

  struct Case {
    std::string name;
    json spec, schedule;
    std::string code, message;  // empty code: saved
  };
  const std::string passwd_zone = "../../etc/passwd";
  const std::vector<Case> cases = {
      {"100-byte name", spec(std::string(100, 'n')), nullptr, "", ""},
      {"101-byte name", spec(std::string(101, 'n')), nullptr, "INVALID_REQUEST",
       "Name the automation and describe its task"},
      {"blank name", spec(" \t "), nullptr, "INVALID_REQUEST", "Name the automation and describe its task"},
      {"blank request",
       spec("n", {{"request", {{"workspace_id", ws_}, {"user_request", "  "}, {"client_command_id", "x"}}}}),
       nullptr, "INVALID_REQUEST", "Name the automation and describe its task"},
      {"interval 4",
       spec(),
       {{"interval_minutes", 4}},
       "INVALID_REQUEST",
       "Choose an interval of 5 minutes to 24 hours"},
      {"interval 5", spec(), {{"interval_minutes", 5}}, "", ""},
      {"interval 1440", spec(), {{"interval_minutes", 1440}}, "", ""},
      {"interval 1441",
       spec(),
       {{"interval_minutes", 1441}},
       "INVALID_REQUEST",
       "Choose an interval of 5 minutes to 24 hours"},
      {"heartbeat without a chat",
       spec(),
       {{"kind", "heartbeat"}},
       "INVALID_REQUEST",
       "Select a chat for this task"},
      {"heartbeat with an unknown chat",
       spec(),
       {{"kind", "heartbeat"}, {"thread_id", "th_gone"}},
       "NOT_FOUND",
       "This chat is no longer available"},
      {"unknown project",
       spec("n",
            {{"request", {{"workspace_id", "ws_nope"}, {"user_request", "u"}, {"client_command_id", "x"}}}}),
       nullptr, "NOT_FOUND", ""},
      {"bad zone", spec("n", {{"timezone", "Mars/Olympus"}}), nullptr, "INVALID_REQUEST",
       "Choose a valid time zone"},
      {"zone as a path", spec("n", {{"timezone", passwd_zone}}), nullptr, "INVALID_REQUEST",
       "Choose a valid time zone"},
      {"hour 24", spec("n", {{"hour", 24}}), nullptr, "INVALID_REQUEST",
       "Choose a time and at least one weekday"},
      {"weekday 7", spec("n", {{"weekdays", {7}}}), nullptr, "INVALID_REQUEST",
       "Choose a time and at least one weekday"},
      {"bad expiry", spec("n", {{"expires_at_ms", "soon"}}), nullptr, "INVALID_REQUEST",
       "Invalid expiration date"},
      {"absolute path",
       spec("n", {{"trigger", {{"kind", "project_file_changed"}, {"path", "/a"}, {"interval_seconds", 60}}}}),
       nullptr, "INVALID_REQUEST", "Choose a project-relative file path"},
      {"credentials in URL",
       spec("n", {{"trigger",
                   {{"kind", "public_page_condition"},
                    {"url", "https://u:p@example.com/"},
                    {"contains", "x"},
                    {"interval_seconds", 60}}}}),
       nullptr, "INVALID_REQUEST", "web_read accepts public HTTPS on port 443 without URL credentials"},
      {"private address",
       spec("n", {{"trigger",
                   {{"kind", "public_page_condition"},
                    {"url", "https://10.0.0.1/"},
                    {"contains", "x"},
                    {"interval_seconds", 60}}}}),
       nullptr, "INVALID_REQUEST", "local/private source addresses are not allowed"},
      {"NUL in the path",
       spec("n", {{"trigger",
                   {{"kind", "project_file_changed"},
                    {"path", std::string("main.py\0.txt", 12)},
                    {"interval_seconds", 60}}}}),
       nullptr, "INVALID_REQUEST", "Choose a project-relative file path"},
      {"check every 59 s",
       spec("n", {{"trigger", {{"kind", "project_file_changed"}, {"path", "a"}, {"interval_seconds", 59}}}}),
       nullptr, "INVALID_REQUEST", "Check intervals must be 1 minute to 24 hours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = stored();
    json r = save("t", c.spec, c.schedule);
    if (c.code.empty()) {
      EXPECT_EQ(r["ok"], true) << r.dump();
      core_->ok("automations.remove", {{"id", "t"}});
      continue;
    }
    ASSERT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"]["code"], c.code) << r.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(r["error"]["message"], c.message);
    }
    EXPECT_EQ(stored(), before);
  }

  // A new row starts idle; a timed task with an interval is stored switched
  // off and listed as sent; the proposal keeps 300 characters.
  json r = save("iv", spec("Interval"),
                {{"interval_minutes", 30},
                 {"proposal", std::string(200, 'a') + std::string(200, 'e')},
                 {"thread_id", thread}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(q("SELECT json_extract(spec,'$.enabled') FROM automations WHERE id='iv'"), "0");
  json iv = listed("iv");
  EXPECT_EQ(iv["spec"]["enabled"], true);
  EXPECT_EQ(iv["last_state"], "idle");
  EXPECT_EQ(iv["notice"], "");
  EXPECT_EQ(iv["missed"], 0);
  EXPECT_EQ(iv["schedule"]["proposal"], std::string(200, 'a') + std::string(100, 'e'));
  EXPECT_EQ(iv["schedule"]["thread_id"], nullptr);
  EXPECT_TRUE(iv["next_at_ms"].is_string());
  // A second save keeps the run history and clears the notice.
  core_->sql("UPDATE automations SET last_state='quiet', notice='n', missed=3 WHERE id='iv'");
  ASSERT_EQ(save("iv", spec("Interval"))["ok"], true);
  EXPECT_EQ(q("SELECT last_state||'|'||notice||'|'||missed FROM automations WHERE id='iv'"), "quiet||3");
  EXPECT_EQ(listed("iv")["schedule"]["interval_minutes"], 30);

  // A heartbeat on a moved chat runs in its new project and continues it.
  ASSERT_EQ(core_->call("threads.update", {{"thread_id", thread}, {"workspace_id", other}})["ok"], true);
  json hb_spec = spec(
      "Beat", {{"trigger", {{"kind", "project_file_changed"}, {"path", "a"}, {"interval_seconds", 60}}}});
  ASSERT_EQ(
      save("hb", hb_spec, {{"kind", "heartbeat"}, {"thread_id", thread}, {"interval_minutes", 30}})["ok"],
      true);
  const json stored_spec = json::parse(q("SELECT spec FROM automations WHERE id='hb'"));
  EXPECT_EQ(stored_spec["request"]["workspace_id"], other);
  EXPECT_EQ(stored_spec["continue_thread"], true);
  EXPECT_EQ(stored_spec["trigger"], nullptr);
  EXPECT_EQ(json::parse(q("SELECT value FROM meta WHERE key='automation:hb'"))["thread_id"], thread);
  // A deleted chat is no longer available.
  core_->sql("UPDATE agent_runs SET deleted_at_ms=1");
  EXPECT_EQ(save("hb", spec("Beat"), {{"kind", "heartbeat"}, {"thread_id", thread}})["error"]["message"],
            "This chat is no longer available");
  core_->sql("UPDATE agent_runs SET deleted_at_ms=NULL");

  // The same trigger keeps its observation; another one drops it.
  const json watch = {{"kind", "project_file_changed"}, {"path", "a/./b"}, {"interval_seconds", 60}};
  ASSERT_EQ(save("w", spec("Watch", {{"trigger", watch}}))["ok"], true);
  core_->sql("INSERT INTO automation_observations(id,value,observed_at_ms) VALUES('w','v',1)");
  ASSERT_EQ(save("w", spec("Watch 2", {{"trigger", watch}}))["ok"], true);
  EXPECT_EQ(q("SELECT count(*) FROM automation_observations"), "1");
  json other_watch = watch;
  other_watch["interval_seconds"] = 120;
  ASSERT_EQ(save("w", spec("Watch", {{"trigger", other_watch}}))["ok"], true);
  EXPECT_EQ(q("SELECT count(*) FROM automation_observations"), "0");

  // The list is ordered by name; one unreadable definition fails the list and every
  // save, while a removal still works.
  std::vector<std::string> names;
  const json all = core_->ok("automations.list", json::object());
  for (const json& a : all["automations"]) names.push_back(a["spec"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Beat", "Daily check", "Interval", "Watch"}));
  EXPECT_EQ(
      listed("keep")["schedule"],
      json::parse(
          R"({"kind":"cron","thread_id":null,"interval_minutes":null,"notify":"all","proposal":null,"last_run_at_unix_ms":null,"catch_up_task_id":null})"));
  core_->sql("INSERT INTO automations(id,spec,next_at_ms) VALUES('bad','{\"name\":',0)");
  for (const json& e :
       {err("automations.list", json::object()), err("automations.save", {{"id", "n"}, {"spec", spec()}})}) {
    EXPECT_EQ(e["code"], "CORRUPTION");
    EXPECT_EQ(e["message"], "Unreadable automation");
  }
  EXPECT_EQ(q("SELECT count(*) FROM automations WHERE id='n'"), "0");
  EXPECT_EQ(core_->ok("automations.remove", {{"id", "bad"}}), json::object());
  EXPECT_EQ(core_->ok("automations.remove", {{"id", "never"}}), json::object());
  EXPECT_EQ(core_->ok("automations.list", json::object())["automations"].size(), 4u);

  // Notification claims.
  EXPECT_EQ(core_->ok("notifications.claim", {{"id", "n1"}})["claimed"], true);
  EXPECT_EQ(core_->ok("notifications.claim", {{"id", "n1"}})["claimed"], false);
  EXPECT_EQ(core_->ok("notifications.claim", {{"id", std::string(256, 'x')}})["claimed"], true);
  for (const std::string& id : {std::string(), std::string(257, 'x')})
    EXPECT_EQ(err("notifications.claim", {{"id", id}})["message"], "Invalid notification");
}

// The records' reader texts through the request, and the stored text.
TEST_F(AutomationsE2e, RecordsThroughTheRequest) {
  json extra = spec();
  extra["kind"] = "cron";
  EXPECT_EQ(
      err("automations.save", {{"id", "a"}, {"spec", extra}})["message"],
      "invalid automations.save body: unknown field `kind`, expected one of `name`, `request`, `timezone`, "
      "`hour`, `minute`, `weekdays`, `enabled`, `trigger`, `continue_thread`, `expires_at_ms`");
  json no_days = spec();
  no_days.erase("weekdays");
  EXPECT_EQ(err("automations.save", {{"id", "a"}, {"spec", no_days}})["message"],
            "invalid automations.save body: missing field `weekdays`");
  EXPECT_EQ(
      err("automations.save", {{"id", "a"}, {"spec", spec("n", {{"continue_thread", nullptr}})}})["message"],
      "invalid automations.save body: invalid type: null, expected a boolean");
  EXPECT_EQ(err("automations.remove", {{"id", "a"}, {"force", true}})["message"],
            "invalid automations.remove body: unknown field `force`, expected `id`");
  EXPECT_EQ(q("SELECT count(*) FROM automations"), "0");
  // A stored definition nested 10,000 deep is unreadable, not a crash.
  const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  core_->sql("INSERT INTO automations(id,spec,next_at_ms) VALUES('deep','{\"name\":\"d\",\"request\":" +
             deep + "}',0)");
  EXPECT_EQ(err("automations.list", json::object())["message"], "Unreadable automation");
  core_->ok("automations.remove", {{"id", "deep"}});

  ASSERT_EQ(save("a", spec())["ok"], true);
  const std::string text = q("SELECT spec FROM automations WHERE id='a'");
  EXPECT_TRUE(text.ends_with(R"("trigger":null,"continue_thread":false,"expires_at_ms":null})")) << text;
  EXPECT_TRUE(text.starts_with(R"({"name":"Daily check","request":{"workspace_id":")")) << text;
}

TEST_F(AutomationsE2e, RunNow) {
  json s = spec("Now", {{"enabled", false}, {"continue_thread", true}});
  ASSERT_EQ(save("a", s)["ok"], true);
  // One command id, one run; the repeat answers it and leaves the row.
  const json first = core_->ok("automations.run", {{"id", "a"}, {"command_id", "c1"}});
  ASSERT_TRUE(first.contains("task_id")) << first.dump();
  EXPECT_EQ(q("SELECT last_task_id||'|'||last_state FROM automations WHERE id='a'"),
            first["task_id"].get<std::string>() + "|running");
  core_->settled_run(first["task_id"]);
  const json again = core_->ok("automations.run", {{"id", "a"}, {"command_id", "c1"}});
  EXPECT_EQ(again["task_id"], first["task_id"]);
  EXPECT_EQ(q("SELECT count(*) FROM agent_runs"), "1");
  // After an edit the same id is another request.
  ASSERT_EQ(
      save("a",
           spec("Now",
                {{"continue_thread", true},
                 {"request",
                  {{"workspace_id", ws_}, {"user_request", "other"}, {"client_command_id", "x"}}}}))["ok"],
      true);
  EXPECT_EQ(err("automations.run", {{"id", "a"}, {"command_id", "c1"}})["code"], "COMMAND_CONFLICT");

  // The next run continues the chat of the last one, and is busy while it works.
  Reply slow = answer({say("Working."), finish(10, 1, 0)});
  slow.held = std::make_shared<std::atomic<bool>>(false);
  provider_.server.on("/chat/completions", slow);
  const json second = core_->ok("automations.run", {{"id", "a"}, {"command_id", "c2"}});
  EXPECT_EQ(second["thread_id"], first["thread_id"]);
  const json busy = err("automations.run", {{"id", "a"}, {"command_id", "c3"}});
  EXPECT_EQ(busy["message"], "This automation is already working");
  slow.held->store(true);
  EXPECT_NE(core_->settled_run(second["task_id"])["state"], "RUNNING");
  provider_.server.on("/chat/completions", answer({say("Done."), finish(10, 1, 0)}));

  // A refused start: the row says failed, with the refusal as its notice.
  ASSERT_EQ(save("bad", spec("Bad", {{"request",
                                      {{"workspace_id", ws_},
                                       {"user_request", "u"},
                                       {"client_command_id", "x"},
                                       {"model_id", "no such model!"}}}}))["ok"],
            true);
  const json refused = err("automations.run", {{"id", "bad"}, {"command_id", "b1"}});
  EXPECT_EQ(q("SELECT last_state||'|'||notice FROM automations WHERE id='bad'"),
            "failed|" + refused["message"].get<std::string>());
  EXPECT_EQ(err("automations.run", {{"id", "nope"}, {"command_id", "n1"}})["message"], "Unknown automation");
  EXPECT_EQ(err("automations.run", {{"id", "a"}, {"command_id", ""}})["message"],
            "client_command_id must be 1..=128 bytes");
}

// A bookkeeping write that fails after the run started: the run is answered,
// and a retry finds the automation working rather than starting a second.
TEST_F(AutomationsE2e, StartedRunIsAnsweredWhenItsRowCannotBeWritten) {
  ASSERT_EQ(save("a", spec())["ok"], true);
  Reply slow = answer({say("Working."), finish(10, 1, 0)});
  slow.held = std::make_shared<std::atomic<bool>>(false);
  provider_.server.on("/chat/completions", slow);
  core_->sql(
      "CREATE TRIGGER no_running BEFORE UPDATE ON automations WHEN NEW.last_state='running' BEGIN "
      "SELECT RAISE(ABORT,'planted'); END");
  const json run = core_->ok("automations.run", {{"id", "a"}, {"command_id", "c1"}});
  ASSERT_TRUE(run.contains("task_id")) << run.dump();
  EXPECT_EQ(err("automations.run", {{"id", "a"}, {"command_id", "c2"}})["message"],
            "This automation is already working");
  EXPECT_EQ(q("SELECT count(*) FROM agent_runs"), "1");
  EXPECT_NE(core_->client.stderr_text().find("recording it failed"), std::string::npos);
  slow.held->store(true);
  core_->settled_run(run["task_id"]);

  // An extras write that fails changes nothing of the save.
  core_->sql(
      "CREATE TRIGGER no_extras BEFORE INSERT ON meta WHEN NEW.key LIKE 'automation:%' BEGIN "
      "SELECT RAISE(ABORT,'planted'); END");
  const std::string before = stored();
  EXPECT_EQ(save("b", spec("B"), {{"interval_minutes", 30}})["ok"], false);
  EXPECT_EQ(stored(), before);
}

// Saves and removals of the same ten ids, in two waves of 50 in flight (the
// session admits 64).
TEST_F(AutomationsE2e, ConcurrentSavesAndRemovesAgree) {
  for (int wave = 0; wave < 2; ++wave) {
    for (int j = 0; j < 50; ++j) {
      const int i = wave * 50 + j;
      const std::string id = "a" + std::to_string(i % 10);
      const bool remove = i % 3 == 2;
      const json body = remove ? json{{"id", id}}
                               : json{{"id", id},
                                      {"spec", spec("n" + std::to_string(i))},
                                      {"schedule", {{"interval_minutes", 5 + i}}}};
      core_->client.send(tarn_test::request("c" + std::to_string(i),
                                            remove ? "automations.remove" : "automations.save", body));
    }
    for (int j = 0; j < 50; ++j) {
      auto frame = core_->client.read(std::chrono::seconds(60));
      ASSERT_TRUE(frame);
      EXPECT_EQ((*frame)["ok"], true) << frame->dump();
    }
  }
  EXPECT_EQ(
      q("SELECT group_concat(id) FROM (SELECT id FROM automations ORDER BY id)"),
      q("SELECT group_concat(substr(key,12)) FROM (SELECT key FROM meta WHERE key LIKE 'automation:%' ORDER "
        "BY key)"));
  EXPECT_NE(q("SELECT count(*) FROM automations"), "0");
}

TEST_F(AutomationsE2e, GarbageExtrasAreSkipped) {
  ASSERT_EQ(save("a", spec("A"), {{"interval_minutes", 30}})["ok"], true);
  ASSERT_EQ(save("b", spec("B"), {{"interval_minutes", 45}})["ok"], true);
  core_->sql("UPDATE meta SET value='{\"kind\":7' WHERE key='automation:a'");
  const json a = listed("a");
  EXPECT_EQ(a["schedule"]["interval_minutes"], nullptr);
  EXPECT_EQ(a["spec"]["enabled"], false);
  EXPECT_EQ(listed("b")["schedule"]["interval_minutes"], 45);
}

// The last user message the provider was sent.
std::string last_user_message(const tarn_test::ScriptedProvider& p) {
  std::string out;
  for (const auto& r : p.requests()) {
    if (r.target.find("/chat/completions") == std::string::npos) continue;
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object()) continue;
    for (const json& m : body["messages"]) {
      if (m["role"] != "user") continue;
      if (m["content"].is_string()) out = m["content"];
      if (!m["content"].is_array()) continue;
      out.clear();
      for (const json& part : m["content"])
        if (part.value("type", "") == "text") out += part.value("text", "");
    }
  }
  return out;
}

// What `date` says of now in the zone.
std::string date_in(const std::string& zone) {
  std::string out;
  FILE* p = ::popen(("TZ=" + zone + " date +'%A %H:%M %Z'").c_str(), "r");
  char buf[128];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(AutomationsE2e, HeartbeatTurnsAndTheirGate) {
  const std::string thread = chat();
  const json schedule = {{"kind", "heartbeat"}, {"thread_id", thread}, {"interval_minutes", 30}};
  ASSERT_EQ(save("hb", spec("Pulse", {{"timezone", "America/New_York"}}), schedule)["ok"], true);

  // The turn's message, byte for byte at the provider, with the zone's time
  // as date gives it (a minute may turn between the two: both are accepted).
  const std::string before = date_in("America/New_York");
  const json run = core_->ok("automations.run", {{"id", "hb"}, {"command_id", "h1"}});
  const std::string after = date_in("America/New_York");
  EXPECT_EQ(run["thread_id"], thread);
  core_->settled_run(run["task_id"]);
  const std::string sent = last_user_message(provider_.server);
  // The turn's text, then the context the run adds after its separator.
  auto message = [](const std::string& when) {
    return "Scheduled task: Pulse\n\ncheck the tests\n\n---\nApp note: The scheduled task \u201cPulse\u201d "
           "started "
           "this turn in this chat (" +
           when +
           "); the person did not type it. Do what it asks, building on this "
           "chat's earlier turns and the task's earlier runs, and keep the answer short. If nothing changed "
           "that "
           "the person needs to see, answer in one short line and end with DONT_NOTIFY on a line of its own; "
           "otherwise end with NOTIFY on a line of its own. The task is already scheduled: do not schedule "
           "it "
           "again.\n\n---\nTask context from the app:";
  };
  EXPECT_TRUE(sent.starts_with(message(before)) || sent.starts_with(message(after))) << sent;
  EXPECT_EQ(q("SELECT last_task_id||'|'||last_state FROM automations WHERE id='hb'"),
            run["task_id"].get<std::string>() + "|running");
  EXPECT_TRUE(json::parse(q("SELECT value FROM meta WHERE key='automation:hb'")).contains("last_run_at_ms"));

  // A zone outside the database is told in UTC.
  ASSERT_EQ(save("hb", spec("Pulse", {{"timezone", "Nowhere/Special"}}), schedule)["ok"], true);
  const std::string utc_before = date_in("UTC");
  const json utc_run = core_->ok("automations.run", {{"id", "hb"}, {"command_id", "h2"}});
  const std::string utc_after = date_in("UTC");
  core_->settled_run(utc_run["task_id"]);
  const std::string utc_sent = last_user_message(provider_.server);
  EXPECT_TRUE(utc_sent.starts_with(message(utc_before)) || utc_sent.starts_with(message(utc_after)))
      << utc_sent;

  // The gate, one row at a time; each is undone before the next.
  const std::string second = chat("second");
  struct Gate {
    std::string name, make, undo, message;
  };
  const std::vector<Gate> gates = {
      {"deleted", "UPDATE agent_runs SET deleted_at_ms=1 WHERE COALESCE(thread_id,task_id)='" + thread + "'",
       "UPDATE agent_runs SET deleted_at_ms=NULL", "Paused because its chat was deleted."},
      {"archived",
       "INSERT OR REPLACE INTO meta(key,value) VALUES('thread:" + thread + "','{\"archived_at_ms\":5}')",
       "DELETE FROM meta WHERE key='thread:" + thread + "'", "Paused because its chat is archived."},
      {"running",
       "UPDATE agent_runs SET state='RUNNING' WHERE task_id='" + utc_run["task_id"].get<std::string>() + "'",
       "UPDATE agent_runs SET state='SUCCEEDED'", "Its chat is busy right now. Try again when it is free."},
      {"held message",
       "INSERT INTO queued_messages(id,thread_id,payload,state,behavior,created_at_ms) VALUES('q1','" +
           thread + "','{}','held','queue',1)",
       "DELETE FROM queued_messages", "Its chat is busy right now. Try again when it is free."},
      {"another chat at work",
       "UPDATE agent_runs SET state='VERIFYING' WHERE COALESCE(thread_id,task_id)='" + second + "'",
       "UPDATE agent_runs SET state='SUCCEEDED'", "Its chat is busy right now. Try again when it is free."},
      {"asked last",
       "INSERT INTO conversation_items(task_id,seq,item,at_ms) VALUES('" +
           utc_run["task_id"].get<std::string>() +
           "',1000,'{\"role\":\"assistant\",\"text\":\"\",\"tool_calls\":[{\"id\":\"k\",\"name\":\"ask_"
           "user\",\"arguments\":\"{}\"}]}',1),('" +
           utc_run["task_id"].get<std::string>() +
           "',1001,'{\"role\":\"tool\",\"call_id\":\"k\",\"name\":\"ask_user\",\"ok\":true,\"content\":\"?\"}"
           "',1)",
       "DELETE FROM conversation_items WHERE seq>=1000",
       "Its chat is busy right now. Try again when it is free."},
  };
  int n = 10;
  for (const auto& g : gates) {
    SCOPED_TRACE(g.name);
    core_->sql(g.make);
    const std::string rows = stored();
    EXPECT_EQ(err("automations.run", {{"id", "hb"}, {"command_id", "g" + std::to_string(++n)}})["message"],
              g.message);
    EXPECT_EQ(stored(), rows);
    core_->sql(g.undo);
  }
  // With every gate open the turn goes.
  const json last = core_->ok("automations.run", {{"id", "hb"}, {"command_id", "g-open"}});
  EXPECT_EQ(last["thread_id"], thread);
  core_->settled_run(last["task_id"]);
}

// At start: a claim the last process never started is marked interrupted; a
// timed automation overdue since then runs once to catch up, counting the
// other occurrences as missed; a heartbeat or a disabled one waits.
TEST_F(AutomationsE2e, StartUpCatchesUpOverdueTimedAutomationsOnce) {
  const std::string thread = chat();
  ASSERT_EQ(save("t", spec("Timed"), {{"interval_minutes", 5}})["ok"], true);
  ASSERT_EQ(save("off", spec("Off", {{"enabled", false}}))["ok"], true);
  ASSERT_EQ(
      save("hb", spec("Beat"), {{"kind", "heartbeat"}, {"thread_id", thread}, {"interval_minutes", 5}})["ok"],
      true);
  ASSERT_EQ(save("claimed", spec("Claimed"))["ok"], true);
  // Listed before the others, with a zone that is a path: its own failure.
  ASSERT_EQ(save("broken", spec("Broken"))["ok"], true);
  core_->sql("UPDATE automations SET spec=json_set(spec,'$.timezone','../../etc/passwd') WHERE id='broken'");
  const std::int64_t overdue = now_ms() - 600'000;
  for (const std::string id : {"t", "off", "hb", "broken"}) plant_due(id, overdue);
  core_->sql("UPDATE automations SET last_state='starting' WHERE id='claimed'");
  // The key first (a scripted core keeps it in memory), then the recovery.
  restart({{"TARN_TEST_TICK_GATE", (tmp_ / "gate-").string()}});
  core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  write_file(core_->tick_gate + "0", "");
  // Ten minutes late on a five-minute interval: three occurrences, one run.
  const std::string caught_up = "running|Ran once to catch up: Vireo was closed at the scheduled time.|2";
  ASSERT_TRUE(tarn_test::wait_until([&] { return row("t") == caught_up; })) << row("t");
  const std::string task = q("SELECT last_task_id FROM automations WHERE id='t'");
  EXPECT_EQ(json::parse(q("SELECT value FROM meta WHERE key='automation:t'"))["catch_up_task_id"], task);
  EXPECT_EQ(q("SELECT count(*) FROM command_ledger WHERE client_command_id = 'catchup-t-" +
              std::to_string(overdue) + ":agent'"),
            "1");
  EXPECT_GT(std::stoll(q("SELECT next_at_ms FROM automations WHERE id='t'")), now_ms());
  EXPECT_EQ(row("claimed"),
            "interrupted|The app closed before the task was started. Use Run now to try again.|0");
  EXPECT_EQ(row("off"), "idle||0");
  EXPECT_EQ(row("hb"), "idle||0");
  EXPECT_EQ(row("broken"), "idle|Choose a valid time zone|0");
  EXPECT_EQ(q("SELECT json_extract(spec,'$.enabled') FROM automations WHERE id='broken'"), "0");
  core_->settled_run(task);
}

// A due time reached: the tick claims it and starts the run under a command
// id of the automation and its due time; a later tick records how it ended.
TEST_F(AutomationsE2e, ATickStartsADueRunAndRecordsItsEnd) {
  ASSERT_EQ(save("t", spec("Timed"))["ok"], true);
  const std::int64_t due = now_ms() + 2'000;
  plant_due("t", due);
  core_->sql("UPDATE automations SET notice='old news' WHERE id='t'");
  ASSERT_TRUE(tarn_test::wait_until([&] {
    EXPECT_EQ(core_->tick(), "");
    return q("SELECT last_task_id FROM automations WHERE id='t'") != "NULL";
  }));
  EXPECT_EQ(row("t"), "running||0");
  EXPECT_EQ(q("SELECT count(*) FROM command_ledger WHERE client_command_id = 'auto-t-" + std::to_string(due) +
              ":agent'"),
            "1");
  EXPECT_GT(std::stoll(q("SELECT next_at_ms FROM automations WHERE id='t'")), due);
  core_->settled_run(q("SELECT last_task_id FROM automations WHERE id='t'"));
  EXPECT_EQ(core_->tick(), "");
  EXPECT_EQ(row("t"), "SUCCEEDED||0");
  EXPECT_EQ(q("SELECT count(*) FROM agent_runs"), "1");
}

// A shutdown asked for while a tick starts a run: the start finishes, then
// the worker stops and the core exits cleanly.
TEST_F(AutomationsE2e, AShutdownMidTickLetsItsStartFinish) {
  ASSERT_EQ(save("t", spec("Timed"))["ok"], true);
  const fs::path hold = tmp_ / "hold";
  restart({{"TARN_TEST_TICK_HOLD", hold.string()}});
  core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  EXPECT_EQ(core_->tick(), "");  // the recovery has run
  plant_due("t", now_ms() - 1'000);
  write_file(core_->tick_gate + "2", "");
  ASSERT_TRUE(logged("tick holding"));
  core_->client.close_stdin();
  ASSERT_TRUE(logged("product worker stopping"));
  write_file(hold, "");
  EXPECT_EQ(core_->client.wait_exit(std::chrono::seconds(60)), 0) << core_->client.stderr_text();
  EXPECT_EQ(column("SELECT last_state FROM automations WHERE id='t'"), "running");
  EXPECT_EQ(column("SELECT count(*) FROM agent_runs"), "1");
  core_.reset();
}

// Killed after a claim and before the start: interrupted, and no run.
TEST_F(AutomationsE2e, AKillAfterAClaimLeavesItInterrupted) {
  ASSERT_EQ(save("t", spec("Timed"))["ok"], true);
  restart({{"TARN_TEST_PAUSE_AT", "automation.claimed"}});
  EXPECT_EQ(core_->tick(), "");  // the recovery has run
  plant_due("t", now_ms() - 1'000);
  write_file(core_->tick_gate + "2", "");
  ASSERT_TRUE(logged("paused at automation.claimed"));
  core_->kill9();
  restart();
  ASSERT_TRUE(tarn_test::wait_until([&] { return row("t").starts_with("interrupted|"); })) << row("t");
  EXPECT_EQ(row("t"), "interrupted|The app closed before the task was started. Use Run now to try again.|0");
  EXPECT_EQ(core_->tick(), "");
  EXPECT_EQ(q("SELECT count(*) FROM agent_runs"), "0");
}

// Killed after a run started and before its row named it: at the next open
// the row names that run, found under its slot's command id, rather than
// telling the person to start it again; no second run follows.
TEST_F(AutomationsE2e, AKillAfterTheStartKeepsTheRunOnTheRow) {
  const std::string thread = chat();
  struct Case {
    std::string name;
    std::int64_t late_ms;
    json schedule;
    std::string slot;  // the command id's prefix
  };
  const std::vector<Case> cases = {
      {"on time", 1'000, nullptr, "auto-t-"},
      {"slept through", 600'000, nullptr, "catchup-t-"},
      {"heartbeat",
       1'000,
       {{"kind", "heartbeat"}, {"thread_id", thread}, {"interval_minutes", 5}},
       "heartbeat-t-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(save("t", spec("Timed"), c.schedule)["ok"], true);
    const std::string runs_before = q("SELECT count(*) FROM agent_runs");
    restart({{"TARN_TEST_PAUSE_AT", "automation.started"}});
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    EXPECT_EQ(core_->tick(), "");  // the recovery has run
    const std::int64_t due = now_ms() - c.late_ms;
    plant_due("t", due);
    write_file(core_->tick_gate + "2", "");
    ASSERT_TRUE(logged("paused at automation.started"));
    core_->kill9();
    const std::string task =
        column("SELECT json_extract(result,'$.task_id') FROM command_ledger WHERE client_command_id='" +
               c.slot + std::to_string(due) + ":agent'");
    ASSERT_NE(task, "");
    ASSERT_EQ(column("SELECT last_state FROM automations WHERE id='t'"), "starting");
    restart();
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    ASSERT_TRUE(tarn_test::wait_until([&] { return !row("t").starts_with("starting|"); })) << row("t");
    EXPECT_EQ(q("SELECT last_task_id||'|'||last_state||'|'||notice FROM automations WHERE id='t'"),
              task + "|running|");
    const json run = core_->settled_run(task);
    EXPECT_EQ(core_->tick(), "");
    EXPECT_EQ(q("SELECT last_state FROM automations WHERE id='t'"), run["state"].get<std::string>());
    EXPECT_EQ(q("SELECT count(*) FROM agent_runs"), std::to_string(std::stoi(runs_before) + 1));
  }
}

// One automation whose schedule cannot be worked out (a row written beside
// the app, a zone a tzdata update removed) is its own failure: switched off
// with its notice and logged, while the due automation beside it starts and
// another chat's queued message goes out in the same tick.
TEST_F(AutomationsE2e, AFailingAutomationStopsNoOtherWork) {
  fs::create_directories(tmp_ / "other");
  const std::string other =
      core_->ok("workspace.open", {{"root_path", (tmp_ / "other").string()}})["workspace_id"];
  const std::string first =
      core_->ok("agent.start",
                {{"workspace_id", other}, {"user_request", "look"}, {"client_command_id", "c"}})["task_id"];
  core_->settled_run(first);
  const std::string thread = core_->ok("agent.get", {{"task_id", first}})["thread_id"];
  ASSERT_EQ(
      core_->call("queue.put",
                  {{"id", "m"},
                   {"request", {{"thread_id", thread}, {"client_command_id", "m1"}, {"message", "next"}}},
                   {"behavior", "queue"}})["ok"],
      true);

  struct Case {
    std::string id, plant, notice;
  };
  const std::vector<Case> cases = {
      {"hour", "json_set(spec,'$.hour',99)", "Choose a time and at least one weekday"},
      {"path", "json_set(spec,'$.timezone','../../etc/passwd')", "Choose a valid time zone"},
      {"removed", "json_set(spec,'$.timezone','Europe/Nowhere')", "Choose a valid time zone"},
      {"check",
       "json_set(spec,'$.trigger',json('{\"kind\":\"project_file_changed\",\"path\":\"main.py\","
       "\"interval_seconds\":5}'))",
       "Check intervals must be 1 minute to 24 hours"},
  };
  const std::int64_t due = now_ms() - 1'000;
  for (const auto& c : cases) {
    // Named to come before the good one in the pass.
    ASSERT_EQ(save(c.id, spec("A " + c.id))["ok"], true);
    core_->sql("UPDATE automations SET spec=" + c.plant + " WHERE id='" + c.id + "'");
    plant_due(c.id, due);
  }
  ASSERT_EQ(save("t", spec("Timed"))["ok"], true);
  plant_due("t", due);

  EXPECT_EQ(core_->tick(), "");
  EXPECT_TRUE(row("t").starts_with("running|")) << row("t");
  EXPECT_EQ(q("SELECT state FROM queued_messages WHERE id='m'"), "sent");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(
        q("SELECT json_extract(spec,'$.enabled')||'|'||notice FROM automations WHERE id='" + c.id + "'"),
        "0|" + c.notice);
    EXPECT_EQ(listed(c.id)["spec"]["enabled"], false);
    EXPECT_TRUE(logged("automation " + c.id + ": " + c.notice));
  }
  // Switched off, they fail no later tick.
  EXPECT_EQ(core_->tick(), "");
  core_->settled_run(q("SELECT last_task_id FROM automations WHERE id='t'"));
  core_->settled_run(
      q("SELECT task_id FROM agent_runs WHERE thread_id='" + thread + "' AND task_id<>'" + first + "'"));
}

// The time-zone database is read at open on the blocking pool, so that the
// first schedule worked out on the engine's thread reads no folder there.
TEST_F(AutomationsE2e, TheZoneDatabaseIsReadOffTheEngineThread) {
  restart({{"LD_PRELOAD", tarn_test::thread_probe_library()}});
  ASSERT_EQ(save("t", spec("Timed"))["ok"], true);
  EXPECT_EQ(listed("t")["spec"]["timezone"], "Europe/Berlin");
  ASSERT_TRUE(logged("zone folder opened on another thread"));
  EXPECT_EQ(core_->client.stderr_text().find("zone folder opened on the main thread"), std::string::npos)
      << core_->client.stderr_text();
}

// A row written beside the app too large for the answer's frame is listed
// reduced, saying so in its notice, and the others whole; the reduced copy
// cannot be saved back over the row.
TEST_F(AutomationsE2e, ARowTooLargeForTheFrameIsListedReduced) {
  ASSERT_EQ(save("a", spec("A"))["ok"], true);
  const std::string big(5'000'000, 'x');
  struct Case {
    std::string name, plant;
  };
  const std::vector<Case> cases = {
      {"task",
       "UPDATE automations SET spec=json_set(spec,'$.request.user_request','" + big + "') WHERE id='big'"},
      {"name", "UPDATE automations SET spec=json_set(spec,'$.name','" + big + "') WHERE id='big'"},
      {"notice", "UPDATE automations SET notice='" + big + "' WHERE id='big'"},
  };
  const std::string too_large =
      "This automation is too large to show in full. Remove it and create it again.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(save("big", spec("Big"))["ok"], true);
    core_->sql(c.plant);
    const json all = core_->ok("automations.list", json::object());
    ASSERT_EQ(all["automations"].size(), 2u) << all.dump().substr(0, 500);
    json shown;
    for (const json& e : all["automations"]) {
      if (e["id"] == "a") {
        EXPECT_EQ(e["spec"]["request"]["user_request"], "check the tests");
        EXPECT_EQ(e["notice"], "");
      }
      if (e["id"] == "big") shown = e;
    }
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown["notice"], too_large);
    EXPECT_EQ(shown["spec"]["request"]["workspace_id"], ws_);
    EXPECT_EQ(shown["spec"]["request"]["user_request"], "");
    EXPECT_LT(shown.dump().size(), 10'000u);
    // A save answers the list too.
    EXPECT_EQ(save("a", spec("A"))["ok"], true);
    EXPECT_EQ(err("automations.save", {{"id", "big"}, {"spec", shown["spec"]}})["message"],
              "Name the automation and describe its task");
  }
}

// One unreadable definition is passed over by the worker; a locked database drops
// that tick and the next one runs.
TEST_F(AutomationsE2e, AnUnreadableDefinitionOrALockedTickStopsNothingElse) {
  ASSERT_EQ(save("t", spec("Timed"))["ok"], true);
  core_->sql("INSERT INTO automations(id,spec,next_at_ms) VALUES('bad','{\"name\":',0)");
  plant_due("t", now_ms() - 1'000);
  core_->sql(
      "CREATE TRIGGER locked BEFORE UPDATE ON automations WHEN NEW.last_state='starting' BEGIN "
      "SELECT RAISE(ABORT,'database is locked'); END");
  EXPECT_NE(core_->tick(), "");
  EXPECT_EQ(row("t"), "idle||0");
  core_->sql("DROP TRIGGER locked");
  EXPECT_EQ(core_->tick(), "");
  EXPECT_TRUE(row("t").starts_with("running|")) << row("t");
  EXPECT_EQ(err("automations.list", json::object())["message"], "Unreadable automation");
  core_->settled_run(q("SELECT last_task_id FROM automations WHERE id='t'"));
}

// Watched project files: the first look is the baseline, each change fires
// once (a change back too), a busy project skips a change for good, and what
// cannot be read safely is a notice that keeps the stored value.
TEST_F(AutomationsE2e, AWatchedFileFiresOnEachChange) {
  const fs::path file = tmp_ / "ws" / "watched.txt";
  write_file(file, "one");
  const json trigger = {{"kind", "project_file_changed"}, {"path", "watched.txt"}, {"interval_seconds", 60}};
  ASSERT_EQ(save("w", spec("Watch", {{"trigger", trigger}}))["ok"], true);
  auto look = [&] {
    plant_due("w", now_ms() - 1);
    EXPECT_EQ(core_->tick(), "");
  };
  const auto runs = [&] { return q("SELECT count(*) FROM agent_runs"); };
  const auto value = [&] { return q("SELECT value FROM automation_observations WHERE id='w'"); };
  look();
  EXPECT_EQ(runs(), "0");
  const std::string first = value();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_GT(std::stoll(q("SELECT next_at_ms FROM automations WHERE id='w'")), now_ms() + 50'000);
  look();
  EXPECT_EQ(runs(), "0");
  for (const std::string content : {"two", "one"}) {
    write_file(file, content);
    look();
    EXPECT_EQ(row("w"), "running||0");
    core_->settled_run(q("SELECT last_task_id FROM automations WHERE id='w'"));
  }
  EXPECT_EQ(runs(), "2");
  EXPECT_EQ(value(), first);

  // A change while the project works is skipped, and not fired later.
  core_->sql("UPDATE agent_runs SET state='RUNNING'");
  write_file(file, "three");
  look();
  EXPECT_EQ(q("SELECT notice FROM automations WHERE id='w'"), "Change skipped: project is already working");
  core_->sql("UPDATE agent_runs SET state='SUCCEEDED'");
  look();
  EXPECT_EQ(runs(), "2");
  const std::string kept = value();

  // Hostile files: the notice, the stored value kept, nothing read outside.
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"over 1 MiB", [&] { write_file(file, std::string(1'048'577, 'x')); },
       "Watched file must be at most 1 MB"},
      {"a link out of the project",
       [&] {
         fs::remove(file);
         fs::create_symlink("/etc/shadow", file);
       },
       "Watched file must stay inside the project"},
      {"a FIFO",
       [&] {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       "Watched file must be a regular file"},
      {"a parent-folder path",
       [&] {
         core_->sql("UPDATE automations SET spec=json_set(spec,'$.trigger.path','../outside') WHERE id='w'");
       },
       "Watched file must stay inside the project"},
  };
  write_file(tmp_ / "outside", "secret");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const std::int64_t before = now_ms();
    look();
    EXPECT_EQ(q("SELECT notice FROM automations WHERE id='w'"), c.notice);
    EXPECT_EQ(value(), kept);
    EXPECT_GT(std::stoll(q("SELECT next_at_ms FROM automations WHERE id='w'")), before + 50'000);
  }
  EXPECT_EQ(runs(), "2");
}

// Five triggers due at once: the four due first are looked at, the fifth
// in the next tick.
TEST_F(AutomationsE2e, FourTriggersAreSampledPerTick) {
  write_file(tmp_ / "ws" / "f.txt", "x");
  const json trigger = {{"kind", "project_file_changed"}, {"path", "f.txt"}, {"interval_seconds", 60}};
  const std::int64_t due = now_ms() - 10'000;
  for (int i = 0; i < 5; ++i) {
    const std::string id = "w" + std::to_string(i);
    // Names in the opposite order of due times: the earliest due go first.
    ASSERT_EQ(save(id, spec("Watch " + std::to_string(9 - i), {{"trigger", trigger}}))["ok"], true);
    plant_due(id, due + i);
  }
  EXPECT_EQ(core_->tick(), "");
  EXPECT_EQ(q("SELECT group_concat(id) FROM (SELECT id FROM automation_observations ORDER BY id)"),
            "w0,w1,w2,w3");
  EXPECT_EQ(q("SELECT next_at_ms FROM automations WHERE id='w4'"), std::to_string(due + 4));
  EXPECT_EQ(core_->tick(), "");
  EXPECT_EQ(q("SELECT count(*) FROM automation_observations"), "5");
}

}  // namespace
}  // namespace automations_test
