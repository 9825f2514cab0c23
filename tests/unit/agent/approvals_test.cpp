// The approval gate's pure parts and the command network plan: the access a
// chat's command starts with, where the gate's lines go in a tool result,
// the permissions sentence of the agent's instructions, and the plan a
// sandboxed command's network is set up from.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "tarn-engine/src/agent/approvals/access.hpp"
#include "tarn-engine/src/permissions/command_net.hpp"
#include "tests/support/engine_fixture.hpp"

namespace {

namespace api = tarn_domain::api;
using tarn_engine::agent::ToolOutcome;
using tarn_engine::agent::approvals::default_access;
using tarn_engine::agent::approvals::permissions_guide;
using tarn_engine::agent::approvals::with_lines;
using tarn_engine::permissions::EgressNetwork;
using tarn_engine::permissions::FullNetwork;
using tarn_engine::permissions::NoNetwork;
using tarn_engine::permissions::SandboxPolicy;

api::RunPermissions perms(api::SandboxLevel sandbox, bool network,
                          api::ApprovalPolicy policy = api::ApprovalPolicy::on_request,
                          api::ApprovalsReviewer reviewer = api::ApprovalsReviewer::user) {
  return {.approval_policy = policy, .sandbox = sandbox, .reviewer = reviewer, .network = network};
}

TEST(Approvals, DefaultAccess) {
  using S = api::SandboxLevel;
  const std::vector<std::string> hosts = {"a.example", "b.example"};
  const SandboxPolicy open{.network = FullNetwork{}, .read_only = false};
  struct Case {
    S sandbox;
    bool network, packages;
    SandboxPolicy policy;
  } cases[] = {
      // Read-only never opens the network, whatever the switch says.
      {S::read_only, false, false, {EgressNetwork{hosts, false}, true}},
      {S::read_only, true, true, {EgressNetwork{hosts, true}, true}},
      {S::workspace_write, false, false, {EgressNetwork{hosts, false}, false}},
      {S::workspace_write, false, true, {EgressNetwork{hosts, true}, false}},
      // The network switch opens it: nothing is left for a proxy to refuse.
      {S::workspace_write, true, false, open},
      {S::workspace_write, true, true, open},
      {S::full_access, false, false, open},
      {S::full_access, true, true, open},
  };
  for (const auto& c : cases)
    EXPECT_EQ(default_access(perms(c.sandbox, c.network), c.packages, hosts), c.policy)
        << static_cast<int>(c.sandbox) << c.network << c.packages;
}

TEST(Approvals, LinesGoUnderTheStatusLine) {
  struct Case {
    std::vector<std::string> lines;
    std::string text, out;
  } cases[] = {
      {{}, "exit code 0\nout\n", "exit code 0\nout\n"},
      {{"Allowed by a saved rule."}, "exit code 0\nout\n", "exit code 0\nAllowed by a saved rule.\nout\n"},
      {{"a", "b"}, "exit code 1\n", "exit code 1\na\nb\n"},
      // No line feed: the whole text is the head and the lines end the text.
      {{"a", "b"}, "edited", "edited\na\nb\n"},
      {{"a"}, "", "\na\n"},
  };
  for (const auto& c : cases) {
    for (bool ok : {false, true}) {
      const ToolOutcome out = with_lines(c.lines, ToolOutcome{c.text, ok, ok});
      EXPECT_EQ(out.text, c.out) << c.text;
      EXPECT_EQ(out.ok, ok);
      EXPECT_EQ(out.ends_turn, ok);
    }
  }
}

TEST(Approvals, PermissionsGuide) {
  using S = api::SandboxLevel;
  using P = api::ApprovalPolicy;
  using R = api::ApprovalsReviewer;
  const std::string read_only =
      "\n- Permissions: this chat is read only: commands see the project read-only, and every file edit asks "
      "the "
      "user first, so make few, deliberate edits.";
  const std::string write = "\n- Permissions: this chat is workspace write: you change the project freely.";
  const std::string never =
      " Nothing is asked in this chat: what the sandbox refuses fails, so work within it.";
  auto asks = [](const std::string& who) {
    return " When a command needs the internet (git clone, curl, a download that is not a package install), "
           "call "
           "run_command with sandbox_permissions \"require_escalated\", a one-sentence justification and a "
           "prefix_rule; " +
           who +
           " approves it first. A declined request means: do not try it again another way; continue without "
           "it, "
           "or say what you need.";
  };
  const std::string full =
      "\n- Permissions: this chat is full access: commands reach the internet and nothing asks the user.";
  struct Case {
    S sandbox;
    P policy;
    R reviewer;
    std::string text;
  } cases[] = {
      {S::read_only, P::on_request, R::user, read_only + asks("the user")},
      {S::read_only, P::never, R::auto_review, read_only + never},
      {S::workspace_write, P::on_request, R::auto_review, write + asks("a reviewer (or the user)")},
      {S::workspace_write, P::never, R::user, write + never},
      {S::full_access, P::on_request, R::auto_review, full},
      {S::full_access, P::never, R::user, full},
  };
  for (const auto& c : cases)
    EXPECT_EQ(permissions_guide(perms(c.sandbox, false, c.policy, c.reviewer)), c.text)
        << static_cast<int>(c.sandbox) << static_cast<int>(c.policy);
}

class CommandNet : public tarn_test::EngineTest {};

TEST_F(CommandNet, APolicyIsThePlanAndATaskRunDecidesWithoutOne) {
  const SandboxPolicy given[] = {
      {NoNetwork{}, true},
      {EgressNetwork{{"a.example"}, false}, true},
      {EgressNetwork{{}, true}, false},
      {FullNetwork{}, false},
      {FullNetwork{}, true},
  };
  for (const auto& policy : given) {
    auto plan = run(tarn_engine::permissions::command_net(*engine_, "t-none", policy));
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(*plan, policy);
  }
  tarn_test::sql(data(),
                 "INSERT INTO agent_runs (task_id, provider, endpoint, model_id, verified_at_ms, toolchain, "
                 "allow_exec, state, "
                 "created_at_ms, updated_at_ms, packages) VALUES ('t-off', 'p', 'e', 'm', 1, 'node', 1, "
                 "'RUNNING', 1, 1, 0), "
                 "('t-on', 'p', 'e', 'm', 1, 'node', 1, 'RUNNING', 1, 1, 1)");
  struct Case {
    const char* task;
    SandboxPolicy plan;
  } cases[] = {
      {"t-none", {NoNetwork{}, false}},
      {"t-off", {NoNetwork{}, false}},
      {"t-on", {EgressNetwork{{}, true}, false}},
  };
  for (const auto& c : cases) {
    auto plan = run(tarn_engine::permissions::command_net(*engine_, c.task, std::nullopt));
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(*plan, c.plan) << c.task;
  }
}

}  // namespace
