// The agent's schedule tool through the real binary: which runs are offered
// "schedule_task" (its definition as the provider receives it, against a
// golden file), the tool's answers to scripted calls (views, proposals that
// save nothing, the heartbeat delete and its refusals, hostile arguments),
// and "automations.draft" with the drafting model scripted.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/golden.hpp"
#include "tests/support/temp_dir.hpp"

namespace schedule_tool_test {
namespace {

using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;

using tarn_test::expect_golden;

// A tool call whose argument text is given as is.
std::string raw_call(const std::string& id, const std::string& name, const std::string& arguments,
                     int index) {
  // The argument text goes in as a JSON string, so dump() escapes it and the chunk stays valid
  // JSON even when the arguments are empty, cut short or not JSON. That is how a text such as "not
  // json at all" gets past the provider's stream and reaches the code under test.
  json tc = {{"index", index},
             {"id", id},
             {"type", "function"},
             {"function", {{"name", name}, {"arguments", arguments}}}};
  // One delta carries the whole call, so there are no argument fragments to join. The closing
  // finish chunk is not part of it; the caller appends that.
  return json({{"choices", json::array({{{"index", 0}, {"delta", {{"tool_calls", json::array({tc})}}}}})}})
      .dump();
}

// The answers of a run's tool calls, in call order: ok flag and text.
struct Answer {
  bool ok = false;
  std::string text;
};

// Fixture for runs with a scripted model. A test first sets the script with plain() or calls(),
// then starts or continues a chat, and afterwards reads what happened from the provider's recorded
// requests, the database, or both. The order matters: a script set after start() comes too late,
// because start() returns once the run has settled.
class ScheduleTool : public AgentE2e {
 protected:
  ScheduleTool() : AgentE2e("tarn-e2e-schedule-tool") {}
  // provider_ and core_ belong to the base class, so its SetUp has to come first. The plain script
  // is in place before a test body runs, so a test can open chats without scripting anything.
  void SetUp() override {
    AgentE2e::SetUp();
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    plain();
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  }
  // Scripts a model that answers with text and no tool call, for runs where only the request or
  // the offered tools matter.
  void plain() { provider_.server.on("/chat/completions", answer({say("Done."), finish(10, 1, 0)})); }
  // The model calls the tool once per argument text, in as few messages as
  // it may (at most 16 calls each), then says it is done.
  void calls(const std::vector<std::string>& arguments) {
    // Builds one reply per group of up to 16 calls and then a text reply. For 25 argument texts
    // that makes three replies: calls s0 to s15, calls s16 to s24, and "Done.".
    std::vector<Reply> replies;
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      // The id counts through the whole run, while the index is the place inside the current
      // message and restarts at 0 after each flush: the 17th call is s16 with index 0. answers()
      // relies on the ids running without a gap.
      payloads.push_back(raw_call("s" + std::to_string(i), "schedule_task", arguments[i],
                                  static_cast<int>(payloads.size())));
      // Flushing on the last argument as well as on a full group sends a shorter final group, and
      // an exact multiple of 16 leaves no empty message behind.
      if (payloads.size() == 16 || i + 1 == arguments.size()) {
        payloads.push_back(finish("tool_calls", 10, 1, 0));
        replies.push_back(answer(payloads));
        payloads.clear();
      }
    }
    replies.push_back(answer({say("Done."), finish(10, 1, 0)}));
    provider_.server.on("/chat/completions", replies);
  }
  // Waits for the run to settle, so later reads of the database and of the provider's requests see
  // its finished work. It hands back the start response rather than the run, because callers need
  // its task_id and thread_id.
  json settled(const json& started) {
    const std::string task = started["task_id"];
    const json run = core_->settled_run(task);
    EXPECT_NE(run["state"], "RUNNING") << run.dump();
    return started;
  }
  // Opens a new chat. The counter is shared with next(), so no two commands sent through these
  // helpers in one test have the same client_command_id.
  json start(const std::string& text) {
    return settled(core_->ok(
        "agent.start",
        {{"workspace_id", ws_}, {"user_request", text}, {"client_command_id", "c" + std::to_string(++n_)}}));
  }
  json next(const std::string& thread, const std::string& text) {
    return settled(core_->ok(
        "agent.continue",
        {{"thread_id", thread}, {"client_command_id", "c" + std::to_string(++n_)}, {"message", text}}));
  }
  // The tools of the newest model call.
  json last_tools() {
    // The server records requests to other paths too, so the search goes backwards to the newest
    // chat completion. A body without "tools" gives null, and so does having no such request.
    const auto all = provider_.server.requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->target == "/chat/completions") return json::parse(it->body)["tools"];
    return nullptr;
  }
  // Iterating over a null value does nothing, so a model call that had no tools at all comes out
  // as "not offered" rather than as an error. Callers test the result with is_object().
  json offered(const json& tools) {
    for (const json& t : tools)
      if (t["function"]["name"] == "schedule_task") return t;
    return nullptr;
  }
  // By call: the frame answers refused calls apart from the executed ones.
  std::vector<Answer> answers(const std::string& task) {
    // Rows come in stored order, which can differ from call order, so they are first collected by
    // call id and then read out as s0, s1 and so on.
    std::map<std::string, Answer> by_call;
    // The LIKE pattern compares raw text: it matches items stored as compact JSON with "role" as
    // the first key. A change in how items are serialised would leave this query with no rows.
    const std::string items = core_->column("SELECT item FROM conversation_items WHERE task_id='" + task +
                                            "' AND item LIKE '{\"role\":\"tool\"%' ORDER BY seq");
    std::istringstream lines(items);
    for (std::string item; std::getline(lines, item, '|');) {
      // An answer may hold "|": items are split at the JSON object's end.
      const json v = json::parse(item, nullptr, false);
      // With exceptions turned off, a piece that does not parse becomes a discarded value. It is
      // reported as a failure with its text, so the cause shows up next to the size mismatch it
      // leads to in the caller.
      if (v.is_discarded()) {
        ADD_FAILURE() << "unreadable item (a | in its text?): " << item;
        continue;
      }
      by_call[v["call_id"].get<std::string>()] = {v["ok"].get<bool>(), v["content"].get<std::string>()};
    }
    std::vector<Answer> out;
    // Stops at the first missing id. If s3 has no answer, the result holds three entries even when
    // s4 was answered, which is why callers assert the size before they index into it.
    for (std::size_t i = 0; by_call.contains("s" + std::to_string(i)); ++i)
      out.push_back(by_call["s" + std::to_string(i)]);
    return out;
  }
  // Saves a task directly, without the model: weekdays at 09:00 UTC, with "check " plus the name
  // as its request. That request text is what the tool's view later shows as the prompt, for
  // example "check Watch CI".
  json save(const std::string& id, const std::string& name, const json& schedule) {
    json spec = {
        {"name", name},
        {"request", {{"workspace_id", ws_}, {"user_request", "check " + name}, {"client_command_id", "x"}}},
        {"timezone", "UTC"},
        {"hour", 9},
        {"minute", 0},
        {"weekdays", {0, 1, 2, 3, 4}},
        {"enabled", true}};
    json body = {{"id", id}, {"spec", spec}};
    // A null schedule leaves the key out of the request instead of sending null, so a test can
    // save a task that has just a spec.
    if (!schedule.is_null()) body["schedule"] = schedule;
    return core_->ok("automations.save", body);
  }
  // What the store holds: rows and extras, as one text.
  std::string stored() {
    // Both queries are ordered, so two snapshots can be compared as plain text. next_at_ms is
    // included, so a task that was merely rescheduled makes them differ as well.
    return core_->column("SELECT id||':'||spec||':'||next_at_ms FROM automations ORDER BY id") + "#" +
           core_->column("SELECT key||'='||value FROM meta WHERE key LIKE 'automation:%' ORDER BY key");
  }

  std::string ws_;
  int n_ = 0;
};

// The offer is judged from the tools in the last model call of each run, that is, from what the
// provider received. The first request also supplies the definition for the golden comparison.
TEST_F(ScheduleTool, OnlyRunsAboutRecurringWorkAreOfferedTheTool) {
  start("check the build every 30 minutes");
  const json def = offered(last_tools());
  ASSERT_TRUE(def.is_object()) << last_tools().dump();
  expect_golden("schedule_task.json", def.dump());

  struct Case {
    std::string name;
    std::string request;
    std::string thread;  // continued when set
    bool offered;
  };
  // "look around" has no word about recurring work, so when this chat is continued with "look
  // again" the offer has to come from the heartbeat saved for it in the next statement.
  const std::string heartbeat_chat = start("look around")["thread_id"];
  save("hb", "Watch CI", {{"kind", "heartbeat"}, {"thread_id", heartbeat_chat}, {"interval_minutes", 30}});
  // The mirror case: this chat has no heartbeat, but its first request says "remind". Continuing
  // it with "look again" shows that earlier requests of a chat count too.
  const std::string worded_chat = start("remind me about the release")["thread_id"];
  const std::vector<Case> cases = {
      {"a word that only starts with watch", "watchdog the server", "", false},
      {"a word after the app note", "look\n\n---\nApp note: run this every day", "", false},
      {"a heartbeat turn without a word", "Scheduled task: tidy up", "", true},
      {"Turkish words", "her sabah rapor ver", "", true},
      {"a chat with a heartbeat", "look again", heartbeat_chat, true},
      {"an earlier request of the chat", "look again", worded_chat, true},
      {"plan mode", "Plan mode: check the build every 30 minutes", "", false},
  };
  // The cases run in order in one workspace. Those with an empty thread get a new chat, so neither
  // the saved heartbeat nor an earlier request of another chat should make the tool appear in
  // them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.thread.empty() ? start(c.request) : next(c.thread, c.request);
    EXPECT_EQ(offered(last_tools()).is_object(), c.offered) << last_tools().dump();
  }
}

// Two tasks are saved before the snapshot, neither of them for the chat that will make the
// proposals. The view case therefore expects other_tasks 2 and an empty this_chat.
TEST_F(ScheduleTool, ProposalsAreCheckedWordedAndNeverSaved) {
  const std::string other = start("look")["thread_id"];
  save("cron", "Morning report", nullptr);
  save("hb", "Watch CI", {{"kind", "heartbeat"}, {"thread_id", other}});
  const std::string before = stored();

  // Starts from a minimal valid proposal and lets the case override or add keys. args({}) passes a
  // null value, on which update() would throw, hence the check. A key given as null replaces the
  // default with null; that is how the "no prompt" case is made.
  const auto args = [](json extra) {
    json a = {{"mode", "propose"}, {"name", "Watch the build"}, {"prompt", "Check the build."}};
    if (!extra.is_null()) a.update(extra);
    return a.dump();
  };
  // Each of these letters takes two bytes in UTF-8. e100 is 200 bytes and p8000 is 16,000 bytes,
  // and both must be accepted, so the limits of 100 and 8,000 are shown to count characters and
  // not bytes.
  std::string e100, e101, p8000;
  for (int i = 0; i < 100; ++i) e100 += "\u00e9";
  e101 = e100 + "\u00e9";
  for (int i = 0; i < 8000; ++i) p8000 += "\u00fc";
  const std::string note_tail =
      ". Nothing is scheduled yet: the person confirms or cancels it in the card under your message. Tell "
      "them in "
      "one sentence what you proposed; do not propose it again.";
  // proposed stays null for refusals and for the view, and the answer is then compared whole. When
  // it is set, answer holds just the wording of the schedule, and the rest of the note is built
  // around it.
  struct Case {
    std::string name;
    std::string arguments;
    bool ok;
    std::string answer;  // the whole answer; for a proposal its note's wording of the schedule
    json proposed = nullptr;
  };
  // The default proposal sends no "notify", yet "all" is expected back: the tool fills it in.
  const json base = {{"name", "Watch the build"}, {"prompt", "Check the build."}, {"notify", "all"}};
  const auto with = [&](json extra) {
    json p = base;
    p.update(extra);
    return p;
  };
  // Several cases pin how gaps are filled. Days {2, 0} without a time become {0, 2} at 09:00; time
  // "7:5" without days becomes all seven days at 07:05; a cron with neither is refused. An
  // interval of 60 wins over a time and days given with it. Numbers must be integers: 10.0 is
  // passed over and the default of 30 applies, while 2.0 as a day is refused.
  const std::vector<Case> cases = {
      {"empty arguments", "", false, "mode must be view, propose or delete, not \"\""},
      {"a mode to escape", R"({"mode":"pro\"pose\n"})", false,
       "mode must be view, propose or delete, not \"pro\\\"pose\\n\""},
      {"view without tasks", R"({"mode":"view"})", true, R"({"other_tasks":2,"this_chat":[]})"},
      {"only a name and a prompt", args({}), true, "every 30 minutes in this chat",
       with({{"kind", "heartbeat"}, {"every_minutes", 30}})},
      {"repeated days", args({{"kind", "cron"}, {"days", {0, 2, 2}}}), false,
       "days are 0 (Monday) to 6 (Sunday)"},
      {"unsorted days", args({{"kind", "cron"}, {"days", {2, 0}}}), true,
       "on Mon, Wed at 09:00 in a new chat each run",
       with({{"kind", "cron"}, {"days", {0, 2}}, {"time", "09:00"}})},
      {"a day written 2.0", args({{"kind", "cron"}, {"days", {2.0}}}), false,
       "days are 0 (Monday) to 6 (Sunday)"},
      {"a day above 6", args({{"days", {7}}}), false, "days are 0 (Monday) to 6 (Sunday)"},
      {"every 4 minutes", args({{"every_minutes", 4}}), false, "every_minutes is 5 to 1440"},
      {"every 60 minutes at a time", args({{"every_minutes", 60}, {"time", "10:00"}, {"days", {1}}}), true,
       "every hour in this chat", with({{"kind", "heartbeat"}, {"every_minutes", 60}})},
      {"every 10.0 minutes is no interval", args({{"every_minutes", 10.0}}), true,
       "every 30 minutes in this chat", with({{"kind", "heartbeat"}, {"every_minutes", 30}})},
      {"a time of 24:00", args({{"time", "24:00"}}), false, "time is HH:MM, 00:00 to 23:59"},
      {"a time without a colon", args({{"time", "9"}}), false, "time is HH:MM"},
      {"a time of 7:5", args({{"kind", "cron"}, {"time", "7:5"}, {"notify", "failed_runs_only"}}), true,
       "daily at 07:05 in a new chat each run",
       with({{"kind", "cron"},
             {"days", {0, 1, 2, 3, 4, 5, 6}},
             {"time", "07:05"},
             {"notify", "failed_runs_only"}})},
      {"an hour past 32 bits", args({{"time", "99999999999999999999:1"}}), false, "time is HH:MM"},
      {"a cron without days or time", args({{"kind", "cron"}}), false,
       "a cron task needs a time (and days, or it runs daily)"},
      {"an unknown kind", args({{"kind", "weekly"}}), false, "kind must be heartbeat or cron, not weekly"},
      {"a blank name", args({{"name", " \t "}}), false, "name the task"},
      {"no prompt", args({{"prompt", nullptr}}), false, "say what each run should do in prompt"},
      {"a name of 100 characters", args({{"name", e100}}), true, "every 30 minutes in this chat",
       with({{"name", e100}, {"kind", "heartbeat"}, {"every_minutes", 30}})},
      {"a name of 101 characters", args({{"name", e101}}), false, "the name is longer than 100 characters"},
      {"a prompt of 8,000 characters", args({{"prompt", p8000}}), true, "every 30 minutes in this chat",
       with({{"prompt", p8000}, {"kind", "heartbeat"}, {"every_minutes", 30}})},
      {"a prompt of 8,001 characters", args({{"prompt", p8000 + "x"}}), false,
       "the prompt is longer than 8,000 characters"},
      {"an unknown id", args({{"id", " nope "}}), false, "no scheduled task has the id nope; use view"},
      {"a known id of another chat", args({{"id", "cron"}}), true, "every 30 minutes in this chat",
       with({{"id", "cron"}, {"kind", "heartbeat"}, {"every_minutes", 30}})},
  };
  // The calls are sent in table order, so answer i belongs to case i.
  std::vector<std::string> arguments;
  for (const auto& c : cases) arguments.push_back(c.arguments);
  calls(arguments);
  // The wording of the request matters: it is one for which the tool is offered.
  const json run = start("check the build every 30 minutes");
  const auto got = answers(run["task_id"]);
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got[i].ok, c.ok) << got[i].text;
    // The view is a success without a proposal, so it is compared as text here too, including the
    // order of its keys.
    if (c.proposed.is_null()) {
      EXPECT_EQ(got[i].text, c.answer);
      continue;
    }
    // Parsing throws if the tool refused where a proposal was expected. The check of ok above
    // comes first, so the refusal's text is printed before that.
    const json answer = json::parse(got[i].text);
    EXPECT_EQ(answer["proposed"], c.proposed);
    EXPECT_EQ(answer["note"],
              "Proposed \u201c" + c.proposed["name"].get<std::string>() + "\u201d, " + c.answer + note_tail);
    // Compact, keys in order.
    EXPECT_EQ(got[i].text, answer.dump());
  }
  // Covers the whole table at once: no call changed a task, not even the proposal that names the
  // existing id "cron".
  EXPECT_EQ(stored(), before);
  EXPECT_NE(core_->ok("agent.get", {{"task_id", run["task_id"]}})["state"], "FAILED");
}

TEST_F(ScheduleTool, HostileArgumentsAreAnsweredAndTheRunGoesOn) {
  const std::string before = stored();
  // 10,000 opening brackets and as many closing ones: the text is balanced, so what sets it apart
  // is its depth.
  const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  json many_days = json::array();
  // i % 7 keeps each value between 0 and 6, so the refusal below cannot come from a day out of
  // range. The values repeat from the eighth on.
  for (int i = 0; i < 100'000; ++i) many_days.push_back(i % 7);
  // Pairs of argument text and expected answer. The name is 1 << 20, or 1,048,576, letters long,
  // and the answer does not echo it. An id that is an object is read as an empty one, which leaves
  // the gap in "has the id ; use view".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {json({{"mode", "propose"}, {"name", std::string(1 << 20, 'n')}, {"prompt", "p"}}).dump(),
       "the name is longer than 100 characters"},
      // The frame refuses what no JSON reader of it takes.
      {R"({"mode":"propose","name":"n","prompt":"p","days":)" + deep + "}",
       "arguments are not valid JSON; not executed"},
      {json({{"mode", "propose"}, {"name", "n"}, {"prompt", "p"}, {"days", many_days}}).dump(),
       "days are 0 (Monday) to 6 (Sunday)"},
      {R"({"mode":"delete","id":{"x":1}})", "no scheduled task has the id ; use view"},
      {"not json at all", "arguments are not valid JSON; not executed"},
  };
  std::vector<std::string> arguments;
  for (const auto& c : cases) arguments.push_back(c.first);
  calls(arguments);
  const json run = start("check the build every 30 minutes");
  const auto got = answers(run["task_id"]);
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_FALSE(got[i].ok) << i;
    EXPECT_EQ(got[i].text, cases[i].second) << i;
  }
  EXPECT_EQ(stored(), before);
  // The run went on to the model's next answer.
  EXPECT_EQ(core_->ok("agent.get", {{"task_id", run["task_id"]}})["state"], "SUCCEEDED");
}

// The chat under test has one heartbeat; the other two tasks are a heartbeat of another chat and a
// cron task. Both must survive, and the tool must give the same refusal for either.
TEST_F(ScheduleTool, OnlyThisChatsHeartbeatIsDeleted) {
  const std::string mine = start("look")["thread_id"];
  const std::string theirs = start("look")["thread_id"];
  save("mine", "Watch CI", {{"kind", "heartbeat"}, {"thread_id", mine}, {"interval_minutes", 30}});
  save("theirs", "Watch PR", {{"kind", "heartbeat"}, {"thread_id", theirs}});
  save("cron", "Morning report", {{"kind", "cron"}, {"interval_minutes", 60}});
  // Taken without "mine", then compared at the end with the same queries run without that filter.
  // They are equal if "mine" is gone from both tables and the other entries are still there.
  const std::string untouched =
      core_->column("SELECT id FROM automations WHERE id<>'mine' ORDER BY id") + "#" +
      core_->column(
          "SELECT key FROM meta WHERE key LIKE 'automation:%' AND key<>'automation:mine' ORDER BY key");

  const std::string refusal =
      "only a heartbeat of this chat can be removed here; the person deletes other tasks in Automations";
  // The order of the calls is part of the test: the first view has to see the heartbeat, the last
  // one comes after its removal, and the refused deletes in between must not have touched it.
  calls({R"({"mode":"view"})", R"({"mode":"delete","id":"theirs"})", R"({"mode":"delete","id":"cron"})",
         R"({"mode":"delete","id":" mine"})", R"({"mode":"delete","id":"mine"})", R"({"mode":"view"})"});
  // Continues the chat that owns the heartbeat; from another chat, deleting "mine" would be one of
  // the refused cases.
  const json run = next(mine, "stop watching the build");
  const auto got = answers(run["task_id"]);
  ASSERT_EQ(got.size(), 6u);
  const json view = json::parse(got[0].text);
  EXPECT_EQ(view, json({{"other_tasks", 2},
                        {"this_chat",
                         {{{"id", "mine"},
                           {"name", "Watch CI"},
                           {"prompt", "check Watch CI"},
                           {"schedule", "every 30 minutes"},
                           {"on", true}}}}}))
      << got[0].text;
  EXPECT_EQ(got[1].text, refusal);
  EXPECT_EQ(got[2].text, refusal);
  EXPECT_FALSE(got[1].ok || got[2].ok);
  // A delete takes the id as written, so " mine" matches nothing and its space shows in the answer
  // as a double blank. A proposal differs: in the test above, " nope " is trimmed before it is
  // looked up.
  EXPECT_EQ(got[3].text, "no scheduled task has the id  mine; use view");
  EXPECT_TRUE(got[4].ok);
  EXPECT_EQ(got[4].text, "Removed the heartbeat \u201cWatch CI\u201d from this chat.");
  EXPECT_EQ(got[5].text, R"({"other_tasks":2,"this_chat":[]})");
  EXPECT_EQ(core_->column("SELECT count(*) FROM automations WHERE id='mine'"), "0");
  // The schedule is kept in meta under its own key, so the removal has to clear that entry as well
  // as the row.
  EXPECT_EQ(core_->column("SELECT count(*) FROM meta WHERE key='automation:mine'"), "0");
  EXPECT_EQ(core_->column("SELECT id FROM automations ORDER BY id") + "#" +
                core_->column("SELECT key FROM meta WHERE key LIKE 'automation:%' ORDER BY key"),
            untouched);
}

}  // namespace

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Tests of "automations.draft", which asks the model for a proposal about an existing chat without
// starting a run. The chats are made with the inherited helpers; the script for the draft is set
// after them.
class Drafts : public ScheduleTool {
 protected:
  // Adds the closing chunk and makes this the model's next answer. It replaces the script the
  // chat's runs used, so it belongs after start() and next().
  void model_answers(const std::vector<std::string>& payloads) {
    std::vector<std::string> all = payloads;
    all.push_back(finish("tool_calls", 10, 1, 0));
    provider_.server.on("/chat/completions", answer(all));
  }
  // Uses call() and not ok(), because several tests expect a refusal and read its error.
  json draft(const std::string& thread) { return core_->call("automations.draft", {{"thread_id", thread}}); }
  // Takes the last request to any path, so it has to be read straight after a draft, before
  // something else reaches the provider.
  json last_body() {
    const auto all = provider_.server.requests();
    return json::parse(all.back().body);
  }
};

TEST_F(Drafts, TheModelReadsTheChatAndItsProposalBecomesTheDraft) {
  // Five runs: the oldest is not shown; the app note of a heartbeat turn is
  // cut; long texts are cut on character boundaries.
  const std::string thread = start("first, not shown")["thread_id"];
  next(thread, "second");
  next(thread, "Scheduled task: Watch CI\n\ncheck it\n\n---\nApp note: not for the model");
  next(thread, "fourth");
  // The expected input keeps "a" and 999 of the two-byte letters: 1,000 characters, 1,999 bytes.
  // The single-byte "a" puts each following letter at an odd offset, so a cut at an even byte
  // count such as 2,000 would split one.
  const std::string long_request = "a" + repeat("\u00e9", 1500);
  // Applies to the fifth run, whose answer is the one the draft quotes. Of its 2,000 letters the
  // expected input keeps 1,500.
  provider_.server.on("/chat/completions", answer({say(repeat("\u00fc", 2000)), finish(10, 1, 0)}));
  next(thread, long_request);
  const std::string before = stored();

  model_answers({call("d1", "propose_scheduled_task",
                      {{"name", "Watch CI"}, {"prompt", "Check CI."}, {"kind", "heartbeat"}})});
  const json r = draft(thread);
  ASSERT_EQ(r["ok"], true) << r.dump();
  // A heartbeat without an interval gets 30 minutes, and the fields of a timed task are present as
  // null rather than left out.
  EXPECT_EQ(r["body"], json({{"name", "Watch CI"},
                             {"prompt", "Check CI."},
                             {"kind", "heartbeat"},
                             {"interval_minutes", 30},
                             {"hour", nullptr},
                             {"minute", nullptr},
                             {"weekdays", nullptr}}));
  const json body = last_body();
  ASSERT_EQ(body["messages"].size(), 2u);
  const std::string system = body["messages"][0]["content"];
  expect_golden("draft_system.txt", system);
  // Counts bytes. An edit to the prompt that changes its length has to update this number along
  // with the golden file.
  EXPECT_EQ(system.size(), 547u);
  // Four of the five requests appear, oldest first, and of the agent's answers just the latest:
  // the "Done." of the earlier runs is absent.
  const std::string expected_input =
      "The chat, oldest turn first:\n\nThe person: second\n\nThe person: Scheduled task: "
      "Watch CI\n\ncheck it\n\nThe person: fourth\n\nThe person: a" +
      repeat("\u00e9", 999) + "\nThe agent's latest answer: " + repeat("\u00fc", 1500) + "\n";
  EXPECT_EQ(body["messages"][1]["content"], expected_input);
  ASSERT_EQ(body["tools"].size(), 1u);
  expect_golden("propose_scheduled_task.json", body["tools"][0].dump());

  // A timed proposal keeps its time and days.
  model_answers({call(
      "d2", "propose_scheduled_task",
      {{"name", "Report"}, {"prompt", "Sum up."}, {"kind", "cron"}, {"days", {4, 0}}, {"time", "8:30"}})});
  // "8:30" is split into hour 8 and minute 30, the days come back sorted, and interval_minutes is
  // null because this is a cron task.
  const json timed = draft(thread);
  EXPECT_EQ(timed["body"], json({{"name", "Report"},
                                 {"prompt", "Sum up."},
                                 {"kind", "cron"},
                                 {"interval_minutes", nullptr},
                                 {"hour", 8},
                                 {"minute", 30},
                                 {"weekdays", {0, 4}}}))
      << timed.dump();
  EXPECT_EQ(stored(), before);
}

TEST_F(Drafts, RefusalsAndModelFailuresWriteNothing) {
  const std::string thread = start("watch the deploy")["thread_id"];
  const std::string gone = start("look")["thread_id"];
  // Marks the chat's runs as deleted directly in the database, so the thread id still exists there
  // but no live run is left.
  core_->sql("UPDATE agent_runs SET deleted_at_ms=1 WHERE thread_id='" + gone + "'");
  const std::string before = stored();
  // ASSERT_EQ leaves just this lambda, so after a failed case the remaining ones still run.
  const auto refused = [&](const std::string& chat, const std::string& code, const std::string& message) {
    const json r = draft(chat);
    ASSERT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"]["code"], code) << r.dump();
    EXPECT_EQ(r["error"]["message"], message) << r.dump();
  };
  const std::string fill = "Fill it in yourself.";
  {
    SCOPED_TRACE("a cron without days or time");
    // The proposal parses but breaks a rule. The message wraps the same reason that the schedule
    // tool gives for a cron without days or time.
    model_answers({call("d", "propose_scheduled_task", {{"name", "n"}, {"prompt", "p"}, {"kind", "cron"}})});
    refused(thread, "INVALID_REQUEST",
            "Couldn't suggest a task (a cron task needs a time (and days, or it runs daily)). " + fill);
  }
  {
    SCOPED_TRACE("text instead of the tool");
    // No "model" key: the writer's model answers.
    const json text = {
        {"choices", json::array({{{"index", 0}, {"delta", {{"content", "Every morning, I think."}}}}})}};
    // Without a tool call there is nothing to read a proposal from, and the reason given is the
    // missing name.
    provider_.server.on("/chat/completions", answer({text.dump(), finish(10, 1, 0)}));
    refused(thread, "INVALID_REQUEST", "Couldn't suggest a task (name the task). " + fill);
  }
  {
    SCOPED_TRACE("another tool");
    // This call does carry a name and a prompt, yet the answer is still "name the task": arguments
    // sent to a different tool are not used.
    model_answers({call("d", "schedule_task", {{"name", "n"}, {"prompt", "p"}})});
    refused(thread, "INVALID_REQUEST", "Couldn't suggest a task (name the task). " + fill);
  }
  {
    SCOPED_TRACE("all runs deleted, and an unknown chat");
    // The count is taken first and compared after both refusals, which shows that the model is not
    // asked about a chat that cannot be used.
    const std::size_t asked = provider_.server.count("/chat/completions");
    refused(gone, "NOT_FOUND", "This chat is no longer available");
    refused("th_none", "NOT_FOUND", "This chat is no longer available");
    EXPECT_EQ(provider_.server.count("/chat/completions"), asked);
  }
  {
    SCOPED_TRACE("no model key");
    // Has to stay the last case: the ones above need the key for the model to be asked at all.
    core_->ok("credentials.delete", {{"provider_id", "openrouter"}});
    refused(thread, "INVALID_TRANSITION",
            "Add an OpenRouter key in Settings, or sign in, to have messages written. You can also write one "
            "yourself.");
  }
  EXPECT_EQ(stored(), before);
}

TEST_F(Drafts, AStalledModelRunsOutOfTime) {
  const std::string thread = start("watch the deploy")["thread_id"];
  // The chat is finished while the model still answers. The first process is then ended before a
  // second one opens the same data directory, where the second finds the chat again.
  core_.reset();
  Reply stalled;
  stalled.stall_before_headers = true;
  provider_.server.on("/chat/completions", stalled);
  // The time limit is passed through the environment of the new process, which is why a restart is
  // needed. 1,500 ms keeps the wait short.
  core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(),
                                 Core::Env{{"TARN_TEST_WRITE_LIMIT_MS", "1500"}});
  core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  const json r = draft(thread);
  ASSERT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"]["message"], "Writing took too long. Try again, or write it yourself.");
  EXPECT_EQ(r["error"]["details"], json({{"kind", "model"}}));
}

}  // namespace
}  // namespace schedule_tool_test
