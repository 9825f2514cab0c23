// The automatic reviewer's model call on a real engine against the scripted
// provider: what it sends, how each kind of answer (or none) becomes a
// review, the status it shows while it runs, and that only the limit, not
// the run's cancellation, stops it.
#include "tarn-engine/src/agent/approvals/auto_review.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "domain/api/credentials.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/permissions/review.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/engine_fixture.hpp"

namespace auto_review_test {
namespace {

namespace api = tarn_domain::api;
using nlohmann::json;
using tarn_test::Reply;
using tarn_test::agent_e2e::answer;
using tarn_test::agent_e2e::call;
using tarn_test::agent_e2e::finish;

constexpr const char* TASK_ROWS = R"sql(
INSERT INTO workspaces(id, root_path, name, created_at_ms, last_opened_at_ms) VALUES ('ws', '/w', 'w', 0, 0);
INSERT INTO snapshots(id, workspace_id, manifest_digest, source, created_at_ms, info) VALUES ('sn', 'ws', 'd', 's', 0, '{}');
INSERT INTO tasks(id, workspace_id, snapshot_id, user_request, state, state_version, attempt_epoch, execution_owner,
                  image, created_at_ms, updated_at_ms, deadline_at_ms)
  VALUES ('t', 'ws', 'sn', 'Add the parser.' || char(10) || char(10) || '---' || char(10) ||
          'Task context from the app:' || char(10) || 'open files', 'RUNNING', 1, 1, 'o', 'i', 0, 0, 0);
)sql";

// Long enough for an answer on a loaded machine, short enough for the stall.
constexpr const char* REVIEW_WAIT_MS = "1500";

class AutoReview : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TARN_TEST_REVIEW_WAIT_MS", REVIEW_WAIT_MS, 1);
    tarn_engine::util::enable_test_knobs();
    auto e = tarn_test::open_engine(io_, tmp_ / "data", provider_.server.base_url());
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
    tarn_test::sql(tmp_ / "data", TASK_ROWS);
    ctx_.task_id = "t";
    ctx_.thread_id = "thr";
    work_.turns = 3;
    request_.task_id = "t";
    request_.thread_id = "thr";
    request_.kind = api::AgentRequestKind::command;
    request_.command = "git clone https://example.com/r.git";
    request_.reason = "The task needs the library.";
  }
  void TearDown() override { engine_.reset(); }
  void store_key() {
    auto set = tarn_test::run_async(io_, engine_->credentials().set_credential("openrouter", "sk-or-test"));
    ASSERT_TRUE(set) << set.error().message;
  }
  api::AutoReview review() {
    auto r = tarn_test::run_async(
        io_, tarn_engine::agent::approvals::auto_review(*engine_, request_, permissions_, ctx_, work_));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : api::AutoReview{};
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    const std::string rows = tarn_test::agent_e2e::column_of(
        tmp_ / "data",
        "SELECT json_extract(payload, '$.turn') || ':' || json_extract(payload, '$.text') FROM events "
        "WHERE json_extract(payload, '$.type') = 'agent_delta' AND json_extract(payload, '$.kind') = "
        "'status' ORDER BY seq");
    std::string_view rest = rows;
    while (!rest.empty()) {
      const auto bar = rest.find('|');
      out.emplace_back(rest.substr(0, bar));
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    return out;
  }

  boost::asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-auto-review"};
  tarn_test::ProviderThread provider_;
  std::shared_ptr<tarn_engine::Engine> engine_;
  tarn_engine::agent::RunCtx ctx_;
  tarn_engine::agent::Work work_;
  api::AgentRequest request_;
  api::RunPermissions permissions_{api::ApprovalPolicy::on_request, api::SandboxLevel::workspace_write,
                                   api::ApprovalsReviewer::auto_review, false};
};

// Plain text of the reviewer's own model (an answer naming another model is
// refused by the client).
std::string text(const std::string& t) {
  return json({{"model", tarn_engine::permissions::REVIEW_MODEL},
               {"choices", json::array({{{"index", 0}, {"delta", {{"content", t}}}}})}})
      .dump();
}

std::string decision(const std::string& id, const char* d, const char* risk, const char* why, int index = 0) {
  return call(id, "review_decision", {{"decision", d}, {"risk", risk}, {"rationale", why}}, index);
}

TEST_F(AutoReview, EachAnswerBecomesAReviewAndOnlyOneCallIsMadeEach) {
  store_key();
  Reply stalled;
  stalled.stall_before_headers = true;
  Reply failing = Reply::json(500, R"({"error":{"message":"upstream broke"}})");
  struct Case {
    const char* name;
    Reply reply;
    api::AutoReviewStatus status;
    std::string line;
  } cases[] = {
      {"approve, low",
       answer(
           {decision("r1", "approve", "low", "Clones a public repository."), finish("tool_calls", 10, 1, 0)}),
       api::AutoReviewStatus::approved, "Auto-review approved (low risk): Clones a public repository."},
      {"approve, high",
       answer({decision("r1", "approve", "high", "Could leak the key."), finish("tool_calls", 10, 1, 0)}),
       api::AutoReviewStatus::denied, "Auto-review denied (high risk): Could leak the key."},
      {"unreadable",
       answer({call("r1", "review_decision", {{"decision", "approve"}}), finish("tool_calls", 10, 1, 0)}),
       api::AutoReviewStatus::failed, "Auto-review could not decide: The reviewer's answer was unreadable."},
      {"arguments not an object",
       answer({call("r1", "review_decision", "approve"), finish("tool_calls", 10, 1, 0)}),
       api::AutoReviewStatus::failed, "Auto-review could not decide: The reviewer's answer was unreadable."},
      {"no call", answer({text("Looks fine to me."), finish("stop", 10, 1, 0)}),
       api::AutoReviewStatus::failed, "Auto-review could not decide: The reviewer gave no decision."},
      {"other tool first",
       answer({call("r0", "read_file", {{"path", "a"}}, 0),
               decision("r1", "deny", "medium", "Not needed.", 1), finish("tool_calls", 10, 1, 0)}),
       api::AutoReviewStatus::denied, "Auto-review denied (medium risk): Not needed."},
      {"call failed", failing, api::AutoReviewStatus::failed,
       "Auto-review could not decide: The reviewer's model call failed."},
      {"stall", stalled, api::AutoReviewStatus::timed_out,
       "Auto-review timed out: The reviewer did not answer in time."},
  };
  std::size_t calls = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.server.on("/chat/completions", c.reply);
    const api::AutoReview r = review();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(tarn_engine::permissions::review_line(r), c.line);
    EXPECT_EQ(provider_.server.count("/chat/completions"), ++calls);
  }
}

TEST_F(AutoReview, TheCallSendsThePromptTheContextAndTheOneTool) {
  store_key();
  provider_.server.on("/chat/completions",
                      answer({decision("r1", "approve", "low", "Fine."), finish("tool_calls", 10, 1, 0)}));
  // The run's own cancellation does not stop a review.
  ctx_.cancel.cancel();
  EXPECT_EQ(review().status, api::AutoReviewStatus::approved);

  const auto requests = provider_.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "deepseek/deepseek-v4.1-flash-1017");
  EXPECT_EQ(body["max_tokens"], 800);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0],
            json({{"role", "system"}, {"content", tarn_engine::permissions::REVIEWER_PROMPT}}));
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), 1785u);
  EXPECT_EQ(body["messages"][1]["role"], "user");
  // The task's request without the app's context.
  EXPECT_EQ(body["messages"][1]["content"],
            tarn_engine::permissions::review_context("Add the parser.", permissions_, request_));
  ASSERT_EQ(body["tools"].size(), 1u);
  EXPECT_EQ(body["tools"][0], tarn_engine::permissions::review_tool());
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-or-test");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"3:Auto-reviewing", "3:"}));
}

TEST_F(AutoReview, WithoutAKeyNoCallIsMadeAndTheReviewFails) {
  const api::AutoReview r = review();
  EXPECT_EQ(r.status, api::AutoReviewStatus::failed);
  EXPECT_EQ(tarn_engine::permissions::review_line(r),
            "Auto-review could not decide: The reviewer could not reach a model.");
  EXPECT_EQ(provider_.server.count("/chat/completions"), 0u);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"3:Auto-reviewing", "3:"}));
}

TEST_F(AutoReview, AnUnknownTaskIsTheOnlyFailure) {
  store_key();
  ctx_.task_id = "no-such-task";
  auto r = tarn_test::run_async(
      io_, tarn_engine::agent::approvals::auto_review(*engine_, request_, permissions_, ctx_, work_));
  ASSERT_FALSE(r);
  EXPECT_EQ(provider_.server.count("/chat/completions"), 0u);
}

}  // namespace
}  // namespace auto_review_test
