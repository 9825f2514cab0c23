// Runner output read as per-test results, compared with the baseline, and
// the small judgements made of a check's output. The outputs are the real
// runners' (unittest 3.11, cargo 1.9x, node's spec reporter) with their
// timings kept.
#include "tarn-engine/src/agent/testreport/testreport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "tarn-engine/src/agent/lifecycle/run_report.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"

namespace testreport_test {
namespace {

namespace api = tarn_domain::api;
using namespace tarn_engine::agent;
using testreport::Report;
using testreport::Status;
using S = Status;

// unittest -v: docstrings put the status on the next line, failing subtests
// are indented under their test, an unimportable module is a failing test.
// Its own tally: "Ran 9 tests", "FAILED (failures=3, errors=1, skipped=1,
// expected failures=1)".
const std::string UNITTEST =
    "test_doc (test_mix.T.test_doc)\n"
    "Adds numbers. ... ok\n"
    "test_doc_fail (test_mix.T.test_doc_fail)\n"
    "Fails with a docstring. ... FAIL\n"
    "test_ok (test_mix.T.test_ok) ... ok\n"
    "test_skip (test_mix.T.test_skip) ... skipped 'not now'\n"
    "test_sub (test_mix.T.test_sub) ... \n"
    "  test_sub (test_mix.T.test_sub) (i=1) ... FAIL\n"
    "  test_sub (test_mix.T.test_sub) (i=3) ... FAIL\n"
    "test_sub_ok (test_mix.T.test_sub_ok) ... ok\n"
    "test_xfail (test_mix.T.test_xfail) ... expected failure\n"
    "test_\u00fcn\u00ef (test_mix.T.test_\u00fcn\u00ef) ... ok\n"
    "test_broken (unittest.loader._FailedTest.test_broken) ... ERROR\n"
    "\n"
    "======================================================================\n"
    "ERROR: test_broken (unittest.loader._FailedTest.test_broken)\n"
    "----------------------------------------------------------------------\n"
    "ImportError: Failed to import test module: test_broken\n"
    "ModuleNotFoundError: No module named 'nosuchmod'\n"
    "======================================================================\n"
    "FAIL: test_doc_fail (test_mix.T.test_doc_fail)\n"
    "Fails with a docstring.\n"
    "----------------------------------------------------------------------\n"
    "Ran 9 tests in 0.003s\n"
    "\n"
    "FAILED (failures=3, errors=1, skipped=1, expected failures=1)\n";

// cargo test: the unit tests, then the doc tests (whose names hold spaces).
const std::string CARGO =
    "     Running unittests src/lib.rs (target/debug/deps/h7rs-217d23309e844a4c)\n"
    "running 3 tests\n"
    "test tests::slow ... ignored\n"
    "test tests::breaks ... FAILED\n"
    "test tests::works ... ok\n"
    "test result: FAILED. 1 passed; 1 failed; 1 ignored; 0 measured; 0 filtered out; finished in 0.00s\n"
    "   Doc-tests h7rs\n"
    "test src/lib.rs - add (line 3) ... ok\n"
    "test src/lib.rs - Cart::new (line 12) - compile ... ok\n"
    "test result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.01s\n";

// node --test, spec reporter: a suite's own closing line and the repeated
// failures after "✖ failing tests:" are not tests. Its own tally: tests 7,
// pass 3, fail 2, skipped 1, todo 1.
const std::string NODE =
    "\u2714 passes (1.268191ms)\n"
    "\u2716 fails (1.850728ms)\n"
    "  AssertionError [ERR_ASSERTION]: Expected values to be strictly equal:\n"
    "\ufe63 skipped one (0.213025ms) # SKIP\n"
    "\u2714 todo one (0.203126ms) # TODO\n"
    "\u2714 \u00fcn\u00efcode name (0.135397ms)\n"
    "\u25b6 suite\n"
    "  \u2714 inner ok (4.94525ms)\n"
    "  \u2716 inner bad (11.628365ms)\n"
    "\u2716 suite (20.411481ms)\n"
    "\u2139 tests 7\n"
    "\u2139 suites 1\n"
    "\u2139 pass 3\n"
    "\u2139 fail 2\n"
    "\u2139 skipped 1\n"
    "\u2139 todo 1\n"
    "\u2716 failing tests:\n"
    "\n"
    "test at a.test.mjs:4:1\n"
    "\u2716 fails (1.850728ms)\n"
    "test at a.test.mjs:10:3\n"
    "\u2716 inner bad (11.628365ms)\n";

TEST(TestReport, ParsesEachRunnerAsItCountsItself) {
  struct Case {
    const char* name;
    std::string output;
    Report report;
  };
  const std::vector<Case> cases = {
      {"unittest",
       UNITTEST,
       {{"test_mix.T.test_doc", S::Passed},
        {"test_mix.T.test_doc_fail", S::Failed},
        {"test_mix.T.test_ok", S::Passed},
        {"test_mix.T.test_skip", S::Skipped},
        {"test_mix.T.test_sub", S::Failed},
        {"test_mix.T.test_sub_ok", S::Passed},
        {"test_mix.T.test_xfail", S::Passed},
        {"test_mix.T.test_\u00fcn\u00ef", S::Passed},
        {"unittest.loader._FailedTest.test_broken", S::Failed}}},
      {"cargo",
       CARGO,
       {{"tests::slow", S::Skipped},
        {"tests::breaks", S::Failed},
        {"tests::works", S::Passed},
        {"src/lib.rs - add (line 3)", S::Passed},
        {"src/lib.rs - Cart::new (line 12) - compile", S::Passed}}},
      {"node",
       NODE,
       {{"passes", S::Passed},
        {"fails", S::Failed},
        {"skipped one", S::Skipped},
        {"todo one", S::Skipped},
        {"\u00fcn\u00efcode name", S::Passed},
        {"inner ok", S::Passed},
        {"inner bad", S::Failed}}},
      {"CRLF lines, a repeated name keeps its last status",
       "test a ... FAILED\r\ntest a ... ok\r\n",
       {{"a", S::Passed}}},
      {"a subtest failure outlasts a later pass",
       "test_x (m.T.test_x) ... \n  test_x (m.T.test_x) (i=1) ... FAIL\ntest_x (m.T.test_x) ... ok\n",
       {{"m.T.test_x", S::Failed}}},
      {"another runner's lines are not read",
       "PASS src/a.test.js\n  \u2713 adds (3 ms)\n1 passed in 0.02s\n",
       {}},
      {"bytes that are not UTF-8 do not stop the reading",
       "\xff\xfe garbage\ntest ok_one ... ok\n\xc3(\n",
       {{"ok_one", S::Passed}}},
  };
  for (const auto& c : cases) EXPECT_EQ(testreport::parse(c.output), c.report) << c.name;

  // The tallies the runners print themselves.
  auto py = testreport::summarize(nullptr, testreport::parse(UNITTEST));
  ASSERT_TRUE(py);
  EXPECT_EQ(py->total, 9u);  // "Ran 9 tests"
  EXPECT_EQ(py->skipped, 1u);
  auto node = testreport::summarize(nullptr, testreport::parse(NODE));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->total, 7u);  // ℹ tests 7
  EXPECT_EQ(node->passed, 3u);
  EXPECT_EQ(node->failed, 2u);
  EXPECT_EQ(node->skipped, 2u);  // skipped 1 + todo 1
  auto rust = testreport::summarize(nullptr, testreport::parse(CARGO));
  ASSERT_TRUE(rust);
  EXPECT_EQ(rust->passed, 3u);  // 1 + 2 passed
  EXPECT_EQ(rust->failed, 1u);
  EXPECT_EQ(rust->skipped, 1u);
}

TEST(TestReport, LargeAndBrokenOutputsStillParse) {
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; ++i) big += fmt::format("test t{} ... ok\n", i);
  EXPECT_GT(testreport::parse(big).size(), 15'000u);
  std::string noise(20 * 1024 * 1024, '\xff');
  noise += "\ntest last ... FAILED\n";
  EXPECT_EQ(testreport::parse(noise), (Report{{"last", S::Failed}}));
}

// The doc-test names and suite titles the one-pass reading finds: the name
// runs to the first status after the last "(line N)" that a status follows,
// and a suite title drops its trailing (Unicode) white space.
TEST(TestReport, DocTestNamesAndSuiteTitles) {
  struct Case {
    const char* name;
    std::string output;
    Report report;
  };
  const std::vector<Case> cases = {
      {"a plain doc test",
       "test src/lib.rs - Parser::feed (line 40) ... ok\n",
       {{"src/lib.rs - Parser::feed (line 40)", S::Passed}}},
      {"dots inside the item",
       "test src/lib.rs - a ... b (line 7) ... FAILED\n",
       {{"src/lib.rs - a ... b (line 7)", S::Failed}}},
      {"a mode after the line",
       "test src/lib.rs - f (line 1) - compile (line 9) ... ignored\n",
       {{"src/lib.rs - f (line 1) - compile (line 9)", S::Skipped}}},
      {"text after the status",
       "test src/lib.rs - f (line 1) ... ok (line 2) trailing\n",
       {{"src/lib.rs - f (line 1)", S::Passed}}},
      {"the first status after the line",
       "test src/lib.rs - f (line 1) ... ok ... FAILED\n",
       {{"src/lib.rs - f (line 1)", S::Passed}}},
      {"a later line with its own status",
       "test src/lib.rs - f (line 1) ... ok (line 2) ... FAILED\n",
       {{"src/lib.rs - f (line 1) ... ok (line 2)", S::Failed}}},
      {"a Unicode digit",
       "test src/lib.rs - f (line \u0663) ... ok\n",
       {{"src/lib.rs - f (line \u0663)", S::Passed}}},
      {"no digits", "test src/lib.rs - f (line x) ... ok\n", {}},
      {"no item", "test src/lib.rs - (line 1) ... ok\n", {}},
      {"a bad byte after the status",
       "test src/lib.rs - f (line 1) ... ok\xff\n",
       {{"src/lib.rs - f (line 1)", S::Passed}}},
      {"a bad byte in the name", "test src/lib.rs - f\xff (line 1) ... ok\n", {}},
      {"a title with trailing blanks closes at its name",
       "\u25b6 suite one  \t\n  \u2714 a (1ms)\n\u2714 suite one (2ms)\n",
       {{"a", S::Passed}}},
      {"Unicode blanks after a title",
       "\u25b6 nb\u00a0\u3000\n\u2714 nb (2ms)\n\u2714 nb\u00a0 (2ms)\n",
       {{"nb", S::Passed}}},
      {"a blank title keeps one character", "\u25b6    \n\u2714 x (1ms)\n", {{"x", S::Passed}}},
      {"a bad byte in a title", "\u25b6 bad\xff\n\u2714 bad (1ms)\n", {{"bad", S::Passed}}},
  };
  for (const auto& c : cases) EXPECT_EQ(testreport::parse(c.output), c.report) << c.name;
}

// Doc-test lines made of "(line 1) ... " repeated: a backtracking expression
// tries every "(line N)" against the rest of the line, quadratic, and past its
// step limit drops the test silently. 26 lines of 10 KB, the size of a whole
// check output.
TEST(TestReport, CraftedDocTestLinesReadInLinearTime) {
  std::string output;
  Report expected;
  for (int i = 0; i < 26; ++i) {
    std::string line = fmt::format("test src/lib.rs - f{} (line 1) ... ok ", i);
    while (line.size() + 13 <= 10'000) line += "(line 1) ... ";
    output += line + "\n";
    expected.emplace(fmt::format("src/lib.rs - f{} (line 1)", i), S::Passed);
  }
  ASSERT_GT(output.size(), 255'000u);
  const auto started = std::chrono::steady_clock::now();
  const testreport::Reading reading = testreport::read(output);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reading.tests, expected);
  EXPECT_EQ(reading.lines_over_limit, 0u);
  // About 3 ms here; the bound leaves room for a loaded machine.
  EXPECT_LT(took, std::chrono::milliseconds(50));
}

// A line that would take a form past its match limit is left unread and
// counted; the lines around it are read as usual.
TEST(TestReport, ALinePastTheMatchLimitIsLeftUnread) {
  const std::string filler(2 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a subtest without its status", "  test_x (m.T.test_x) " + filler},
      {"a node mark without its timing", "\u2714 " + filler},
  };
  for (const auto& c : cases) {
    const auto reading = testreport::read("test before ... ok\n" + c.line + "\ntest after ... FAILED\n");
    EXPECT_EQ(reading.tests, (Report{{"after", S::Failed}, {"before", S::Passed}})) << c.name;
    EXPECT_EQ(reading.lines_over_limit, 1u) << c.name;
  }
  // A docstring's status line is read under the limit too.
  const auto tail = testreport::read("test_x (m.T.test_x)\n" + filler + "\ntest after ... ok\n");
  EXPECT_EQ(tail.tests, (Report{{"after", S::Passed}}));
  EXPECT_EQ(tail.lines_over_limit, 1u);
  // Ordinary outputs come nowhere near it.
  EXPECT_EQ(testreport::read(UNITTEST + CARGO + NODE).lines_over_limit, 0u);
}

TEST(TestReport, SummaryAgainstTheBaseline) {
  const Report base{
      {"a", S::Failed}, {"b", S::Passed}, {"c", S::Failed}, {"d", S::Skipped}, {"e", S::Passed}};
  const Report now{{"a", S::Passed}, {"b", S::Failed},  {"c", S::Failed},
                   {"d", S::Failed}, {"e", S::Skipped}, {"f", S::Failed}};
  api::TestSummary expected;
  expected.total = 6;
  expected.passed = 1;
  expected.failed = 4;
  expected.skipped = 1;
  expected.fixed = {"a"};
  expected.regressed = {"b"};
  expected.still_failing = {"c"};
  expected.new_failing = {"f"};  // d was skipped then: in no list
  EXPECT_EQ(testreport::summarize(&base, now), expected);

  api::TestSummary fresh;
  fresh.total = 6;
  fresh.passed = 1;
  fresh.failed = 4;
  fresh.skipped = 1;
  fresh.new_failing = {"b", "c", "d", "f"};
  EXPECT_EQ(testreport::summarize(nullptr, now), fresh);
  EXPECT_EQ(testreport::summarize(&base, Report{}), std::nullopt);
  // A baseline read against itself: its failures are still failing.
  EXPECT_EQ(testreport::summarize(&base, base)->still_failing, (std::vector<std::string>{"a", "c"}));
}

TEST(TestReport, OutputJudgements) {
  struct Case {
    const char* output;
    bool no_tests, not_loaded;
  };
  const std::vector<Case> cases = {
      {"Ran 0 tests in 0.000s\n\nNO TESTS RAN\n", true, false},
      {"x\nRan 0 tests in 0.000s\n", true, false},
      {"Ran 10 tests in 0.1s\nOK\n", false, false},
      {"\u2139 tests 0\n\u2139 suites 0\n", true, false},
      {"\u2139 tests 01\n", false, false},
      {"ModuleNotFoundError: No module named 'x'", false, true},
      {"E   ImportError: cannot import name", false, true},
      {"test_a (unittest.loader._FailedTest.test_a) ... ERROR", false, true},
      {"Error: Cannot find module './cart'", false, true},
      {"error: could not find `Cargo.toml` in `/w` or any parent directory", false, true},
      {"1 failed in 0.1s", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ran_no_tests(c.output), c.no_tests) << c.output;
    EXPECT_EQ(suite_failed_to_load(c.output), c.not_loaded) << c.output;
  }
  std::vector<std::string> many;
  for (int i = 1; i <= 31; ++i) many.push_back(fmt::format("t{}", i));
  EXPECT_TRUE(names(many).ends_with("t30 and 1 more"));
  EXPECT_EQ(outcome_str(api::CheckOutcome::TIMED_OUT), "TIMED_OUT");
}

TEST(TestReport, RelatedFailures) {
  Work work;
  work.tree.put("app/cart.py", "def total(): pass\n", 0644);
  work.tree.put("app/io.py", "", 0644);
  work.tree.put("app/shop.py", "from app import cart\n", 0644);
  work.tree.put("tests/test_misc.py", "\xff", 0644);
  const std::vector<std::string> changed{"app/cart.py"};
  // The changed file's own stem, and the stem of a file mentioning it.
  EXPECT_TRUE(related_tests_fail(work, changed, {"tests.test_cart.T.test_total"}));
  EXPECT_TRUE(related_tests_fail(work, changed, {"tests.test_shop.T.test_buy"}));
  EXPECT_FALSE(related_tests_fail(work, changed, {"tests.test_misc.T.test_x"}));
  // Stems under two bytes are not searched for.
  EXPECT_FALSE(related_tests_fail(work, {"a.py"}, {"tests.test_io.T.x"}));
}

TEST(TestReport, SyntaxNoteOnRealSource) {
  const std::string good = "def f(x):\n    return x\n";
  const std::string one = "def f(x):\n    return (x\n";
  const std::string three = "def f(:\n    pass\ndef g(:\n    pass\ndef h(:\n    pass\n";
  EXPECT_EQ(syntax_note(nullptr, "a.py", &good), "");
  const std::string made = syntax_note(nullptr, "a.py", &one);
  EXPECT_TRUE(
      made.starts_with("\nSyntax check (python): this change leaves 1 syntax error in a.py. Fix before "
                       "continuing:\n  line "))
      << made;
  // No more errors than before: nothing to say.
  EXPECT_EQ(syntax_note(&three, "a.py", &three), "");
  const std::string worse = syntax_note(&good, "b.py", &three);
  EXPECT_NE(worse.find("syntax errors in b.py"), std::string::npos) << worse;
  EXPECT_EQ(std::count(worse.begin(), worse.end(), '\n'), 4) << worse;  // at most three listed
  EXPECT_EQ(syntax_note(&good, "a.txt", &one), "");
  EXPECT_EQ(syntax_note(&good, "a.py", nullptr), "");
  const std::string ts = "export function f( {\n";
  EXPECT_TRUE(syntax_note(nullptr, "web/a.ts", &ts).starts_with("\nSyntax check (typescript): "));
}

}  // namespace
}  // namespace testreport_test
