// What a run is given of the person through the real binary and the scripted
// provider: the personalization paragraph in its system prompt, the global
// instructions, the catalogue of their skills and the skills their message
// calls in its opening message.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/agent_e2e.hpp"

namespace {

using namespace tarn_test::agent_e2e;
using nlohmann::json;

// A message's text, whether its content is a string or a list of parts.
std::string text_of(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  for (const auto& part : content)
    if (part.contains("text")) out += part["text"].get<std::string>();
  return out;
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

}  // namespace
