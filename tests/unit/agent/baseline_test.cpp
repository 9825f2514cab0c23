// The baseline check's note from the check results, its once-per-run rule and
// the code it selects for a failure; the tail of a long operation's output.
#include "tarn-engine/src/agent/turns/baseline.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/output_tail.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/engine_fixture.hpp"

namespace baseline_test {
namespace {

namespace api = tarn_domain::api;
using api::CheckOutcome;
using tarn_engine::Engine;
using tarn_engine::Result;
using namespace tarn_engine::agent;

// Each expected note in this file starts with this text and goes straight on with the outcome's
// name, so the space after the arrow matters. The bracket opened here is closed by the "]" that
// ends a note.
const std::string HEAD = "\n\n[Note from the app: before your first change it ran pytest -q \u2192 ";
// Starts with a space because it follows the full stop of the load-failure sentence directly. The
// adjacent literals join into one line with no breaks.
const std::string ADVICE =
    " This sandbox cannot run them as they are: do not set up their test runner, which rarely works here and "
    "costs "
    "the user. A quick, focused check that needs a package or two is still worth it; otherwise check the "
    "change by "
    "reading it and the tests that cover it.";
// The line ends in a newline that the note must drop: the expected text has the line followed by a
// full stop.
const std::string NO_MODULE = "E   ModuleNotFoundError: No module named 'app'\n";

// Counts each test as failed, so ran(4) is a summary in which tests ran and none passed.
api::TestSummary ran(std::uint32_t total) {
  api::TestSummary s;
  s.total = total;
  s.failed = total;
  return s;
}

// Splits the total, so passing(4, 1) has 1 passed and 3 failed. The subtraction is unsigned, so
// passed must not exceed total.
api::TestSummary passing(std::uint32_t total, std::uint32_t passed) {
  api::TestSummary s = ran(total);
  s.passed = passed;
  s.failed = total - passed;
  return s;
}

TEST(BaselineNote, FromTheCheckResult) {
  // Pins the joined length, so a space lost or doubled where two literal pieces meet stops the
  // test here, before the long notes are compared.
  ASSERT_EQ(ADVICE.size(), 259u);
  // 5000 filler bytes, a newline and a 37-byte line make 5038 bytes, longer than both tails. The
  // 4096-byte tail therefore starts at offset 942 and the 1365-byte one at 3673, and both still
  // hold the whole FAILED line.
  const std::string long_out = std::string(5000, 'x') + "\nFAILED tests/test_core.py::test_total";
  const std::string tail4096 = "\u2026 " + long_out.substr(long_out.size() - 4096);
  // 1365 is 4096 divided by three and rounded down: the tail shrinks to a third when the index is
  // large.
  const std::string tail1365 = "\u2026 " + long_out.substr(long_out.size() - 1365);
  struct Case {
    const char* name;
    CheckOutcome outcome;
    std::string output;
    std::optional<api::TestSummary> tests;
    // Both flags are handed over as they stand. Whether the suite is unloadable is not a column,
    // because the loop derives it from the run.
    bool failed_to_load, large;
    std::optional<std::string> code;
    std::string note;
  };
  // The rows pin three forms: the outcome alone for a pass, the output's end in a fence for an
  // ordinary failure, and one error line for a load failure. With the same error text, passing(4,
  // 1) gives "Some of its tests" and no advice, while ran(4) gives "Its tests" with the advice, so
  // a single passing test changes the wording.
  const std::vector<Case> cases = {
      {"passed", CheckOutcome::PASSED, "5 passed\n", ran(5), false, false, std::nullopt, HEAD + "PASSED.]"},
      // A passing run says nothing of its output, even one that mentions an import error.
      {"passed, import text", CheckOutcome::PASSED, NO_MODULE, std::nullopt, true, false, std::nullopt,
       HEAD + "PASSED.]"},
      {"failed, short output", CheckOutcome::FAILED, "E assert 1 == 2", ran(1), false, false, std::nullopt,
       HEAD + "FAILED. End of its output:\n```\nE assert 1 == 2\n```]"},
      {"failed, long output", CheckOutcome::FAILED, long_out, ran(3), false, false, std::nullopt,
       HEAD + "FAILED. End of its output:\n```\n" + tail4096 + "\n```]"},
      {"failed, large index", CheckOutcome::FAILED, long_out, ran(3), false, true, std::nullopt,
       HEAD + "FAILED. End of its output:\n```\n" + tail1365 + "\n```]"},
      {"failed, with code", CheckOutcome::FAILED, "boom", std::nullopt, false, false,
       std::string("### a.py:1-2"),
       HEAD + "FAILED. End of its output:\n```\nboom\n```\nCode the failure points to:\n### a.py:1-2]"},
      {"timed out", CheckOutcome::TIMED_OUT, "still running", std::nullopt, false, false, std::nullopt,
       HEAD + "TIMED_OUT. End of its output:\n```\nstill running\n```]"},
      {"no test loaded", CheckOutcome::FAILED, NO_MODULE, std::nullopt, true, false, std::nullopt,
       HEAD + "FAILED. Its tests did not load: E   ModuleNotFoundError: No module named 'app'." + ADVICE +
           "]"},
      {"no test loaded, empty summary, timed out", CheckOutcome::TIMED_OUT, NO_MODULE, ran(0), true, false,
       std::nullopt,
       HEAD + "TIMED_OUT. Its tests did not load: E   ModuleNotFoundError: No module named 'app'." + ADVICE +
           "]"},
      {"one test passed", CheckOutcome::FAILED, NO_MODULE, passing(4, 1), true, false, std::nullopt,
       HEAD + "FAILED. Some of its tests did not load: E   ModuleNotFoundError: No module named 'app'.]"},
      // unittest counts a module that does not import as a failing test: tests
      // that ran without one passing still mean the suite did not load.
      {"tests ran, none passed", CheckOutcome::FAILED, NO_MODULE, ran(4), true, false, std::nullopt,
       HEAD + "FAILED. Its tests did not load: E   ModuleNotFoundError: No module named 'app'." + ADVICE +
           "]"},
      // Only a failed or timed-out check counts as a suite that cannot load.
      {"unavailable", CheckOutcome::UNAVAILABLE, NO_MODULE, std::nullopt, true, false, std::nullopt,
       HEAD +
           "UNAVAILABLE. Some of its tests did not load: E   ModuleNotFoundError: No module named 'app'.]"},
      {"load failure, no marker line", CheckOutcome::FAILED, "collected 0 items", std::nullopt, true, false,
       std::nullopt, HEAD + "FAILED. Its tests did not load: its modules fail to import." + ADVICE + "]"},
  };
  for (const auto& c : cases) {
    const verify::CheckRun run{"pytest -q", c.outcome, c.output, c.tests};
    // The real predicate supplies the flag, so a row fails if either the decision or the wording
    // built on it changes.
    const bool unloadable = suite_unloadable(run, c.failed_to_load);
    // EXPECT with the row's name lets the remaining rows run after a mismatch and says which one
    // broke.
    EXPECT_EQ(baseline_note(run, c.failed_to_load, unloadable, c.large, c.code), c.note) << c.name;
  }
}

// Runs ensure_baseline on a real engine and task, but with the planning and the check replaced by
// callbacks. The callbacks read plan_ and result_ when they are called, so a test can change
// either between two calls and see the effect on the same Work.
class Baseline : public tarn_test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::filesystem::create_directories(tmp_ / "ws");
    auto ws = run(engine_->workspaces().open_workspace((tmp_ / "ws").string()));
    ASSERT_TRUE(ws) << ws.error().message;
    api::TaskCreateRequest create{ws->workspace_id, "build", "c1"};
    auto task = run(engine_->tasks().create_task(create, nlohmann::json::object()));
    ASSERT_TRUE(task) << task.error().message;
    ctx_.task_id = task->task_id;
    ctx_.toolchain = api::Toolchain::python;
    ctx_.packages = true;
    work_.tree.put("app/core.py", "def total(items):\n    return sum(items)\n", 0644);
    work_.tree.put("tests/test_core.py",
                   "from app.core import total\n\ndef test_total():\n    assert total([1]) == 2\n", 0644);

    checks_.plan_with = [this](api::Toolchain toolchain, const tree::TaskTree& tree,
                               bool packages) -> std::optional<verify::Plan> {
      // Counted before the plan_ test, so a call that finds no plan counts as well. A planned_
      // that stays the same therefore means planning was not even tried.
      ++planned_;
      EXPECT_EQ(toolchain, api::Toolchain::python);
      EXPECT_TRUE(packages);
      EXPECT_NE(tree.get("tests/test_core.py"), nullptr);
      if (!plan_) return std::nullopt;
      return verify::Plan{"pytest -q", "python -m pytest -q"};
    };
    checks_.run_check = [this](Engine&, const RunCtx&, Work&,
                               const verify::Plan& plan) -> boost::asio::awaitable<Result<verify::CheckRun>> {
      ++checked_;
      // An empty result_ plays a check that could not run at all, which is an error and not a
      // FAILED outcome.
      if (!result_) co_return std::unexpected(tarn_engine::error::EngineError::storage("sandbox went away"));
      // Works on a copy, so result_ stays as the test set it for a further call. The label comes
      // from the plan, which is why the tests can leave it empty and still expect "pytest -q" in
      // the note.
      auto r = *result_;
      r.label = plan.label;
      co_return r;
    };
    // This and missing_modules look for the same word, so NO_MODULE sets off both and TRACEBACK
    // neither.
    checks_.suite_failed_to_load = [](std::string_view out) {
      return out.find("ModuleNotFoundError") != std::string_view::npos;
    };
    checks_.missing_modules = [](std::string_view out) -> std::set<std::string, std::less<>> {
      if (out.find("ModuleNotFoundError") != std::string_view::npos) return {"app"};
      return {};
    };
  }
  // The result has three readings: an error when the check could not run, an empty optional when
  // there is no note to add, and the note's text otherwise.
  Result<std::optional<std::string>> baseline(std::optional<std::string> query) {
    return run(ensure_baseline(*engine_, ctx_, work_, std::move(query), checks_));
  }
  // Counts the rows that choosing code leaves behind for this task. Zero shows that no choice was
  // recorded, which the note's text alone could not prove.
  std::int64_t manifests() {
    return count("SELECT COUNT(*) FROM context_manifests WHERE task_id = '" + ctx_.task_id +
                 "' AND kind = 'baseline'");
  }

  RunCtx ctx_;
  // Carries baseline_done from one call to the next. A test that wants another first try on the
  // same tree has to clear that flag itself.
  Work work_;
  BaselineChecks checks_;
  bool plan_ = true;
  // Must be set before a call that reaches the check, unless the test wants the error.
  std::optional<verify::CheckRun> result_;
  int planned_ = 0, checked_ = 0;
};

// Names the test file and total() but not app/core.py, so the code section has to come from a
// lookup in the tree. At 152 bytes it fits either tail whole, and it has no import error, so it
// takes the ordinary failure form.
const std::string TRACEBACK =
    "tests/test_core.py:4: in test_total\n    assert total([1]) == 2\nE   assert 1 == 2\n"
    "FAILED tests/test_core.py::test_total - assert 1 == 2\n1 failed in 0.02s";

// A failing check with a query: its output's end and the code it points to,
// chosen under the "baseline" kind; the check is not run a second time.
TEST_F(Baseline, FailureOncePerRunWithTheCodeItPointsTo) {
  result_ = verify::CheckRun{"", CheckOutcome::FAILED, TRACEBACK, ran(1)};
  auto note = baseline("fix total()");
  ASSERT_TRUE(note) << note.error().message;
  ASSERT_TRUE(note->has_value());
  const std::string& text = **note;
  // Only the start is compared exactly, as the rest depends on what the selection picks. The
  // checks after it ask for the one header that must be there and the closing bracket.
  EXPECT_TRUE(text.starts_with(HEAD + "FAILED. End of its output:\n```\n" + TRACEBACK +
                               "\n```\nCode the failure points to:\n"))
      << text;
  EXPECT_NE(text.find("### app/core.py:1-2"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("]"));
  EXPECT_TRUE(work_.baseline_done);
  EXPECT_FALSE(work_.suite_unloadable);
  EXPECT_TRUE(work_.missing_modules.empty());
  // Choosing the code built the index, and it stays on Work after the call.
  EXPECT_TRUE(work_.index.has_value());
  EXPECT_EQ(manifests(), 1);

  // The same call on the same Work finds baseline_done set and gives no note. The counters staying
  // at 1 show that it returned before planning, not merely before the check.
  auto again = baseline("fix total()");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
  EXPECT_EQ(planned_, 1);
  EXPECT_EQ(checked_, 1);
  EXPECT_EQ(manifests(), 1);
}

// The code is chosen only with a query, the sce switch and an index that is not large.
TEST_F(Baseline, CodeOnlyWhenAskedAndAffordable) {
  result_ = verify::CheckRun{"", CheckOutcome::FAILED, TRACEBACK, ran(1)};
  const std::string plain = HEAD + "FAILED. End of its output:\n```\n" + TRACEBACK + "\n```]";
  // First of three calls that each take away one condition and must all give no code section. Here
  // it is the query.
  auto no_query = baseline(std::nullopt);
  ASSERT_TRUE(no_query && *no_query);
  EXPECT_EQ(**no_query, plain);

  // Clearing the flag makes the next call count as a first try; otherwise it would return no note
  // and prove nothing about the mode.
  work_.baseline_done = false;
  ctx_.code_context = api::ContextMode::baseline;
  auto switched_off = baseline("fix total()");
  ASSERT_TRUE(switched_off && *switched_off);
  EXPECT_EQ(**switched_off, plain);

  work_.baseline_done = false;
  // Back to sce and with a query, so that the size of the index is the only thing left to prevent
  // the choice.
  ctx_.code_context = api::ContextMode::sce;
  std::string big;
  // 3001 functions of two lines each are enough for the index to count as large, which the shorter
  // tail below confirms.
  for (int i = 0; i < 3001; ++i) big += fmt::format("def f{}():\n    pass\n", i);
  work_.tree.put("app/big.py", big, 0644);
  // The output is now 3000 + 152 = 3152 bytes. That would fit a 4096-byte tail uncut, so the
  // ellipsis and the 1365 bytes expected below can only come from the large-index limit.
  result_->output = std::string(3000, 'y') + TRACEBACK;
  auto large = baseline("fix total()");
  ASSERT_TRUE(large && *large);
  EXPECT_EQ(**large, HEAD + "FAILED. End of its output:\n```\n\u2026 " +
                         result_->output.substr(result_->output.size() - 1365) + "\n```]");
  // Covers all three calls above, since they share one task.
  EXPECT_EQ(manifests(), 0);
}

// The query is given and the index is small, yet no code is chosen: a suite that does not load has
// no failure to point to code. The verdict and the missing names stay on Work after the note is
// made.
TEST_F(Baseline, UnloadableSuiteIsKeptForTheRun) {
  result_ = verify::CheckRun{"", CheckOutcome::FAILED, NO_MODULE, std::nullopt};
  auto note = baseline("fix total()");
  ASSERT_TRUE(note && *note);
  EXPECT_EQ(**note, HEAD + "FAILED. Its tests did not load: E   ModuleNotFoundError: No module named 'app'." +
                        ADVICE + "]");
  EXPECT_TRUE(work_.suite_unloadable);
  // Comes from the missing_modules callback, not from the note's text.
  EXPECT_EQ(work_.missing_modules, (std::set<std::string, std::less<>>{"app"}));
  EXPECT_EQ(manifests(), 0);
}

// No plan, a resumed run and a check that could not run: no note after the
// first try, and the flag set in every case.
TEST_F(Baseline, NoPlanResumeAndErrors) {
  plan_ = false;
  auto none = baseline("fix total()");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_TRUE(work_.baseline_done);
  // Without a plan the check is never reached, and the flag is set all the same.
  EXPECT_EQ(checked_, 0);

  // A resumed run comes with the flag set: nothing is planned or run.
  plan_ = true;
  result_ = verify::CheckRun{"", CheckOutcome::FAILED, TRACEBACK, ran(1)};
  auto resumed = baseline("fix total()");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*resumed, std::nullopt);
  // The one planning call is the earlier one that found no plan; the resumed run added none.
  EXPECT_EQ(planned_, 1);

  // Opens a new first try, and the empty result_ makes its check fail with the storage error.
  work_.baseline_done = false;
  result_.reset();
  auto failed = baseline("fix total()");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "sandbox went away");
  // Set although the check failed, so a sandbox that is gone is not tried again on each later
  // call. The call below gets an empty result instead of the same error, and checked_ stays at 1.
  EXPECT_TRUE(work_.baseline_done);
  auto after = baseline("fix total()");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::nullopt);
  EXPECT_EQ(checked_, 1);
}

// A project whose toolchain finds no test setup: nothing runs, no note.
TEST_F(Baseline, NothingPlannedWithoutATestSetup) {
  ctx_.toolchain = api::Toolchain::shell;
  // The stubbed checks_ is left out on purpose: its planner expects python and would report a
  // failure for shell.
  auto note = run(ensure_baseline(*engine_, ctx_, work_, std::string("fix total()")));
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, std::nullopt);
  EXPECT_TRUE(work_.baseline_done);
}

class OutputTail : public tarn_test::EngineTest {
 protected:
  // Sets up a finished operation without running one: the bytes go to the blob store, then one row
  // records the blob and another the operation that names its digest. The id is also part of
  // client_command_id, so two operations differ in both.
  void stored(const std::string& id, const std::string& output) {
    auto digest = engine_->storage().blobs().put(std::string_view(output));
    ASSERT_TRUE(digest);
    tarn_test::sql(
        data(), fmt::format("INSERT OR IGNORE INTO blobs (digest, size, created_at_ms) VALUES ('{}', {}, 0)",
                            *digest, output.size()));
    tarn_test::sql(
        data(), fmt::format("INSERT INTO operations (id, task_id, epoch, client_command_id, volume, command, "
                            "input_digest, timeout_ms, status, output_blob, output_bytes, created_at_ms, "
                            "updated_at_ms) VALUES ('{0}', 'task_x', 1, 'cc_{0}', 'vol', 'make', 'd', "
                            "1000, 'SUCCEEDED', '{1}', {2}, 1, 1)",
                            id, *digest, output.size()));
  }
};

TEST_F(OutputTail, WholeUpToTheWindowThenTheEndWithAPrefix) {
  // The last byte differs from the others, and the longer output below has its own first byte, so
  // a window cut from the wrong end or moved by one byte shows up in the comparison.
  std::string at_limit(OUTPUT_TAIL_BYTES, 'a');
  at_limit.back() = 'z';
  const std::string over = "b" + at_limit;
  // Fixes the window at 12288 bytes, on which the literal sizes passed below depend.
  ASSERT_EQ(over.size(), 12'289u);
  stored("op_at", at_limit);
  stored("op_over", over);

  // The size equals the window, so the text comes back whole and without the line about earlier
  // bytes.
  auto whole = run(output_tail(*engine_, "op_at", "12288"));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->text, at_limit);
  EXPECT_TRUE(whole->eof);

  auto tail = run(output_tail(*engine_, "op_over", "12289"));
  ASSERT_TRUE(tail) << tail.error().message;
  // 12289 - 12288 = 1 byte is left out, the leading "b". The offsets still count from the start of
  // the full output, so next_offset is its end and not the length of the text returned.
  EXPECT_EQ(tail->text, "\u2026 [1 earlier bytes not shown]\n" + at_limit);
  EXPECT_EQ(tail->next_offset, "12289");
  EXPECT_TRUE(tail->eof);
  EXPECT_EQ(tail->total_bytes, "12289");

  // A size that is no number reads from the start, one window long.
  for (const char* size : {"", "-5", "12x", "0x3001"}) {
    // "12x" must not be read as 12, and "0x3001" is refused even though it is 12289, the true
    // size, in hexadecimal.
    auto head = run(output_tail(*engine_, "op_over", size));
    ASSERT_TRUE(head) << size;
    EXPECT_EQ(head->text, over.substr(0, OUTPUT_TAIL_BYTES)) << size;
    // The window from the start stops one byte short of the final "z", so there is more to read.
    EXPECT_FALSE(head->eof) << size;
  }

  // A size above the window does not hide that the operation is missing: the answer is an error
  // and not an empty tail.
  auto unknown = run(output_tail(*engine_, "op_never", "20000"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, tarn_domain::protocol::ErrorCode::NotFound);
  EXPECT_EQ(unknown.error().message, "unknown operation");
}

}  // namespace
}  // namespace baseline_test
