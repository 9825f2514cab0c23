// The automatic reviewer's pure parts: how its tool call's arguments read,
// the line the agent and the person see, and the context it is given (the
// app's task context dropped, each part cut to its byte budget).
#include "tarn-engine/src/permissions/review.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace review_test {
namespace {

namespace api = tarn_domain::api;
using api::AutoReviewStatus;
using nlohmann::json;
using namespace tarn_engine::permissions;

// Each case goes through parse_review and then review_line, so the line is built from the parsed
// review and not from the raw arguments. In the cases where the decision or the risk is missing or
// not a known lower-case word, the review is failed, has no risk and carries a fixed rationale.
TEST(Review, ArgumentsReadIntoAReviewAndItsLine) {
  const std::string long_reason(401, 'x');
  // The expected text is the first 401 bytes: 399 letters and one two-byte é, which makes 400
  // characters. A cut at 400 bytes would end inside that é and leave broken UTF-8.
  const std::string accents = std::string(399, 'a') + "\xc3\xa9\xc3\xa9";  // 401 characters, 403 bytes
  // risk and rationale are what the parsed review should hold, not what the arguments say: padding
  // is trimmed, a blank or non-string rationale becomes nullopt, and a failed review has no risk
  // even where the arguments gave a valid one.
  struct Case {
    std::string arguments;
    AutoReviewStatus status;
    std::optional<std::string> risk;
    std::optional<std::string> rationale;
    std::string line;
  } cases[] = {
      {R"({"decision":"approve","risk":"low","rationale":"Runs the tests."})", AutoReviewStatus::approved,
       "low", "Runs the tests.", "Auto-review approved (low risk): Runs the tests."},
      {R"({"decision":"approve","risk":"medium","rationale":"Fetches a package."})",
       AutoReviewStatus::approved, "medium", "Fetches a package.",
       "Auto-review approved (medium risk): Fetches a package."},
      // A high risk is never approved.
      {R"({"decision":"approve","risk":"high","rationale":"Deletes the home folder."})",
       AutoReviewStatus::denied, "high", "Deletes the home folder.",
       "Auto-review denied (high risk): Deletes the home folder."},
      {R"({"decision":"deny","risk":"medium","rationale":"  Sends the key out.\n"})",
       AutoReviewStatus::denied, "medium", "Sends the key out.",
       "Auto-review denied (medium risk): Sends the key out."},
      // A blank rationale is none.
      {R"({"decision":"deny","risk":"low","rationale":" \t "})", AutoReviewStatus::denied, "low",
       std::nullopt, "Auto-review denied (low risk): No reason was given."},
      {R"({"decision":"deny","risk":"low","rationale":7})", AutoReviewStatus::denied, "low", std::nullopt,
       "Auto-review denied (low risk): No reason was given."},
      {json({{"decision", "deny"}, {"risk", "low"}, {"rationale", long_reason}}).dump(),
       AutoReviewStatus::denied, "low", std::string(400, 'x'),
       "Auto-review denied (low risk): " + std::string(400, 'x')},
      // Cut by characters, not bytes.
      {json({{"decision", "deny"}, {"risk", "low"}, {"rationale", accents}}).dump(), AutoReviewStatus::denied,
       "low", accents.substr(0, 401), "Auto-review denied (low risk): " + accents.substr(0, 401)},
      // Unreadable: the rationale that was read is dropped.
      {"not json", AutoReviewStatus::failed, std::nullopt, "The reviewer's answer was unreadable.",
       "Auto-review could not decide: The reviewer's answer was unreadable."},
      {R"({"decision":"approve","rationale":"fine"})", AutoReviewStatus::failed, std::nullopt,
       "The reviewer's answer was unreadable.",
       "Auto-review could not decide: The reviewer's answer was unreadable."},
      {R"({"decision":"approve","risk":"LOW","rationale":"fine"})", AutoReviewStatus::failed, std::nullopt,
       "The reviewer's answer was unreadable.",
       "Auto-review could not decide: The reviewer's answer was unreadable."},
      {R"({"decision":"maybe","risk":"low","rationale":"fine"})", AutoReviewStatus::failed, std::nullopt,
       "The reviewer's answer was unreadable.",
       "Auto-review could not decide: The reviewer's answer was unreadable."},
      {R"({"risk":"low","rationale":"fine"})", AutoReviewStatus::failed, std::nullopt,
       "The reviewer's answer was unreadable.",
       "Auto-review could not decide: The reviewer's answer was unreadable."},
      {R"(["approve","low"])", AutoReviewStatus::failed, std::nullopt,
       "The reviewer's answer was unreadable.",
       "Auto-review could not decide: The reviewer's answer was unreadable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const api::AutoReview review = parse_review(c.arguments);
    EXPECT_EQ(review.status, c.status);
    EXPECT_EQ(review.risk, c.risk);
    EXPECT_EQ(review.rationale, c.rationale);
    // A missing rationale stays nullopt in the review; the words "No reason was given." come in
    // only when the line is written.
    EXPECT_EQ(review_line(review), c.line);
  }
}

// These reviews are built by hand and have no risk, so their lines have no "(... risk)" part. A
// timeout has wording of its own, while failed and in_progress share "could not decide".
TEST(Review, LinesOfReviewsTheModelDidNotGive) {
  EXPECT_EQ(review_line({AutoReviewStatus::timed_out, std::nullopt, "The reviewer did not answer in time."}),
            "Auto-review timed out: The reviewer did not answer in time.");
  EXPECT_EQ(review_line({AutoReviewStatus::failed, std::nullopt, "The reviewer could not reach a model."}),
            "Auto-review could not decide: The reviewer could not reach a model.");
  EXPECT_EQ(review_line({AutoReviewStatus::in_progress, std::nullopt, std::nullopt}),
            "Auto-review could not decide: No reason was given.");
}

// Sets only the ids and the kind. Command, host, destination, files and reason stay at their
// defaults, so a test that needs one sets it itself, and the cases without them check what the
// context says when they are absent.
api::AgentRequest of_kind(api::AgentRequestKind kind) {
  api::AgentRequest r;
  r.task_id = "task_1";
  r.thread_id = "thr_1";
  r.kind = kind;
  return r;
}

// The braces fill the fields by position, so the order here has to follow RunPermissions. Policy
// and reviewer are fixed; sandbox and network are the two values the expected permissions text
// varies with.
api::RunPermissions chat(api::SandboxLevel sandbox, bool network) {
  return {api::ApprovalPolicy::on_request, sandbox, api::ApprovalsReviewer::auto_review, network};
}

TEST(Review, ContextNamesTheRequestPermissionsActionAndReason) {
  api::AgentRequest command = of_kind(api::AgentRequestKind::command);
  command.command = "git clone https://example.com/r.git";
  command.reason = "The task needs the library.";
  // The user's text is cut at the app's separator: only "Add the parser." is left between the
  // fences. The action line speaks of internet access while the permissions line says it is off,
  // because one tells what is asked for and the other what the chat has.
  EXPECT_EQ(review_context("Add the parser.\n\n---\nTask context from the app:\nsecret-ish notes",
                           chat(api::SandboxLevel::workspace_write, false), command),
            "User's request (verbatim, may be cut):\n<<<\nAdd the parser.\n>>>\n\n"
            "Chat permissions: workspace write, internet off.\n\n"
            "Action:\nRun this command in the sandbox with internet access:\ngit clone "
            "https://example.com/r.git\n\n"
            "Agent's reason (untrusted):\n<<<\nThe task needs the library.\n>>>");

  // permissions_text is without its full stop, which the comparison adds; action is everything
  // between the "Action:" heading and the agent's reason.
  struct Case {
    api::AgentRequest request;
    api::RunPermissions permissions;
    std::string permissions_text;
    std::string action;
  };
  // Three requests, each with one piece less: with a destination the context names x.test:8443,
  // with only a host x.test, and with neither a question mark.
  api::AgentRequest network = of_kind(api::AgentRequestKind::network);
  network.command = "curl https://x.test:8443/";
  network.host = "x.test";
  network.destination = "x.test:8443";
  api::AgentRequest host_only = network;
  host_only.destination.reset();
  api::AgentRequest no_target = host_only;
  no_target.host.reset();
  api::AgentRequest edit = of_kind(api::AgentRequestKind::file_change);
  // Path, kind of change, lines added, lines removed: the first entry reads "- edit src/a.py (+3
  // -1)" in the context.
  edit.files = {{"src/a.py", "edit", 3, 1}, {"old.txt", "delete", 0, 12}};
  const Case cases[] = {
      {command, chat(api::SandboxLevel::read_only, false),
       "read only (the project is read-only for commands; edits need approval)",
       "Run this command in the sandbox with internet access and write access to the project:\n"
       "git clone https://example.com/r.git"},
      {of_kind(api::AgentRequestKind::command), chat(api::SandboxLevel::workspace_write, true),
       "workspace write, internet on", "Run this command in the sandbox with internet access:\n"},
      {network, chat(api::SandboxLevel::full_access, true), "full access",
       "Let a command connect to x.test:8443 (not on the allowlist). The command:\ncurl "
       "https://x.test:8443/"},
      {host_only, chat(api::SandboxLevel::workspace_write, false), "workspace write, internet off",
       "Let a command connect to x.test (not on the allowlist). The command:\ncurl https://x.test:8443/"},
      {no_target, chat(api::SandboxLevel::workspace_write, false), "workspace write, internet off",
       "Let a command connect to ? (not on the allowlist). The command:\ncurl https://x.test:8443/"},
      {edit, chat(api::SandboxLevel::read_only, false),
       "read only (the project is read-only for commands; edits need approval)",
       "Edit files in a read-only chat:\n- edit src/a.py (+3 -1)\n- delete old.txt (+0 -12)"},
      {of_kind(api::AgentRequestKind::question), chat(api::SandboxLevel::workspace_write, false),
       "workspace write, internet off", "Ask the user a question"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Only the first case's request carries a reason, set above; the others expect "(none given)"
    // between the fences.
    EXPECT_EQ(review_context("Do it.", c.permissions, c.request),
              "User's request (verbatim, may be cut):\n<<<\nDo it.\n>>>\n\nChat permissions: " +
                  c.permissions_text + ".\n\nAction:\n" + c.action +
                  "\n\nAgent's reason (untrusted):\n<<<\n" +
                  (c.request.reason ? *c.request.reason : "(none given)") + "\n>>>");
  }
}

// Each part is cut at a character boundary at or before its budget, with
// "…" after it; a part within its budget is kept whole.
TEST(Review, ContextPartsAreCutToTheirBudgets) {
  // Gives the text between the first open marker and the next close marker. Both have to occur in
  // the context. The search for close starts behind open, because the same >>> fence ends both the
  // user's text and the reason.
  const auto part = [](const std::string& context, const std::string& open, const std::string& close) {
    const auto from = context.find(open) + open.size();
    return context.substr(from, context.find(close, from) - from);
  };
  // The action's second line on.
  const auto command_of = [&](const std::string& context) {
    // The action ends at the blank line before the agent's reason. Its first line is the sentence
    // that introduces the command and is skipped, so that only the command's bytes are compared.
    const std::string action = part(context, "Action:\n", "\n\nAgent's");
    return action.substr(action.find('\n') + 1);
  };
  const std::string euro = "\xe2\x82\xac";  // three bytes
  // The command's budget depends on the kind of request: 4000 bytes for a command to run, 2000 for
  // one that wants to connect.
  struct Case {
    api::AgentRequestKind kind;
    std::size_t budget;
  } cases[] = {{api::AgentRequestKind::command, 4000}, {api::AgentRequestKind::network, 2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    api::AgentRequest r = of_kind(c.kind);
    r.host = "h.test";
    r.command = std::string(c.budget, 'c');
    std::string context = review_context("x", chat(api::SandboxLevel::workspace_write, false), r);
    EXPECT_EQ(command_of(context), std::string(c.budget, 'c'));
    // One byte over: the euro sign that would straddle the budget goes whole.
    r.command = std::string(c.budget - 2, 'c') + euro;
    context = review_context("x", chat(api::SandboxLevel::workspace_write, false), r);
    // For the budget of 4000, 3998 letters and the three-byte sign make 4001 bytes. A cut at 4000
    // falls inside the sign, so it moves back to 3998. The ellipsis is added on top of the budget
    // and not counted in it.
    EXPECT_EQ(command_of(context), std::string(c.budget - 2, 'c') + "…");
  }

  api::AgentRequest r = of_kind(api::AgentRequestKind::question);
  r.reason = std::string(598, 'r') + euro;
  // 2999 + 3 = 3002 bytes against a budget of 3000, so the cut falls after the sign's first byte.
  // The reason has 598 + 3 = 601 bytes against 600, and its cut falls after the second byte. Both
  // must go back to the start of the sign.
  const std::string asked = std::string(2999, 'u') + euro;
  const std::string context = review_context(asked, chat(api::SandboxLevel::workspace_write, false), r);
  EXPECT_EQ(part(context, "may be cut):\n<<<\n", "\n>>>"), std::string(2999, 'u') + "…");
  EXPECT_EQ(part(context, "(untrusted):\n<<<\n", "\n>>>"), std::string(598, 'r') + "…");
  // At exactly 600 bytes the reason is kept whole, even beside a user's text that fills its own
  // 3000: the budgets are separate.
  r.reason = std::string(600, 'r');
  EXPECT_EQ(part(review_context(std::string(3000, 'u'), chat(api::SandboxLevel::workspace_write, false), r),
                 "(untrusted):\n<<<\n", "\n>>>"),
            std::string(600, 'r'));
}

// An action whose command review_context would cut is not the reviewer's to
// judge; one within its budget is, whatever else is long.
TEST(Review, ItSeesTheWholeActionOrDoesNotReview) {
  // The limits are the command budgets of the test above, 4000 and 2000, and have to move with
  // them: if review_sees_whole allowed more than review_context keeps, the reviewer would decide
  // on a command with its end missing.
  struct Case {
    api::AgentRequestKind kind;
    std::size_t command_bytes;
    bool whole;
  } cases[] = {
      {api::AgentRequestKind::command, 4000, true}, {api::AgentRequestKind::command, 4001, false},
      {api::AgentRequestKind::network, 2000, true}, {api::AgentRequestKind::network, 2001, false},
      {api::AgentRequestKind::command, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command_bytes);
    api::AgentRequest r = of_kind(c.kind);
    r.host = "h.test";
    // Zero bytes leaves the command unset, which counts as whole.
    if (c.command_bytes > 0) r.command = std::string(c.command_bytes, 'c');
    r.reason = std::string(600, 'r');
    EXPECT_EQ(review_sees_whole(r), c.whole);
  }
  api::AgentRequest edit = of_kind(api::AgentRequestKind::file_change);
  // One path as long as the largest command budget: a file change has no command, and the length
  // of its paths does not count.
  edit.files = {{std::string(4000, 'p'), "edit", 1, 1}};
  EXPECT_TRUE(review_sees_whole(edit));
  // REVIEW_TOO_LONG serves as the rationale of a failed review, so it has to read as a sentence
  // after "could not decide:".
  EXPECT_EQ(review_line({AutoReviewStatus::failed, std::nullopt, std::string(REVIEW_TOO_LONG)}),
            "Auto-review could not decide: This command is too long to review automatically.");
}

TEST(Review, ThePromptAndTheToolAreTheReviewersOwn) {
  // The size counts bytes, so an edit that changes the prompt's length fails here even where its
  // start and end stay the same.
  EXPECT_EQ(REVIEWER_PROMPT.size(), 1785u);
  EXPECT_EQ(std::count(REVIEWER_PROMPT.begin(), REVIEWER_PROMPT.end(), '\n'), 8);
  EXPECT_FALSE(REVIEWER_PROMPT.ends_with('\n'));
  EXPECT_TRUE(REVIEWER_PROMPT.starts_with("You review one action an AI coding agent wants to take"));
  EXPECT_TRUE(
      REVIEWER_PROMPT.ends_with("Answer only by calling review_decision, with a rationale of one or two "
                                "short sentences the user will read."));
  // Compared as parsed JSON, so spacing and key order do not matter, but the order within enum and
  // required does. The enum words are the ones parse_review accepts; a word renamed only in the
  // tool would come back as an unreadable answer.
  EXPECT_EQ(review_tool(), json::parse(R"({"type":"function","function":{"name":"review_decision",
      "description":"Your decision about the action.","parameters":{"type":"object","properties":{
      "decision":{"type":"string","enum":["approve","deny"]},
      "risk":{"type":"string","enum":["low","medium","high"]},
      "rationale":{"type":"string","description":"One or two short sentences for the user."}},
      "required":["decision","risk","rationale"],"additionalProperties":false}}})"));
}

}  // namespace
}  // namespace review_test
