// Skills through the real binary: "skill.add" and "skill.list" (digests
// against b3sum, order, repeats, conflicts, refusals that change nothing),
// and in scripted runs the skills a run resolves, the "read_skill" windows
// the model is answered and the "save_skill" tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/skills/skill_file.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/core_fixture.hpp"
#include "tests/support/oracle.hpp"

namespace skills_test {
namespace {

using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;

// Cases that put skills straight into the core, with no model provider scripted. The tests count
// on starting from an empty store: one expects an empty list at once, another counts the rows of
// the skills table without filtering by name.
class SkillsE2E : public tarn_test::CoreFixture {
 protected:
  SkillsE2E() : CoreFixture("tarn-e2e-skills") {}
  void SetUp() override { start(); }
  // The digest b3sum gives for the bytes.
  std::string b3sum(const std::string& body) {
    const auto file = tmp_ / "body";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream still open here could leave b3sum hashing a file that is not fully written.
    std::ofstream(file, std::ios::binary) << body;
    FILE* p = popen(("b3sum --no-names " + file.string()).c_str(), "r");
    EXPECT_NE(p, nullptr);
    char buf[128] = {};
    // If popen fails, nothing is read and the helper returns an empty digest, so the caller's
    // comparison fails too. One byte of the buffer is held back, which keeps it zero-terminated.
    const std::size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
    if (p) pclose(p);
    // Keeps the 64 hex digits and drops the newline after them. Shorter output is returned as it
    // is, since substr from 0 does not throw.
    return std::string(buf, n).substr(0, 64);
  }
  // Returns the whole answer, with "ok" beside "body", so that a test can look at the outcome
  // itself.
  json add(const std::string& name, const std::string& version, const std::string& body) {
    return call("skill.add", {{"name", name}, {"version", version}, {"body", body}});
  }
};

TEST_F(SkillsE2E, AddListsInOrderWithB3Digests) {
  EXPECT_EQ(ok("skill.list", nullptr), json({{"skills", json::array()}}));
  // 3 + 16377 + 4 = 16384 bytes, exactly the 16 KiB limit. With white space at both ends, a body
  // that was trimmed on the way in would show in the digest and in the text.
  const std::string padded = "  \n" + std::string(16377, 'x') + "\n  \n";
  ASSERT_EQ(padded.size(), 16384u);
  struct Add {
    std::string name, version, body;
  };
  // Added out of name order, and a@9 before a@10: sorting versions as text would put "10" ahead of
  // "9". The name of 32 letters is the longest allowed, and game-director is also the name of a
  // built-in procedure.
  const std::vector<Add> adds = {{"b", "2", "Ship it.\n"},
                                 {"a", "9", "Ninth — with ünïcode."},
                                 {"a", "10", padded},
                                 {"game-director", "3.0", "Mine, not the built-in one."},
                                 {std::string(32, 'a'), "RC1", "x"},
                                 {"z-9", "beta.2", "y"}};
  for (const auto& a : adds) {
    SCOPED_TRACE(a.name + "@" + a.version);
    const json r = add(a.name, a.version, a.body);
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["body"],
              json({{"name", a.name}, {"version", a.version}, {"digest", b3sum(a.body)}, {"body", a.body}}));
  }
  // By name in byte order, then in the order added (a@9 before a@10); the
  // body as received, white space kept; built-in procedures never listed.
  std::vector<std::string> listed;
  const json list = ok("skill.list", nullptr);
  for (const auto& s : list["skills"]) {
    listed.push_back(s["name"].get<std::string>() + "@" + s["version"].get<std::string>());
    // Hashes the body the list itself returned, so a body altered in storage fails here even if
    // its digest was kept.
    EXPECT_EQ(s["digest"], b3sum(s["body"]));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"a@9", "a@10", std::string(32, 'a') + "@RC1", "b@2",
                                              "game-director@3.0", "z-9@beta.2"}));
  // Entry 1 is a@10, the padded body. This call sends an empty object where the earlier ones sent
  // null; both are accepted as no parameters.
  EXPECT_TRUE(ok("skill.list", json::object())["skills"][1]["body"] == padded);
}

TEST_F(SkillsE2E, RepeatIsHarmlessOtherContentConflicts) {
  const json first = ok("skill.add", {{"name", "deploy"}, {"version", "1"}, {"body", "step one"}});
  // The second answer must equal the first in full, digest included, so a client that repeats a
  // command cannot tell the two apart.
  EXPECT_EQ(ok("skill.add", {{"name", "deploy"}, {"version", "1"}, {"body", "step one"}}), first);
  // Reads the database under the data directory directly, so the checks see the stored row and not
  // what the engine says about it.
  auto column = [this](const std::string& q) { return tarn_test::agent_e2e::column_of(tmp_ / "data", q); };
  const std::string created = column("SELECT created_at_ms FROM skills");
  const json conflict = err("skill.add", {{"name", "deploy"}, {"version", "1"}, {"body", "step two"}});
  EXPECT_EQ(conflict["code"], "COMMAND_CONFLICT");
  EXPECT_EQ(conflict["retry_class"], "NEVER");
  EXPECT_EQ(conflict["message"], "deploy@1 already exists with other content; add a new version");
  // One string covers three facts: there is still a single row, its creation time did not move,
  // and its body is the first one. The plain columns beside COUNT(*) are well defined only because
  // there is one row.
  EXPECT_EQ(column("SELECT COUNT(*) || '/' || created_at_ms || '/' || body FROM skills"),
            "1/" + created + "/step one");
}

TEST_F(SkillsE2E, BadBodiesChangeNothing) {
  // With one skill stored, the lists compared before and after are not empty, so a lost skill
  // would show as well as an added one.
  ok("skill.add", {{"name", "keep"}, {"version", "1"}, {"body", "kept"}});
  const json before = ok("skill.list", nullptr);
  const std::string name_msg = "skill name must be 1-32 characters of a-z, 0-9 and -";
  const std::string version_msg = "skill version must be 1-32 characters of A-Z, a-z, 0-9, . and -";
  const std::string body_msg = "the procedure must be 1 byte to 16 KiB";
  struct Case {
    const char* what;
    json params;
    std::string message;
  };
  // Takes json and not strings, so that a case can send a value of the wrong type, such as the
  // number 2 as a version.
  auto p = [](json name, json version, json body) {
    return json{{"name", name}, {"version", version}, {"body", body}};
  };
  // The name is checked before the version, as the case with both wrong shows. A body of 5 white
  // space bytes counts as empty, and 16385 bytes is one over the limit. The last four cases fail
  // while the parameters are read, before any of the three rules, and an array in field order is
  // not accepted in place of an object.
  const std::vector<Case> cases = {
      {"33 letters", p(std::string(33, 'a'), "1", "x"), name_msg},
      {"capital", p("My-Skill", "1", "x"), name_msg},
      {"underscore", p("my_skill", "1", "x"), name_msg},
      {"empty name, bad version too", p("", "1 0", "x"), name_msg},
      {"plus sign", p("a", "1.0+build", "x"), version_msg},
      {"space", p("a", "1 0", "x"), version_msg},
      {"empty version", p("a", "", "x"), version_msg},
      {"blank body", p("a", "1", " \n\t \n"), body_msg},
      {"16385 bytes", p("a", "1", std::string(16385, 'x')), body_msg},
      {"version a number", p("a", 2, "x"),
       "invalid skill.add body: invalid type: integer `2`, expected a string"},
      {"extra key", json{{"name", "a"}, {"version", "1"}, {"body", "x"}, {"digest", "d"}},
       "invalid skill.add body: unknown field `digest`, expected one of `name`, `version`, `body`"},
      {"missing body", json{{"name", "a"}, {"version", "1"}}, "invalid skill.add body: missing field `body`"},
      {"not an object", json::array({"a", "1", "x"}), "invalid skill.add body: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json e = err("skill.add", c.params);
    EXPECT_EQ(e["code"], "INVALID_REQUEST");
    EXPECT_EQ(e["message"], c.message);
  }
  EXPECT_EQ(err("skill.list", {{"x", 1}})["message"], "skill.list takes no parameters");
  EXPECT_EQ(ok("skill.list", nullptr), before);
}

Reply done() { return answer({say("Done."), finish(3, 2, 0)}); }
// One model turn that asks for a single tool call. The id comes back on the tool message that
// answers it, which is how tool_answers() lets a test find each result.
Reply calling(const std::string& id, const std::string& name, const json& args) {
  return answer({call(id, name, args), finish("tool_calls", 5, 5, 0)});
}

// Cases that run an agent against a scripted provider. A test queues the model's replies, starts a
// run, waits for it to settle, and then reads what the engine sent to the model from the requests
// the provider recorded.
class SkillsAgent : public AgentE2e {
 protected:
  SkillsAgent() : AgentE2e("tarn-e2e-skills-agent") {}
  void SetUp() override {
    AgentE2e::SetUp();
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  }
  // Starts a run in the workspace SetUp opened. The command ids go c1, c2 and so on, so no two
  // starts made here share one. Keys in extra are added to the request and replace those of the
  // same name.
  json start(const std::string& text, json extra = json::object()) {
    json body = {
        {"workspace_id", ws_}, {"user_request", text}, {"client_command_id", "c" + std::to_string(++runs_)}};
    body.update(extra);
    return core_->ok("agent.start", body);
  }
  // The tool messages of the model requests, by call id.
  std::map<std::string, std::string> tool_answers() {
    // A conversation sends its earlier messages again with each request, so one call id can turn
    // up several times; the assignment keeps the text from the last request.
    std::map<std::string, std::string> out;
    for (const auto& r : provider_.server.requests()) {
      if (!r.target.starts_with("/chat/completions")) continue;
      const json body = json::parse(r.body);
      for (const auto& m : body["messages"])
        if (m["role"] == "tool") {
          // Text, or a list of text parts.
          std::string text;
          if (m["content"].is_string()) text = m["content"];
          // String content loops over an empty array here, and a part without text adds nothing.
          // The conditional yields a copy, which the range-for keeps alive for the whole loop.
          for (const auto& part : m["content"].is_array() ? m["content"] : json::array())
            text += part.value("text", "");
          out[m["tool_call_id"]] = text;
        }
    }
    return out;
  }
  // The index counts chat requests only, from 0. Past the last one the list is empty, so a check
  // that a tool is absent needs one beside it that another tool is present.
  std::vector<std::string> tool_names(std::size_t request) {
    std::vector<std::string> out;
    std::size_t i = 0;
    for (const auto& r : provider_.server.requests()) {
      if (!r.target.starts_with("/chat/completions")) continue;
      if (i++ != request) continue;
      const json body = json::parse(r.body);
      for (const auto& t : body["tools"]) out.push_back(t["function"]["name"]);
    }
    return out;
  }
  std::string ws_;
  int runs_ = 0;
};

TEST_F(SkillsAgent, ReadSkillAnswersNumberedWindows) {
  // One reply is used per model request, and each tool result travels in the request after its
  // call. The guide has 450 lines: the first call gets the default window, the second starts ten
  // lines from the end, and the third starts one past it.
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{calling("r1", "read_skill", {{"id", "phaser-scenes"}}),
                         calling("r2", "read_skill", {{"id", "phaser-scenes"}, {"start_line", 441}}),
                         calling("r3", "read_skill", {{"id", "phaser-scenes"}, {"start_line", 451}}),
                         calling("r4", "read_skill", {{"id", "catalog"}}), done()});
  const json run = core_->settled_run(start("Read the scenes guide.")["task_id"]);
  EXPECT_EQ(run["state"], "SUCCEEDED") << run.dump();
  auto answers = tool_answers();
  const json first = json::parse(answers["r1"]);
  EXPECT_EQ(first["total_lines"], 450);
  EXPECT_EQ(first["next_line"], 81);
  const std::string content = first["content"];
  EXPECT_TRUE(content.starts_with("1: ---\n2: name: scenes\n"));
  // The newline in front ties the match to a line number at the start of a line; "80: " alone
  // would also match "180: ".
  EXPECT_NE(content.find("\n80: "), std::string::npos);
  EXPECT_EQ(content.find("\n81: "), std::string::npos);
  const json last = json::parse(answers["r2"]);
  EXPECT_TRUE(last["next_line"].is_null());
  EXPECT_TRUE(last["content"].get<std::string>().starts_with("441: "));
  EXPECT_NE(last["content"].get<std::string>().find("\n450: "), std::string::npos);
  // A start past the end is answered to the model as a tool message and does not fail the run,
  // which still ended as SUCCEEDED above.
  EXPECT_NE(answers["r3"].find("Read 1–120 existing skill lines per call"), std::string::npos)
      << answers["r3"];
  // The built-in items, then the engine's own skill (the person has none).
  const json catalog = json::parse(answers["r4"]);
  // 26 built-in items fill places 0 to 25, which puts the engine's own skill at 26. Adding a
  // built-in item moves both numbers.
  ASSERT_EQ(catalog["skills"].size(), 27u);
  EXPECT_EQ(catalog["skills"][26]["id"], "skill-creator");
  // Every run is offered the reader; the saver only when the message calls the creator.
  const auto names = tool_names(0);
  EXPECT_NE(std::find(names.begin(), names.end(), "read_skill"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "save_skill"), names.end());
}

TEST_F(SkillsAgent, SaveSkillSavesOnceAndNeverOverwrites) {
  const json skill = {{"name", "notes"}, {"description", "Take notes"}, {"instructions", "Write them down."}};
  // The first call lacks its instructions and must leave nothing behind, or the second would be
  // told that the name is taken. The third reuses the name with other content.
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{
          calling("s1", "save_skill", {{"name", "notes"}, {"description", "Take notes"}}),
          calling("s2", "save_skill", skill),
          calling("s3", "save_skill",
                  {{"name", "notes"}, {"description", "Other"}, {"instructions", "Replace it."}}),
          done()});
  const json run =
      core_->settled_run(start("Make a skill with [creator](skill://skill-creator).")["task_id"]);
  EXPECT_EQ(run["state"], "SUCCEEDED") << run.dump();
  const auto names = tool_names(0);
  EXPECT_NE(std::find(names.begin(), names.end(), "save_skill"), names.end());
  auto answers = tool_answers();
  EXPECT_NE(answers["s1"].find("Invalid save_skill arguments"), std::string::npos) << answers["s1"];
  // Compared as text, so the order of the keys and the compact form count too.
  EXPECT_EQ(answers["s2"], R"({"call_it_with":"$notes","saved":"notes","where":"Settings › Skills"})");
  EXPECT_NE(answers["s3"].find("a skill named notes already exists"), std::string::npos) << answers["s3"];
  // The first save stands.
  const json listed = core_->ok("skill.user_list", nullptr);
  // Stops here if nothing is listed, because indexing into an empty constant array is undefined in
  // nlohmann::json.
  ASSERT_FALSE(listed["skills"].empty());
  EXPECT_EQ(listed["skills"][0]["name"], "notes");
  EXPECT_EQ(listed["skills"][0]["description"], "Take notes");
  // The stored body ends in a newline that the instructions were sent without.
  EXPECT_EQ(listed["skills"][0]["body"], "Write them down.\n");
}

// The save_skill calls the engine runs are those the offered schema admits
// under strict Ajv: the others are refused, by the executor (not a JSON
// object) or by the tool. A call that reads and then fails the save (a bad
// name) answers the save's message instead.
TEST_F(SkillsAgent, SaveSkillReadsWhatItsSchemaAdmits) {
  // Kept as raw text so that broken JSON can be sent as well. The second entry fits the schema but
  // carries a name the save refuses, so it counts as admitted.
  const std::vector<std::string> arguments = {
      R"({"name":"one","description":"First","instructions":"Do it."})",
      R"({"name":"Bad Name","description":"Named wrong","instructions":"Do it."})",
      R"({"name":"two","description":"Second"})",
      R"({"name":"three","description":"Third","instructions":"Do it.","extra":1})",
      R"({"name":4,"description":"Fourth","instructions":"Do it."})",
      R"({"name":"five","description":null,"instructions":"Do it."})",
      R"({"name":"six","description":"Sixth","instructions":["Do it."]})",
      R"("one")",
      "not json",
  };
  std::vector<Reply> replies;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Written out by hand so that the arguments string reaches the engine exactly as listed, even
    // where it does not parse.
    const json tc = {{"index", 0},
                     {"id", "a" + std::to_string(i)},
                     {"type", "function"},
                     {"function", {{"name", "save_skill"}, {"arguments", arguments[i]}}}};
    replies.push_back(answer({json({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {tc}}}}}}}}).dump(),
                              finish("tool_calls", 5, 5, 0)}));
  }
  replies.push_back(done());
  provider_.server.on("/chat/completions", replies);
  const json run = core_->settled_run(start("Save them with [creator](skill://skill-creator).")["task_id"]);
  EXPECT_EQ(run["state"], "SUCCEEDED") << run.dump();

  std::string why;
  // Ajv judges the same strings against the definition the engine itself offers, so a change to
  // the schema changes the expected verdicts with it. It must give one verdict per string, in
  // order.
  const json admits = tarn_test::ajv_accepts(tarn_engine::user_skills::save_definition(), arguments, why);
  ASSERT_TRUE(admits.is_array() && admits.size() == arguments.size()) << why;
  auto answers = tool_answers();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& got = answers["a" + std::to_string(i)];
    // A refusal has two forms: the tool's own message, or an answer ending in "not executed" from
    // the executor. Anything else, the message about a bad name included, means the arguments were
    // read.
    const bool refused =
        got.find("Invalid save_skill arguments") != std::string::npos || got.ends_with("not executed");
    EXPECT_EQ(!refused, admits[i].get<bool>()) << arguments[i] << " " << got;
  }
  EXPECT_EQ(answers["a0"], R"({"call_it_with":"$one","saved":"one","where":"Settings › Skills"})");
}

TEST_F(SkillsAgent, RunsResolveTheirSkills) {
  // Three replies for the three runs that reach the model. The two starts refused at the end make
  // no model request.
  provider_.server.on("/chat/completions", std::vector<Reply>{done(), done(), done()});
  // A games run gets the game set for its engine.
  const json games = start("A 2D platformer in Godot", {{"workbench", "games"}, {"packages", false}});
  core_->settled_run(games["task_id"]);
  EXPECT_EQ(column("SELECT json_extract(run_options, '$.skills') FROM agent_runs WHERE task_id = '" +
                   games["task_id"].get<std::string>() + "'"),
            R"(["game-director@3.0","godot-gameplay@3.0","game-art-direction@3.0","game-release-qa@3.0"])");
  // Its opening message carries them, in order, as the run resolved them.
  std::string opening;
  // The first run has settled and no other has started, so the first chat request is its opening
  // one. It is searched as raw JSON text, where these headings need no escaping.
  for (const auto& r : provider_.server.requests())
    if (r.target.starts_with("/chat/completions")) {
      opening = r.body;
      break;
    }
  const std::size_t director = opening.find("### game-director (version 3.0)");
  const std::size_t godot = opening.find("### godot-gameplay (version 3.0)");
  // Both headings must be found before their order means anything: a missing one gives npos, the
  // largest value, and would pass as coming later.
  EXPECT_NE(director, std::string::npos);
  EXPECT_NE(godot, std::string::npos);
  EXPECT_LT(director, godot);
  // A stored skill resolves; a missing or malformed one stops the start.
  core_->ok("skill.add", {{"name", "deploy"}, {"version", "1"}, {"body", "step one"}});
  const json deploy = start("Deploy.", {{"skills", {"deploy@1"}}});
  EXPECT_EQ(core_->settled_run(deploy["task_id"])["state"], "SUCCEEDED");
  // Calls the core directly because start() expects success. Version 1 of deploy is stored, so
  // this also shows that a reference to version 2 does not fall back to another version.
  const json missing = core_->call(
      "agent.start",
      {{"workspace_id", ws_}, {"user_request", "x"}, {"client_command_id", "m1"}, {"skills", {"deploy@2"}}});
  EXPECT_EQ(missing["error"]["code"], "NOT_FOUND");
  EXPECT_EQ(missing["error"]["message"], "no skill deploy@2");
  const json malformed = core_->call("agent.start", {{"workspace_id", ws_},
                                                     {"user_request", "x"},
                                                     {"client_command_id", "m2"},
                                                     {"skills", {"research-report-qa"}}});
  EXPECT_EQ(malformed["error"]["message"], "skill reference \"research-report-qa\" must be name@version");
}

}  // namespace
}  // namespace skills_test
