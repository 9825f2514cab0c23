// Candidates in-process: creation rules, and the faults of the journaled apply,
// the roll-back and undo that need a hand inside the engine (a blob removed,
// a file changed between its write and its read-back, a damaged journal).
#include <sys/stat.h>

#include "fixture.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace code_test {
namespace candidates_test {
namespace {

using tarn_domain::protocol::ErrorCode;
using tarn_test::read_file;
using tarn_test::write_file;

// The mask drops the file type bits, so the result compares directly with values such as 0755.
std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class Candidates : public CodeTest {
 protected:
  // The hook is set through a free function and outlives the test object, while the lambda set
  // below captures test locals by reference. Clearing it here, which also happens after a failed
  // ASSERT, keeps a later apply from calling into a dead frame.
  void TearDown() override { tarn_engine::util::set_pause_hook({}); }
  // A blob is named by the digest of its content, inside a folder named after the first two
  // characters of that digest. Equal contents share one blob, so tests that remove or damage one
  // use a text that appears nowhere else.
  fs::path blob_path(std::string_view content) {
    const std::string d = tarn_engine::util::digest_hex(content);
    return data() / "blobs" / d.substr(0, 2) / d;
  }
};

TEST_F(Candidates, CreationRowsModesAndRefusals) {
  write_file(root() / "run.sh", "echo\n");
  chmod((root() / "run.sh").c_str(), 0755);
  write_file(root() / "same.txt", "same");
  write_file(root() / "gone.sh", "x");
  chmod((root() / "gone.sh").c_str(), 0755);
  const std::string base = snapshot();

  auto c = candidate(
      base, {put("run.sh", "echo 2\n"), put("same.txt", "same"), put("new.txt", "n"), del("gone.sh")});
  ASSERT_TRUE(c) << c.error().message;
  // Four changes were sent, but same.txt already has that content in the base and is dropped,
  // which leaves run.sh, new.txt and the deletion.
  EXPECT_EQ(c->file_count, 3u);
  EXPECT_EQ(count("SELECT file_mode FROM candidate_files WHERE path = 'run.sh'"), 0755);
  EXPECT_EQ(count("SELECT file_mode FROM candidate_files WHERE path = 'new.txt'"), 0644);
  // A deletion keeps the base mode, so an undo restores the file as it was.
  EXPECT_EQ(count("SELECT file_mode FROM candidate_files WHERE path = 'gone.sh'"), 0755);
  // This 3 counts another set: run.sh, same.txt and new.txt. The new snapshot holds the full
  // resulting tree, with unchanged files included and gone.sh absent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshot_files WHERE snapshot_id = '" + c->snapshot_id + "'"), 3);
  EXPECT_EQ(text("SELECT source_kind FROM snapshot_files WHERE snapshot_id = '" + c->snapshot_id +
                 "' AND path = 'run.sh'"),
            "candidate");
  EXPECT_EQ(text("SELECT parent_id FROM snapshots WHERE id = '" + c->snapshot_id + "'"), base);

  struct Case {
    std::vector<tarn_engine::candidates::Change> changes;
    ErrorCode code;
    std::string message;
  };
  std::vector<Case> cases;
  // The same no-op that was dropped quietly above is refused when no other change remains.
  cases.push_back({{put("same.txt", "same")}, ErrorCode::InvalidRequest, "the candidate changes nothing"});
  cases.push_back({{del("nope")}, ErrorCode::NotFound, "nope is not in the base snapshot"});
  cases.push_back({{put("x", "1"), del("x")}, ErrorCode::InvalidRequest, "x is changed twice"});
  cases.push_back({{put("../x", "1")}, ErrorCode::PathRejected, "path may not contain '.' or '..'"});
  cases.push_back({{put("/x", "1")}, ErrorCode::PathRejected, "path must be relative to the workspace"});
  cases.push_back({{}, ErrorCode::LimitExceeded, "a candidate needs 1..=20000 changes (this one has 0)"});
  std::vector<tarn_engine::candidates::Change> many;
  // 20001 changes are one past the limit, and 0 in the case before is one below the range.
  for (int i = 0; i < 20001; ++i) many.push_back(put("f" + std::to_string(i), "x"));
  cases.push_back({std::move(many), ErrorCode::LimitExceeded,
                   "a candidate needs 1..=20000 changes (this one has 20001)"});
  for (auto& k : cases) {
    auto r = candidate(base, std::move(k.changes));
    ASSERT_FALSE(r) << k.message;
    EXPECT_EQ(r.error().code, k.code) << k.message;
    EXPECT_EQ(r.error().message, k.message);
  }
  auto unknown = candidate("snap_none", {put("a", "b")});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown base snapshot");
  // The one row is the candidate made at the start, so no refused request left anything stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM candidates"), 1);
}

TEST_F(Candidates, RequestContentLimitIsSixtyFourMebibytes) {
  const std::string base = snapshot();
  // Two halves of 32 MiB make exactly 64 MiB, which is accepted; the one byte added below is
  // refused. The limit is on the sum over the request, and both contents count in full although
  // they are equal.
  const std::string half(32 * 1024 * 1024, 'x');
  tarn_domain::api::CandidateCreateRequest request{base, "s", {{"x", half}, {"y", half}}};
  auto exact = run(engine_->candidates().create_candidate(request));
  ASSERT_TRUE(exact) << exact.error().message;
  request.changes[1].content->push_back('y');
  auto over = run(engine_->candidates().create_candidate(request));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, ErrorCode::LimitExceeded);
  EXPECT_EQ(over.error().message, "candidate content is too large");
}

TEST_F(Candidates, AMissingAfterBlobRollsEarlierFilesBack) {
  write_file(root() / "a.txt", "a0");
  write_file(root() / "c.txt", "c0");
  const std::string base = snapshot();
  auto c = candidate(base, {put("a.txt", "a1"), put("b.txt", "b1-unique"), put("c.txt", "c1")});
  ASSERT_TRUE(c);
  // The content of b.txt is unique, so removing its blob breaks that change alone. It sits between
  // a.txt and c.txt, so the apply fails with one file ahead of it and one behind.
  fs::remove(blob_path("b1-unique"));
  auto r = apply(c->candidate_id, "cmd-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Corruption);
  EXPECT_EQ(read_file(root() / "a.txt"), "a0");
  EXPECT_FALSE(fs::exists(root() / "b.txt"));
  EXPECT_EQ(read_file(root() / "c.txt"), "c0");
  EXPECT_EQ(text("SELECT state FROM apply_journals"), "rolled_back");
  // After a clean roll-back the candidate is proposed again, not failed.
  EXPECT_EQ(text("SELECT state FROM candidates"), "proposed");
  const auto types = event_types();
  EXPECT_EQ(types.back(), "apply_rolled_back");
  EXPECT_EQ(std::count(types.begin(), types.end(), "candidate_applied"), 0);
}

TEST_F(Candidates, AFileChangedBeforeItsReadBackIsCorruptionAndRollsBack) {
  write_file(root() / "a.txt", "a0");
  write_file(root() / "b.txt", "b0");
  auto c = candidate(snapshot(), {put("a.txt", "a1"), put("b.txt", "b1")});
  ASSERT_TRUE(c);
  int passes = 0;
  // The point is reached once per written file, so the second pass comes just after b.txt was
  // written and before it is read back. Writing there makes the read-back see foreign content.
  tarn_engine::util::set_pause_hook([&](std::string_view point) {
    if (point == "apply.file_written" && ++passes == 2) write_file(root() / "b.txt", "someone else");
  });
  auto r = apply(c->candidate_id, "cmd-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Corruption);
  EXPECT_EQ(r.error().message, "b.txt does not have the applied content");
  EXPECT_EQ(read_file(root() / "a.txt"), "a0");
  EXPECT_EQ(read_file(root() / "b.txt"), "someone else") << "work done after the apply is never overwritten";
  // b.txt has neither its old nor its applied content, so the roll-back leaves it alone. With one
  // file unresolved the journal cannot end as rolled_back, although a.txt was restored.
  EXPECT_EQ(text("SELECT state FROM apply_journals"), "needs_attention");
}

TEST_F(Candidates, UndoKeepsLaterEditsAndRestoresADeletedExecutable) {
  write_file(root() / "tool.sh", "#!/bin/sh\n");
  chmod((root() / "tool.sh").c_str(), 0755);
  write_file(root() / "notes.txt", "n0");
  auto c = candidate(snapshot(), {del("tool.sh"), put("notes.txt", "n1"), put("added.txt", "x")});
  ASSERT_TRUE(c);
  ASSERT_TRUE(apply(c->candidate_id, "apply-1"));
  EXPECT_FALSE(fs::exists(root() / "tool.sh"));
  // notes.txt no longer has the applied "n1", and that is how the undo tells a later edit from its
  // own work.
  write_file(root() / "notes.txt", "the person's later edit");
  auto u = undo(c->candidate_id, "undo-1");
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->restored, (std::vector<std::string>{"added.txt", "tool.sh"}));
  EXPECT_EQ(u->needs_attention, (std::vector<std::string>{"notes.txt"}));
  // The candidate counts as reverted even though notes.txt was left for the user; needs_attention
  // is where that remainder is reported.
  EXPECT_EQ(u->candidate.state, tarn_domain::api::CandidateState::reverted);
  EXPECT_EQ(read_file(root() / "notes.txt"), "the person's later edit");
  EXPECT_FALSE(fs::exists(root() / "added.txt"));
  EXPECT_EQ(read_file(root() / "tool.sh"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(root() / "tool.sh"), 0755u);
}

TEST_F(Candidates, UndoFinishesFromAJournalAlreadyRolledBack) {
  write_file(root() / "a.txt", "a0");
  auto c = candidate(snapshot(), {put("a.txt", "a1")});
  ASSERT_TRUE(c);
  ASSERT_TRUE(apply(c->candidate_id, "apply-1"));
  // As if an undo's roll-back committed and its last transaction did not.
  const std::string journal = text("SELECT id FROM apply_journals");
  // roll_back restores the files and closes the journal but does not touch the candidate, which is
  // why its state is still "applied" on the next line. The undo must finish from there and still
  // report a.txt as restored, though the file already has its old content.
  ASSERT_TRUE(run(engine_->candidates().roll_back(journal)));
  EXPECT_EQ(text("SELECT state FROM candidates"), "applied");
  auto u = undo(c->candidate_id, "undo-1");
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->restored, (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(text("SELECT state FROM candidates"), "reverted");
  EXPECT_EQ(read_file(root() / "a.txt"), "a0");
}

TEST_F(Candidates, OpenSurvivesADamagedBeforeBlob) {
  write_file(root() / "a.txt", "a0-unique");
  write_file(root() / "b.txt", "b0");
  auto c = candidate(snapshot(), {put("a.txt", "a1"), put("b.txt", "b1")});
  ASSERT_TRUE(c);
  ASSERT_TRUE(apply(c->candidate_id, "apply-1"));
  // A journal left applying, and the before content of a.txt damaged.
  sql("UPDATE apply_journals SET state = 'applying'");
  write_file(blob_path("a0-unique"), "not what the digest says");
  reopen();
  // One entry that cannot be restored marks the whole journal, yet b.txt is still rolled back and
  // the engine still opens.
  EXPECT_EQ(text("SELECT state FROM apply_journals"), "needs_attention");
  EXPECT_EQ(text("SELECT state FROM apply_journal_entries WHERE path = 'a.txt'"), "needs_attention");
  EXPECT_EQ(text("SELECT state FROM apply_journal_entries WHERE path = 'b.txt'"), "rolled_back");
  EXPECT_EQ(read_file(root() / "a.txt"), "a1") << "left untouched";
  EXPECT_EQ(read_file(root() / "b.txt"), "b0");
}

TEST_F(Candidates, RecordedAgentChangesAreUndoneThroughTheirJournal) {
  write_file(root() / "a.txt", "a0");
  auto c = candidate(snapshot(), {put("a.txt", "a1"), put("b.txt", "b1"), put("c.txt", "c1")});
  ASSERT_TRUE(c);
  // The files get the candidate's content by hand, because an undo restores a file only while it
  // still has the applied content.
  write_file(root() / "a.txt", "a1");  // the agent wrote the files itself
  write_file(root() / "b.txt", "b1");
  write_file(root() / "c.txt", "c1");
  ASSERT_TRUE(run(engine_->candidates().record_applied_candidate(c->candidate_id)));
  // Recording the same candidate again succeeds and adds a second journal: 2 journals with 3
  // entries each give the 6 rows counted below.
  ASSERT_TRUE(run(engine_->candidates().record_applied_candidate(c->candidate_id)));
  // In LIKE an underscore matches any one character, so it is escaped to require a literal "aj_"
  // prefix.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM apply_journals WHERE id LIKE 'aj\\_%' ESCAPE '\\' AND state = 'applied'"),
      2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_journal_entries WHERE state = 'applied' AND ordinal < 3"), 6);
  reopen();  // never selected by the recovery
  EXPECT_EQ(count("SELECT COUNT(*) FROM apply_journals WHERE state = 'applied'"), 2);
  auto u = undo(c->candidate_id, "undo-1");
  ASSERT_TRUE(u) << u.error().message;
  // Two journals list the same paths, but each path is reported once, so the count is 3 and not 6.
  EXPECT_EQ(u->restored.size(), 3u);
  EXPECT_EQ(read_file(root() / "a.txt"), "a0");
}

}  // namespace
}  // namespace candidates_test
}  // namespace code_test
