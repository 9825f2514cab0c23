// The approval gate's pure parts and the command network plan: the access a
// chat's command starts with, where the gate's lines go in a tool result,
// the permissions sentence of the agent's instructions, and the plan a
// sandboxed command's network is set up from.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/agent/approvals/access.hpp"
#include "tarn-engine/src/agent/approvals/gate.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/permissions/command_net.hpp"
#include "tarn-engine/src/permissions/permissions.hpp"
#include "tarn-engine/src/permissions/requests.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/engine_fixture.hpp"

namespace approvals_test {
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

// Builds the permissions the tests hand to default_access, permissions_guide and the gate. Policy
// and reviewer default to on_request and user, so a test names only what it varies: the access
// table sets just sandbox and network, while the review test passes auto_review as well.
api::RunPermissions perms(api::SandboxLevel sandbox, bool network,
                          api::ApprovalPolicy policy = api::ApprovalPolicy::on_request,
                          api::ApprovalsReviewer reviewer = api::ApprovalsReviewer::user) {
  return {.approval_policy = policy, .sandbox = sandbox, .reviewer = reviewer, .network = network};
}

TEST(Approvals, DefaultAccess) {
  using S = api::SandboxLevel;
  // Two hosts, so the restricted rows show that the list comes back whole and in order inside
  // EgressNetwork. The open rows are given the same list and must drop it.
  const std::vector<std::string> hosts = {"a.example", "b.example"};
  const SandboxPolicy open{.network = FullNetwork{}, .read_only = false};
  // `packages` is an argument of its own to default_access, not part of the run's permissions. In
  // the restricted rows it comes back as the second field of EgressNetwork: read_only with both
  // switches on gives {hosts, true} and read_only true, so the package switch counts there while
  // the network switch does not.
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
  // The head is the text through its first line feed; each line goes after it with a line feed of
  // its own, then the rest follows. With no lines the text stays byte for byte. An empty text has
  // an empty head that still gets its line feed, so {"a"} gives "\na\n".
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
    // Only the text may change: the two flags have to come back as they went in, both when false
    // and when true.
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
  // The sentences are compared whole, so a change of wording in permissions_guide has to be made
  // here too, down to the leading "\n- " and the space that joins one sentence to the next.
  const std::string read_only =
      "\n- Permissions: this chat is read only: commands see the project read-only, and every file edit asks "
      "the "
      "user first, so make few, deliberate edits.";
  const std::string write = "\n- Permissions: this chat is workspace write: you change the project freely.";
  const std::string never =
      " Nothing is asked in this chat: what the sandbox refuses fails, so work within it.";
  // Only the approver's name varies in this part. It follows the sandbox sentence when the policy
  // is on_request; with never, the `never` sentence takes its place, whoever the reviewer is.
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
  // Full access stands alone: neither the asking part nor the `never` sentence is added to it,
  // under either policy.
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
  // The network switch is off in each row, so the full access sentence about reaching the internet
  // follows from the sandbox level alone.
  for (const auto& c : cases)
    EXPECT_EQ(permissions_guide(perms(c.sandbox, false, c.policy, c.reviewer)), c.text)
        << static_cast<int>(c.sandbox) << static_cast<int>(c.policy);
}

class CommandNet : public tarn_test::EngineTest {};

// Two ways to a plan: a policy that is handed in comes back as it is, and with none the task's row
// in agent_runs decides.
TEST_F(CommandNet, APolicyIsThePlanAndATaskRunDecidesWithoutOne) {
  // Each kind of network appears here, with read_only both true and false, so a plan that lost or
  // changed either half would show. The task "t-none" has no row at this point, so a given policy
  // needs none.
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
  // The two rows differ only in task id and in packages, 0 and 1. Any difference between their
  // plans therefore comes from that one column, not from the toolchain, allow_exec or the state.
  tarn_test::sql(data(),
                 "INSERT INTO agent_runs (task_id, provider, endpoint, model_id, verified_at_ms, toolchain, "
                 "allow_exec, state, "
                 "created_at_ms, updated_at_ms, packages) VALUES ('t-off', 'p', 'e', 'm', 1, 'node', 1, "
                 "'RUNNING', 1, 1, 0), "
                 "('t-on', 'p', 'e', 'm', 1, 'node', 1, 'RUNNING', 1, 1, 1)");
  // Without a policy, a task with no row gets the same plan as one with packages off: no network,
  // project writable. Packages on gives an EgressNetwork with an empty host list and only its
  // package flag set.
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

// The gate itself, with the person played by a coroutine that answers the
// first pending request.
class Gate : public tarn_test::EngineTest {
 protected:
  // The base set-up runs first because the steps below use engine_. A failed ASSERT here keeps
  // googletest from running the test body, so no test reaches the gate with an empty task id.
  void SetUp() override {
    EngineTest::SetUp();
    // The reviewer reads the task's request: a real one.
    std::filesystem::create_directories(tmp_ / "ws");
    auto ws = run(engine_->workspaces().open_workspace((tmp_ / "ws").string()));
    ASSERT_TRUE(ws) << ws.error().message;
    api::TaskCreateRequest create{ws->workspace_id, "build", "c1"};
    auto task = run(engine_->tasks().create_task(create, nlohmann::json::object()));
    ASSERT_TRUE(task) << task.error().message;
    // The thread id is picked by hand and needs no chat behind it. The rules test reads chat rules
    // back under this same "th1", and uses "th2" as the chat that must not see them.
    ctx_.task_id = task->task_id;
    ctx_.thread_id = "th1";
  }
  // Answers the first request that waits, once, and keeps a copy of it.
  void answer_next(api::AgentRequestDecision decision) {
    // Everything the coroutine needs is a parameter, not a capture: parameters are kept in the
    // coroutine's frame, while captures would die with the lambda object when answer_next returns.
    // The two references point at the fixture's engine and seen_, which must outlive the run.
    auto answerer = [](tarn_engine::Engine& engine, api::AgentRequestDecision decision,
                       std::optional<api::AgentRequest>& seen) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
      // At most 2000 waits of 5 ms, about ten seconds. If no request turns up by then, the
      // coroutine ends without an answer and seen_ stays empty.
      for (int i = 0; i < 2000; ++i) {
        auto listed = engine.permissions().pending().list(std::nullopt);
        if (!listed.empty()) {
          // Copied before the answer goes out, so a test can look at the request as it stood while
          // waiting, with its review if it had one.
          seen = listed.front();
          api::AgentAnswerRequest answer;
          answer.request_id = listed.front().request_id;
          answer.decision = decision;
          (void)engine.permissions().pending().answer(answer);
          // One call answers one request, so a test calls answer_next again before each gate()
          // that will ask.
          co_return;
        }
        // Waiting on the timer suspends the coroutine rather than blocking the thread, which
        // leaves io_ free to run the gate that puts up the request.
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
    };
    // Cleared so that a request from an earlier call can't pass for this one when a test checks
    // seen_.
    seen_.reset();
    // Detached, so answer_next returns at once and the polling goes on while io_ runs. It has to
    // come before gate(), which waits for the decision: called after it, nobody would be there to
    // answer.
    boost::asio::co_spawn(io_, answerer(*engine_, decision, seen_), boost::asio::detached);
  }
  // Hands over the fixture's work_ on each call, so the review count carries on from one request
  // to the next within a test.
  tarn_engine::Result<tarn_engine::agent::approvals::GateOutcome> gate(
      api::AgentRequest request, const api::RunPermissions& permissions) {
    return run(tarn_engine::agent::approvals::gate(*engine_, std::move(request), ctx_, work_, permissions));
  }
  // Offers all four decisions, so a test may answer with whichever it needs. The command is a
  // fixed "x", which makes the prefix the only source of the words in the approval texts and saved
  // rules. An empty list still sets the prefix; a test that wants none resets it.
  api::AgentRequest command_request(std::vector<std::string> prefix) {
    auto r = tarn_engine::agent::approvals::request(
        ctx_, "c1", api::AgentRequestKind::command,
        {api::AgentRequestDecision::allow_once, api::AgentRequestDecision::allow_session,
         api::AgentRequestDecision::allow_always, api::AgentRequestDecision::deny});
    r.command = "x";
    r.prefix = std::move(prefix);
    return r;
  }

  tarn_engine::agent::RunCtx ctx_;
  tarn_engine::agent::Work work_;
  std::optional<api::AgentRequest> seen_;
};

// Once a run made fifty reviews, later requests go to the person unreviewed.
TEST_F(Gate, TheFiftyFirstRequestOfARunIsNotReviewed) {
  const auto reviewed = perms(api::SandboxLevel::workspace_write, false, api::ApprovalPolicy::on_request,
                              api::ApprovalsReviewer::auto_review);
  // Starting at 49 makes the next review the fiftieth without running the others.
  work_.auto_reviews = 49;
  answer_next(api::AgentRequestDecision::allow_once);
  auto fiftieth = gate(command_request({"ls"}), reviewed);
  ASSERT_TRUE(fiftieth) << fiftieth.error().message;
  EXPECT_EQ(work_.auto_reviews, 50u);
  ASSERT_TRUE(seen_);
  // The fiftieth is still reviewed, and the count goes from 49 to 50. The request reached the
  // person all the same, with the review attached to it.
  EXPECT_TRUE(seen_->review.has_value());

  answer_next(api::AgentRequestDecision::allow_once);
  auto later = gate(command_request({"ls"}), reviewed);
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(later->text, "Approved by the user: once.");
  // At 50 the count stands still and the request carries no review, yet the gate works as before:
  // the person's answer settles it.
  EXPECT_EQ(work_.auto_reviews, 50u);
  ASSERT_TRUE(seen_);
  EXPECT_FALSE(seen_->review.has_value());
}

// Rules from answers: words come back shell-quoted, a chat rule goes to the
// thread, a standing one to every chat; a prefix-less command is only once.
TEST_F(Gate, AnswersSaveTheirRules) {
  const auto asks = perms(api::SandboxLevel::workspace_write, false);
  answer_next(api::AgentRequestDecision::allow_session);
  auto session = gate(command_request({"git", "it's"}), asks);
  ASSERT_TRUE(session) << session.error().message;
  // `git` needs no quotes and stays bare. The quote inside "it's" is written by closing the quoted
  // part, adding an escaped quote and opening it again: 'it'\''s'.
  EXPECT_EQ(session->text, "Approved by the user for this chat: commands that start with `git 'it'\\''s'`.");
  answer_next(api::AgentRequestDecision::allow_always);
  auto always = gate(command_request({"npm", "view"}), asks);
  ASSERT_TRUE(always);
  EXPECT_EQ(always->text, "Approved by the user always: commands that start with `npm view`.");
  auto patterns = run(engine_->permissions().rules_of("th1", api::PermissionRuleKind::command));
  ASSERT_TRUE(patterns);
  // The order is part of the check: the standing rule comes before the chat's own, though it was
  // saved second. Words are stored as they were given; the shell quoting is only in the text.
  EXPECT_EQ(*patterns, (std::vector<std::vector<std::string>>{{"npm", "view"}, {"git", "it's"}}));
  auto other = run(engine_->permissions().rules_of("th2", api::PermissionRuleKind::command));
  EXPECT_EQ(*other, (std::vector<std::vector<std::string>>{{"npm", "view"}}));

  // An empty prefix and no prefix are different things: the helper sets an empty list, and the
  // reset takes it away.
  auto no_prefix = command_request({});
  no_prefix.prefix.reset();
  answer_next(api::AgentRequestDecision::allow_session);
  auto once = gate(no_prefix, asks);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->text, "Approved by the user: once.");
  EXPECT_FALSE(once->declined);
  // The answer was allow_session, but with no prefix there is nothing to make a rule of: the
  // approval holds once and the chat still has its two rules.
  patterns = run(engine_->permissions().rules_of("th1", api::PermissionRuleKind::command));
  EXPECT_EQ(patterns->size(), 2u);

  answer_next(api::AgentRequestDecision::deny);
  auto denied = gate(command_request({"rm"}), asks);
  // A refusal is a result, not an error: the gate succeeds with `declined` set and a text that
  // says how to go on.
  ASSERT_TRUE(denied);
  EXPECT_TRUE(denied->declined);
  EXPECT_EQ(
      denied->text,
      "Declined by the user. Do not try it again another way; continue without it, or say what you need.");
}

}  // namespace
}  // namespace approvals_test
