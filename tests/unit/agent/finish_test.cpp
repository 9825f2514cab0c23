// Settlement of finished runs on real candidates in a temporary project: the
// task-state matrix, the exact report, a candidate that cannot be made, and
// automatic applies that succeed or meet a file edited on disk.
#include "tarn-engine/src/agent/lifecycle/finish.hpp"

#include "tarn-engine/src/sandbox/docker/tar.hpp"
#include "tests/unit/agent/turn_fixture.hpp"

namespace turn_test {
namespace finish_test {
namespace {

using tarn_engine::agent::Ending;

// Each test takes the same path: ended_run leaves a task whose run is over but not settled,
// ctx_for and work_for build the state the loop would hold for it, settle calls finish_run, and
// col and task_state read back what was stored. The id from ended_run ties the four together, so
// all of them must get the same one.
class FinishTest : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    // A single text answer with no tool call, so the scripted run changes no file and whatever
    // finish_run finds later was put there by the test. It has to be registered before ended_run
    // starts anything.
    provider_.on("/chat/completions", answer({say("done"), finish("stop", 1, 1, 0)}));
  }

  // A run that has ended, its task put back to RUNNING and its settlement
  // columns and events cleared, so finish_run can be called on it as the loop does.
  std::string ended_run(const std::string& command) {
    auto id = start(command, "make the change\nsecond line");
    // The run settles itself first. Resetting the rows while it is still active would race with
    // its own writes to the same columns.
    until([&] { return !engine_->agent_runs().is_running(id); });
    // With the columns back at NULL, a value read later can only come from the finish_run under
    // test. Deleting the efficiency events is what makes the exact reports below end their
    // evidence sentence with an empty list.
    sql("UPDATE tasks SET state = 'RUNNING' WHERE id = '" + id +
        "'; UPDATE agent_runs SET candidate_id = NULL, report = NULL, delivery_outcome = NULL, apply_state = "
        "NULL, "
        "apply_conflicts = NULL WHERE task_id = '" +
        id + "'; DELETE FROM agent_efficiency_events WHERE task_id = '" + id + "'");
    return id;
  }
  RunCtx ctx_for(const std::string& id, bool auto_apply) {
    RunCtx ctx;
    ctx.task_id = id;
    ctx.workspace_id = ws_;
    ctx.auto_apply = auto_apply;
    ctx.toolchain = tarn_domain::api::Toolchain::shell;
    return ctx;
  }
  // The volume is the one stored for the run, so a write-out lands in a real sandbox copy. The
  // base must list just what the stored base snapshot holds, here one README.md. The tree starts
  // equal to it, which means "nothing changed" until a test edits the tree.
  Work work_for(const std::string& id) {
    Work work;
    work.volume = text("SELECT volume FROM sandbox_workspaces WHERE task_id = '" + id + "'");
    work.base.put("README.md", "# project\n", 0644);
    work.tree = work.base;
    // Two lines on purpose: the candidate summary expected in the matrix is "Agent: make the
    // change", so only the first line may reach it.
    work.items.push_back(tarn_domain::api::UserItem{"make the change\nsecond line"});
    return work;
  }
  // Work goes in by reference because finish_run alters it: the matrix checks that its dirty set
  // is empty afterwards.
  Result<Ending> settle(Ending ending, const RunCtx& ctx, Work& work) {
    return run(tarn_engine::agent::finish_run(*engine_, std::move(ending), ctx, work));
  }
  // NULL comes back as the text <null>, which keeps it apart from an empty string. The column name
  // is pasted into the SQL, so it has to be a plain column or expression.
  std::string col(const std::string& id, const std::string& column) {
    return text("SELECT COALESCE(" + column + ", '<null>') FROM agent_runs WHERE task_id = '" + id + "'");
  }
  std::string task_state(const std::string& id) {
    return text("SELECT state FROM tasks WHERE id = '" + id + "'");
  }
};

// Verdict, change, automatic apply and live mode together decide four stored things: the task
// state, whether a candidate exists, the apply state and the delivery outcome. Each row runs on a
// task of its own, so no row sees another's records.
TEST_F(FinishTest, TaskStatesAndTheCandidatesFate) {
  struct Case {
    const char* name;
    Ending ending;
    bool change;
    bool auto_apply;
    std::string task;
    bool candidate;
    std::string apply_state;
    std::string outcome;
    // The run edits the project folder itself.
    bool live = false;
  };
  // Reading the rows: a verified run completes its task when there is nothing to review, but waits
  // at READY_FOR_REVIEW once it has a change. Automatic apply is not enough by itself: the failed
  // row asks for it and gets "kept", and the paused row asks for it and gets no apply state at
  // all, though both still have a candidate.
  const std::vector<Case> cases = {
      {"verified, nothing changed", Ending::verified(), false, false, "COMPLETED", false, "<null>",
       "SUCCEEDED"},
      {"unverified, nothing changed", Ending::unverified("u"), false, false, "READY_FOR_REVIEW", false,
       "<null>", "UNVERIFIED"},
      {"verified with a change", Ending::verified(), true, false, "READY_FOR_REVIEW", true, "<null>",
       "SUCCEEDED"},
      {"unverified with a change", Ending::unverified("u"), true, false, "READY_FOR_REVIEW", true, "<null>",
       "UNVERIFIED"},
      {"failed with a change keeps it unapplied", Ending::failed("f"), true, true, "FAILED", true, "kept",
       "FAILED"},
      {"failed, nothing changed", Ending::failed("f"), false, false, "FAILED", false, "<null>", "FAILED"},
      {"paused leaves the task", Ending::paused("p"), true, true, "RUNNING", true, "<null>", "INTERRUPTED"},
      // A live run's change is applied already, so its task settles at once by its verdict.
      {"verified live run", Ending::verified(), true, true, "COMPLETED", true, "applied", "SUCCEEDED", true},
      {"failed live run settles as failed", Ending::failed("f"), true, false, "FAILED", true, "applied",
       "FAILED", true},
  };
  // Numbers the commands m0 to m8, giving each of the nine rows its own command id and so its own
  // run.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = ended_run("m" + std::to_string(n++));
    auto ctx = ctx_for(id, c.auto_apply);
    auto work = work_for(id);
    // Each live run writes a file of its own into the project.
    const std::string path = c.live ? "src/" + id + ".txt" : "src/new.txt";
    // A live run has no separate copy. Its volume names the project folder with a "bind:" prefix,
    // so the write-out goes straight into the project, which the read from disk at the end of the
    // loop confirms.
    if (c.live) {
      auto ws = run(engine_->workspaces().workspace(ws_));
      ASSERT_TRUE(ws) << ws.error().message;
      work.live = *ws;
      work.volume = "bind:" + root().string();
    }
    // The tree holds the new content and the dirty mark names the path still to be written out. A
    // change needs both here, since the live rows expect the file on disk.
    if (c.change) {
      work.tree.put(path, "new\n", 0644);
      work.mark_dirty(path);
    }
    auto got = settle(c.ending, ctx, work);
    ASSERT_TRUE(got) << got.error().message;
    // In this table the ending comes back with the kind it went in with; a candidate that cannot
    // be made is the case where it differs, tested below.
    EXPECT_EQ(got->kind, c.ending.kind);
    EXPECT_EQ(task_state(id), c.task);
    EXPECT_EQ(col(id, "candidate_id") != "<null>", c.candidate);
    EXPECT_EQ(col(id, "apply_state"), c.apply_state);
    EXPECT_EQ(col(id, "delivery_outcome"), c.outcome);
    EXPECT_TRUE(work.dirty.empty());
    // The candidate lists one path, the file put into the tree. README.md is equal in base and
    // tree and must not appear.
    if (c.candidate) {
      const auto cand = col(id, "candidate_id");
      EXPECT_EQ(text("SELECT summary FROM candidates WHERE id = '" + cand + "'"), "Agent: make the change");
      EXPECT_EQ(column("SELECT path FROM candidate_files WHERE candidate_id = '" + cand + "'"),
                std::vector<std::string>{path});
      // A live run's files are already in the project: its candidate is
      // recorded as applied, never applied again.
      EXPECT_EQ(text("SELECT state FROM candidates WHERE id = '" + cand + "'"),
                c.live ? "applied" : "proposed");
    }
    if (c.live) {
      EXPECT_EQ(tarn_test::read_file(root() / path), "new\n");
    }
  }
  // A run never applies into the project unless it asked to.
  EXPECT_FALSE(fs::exists(root() / "src/new.txt"));
}

TEST_F(FinishTest, TheReportByteForByte) {
  const auto id = ended_run("r1");
  std::string many;
  // Builds "t1" to "t31", one name more than the report prints, so the cut after thirty and its
  // "and 1 more" are both exercised.
  for (int i = 1; i <= 31; ++i) many += std::string(i > 1 ? "," : "") + "\"t" + std::to_string(i) + "\"";
  sql("INSERT INTO checks (id, task_id, attempt_epoch, kind, candidate_digest, environment_digest, command, "
      "outcome, "
      "exit_code, output_truncated, source_changed, note, tests, started_at_ms, ended_at_ms) VALUES ('k1', "
      "'" +
      id +
      "', 1, 'verify', 'c', 'e', 'pytest', 'FAILED', 1, 0, 0, NULL, "
      "'{\"total\":31,\"passed\":0,\"failed\":31,"
      "\"skipped\":0,\"fixed\":[],\"regressed\":[" +
      many + "],\"still_failing\":[],\"new_failing\":[]}', 5, 6)");
  auto ctx = ctx_for(id, false);
  auto work = work_for(id);
  work.tree.put("a.txt", "a", 0644);
  work.tree.remove("README.md");
  // Marked in the opposite order to the one the report uses. It prints README.md before a.txt, as
  // byte order puts capitals first, so the order of marking must not show.
  work.mark_dirty("a.txt");
  work.mark_dirty("README.md");
  work.repairs = 1;
  auto got = settle(Ending::failed("the suite fails"), ctx, work);
  ASSERT_TRUE(got) << got.error().message;
  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += (i > 1 ? ", t" : "t") + std::to_string(i);
  // The whole text is compared, so any change of wording, spacing or line order in the report
  // fails here. The removed file counts as changed, which makes two.
  EXPECT_EQ(
      col(id, "report"),
      "Result: not finished; the last state is kept for inspection.\nReason: the suite fails\nChanged files "
      "(2): "
      "README.md, a.txt\nRepairs: 1 of 2\nDelivery contract: browser=false, gameplay=false, "
      "persistence=false.\n"
      "Efficiency evidence events: []. Model usage includes repairs; wire reduction is not a dollar-savings "
      "claim.\nChecks:\n- whole suite: pytest (FAILED) — 0 passed, 31 failed, 0 skipped; regressed: " +
          thirty + " and 1 more\n");
  // The write-out reached the run's sandbox copy.
  const auto volume = work.volume.substr(6);
  // Without its first six characters the stored volume is a plain folder path, so the copy can be
  // read from disk directly.
  EXPECT_EQ(tarn_test::read_file(fs::path(volume) / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(fs::path(volume) / "README.md"));

  // Nothing changed, verified: the word "none".
  const auto quiet = ended_run("r2");
  // The check row above belongs to the first task, so this report has to end right after its
  // "Checks:" heading. It also has no reason line, because a verified ending carries none.
  auto quiet_work = work_for(quiet);
  ASSERT_TRUE(settle(Ending::verified(), ctx_for(quiet, false), quiet_work));
  EXPECT_EQ(col(quiet, "report"),
            "Result: verified.\nChanged files (0): none\nRepairs: 0 of 2\nDelivery contract: browser=false, "
            "gameplay=false, persistence=false.\nEfficiency evidence events: []. Model usage includes "
            "repairs; wire "
            "reduction is not a dollar-savings claim.\nChecks:\n");
}

TEST_F(FinishTest, ACandidateThatCannotBeMadePausesWithoutAReport) {
  const auto id = ended_run("p1");
  auto ctx = ctx_for(id, true);
  auto work = work_for(id);
  // A removal of a file the base snapshot never held: the candidate refuses it.
  work.base.put("ghost.txt", "boo", 0644);
  // The ghost file was never marked dirty, yet it is refused by name: the candidate comes from
  // comparing base with tree, not from the dirty marks.
  auto got = settle(Ending::verified(), ctx, work);
  ASSERT_TRUE(got) << got.error().message;
  // A verified ending goes in and a paused one comes out, so a caller must act on the returned
  // ending and not on the one it passed.
  EXPECT_EQ(got->kind, Ending::Kind::Paused);
  EXPECT_EQ(got->reason,
            "the result could not be handed over for review (ghost.txt is not in the base snapshot); the "
            "work is kept "
            "and the run can be resumed");
  // Nothing of a settlement is stored, unlike a run that ends paused, whose outcome in the matrix
  // is INTERRUPTED. The task stays RUNNING so that it can be resumed.
  EXPECT_EQ(col(id, "report"), "<null>");
  EXPECT_EQ(col(id, "delivery_outcome"), "<null>");
  EXPECT_EQ(col(id, "candidate_id"), "<null>");
  EXPECT_EQ(task_state(id), "RUNNING");
}

TEST_F(FinishTest, AutomaticApplyWritesTheProjectOrRecordsItsConflict) {
  const auto id = ended_run("a1");
  auto work = work_for(id);
  work.tree.put("README.md", "# changed\n", 0644);
  work.mark_dirty("README.md");
  auto got = settle(Ending::verified(), ctx_for(id, true), work);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(col(id, "apply_state"), "applied");
  EXPECT_EQ(col(id, "apply_conflicts"), "<null>");
  EXPECT_EQ(tarn_test::read_file(root() / "README.md"), "# changed\n");
  // Applied and verified: the task settles as completed.
  EXPECT_EQ(task_state(id), "COMPLETED");
  // The apply goes through the command ledger under an id made from the task id and "-auto-apply",
  // and leaves one row there.
  EXPECT_EQ(count("SELECT count(*) FROM command_ledger WHERE client_command_id = '" + id + "-auto-apply'"),
            1);

  // The person edits the file after the next run took its snapshot.
  const auto other = ended_run("a2");
  // The edit has to follow ended_run, whose start takes the snapshot. The file on disk now matches
  // neither the base nor the run's tree, which is what makes the apply a conflict.
  tarn_test::write_file(root() / "README.md", "# edited by the person\n");
  auto clash = work_for(other);
  clash.tree.put("README.md", "# from the run\n", 0644);
  clash.mark_dirty("README.md");
  auto second = settle(Ending::unverified("u"), ctx_for(other, true), clash);
  ASSERT_TRUE(second) << second.error().message;
  // A conflict leaves the verdict alone. It is recorded as a JSON list of paths, and the person's
  // text stays on disk.
  EXPECT_EQ(second->kind, Ending::Kind::Unverified);
  EXPECT_EQ(col(other, "apply_state"), "conflict");
  EXPECT_EQ(col(other, "apply_conflicts"), R"(["README.md"])");
  EXPECT_EQ(tarn_test::read_file(root() / "README.md"), "# edited by the person\n");
}

}  // namespace
}  // namespace finish_test
}  // namespace turn_test
