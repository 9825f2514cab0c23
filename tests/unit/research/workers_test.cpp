// Taking a worker back: the merge rule over (parent, base, worker) as one
// table, the notice text, and the readers of the sub-agent tools' arguments.
#include "tarn-engine/src/agent/research/workers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tarn-engine/src/agent/research/research.hpp"

namespace workers_test {
namespace {

namespace w = tarn_engine::agent::workers;
namespace r = tarn_engine::agent::research;
using nlohmann::json;
using tarn_engine::agent::tree::TaskTree;
using Side = std::optional<std::string>;

// Each row states what "f" holds in the three trees, where an empty side means the file is absent
// there. The worker's version is taken only where the parent still matches the base; otherwise the
// parent's state stands, even when that state is a deletion. For example, v1, v1, v2 gives v2, but
// v1, p, v2 leaves p.
TEST(WorkerMerge, Table) {
  struct Case {
    std::string name;
    Side base, parent, worker;
    // Paths the parent must hold on to even though its tree still equals the base. The last row
    // names "f" here, so v1 stays although the same three sides are applied in the first row.
    std::set<std::string, std::less<>> keep;
    Side want;
    // True puts "f" in the applied list and false puts it in kept, so every row expects it in
    // exactly one of them. A parent that already has the worker's bytes counts as kept, since
    // nothing was written.
    bool applied;
  };
  const std::vector<Case> cases = {
      {"worker edit, parent untouched", "v1", "v1", "v2", {}, "v2", true},
      {"both edited: parent wins", "v1", "p", "v2", {}, "p", false},
      {"same bytes still the parent's", "v1", "v2", "v2", {}, "v2", false},
      {"worker deleted", "v1", "v1", std::nullopt, {}, std::nullopt, true},
      {"worker deleted, parent edited", "v1", "p", std::nullopt, {}, "p", false},
      {"worker created", std::nullopt, std::nullopt, "new", {}, "new", true},
      {"both created", std::nullopt, "mine", "theirs", {}, "mine", false},
      {"parent deleted, worker edited", "v1", std::nullopt, "v2", {}, std::nullopt, false},
      {"changed on disk meanwhile", "v1", "v1", "v2", {"f"}, "v1", false},
  };
  for (const auto& c : cases) {
    TaskTree base, parent, worker;
    if (c.base) base.put("f", *c.base, 0644);
    if (c.parent) parent.put("f", *c.parent, 0644);
    if (c.worker) worker.put("f", *c.worker, 0755);
    // This file is identical in all three trees and must show up in neither list. The checks below
    // compare whole vectors, so a stray "same" would fail every row.
    base.put("same", "s", 0644);
    parent.put("same", "s", 0644);
    worker.put("same", "s", 0644);
    auto m = w::merge(parent, base, worker, c.keep);
    // The merge edits the parent tree in place, so the result is read back from it. A null pointer
    // means the file is gone, which becomes an empty side to compare with the wanted one.
    const std::string* now = parent.get("f");
    EXPECT_EQ(now ? Side(*now) : Side(), c.want) << c.name;
    EXPECT_EQ(m.applied, c.applied ? std::vector<std::string>{"f"} : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(m.kept, c.applied ? std::vector<std::string>{} : std::vector<std::string>{"f"}) << c.name;
  }
  // A worker's new file keeps its mode; without one it is 420 (0644).
  TaskTree base, parent, worker;
  worker.put("run.sh", "x", 0755);
  worker.write_bytes("plain.txt", "y");
  // With the parent and base both empty, both worker files count as new and are taken. Only their
  // modes matter here, so the returned lists are dropped.
  w::merge(parent, base, worker, {});
  EXPECT_EQ(parent.mode("run.sh"), 0755u);
  EXPECT_EQ(parent.mode("plain.txt"), 420u);
  // A path the edit gate declined keeps the parent's version and is listed apart.
  TaskTree was, now, theirs;
  was.put("f", "v1", 0644);
  now.put("f", "v1", 0644);
  theirs.put("f", "v2", 0644);
  theirs.put("g", "new", 0644);
  // The last argument holds the declined paths. "f" would otherwise be applied, as the parent
  // still equals the base at v1, so only the gate holds it back; "g" is not declined and goes in
  // as a new file.
  const auto m = w::merge(now, was, theirs, {}, {"f"});
  EXPECT_EQ(*now.get("f"), "v1");
  EXPECT_EQ(m.declined, std::vector<std::string>{"f"});
  EXPECT_EQ(m.applied, std::vector<std::string>{"g"});
  EXPECT_TRUE(m.kept.empty());
}

// The outcome's last member picks "finished" or "stopped". The merge result is filled in order:
// applied, kept, declined, then the gate's lines. Each group adds its sentence only when it has
// paths.
TEST(WorkerNotice, Lines) {
  w::Outcome done{"Done.", {}, true};
  EXPECT_EQ(w::notice("worker_1", "tidy", done, {}),
            "Worker worker_1 finished (its task: tidy).\nDone.\nIt changed no files.\n");
  w::Outcome stopped{"It stopped: cancelled", {}, false};
  EXPECT_EQ(
      w::notice("worker_2", "t", stopped, {{"a", "b"}, {"c"}}),
      "Worker worker_2 stopped (its task: t).\nIt stopped: cancelled\nIts changes are now in the project: a, "
      "b.\nNot applied, because you changed them while it worked: c. Read them and redo its part there if it "
      "is "
      "still needed.\n");
  // Files the edit gate did not let in, with the gate's own lines.
  EXPECT_EQ(w::notice("worker_4", "t", done, {{"a"}, {}, {"b", "c"}, {"Declined.", "Approved."}}),
            "Worker worker_4 finished (its task: t).\nDone.\nIts changes are now in the project: a.\nNot "
            "applied, because they were not approved: b, c.\nDeclined.\nApproved.\n");
  // Nothing was applied here, yet the notice must not say that no files were changed: that
  // sentence is for an entirely empty merge result.
  EXPECT_EQ(w::notice("worker_5", "t", done, {{}, {}, {"b"}, {"Declined."}}),
            "Worker worker_5 finished (its task: t).\nDone.\nNot applied, because they were not approved: "
            "b.\nDeclined.\n");
  // The answer is cut at 8192 bytes, and the marker counts the rest: 10000 - 8192 = 1808.
  w::Outcome long_answer{std::string(10'000, 'a'), {}, true};
  EXPECT_NE(w::notice("worker_3", "t", long_answer, {}).find("\n… [1808 more bytes not shown]\n"),
            std::string::npos);
}

TEST(WaitArgs, Table) {
  struct Case {
    std::string args;
    // The start of the expected message, or empty when parsing must succeed. Only the prefix is
    // compared, so the detail after it may change freely.
    std::optional<std::string> error;
    std::vector<std::string> ids = {};
    std::uint64_t seconds = 300;
  };
  // Blank arguments mean all defaults: no ids and 300 seconds. A timeout that is too long is
  // lowered, 5000 to 1800, while a negative or fractional one is refused. A repeated or unknown
  // key is refused too.
  const std::vector<Case> cases = {
      {"  ", std::nullopt},
      {R"({"ids": ["worker_a"], "timeout_seconds": 5000})", std::nullopt, {"worker_a"}, 1800},
      {R"({"timeout_seconds": 0})", std::nullopt, {}, 0},
      {R"({"timeout_seconds": -1})", "invalid wait_agent arguments: "},
      {R"({"timeout_seconds": 1.5})", "invalid wait_agent arguments: "},
      {R"({"ids": "worker_a"})", "invalid wait_agent arguments: "},
      {R"({"ids": [], "ids": []})", "invalid wait_agent arguments: "},
      {R"({"wait": true})", "invalid wait_agent arguments: "},
  };
  for (const auto& c : cases) {
    auto got = w::parse_wait(c.args);
    if (c.error) {
      // The assertion leaves the test when parsing succeeded, so the error is read below only when
      // there is one.
      ASSERT_FALSE(got) << c.args;
      EXPECT_TRUE(got.error().starts_with(*c.error)) << c.args << ": " << got.error();
    } else {
      ASSERT_TRUE(got) << c.args << ": " << got.error();
      EXPECT_EQ(got->first, c.ids) << c.args;
      EXPECT_EQ(got->second, c.seconds) << c.args;
    }
  }
}

TEST(HelperArgs, Table) {
  using R = r::ResearchRole;
  struct Case {
    // Chooses the parser: true for parse_spawn, false for parse_request. They word a bad role
    // differently and have different default roles.
    bool spawn;
    std::string args;
    std::optional<std::string> error;
    std::string text = {};
    // A request without a role yields Researcher, so such rows leave this out. A spawn without a
    // role yields Explorer, which its row has to name.
    R role = R::Researcher;
  };
  // Text is trimmed, and one left empty is refused. The limit is inclusive: 2000 bytes pass and
  // 2001 fail. A request may also be an array in field order. For a spawn the role is checked
  // before the task, so a blank task with role "boss" reports the role, and role names are
  // case-sensitive.
  const std::vector<Case> cases = {
      {false, R"({"question": "  why?  "})", std::nullopt, "why?"},
      {false, R"({"question": "q", "role": "web_researcher"})", std::nullopt, "q", R::WebResearcher},
      {false, R"({"question": "q", "role": "quantitative_analyst"})", std::nullopt, "q",
       R::QuantitativeAnalyst},
      {false, R"(["q", "verifier"])", std::nullopt, "q", R::Verifier},
      {false, "   ", "invalid research arguments: missing field `question`"},
      {false, R"({"question": "   "})", "invalid arguments: `question` is required"},
      {false, R"({"question": "q", "scope": 1})", "invalid research arguments: unknown field `scope`"},
      {false, R"({"question": "q", "role": "boss"})", "invalid research arguments: unknown variant `boss`"},
      {false, json({{"question", std::string(2001, 'q')}}).dump(), "the question is longer than 2000 bytes"},
      {false, json({{"question", std::string(2000, 'q')}}).dump(), std::nullopt, std::string(2000, 'q')},
      {true, R"({"task": "look"})", std::nullopt, "look", R::Explorer},
      {true, R"({"task": "fix", "role": "worker"})", std::nullopt, "fix", R::Worker},
      {true, R"({"task": "r", "role": "reviewer"})", std::nullopt, "r", R::Reviewer},
      {true, R"({"task": "x", "role": "Explorer"})",
       "unknown subagent role `Explorer`: use explorer, web_researcher, reviewer or worker"},
      {true, R"({"task": "  ", "role": "boss"})",
       "unknown subagent role `boss`: use explorer, web_researcher, reviewer or worker"},
      {true, R"({"task": " "})", "invalid arguments: `task` is required"},
      {true, "{}", "invalid spawn_agent arguments: missing field `task`"},
      {true, json({{"task", std::string(2001, 't')}}).dump(), "the task is longer than 2000 bytes"},
  };
  for (const auto& c : cases) {
    auto got = c.spawn ? r::parse_spawn(c.args) : r::parse_request(c.args);
    if (c.error) {
      ASSERT_FALSE(got) << c.args;
      EXPECT_TRUE(got.error().starts_with(*c.error)) << c.args << ": " << got.error();
    } else {
      ASSERT_TRUE(got) << c.args << ": " << got.error();
      EXPECT_EQ(got->text, c.text);
      EXPECT_EQ(got->role, c.role) << c.args;
    }
  }
  // The unknown role's message names all nine.
  EXPECT_NE(r::parse_request(R"({"question": "q", "role": "boss"})").error().find("`worker`"),
            std::string::npos);
}

}  // namespace
}  // namespace workers_test
