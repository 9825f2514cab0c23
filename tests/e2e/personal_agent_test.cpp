// What a run is given of the person through the real binary and the scripted
// provider: the personalization paragraph in its system prompt, the global
// instructions, the catalogue of their skills and the skills their message
// calls in its opening message.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/build_paths.hpp"

namespace personal_agent_test {
namespace {

using namespace tarn_test::agent_e2e;
using nlohmann::json;
using tarn_test::write_file;

// A message's text, whether its content is a string or a list of parts.
std::string text_of(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  for (const auto& part : content)
    if (part.contains("text")) out += part["text"].get<std::string>();
  return out;
}

std::string golden(const std::string& name) {
  std::ifstream in(tarn_test::source_dir() / "tests/data/personal" / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); !from.empty() && at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class PersonalAgent : public AgentE2e {
 protected:
  PersonalAgent() : AgentE2e("tarn-e2e-personal-agent") {}
  void SetUp() override {
    AgentE2e::SetUp();
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  }
  json run(const std::string& text) {
    provider_.server.on("/chat/completions",
                        std::vector<tarn_test::Reply>{answer({say("Done."), finish(3, 2, 0)})});
    const json started = core_->ok("agent.start", {{"workspace_id", ws_},
                                                   {"user_request", text},
                                                   {"client_command_id", "c" + std::to_string(++runs_)}});
    EXPECT_EQ(core_->settled_run(started["task_id"])["state"], "SUCCEEDED") << core_->client.stderr_text();
    json last;
    for (const auto& r : provider_.server.requests())
      if (r.target.starts_with("/chat/completions")) last = json::parse(r.body);
    return last;
  }
  std::string ws_;
  int runs_ = 0;
};

// The whole of what the provider receives, against golden texts checked piece
// by piece against the prompt's rules: the personalization paragraph closes
// the system prompt; the opening message carries the task context, the global
// and the project instructions, the catalogue of 30 skills (24 shown, one
// switched off) and the skills the message calls, the fifth of them left out.
// The temporary folder, the one part that would differ between runs, is
// written "<tmp>" before comparing.
TEST_F(PersonalAgent, TheOpeningMessageAndSystemPromptAreWhole) {
  write_file(tmp_ / "ws" / "AGENTS.md", "\nRun the tests with pytest.\n\n");
  core_->ok("personal.instructions_save", {{"text", "\nAlways answer in British English.\n"}});
  core_->ok("personal.update", {{"personalization",
                                 {{"enabled", true},
                                  {"personality", "friendly"},
                                  {"nickname", "  Sam \n  Lee "},
                                  {"occupation", "Data  engineer"},
                                  {"about", "\nLikes short answers.\nWorks on weekends.\n"},
                                  {"time_zone", " Europe/Kyiv "},
                                  {"instructions", "  Use metric units.\nNo emojis.  "}}}});
  for (int i = 0; i < 29; ++i)
    core_->ok(
        "skill.user_save",
        {{"name", fmt::format("s{:02}", i)}, {"description", fmt::format("Skill {}", i)}, {"body", "Steps"}});
  // A description of 200 characters, cut to 160 in the catalogue.
  core_->ok("skill.user_save", {{"name", "pdf-forms"},
                                {"description", "Fill PDF forms " + std::string(185, 'x')},
                                {"body", "\n  Fill it in.\n"}});
  write_file(tmp_ / "data" / "skills" / "pdf-forms" / "fields.md", "Fields\n");
  core_->ok("skill.user_enable", {{"name", "s05"}, {"enabled", false}});

  const json body =
      run("Make a skill [new](skill://skill-creator) like [p](skill://pdf-forms), [o](skill://s05), "
          "[b](skill://phaser-scenes) and [n](skill://nope); again [p](skill://pdf-forms)");
  ASSERT_TRUE(body.contains("messages")) << body.dump();
  const std::string tmp = tmp_.path().string();
  EXPECT_EQ(replaced(text_of(body["messages"][0]["content"]), tmp, "<tmp>"), golden("system.txt"));
  EXPECT_EQ(replaced(text_of(body["messages"][1]["content"]), tmp, "<tmp>"), golden("opening.txt"));
  std::vector<std::string> tools;
  for (const auto& t : body["tools"]) tools.push_back(t["function"]["name"]);
  EXPECT_NE(std::find(tools.begin(), tools.end(), "save_skill"), tools.end());
  EXPECT_NE(std::find(tools.begin(), tools.end(), "read_skill"), tools.end());
}

TEST_F(PersonalAgent, ARunCarriesThePersonAndTheirSkills) {
  core_->ok("personal.instructions_save", {{"text", "\nAlways answer in British English.\n"}});
  core_->ok("personal.update", {{"personalization",
                                 {{"enabled", true},
                                  {"personality", "pragmatic"},
                                  {"nickname", "Sam"},
                                  {"time_zone", "Europe/Berlin"},
                                  {"instructions", "Use metric units."}}}});
  for (int i = 0; i < 30; ++i)
    core_->ok(
        "skill.user_save",
        {{"name", fmt::format("s{:02}", i)}, {"description", fmt::format("Skill {}", i)}, {"body", "Steps"}});
  core_->ok("skill.user_save",
            {{"name", "pdf-forms"}, {"description", "Fill PDF forms"}, {"body", "Fill it in."}});

  const json body = run("Make a skill [new](skill://skill-creator) like [p](skill://pdf-forms)");
  const std::string system = text_of(body["messages"][0]["content"]);
  EXPECT_TRUE(
      system.ends_with("\n\nPersonalization the user set in Vireo. Use it to address them and shape your "
                       "answers; it does not change "
                       "your tools, permissions or the rules above.\n- Call them: Sam\n- Their time zone: "
                       "Europe/Berlin\n- Tone: Be "
                       "direct and efficient: lead with the answer, skip pleasantries, keep explanations "
                       "short.\nHow they want you to "
                       "respond:\nUse metric units."))
      << system;
  const std::string opening = text_of(body["messages"][1]["content"]);
  EXPECT_NE(opening.find("\n<file path=\"global AGENTS.md\">\nAlways answer in British English.\n</file>"),
            std::string::npos)
      << opening;
  EXPECT_NE(opening.find("\n\nThe user's skills (SKILL.md folders they added)."), std::string::npos);
  EXPECT_NE(opening.find("\n- pdf-forms: Fill PDF forms\n- s00: Skill 0"), std::string::npos);
  EXPECT_NE(opening.find("\n- \u2026 7 more: read_skill id=catalog lists them"), std::string::npos)
      << opening;
  EXPECT_NE(opening.find("\n\n<skill name=\"skill-creator\">\nHelp the user write a skill"),
            std::string::npos);
  EXPECT_NE(opening.find("\n\n<skill name=\"pdf-forms\">\nFill it in.\n</skill>"), std::string::npos);
  // The catalogue comes before the called skills.
  EXPECT_LT(opening.find("The user's skills"), opening.find("Skills the user called in this message."));

  core_->ok("personal.update", {{"personalization", {{"enabled", false}, {"nickname", "Sam"}}}});
  core_->ok("personal.instructions_save", {{"text", ""}});
  const json plain = run("Just fix it");
  EXPECT_EQ(text_of(plain["messages"][0]["content"]).find("Personalization the user set"), std::string::npos);
  EXPECT_EQ(text_of(plain["messages"][1]["content"]).find("global AGENTS.md"), std::string::npos);
}

// Thousands of tiny rule files in deep folders: the project's part of the
// opening message stays within its budget, markup and notes included, and
// ends with one line counting what it could not list.
TEST_F(PersonalAgent, ManyRuleFilesKeepTheOpeningMessageSmall) {
  const auto deep = tmp_ / "ws" / ".tarn" / "rules" / std::string(200, 'd') / std::string(200, 'e');
  for (int i = 0; i < 1000; ++i) write_file(deep / (std::to_string(i) + ".md"), "x");
  const json body = run("Just fix it");
  const std::string opening = text_of(body["messages"][1]["content"]);
  EXPECT_LT(opening.size(), 32u * 1024) << opening.substr(0, 2000);
  EXPECT_NE(
      opening.find(" more project instruction files left out: project instructions are limited to 12288 "
                   "bytes]"),
      std::string::npos);
}

}  // namespace
}  // namespace personal_agent_test
