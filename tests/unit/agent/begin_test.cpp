// The opening conversation of real runs: the whole opening message of a
// plain run, and a retried long-build turn whose retry note follows the
// long-build note and whose steering messages follow as their own items.
#include "tarn-engine/src/agent/approvals/access.hpp"
#include "tarn-engine/src/agent/context/opening.hpp"
#include "tests/unit/agent/turn_fixture.hpp"

namespace turn_test {
namespace begin_test {
namespace {

// Lets a real run start against a scripted model that says one word and finishes, so the run ends
// by itself and the stored conversation can be read back.
class BeginTest : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    provider_.on("/chat/completions", answer({say("done"), finish("stop", 1, 1, 0)}));
  }
  // Starts the run in the fixture's workspace and waits until it has ended, because the
  // conversation is read from the database afterwards. It returns a value, so it can only use
  // EXPECT: a failed start is reported and yields an empty id, for which user_texts finds nothing.
  std::string start_with(AgentStartRequest r) {
    r.workspace_id = ws_;
    auto info = run(engine_->agent_runs().start_agent(r, tarn_domain::json::to_value(r)));
    EXPECT_TRUE(info) << (info ? "" : info.error().message);
    running_ = info ? info->task_id : "";
    until([&] { return !engine_->agent_runs().is_running(running_); });
    return running_;
  }
  // Ordered by seq, so the first text is the opening message and later user items follow in the
  // order they were stored.
  std::vector<std::string> user_texts(const std::string& id) {
    return column("SELECT json_extract(item, '$.text') FROM conversation_items WHERE task_id = '" + id +
                  "' AND json_extract(item, '$.role') = 'user' ORDER BY seq");
  }
};

TEST_F(BeginTest, APlainRunOpensWithItsRequestAndTaskContext) {
  AgentStartRequest r;
  r.user_request = "add a greeting";
  r.client_command_id = "b1";
  r.toolchain = tarn_domain::api::Toolchain::shell;
  r.context_mode = tarn_domain::api::ContextMode::baseline;
  // Accounts for the sentence "Running commands is disabled for this task." in the expected
  // message.
  r.allow_exec = false;
  const auto id = start_with(r);
  // The image is read back from the run's own row, so the test does not depend on which one the
  // set-up uses for shell.
  const auto image = text("SELECT image FROM sandbox_workspaces WHERE task_id = '" + id + "'");
  auto texts = user_texts(id);
  ASSERT_FALSE(texts.empty());
  // Compares the whole message, so a changed word, line or order in the opening has to be changed
  // here too.
  EXPECT_EQ(texts[0],
            "add a greeting\n\n---\nTask context from the app:\n- Sandbox toolchain: shell (" + image +
                "), no network. Running commands is disabled for this task.\n- Verification the app runs "
                "when you finish: none found (no test.sh)\n- Files (1 total):\n"
                "README.md\nCore-owned delivery contract: build and real tests must pass. Environment "
                "failures are UNVERIFIED, never success.\n");
}

// A request that asks for a plan gets the plan-mode note and, being read-only,
// not the permissions line; any other request the other way round.
TEST_F(BeginTest, APlanRequestOpensWithThePlanNoteInsteadOfThePermissions) {
  tarn_domain::api::RunPermissions permissions;
  // Built by the same function from the same permissions the request carries, so the test follows
  // the guide's wording and does not repeat it.
  const std::string guide = tarn_engine::agent::approvals::permissions_guide(permissions);
  // An empty guide would be found at position 0 of any text, and the checks for its presence below
  // would mean nothing.
  ASSERT_FALSE(guide.empty());
  struct Case {
    const char* request;
    bool plan;
  };
  int n = 0;
  // The third case differs from the first only in its small "p" and must count as an ordinary
  // request: the prefix is matched by case.
  for (const Case c : {Case{"Plan mode: add a greeting", true}, Case{"add a greeting", false},
                       Case{"plan mode: add a greeting", false}}) {
    AgentStartRequest r;
    r.user_request = c.request;
    // Gives the three starts the separate command ids p1, p2 and p3.
    r.client_command_id = "p" + std::to_string(++n);
    r.context_mode = tarn_domain::api::ContextMode::baseline;
    r.permissions = permissions;
    const auto texts = user_texts(start_with(r));
    ASSERT_FALSE(texts.empty()) << c.request;
    // Comparing with the flag tests both directions at once: the note must be there for a plan and
    // absent otherwise. The guide below is held to the opposite.
    EXPECT_EQ(texts[0].find("\n- Plan mode: this run is read-only.") != std::string::npos, c.plan)
        << c.request;
    EXPECT_EQ(texts[0].find(guide) != std::string::npos, !c.plan) << c.request;
  }
}

// The trigger rewrites run_options as soon as the run's row is inserted, so an ordinary start is
// read as a retry of t0 with a changed request and two steering messages.
TEST_F(BeginTest, ARetriedLongBuildTurnEndsWithItsRetryNoteThenReplaysSteers) {
  // The retry's version link, as a retry start stores it.
  sql("CREATE TRIGGER as_retry AFTER INSERT ON agent_runs BEGIN UPDATE agent_runs SET run_options = "
      "'{\"version\":{\"of\":\"t0\",\"change\":\"make it blue\",\"steers\":[\"first\",\"second\"]}}' WHERE "
      "task_id = "
      "NEW.task_id; END");
  AgentStartRequest r;
  r.user_request = "build a game";
  r.client_command_id = "b2";
  // The build profile is what brings in the long-build note that the expected ending starts with.
  r.profile = tarn_domain::api::AgentProfile::build;
  r.context_mode = tarn_domain::api::ContextMode::baseline;
  const auto id = start_with(r);
  auto texts = user_texts(id);
  ASSERT_GE(texts.size(), 3u);
  // The retry line comes last, directly after the long-build note, so the check on the ending
  // fixes their order as well as their text.
  const std::string tail = std::string(tarn_engine::agent::opening::long_build_note()) +
                           "\n- The user asked for this answer again, changed like this: make it blue";
  EXPECT_TRUE(texts[0].starts_with("build a game\n\n---\n")) << texts[0].substr(0, 100);
  EXPECT_TRUE(texts[0].ends_with(tail)) << texts[0].substr(texts[0].size() - 200);
  // Each steer is an item of its own, in the order of the stored list, and carries the same
  // lead-in; neither is merged into the opening message.
  EXPECT_EQ(texts[1], "The user adds, while you work: first");
  EXPECT_EQ(texts[2], "The user adds, while you work: second");
}

}  // namespace
}  // namespace begin_test
}  // namespace turn_test
