// Document buffers in-process: revisions from request text, rebuilding a
// buffer from its row and edit log, and the apply lock shared with documents.
#include "fixture.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace code_test {
namespace documents_test {
namespace {

using tarn_domain::protocol::ErrorCode;
using tarn_engine::documents::parse_revision;
using tarn_test::read_file;
using tarn_test::write_file;
using namespace tarn_domain::api;

TEST(ParseRevision, AcceptsNonNegativeDecimalsOnly) {
  // The whole text must be one number, so a trailing space or ".0" is refused instead of being cut
  // off. "-0" is accepted because its value is not negative. The largest 64-bit value passes and
  // the next one is refused, not clamped.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0", 0},    {"7", 7},   {"+12", 12}, {"-0", 0},   {"9223372036854775807", INT64_MAX},
      {"", {}},    {"-", {}},  {"+", {}},   {"-3", {}},  {"9223372036854775808", {}},
      {"12 ", {}}, {" 1", {}}, {"7.0", {}}, {"0x1", {}}, {"1e3", {}},
  };
  for (const auto& [text, want] : cases) {
    auto got = parse_revision(text, "base_revision");
    if (want) {
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(*got, *want) << text;
    } else {
      ASSERT_FALSE(got) << text;
      // The message starts with the field name passed in, so a request with several revisions can
      // tell which one was bad.
      EXPECT_EQ(got.error().message, "base_revision is not a revision");
      EXPECT_EQ(got.error().code, ErrorCode::InvalidRequest);
    }
  }
}

class Documents : public CodeTest {
 protected:
  // Asks the engine on each call, so tests hold no reference to the documents object across
  // reopen().
  tarn_engine::documents::Documents& docs() { return engine_->documents(); }
  // The base revision travels as decimal text. A newly opened document is at revision 1 and each
  // accepted call adds 1, so the next call must name the new number.
  Result<DocumentEditResponse> edit(const std::string& id, std::int64_t base, const std::string& edit_id,
                                    std::vector<TextEdit> edits) {
    return run(docs().edit_document({id, std::to_string(base), edit_id, std::move(edits)}));
  }
};

TEST_F(Documents, UnsavedEditsSurviveARestartAndReplayInOrder) {
  write_file(root() / "a.txt", "\xEF\xBB\xBFhello\r\n");
  auto opened = run(docs().open_document({ws_, "a.txt"}));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->content, "hello\r\n");
  EXPECT_TRUE(opened->has_bom);
  EXPECT_EQ(opened->line_ending, LineEnding::crlf);
  const std::string id = opened->document_id;
  // Edits in one request apply in turn, each to the result of the one before: "a" at 0 gives
  // "ahello", then "b" at 0 gives "bahello". The mark is not part of the text, so offset 0 is the
  // "h".
  ASSERT_TRUE(edit(id, 1, "e1", {{0, 0, "a"}, {0, 0, "b"}}));  // "bahello"
  // A request without edits still takes a revision and a log row, so the revisions in the log have
  // no gap for the replay to trip over.
  ASSERT_TRUE(edit(id, 2, "e2", {}));
  // Offset 7 is the end of "bahello", just before the line ending.
  ASSERT_TRUE(edit(id, 3, "e3", {{7, 7, "!"}}));
  EXPECT_EQ(text("SELECT edits FROM document_edits WHERE revision = 2"),
            R"([{"start_utf16":0,"end_utf16":0,"text":"a"},{"start_utf16":0,"end_utf16":0,"text":"b"}])");
  EXPECT_EQ(text("SELECT edits FROM document_edits WHERE revision = 3"), "[]");

  reopen();
  auto again = run(docs().open_document({ws_, "a.txt"}));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->content, "bahello!\r\n");
  EXPECT_EQ(again->revision, "4");
  EXPECT_TRUE(again->dirty);
  // The buffer differs from the disk, but the file is still what it was when opened, so this is
  // not a conflict.
  EXPECT_FALSE(again->disk_changed);

  // A snapshot takes the unsaved text, encoded back with its mark.
  auto snap = run(engine_->snapshots().create_snapshot(ws_));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->buffer_files, 1u);
  // The literal is split because a hex escape takes all the hex digits that follow: joined, "\xBF"
  // would swallow the "ba" of "bahello". The "h" after the mark in the first write needs no split.
  EXPECT_EQ(text("SELECT blob_digest FROM snapshot_files WHERE path = 'a.txt'"),
            tarn_engine::util::digest_hex(std::string_view("\xEF\xBB\xBF"
                                                           "bahello!\r\n")));
  EXPECT_EQ(count("SELECT buffer_revision FROM snapshot_files WHERE path = 'a.txt'"), 4);

  auto saved = run(docs().save_document({id, "4", false}));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(read_file(root() / "a.txt"),
            "\xEF\xBB\xBF"
            "bahello!\r\n");
  // Once the text is on disk the log is no longer needed to rebuild it, so the save clears it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_edits"), 0);
}

TEST_F(Documents, StoredStateThatCannotBeRebuilt) {
  write_file(root() / "a.txt", "abc");
  auto opened = run(docs().open_document({ws_, "a.txt"}));
  ASSERT_TRUE(opened);
  const std::string id = opened->document_id;
  // Closing the document first makes the saves below rebuild the buffer from its row and log,
  // which is what the altered rows are meant to reach.
  ASSERT_TRUE(run(docs().close_document({id, false})));
  sql("UPDATE documents SET revision = 3 WHERE id = '" + id + "'");
  // Revision 3 needs log rows 2 and 3. Row 3 is well formed, so the failure comes from row 2
  // alone.
  sql("INSERT INTO document_edits VALUES ('" + id + "', 2, 'x', 'not json'), ('" + id + "', 3, 'y', '[]')");
  auto broken = run(docs().save_document({id, "3", false}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, ErrorCode::Corruption);
  EXPECT_EQ(broken.error().message, "stored edits are unreadable");
  // Now the JSON is valid, but offset 9 lies beyond the 3 units of "abc", so the failure moves
  // from reading the edits to applying them.
  sql("UPDATE document_edits SET edits = '[{\"start_utf16\":9,\"end_utf16\":9,\"text\":\"z\"}]' WHERE "
      "revision = 2");
  EXPECT_EQ(run(docs().save_document({id, "3", false})).error().message, "stored edits do not apply");
  // Without a base blob there is no text to start from. The log is emptied and the revision set
  // back to 1 so that the earlier errors do not come first.
  sql("DELETE FROM document_edits; UPDATE documents SET base_blob = NULL, revision = 1");
  auto read_only = run(docs().save_document({id, "1", false}));
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().message, "document is read-only");
  auto no_text = edit(id, 1, "e", {});
  EXPECT_EQ(no_text.error().message, "not editable as text");
  EXPECT_EQ(run(docs().close_document({"doc_none", false})).error().message, "unknown document");
}

TEST_F(Documents, AnApplyOrUndoWhileTheWorkspaceIsLockedIsBusy) {
  write_file(root() / "a.txt", "a0");
  auto c = candidate(snapshot(), {put("a.txt", "a1")});
  ASSERT_TRUE(c);
  {
    // The lock is held by the returned object and released when the block ends, so it must stay in
    // a named variable.
    auto held = tarn_engine::candidates::apply_lock(*engine_, ws_);
    ASSERT_TRUE(held);
    auto busy = apply(c->candidate_id, "cmd-1");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, ErrorCode::Busy);
    EXPECT_EQ(busy.error().message, "another apply is running in this workspace");
    // A second attempt fails at once instead of waiting, even on the same thread. The lock is per
    // workspace, so another id can be locked meanwhile.
    EXPECT_FALSE(tarn_engine::candidates::apply_lock(*engine_, ws_));
    EXPECT_TRUE(tarn_engine::candidates::apply_lock(*engine_, "ws_other"));
  }
  // Reuses the command id that was refused as busy: the refusal is not kept as that command's
  // result, so a client can retry with the same id.
  auto applied = apply(c->candidate_id, "cmd-1");
  ASSERT_TRUE(applied) << applied.error().message;
  {
    auto held = tarn_engine::candidates::apply_lock(*engine_, ws_);
    auto busy = undo(c->candidate_id, "undo-1");
    EXPECT_EQ(busy.error().code, ErrorCode::Busy);
  }
  EXPECT_TRUE(undo(c->candidate_id, "undo-1"));
}

}  // namespace
}  // namespace documents_test
}  // namespace code_test
