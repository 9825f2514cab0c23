// Snapshots, change candidates and editor documents through the real binary:
// every method end to end, their failure tables, repeats by command and edit
// id, the parameter readers' messages, and the events that reach events.list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/storage/sqlite.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace e2e_code_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::read_file;
using tarn_test::TempDir;
using tarn_test::write_file;

// Every test gets its own directory, holding the engine's data under "data" and the workspace
// under "ws", and its own engine process. tmp_ is declared before core_, so the client is
// destroyed first and the directory object outlives it.
class CodeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder has to exist before workspace.open names it as a root. The workspace id from that
    // answer goes into nearly every later request.
    fs::create_directories(root());
    start();
    ws_ = ok("workspace.open", {{"root_path", root().string()}})["workspace_id"];
  }
  // The data directory is the same on each call, so a second start finds what the first process
  // stored. The handshake comes before any request.
  void start() {
    core_ = std::make_unique<FrameClient>(std::vector<std::string>{"--data-dir", (tmp_ / "data").string()});
    core_->handshake();
  }
  // Closing stdin is what makes the engine exit. The wait must come before start(), which builds
  // the new client before it drops the old one; otherwise two processes could hold the data
  // directory at once. ws_ is kept, so later calls use the id given before the restart.
  void restart() {
    core_->close_stdin();
    EXPECT_EQ(core_->wait_exit(), 0);
    start();
  }
  fs::path root() const { return tmp_ / "ws"; }
  // Request ids run "r1", "r2" and so on. The counter is not reset by restart(), so an id is not
  // used twice within a test.
  json call(std::string_view method, json body) {
    return core_->call("r" + std::to_string(++n_), method, std::move(body));
  }
  // The body is copied into the call because the failure message prints it again. The check is not
  // fatal: after an error reply the missing "body" reads as null, and a caller that turns a field
  // of it into a string then throws.
  json ok(std::string_view method, json body) {
    json r = call(method, body);
    EXPECT_EQ(r["ok"], true) << method << " " << body.dump() << " -> " << r.dump();
    return r["body"];
  }
  // Mirror of ok(): expects a refusal and returns the error object, so that callers can check
  // code, message, retry_class or details.
  json err(std::string_view method, json body) {
    json r = call(method, body);
    EXPECT_EQ(r["ok"], false) << method << " " << body.dump() << " -> " << r.dump();
    return r["error"];
  }
  std::string snapshot() { return ok("snapshot.create", {{"workspace_id", ws_}})["snapshot_id"]; }
  // No workspace is passed: the base snapshot alone ties the candidate to one.
  json create(const std::string& base, json changes) {
    return ok("candidate.create",
              {{"base_snapshot_id", base}, {"summary", "s"}, {"changes", std::move(changes)}});
  }
  // Reads from the start of the log in one request of up to 1024 events and keeps their types in
  // the listed order.
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    json listed = ok("events.list", {{"after_seq", "0"}, {"limit", 1024}});
    for (const auto& e : listed["events"]) out.push_back(e["event"]["type"]);
    return out;
  }

  TempDir tmp_{"tarn-e2e-code"};
  std::unique_ptr<FrameClient> core_;
  std::string ws_;
  int n_ = 0;
};

// One candidate goes through proposed, applied and reverted, and a second is undone too early and
// then rejected. The steps build on each other: each refusal message depends on the state the
// lines before it left behind.
TEST_F(CodeE2E, SnapshotCandidateApplyUndoRejectAndTheirEvents) {
  write_file(root() / "a.txt", "a0\n");
  write_file(root() / "gone.txt", "bye");
  // The explicit length of 6 keeps the two trailing NUL bytes; built from the literal alone, the
  // string would end at the first one.
  write_file(root() / "img.bin", std::string("\x89PNG\0\0", 6));
  write_file(root() / "node_modules/x.js", "x");
  // A byte order mark and a CRLF ending, to follow through both the text shown by candidate.file
  // and the bytes put back by undo.
  write_file(root() / "bom.txt", "\xEF\xBB\xBFq\r\n");
  json snap = ok("snapshot.create", {{"workspace_id", ws_}});
  // Five files were written, but the one in node_modules is left out and reported under "excluded"
  // instead.
  EXPECT_EQ(snap["file_count"], 4);
  EXPECT_EQ(snap["parent_id"], nullptr);
  EXPECT_EQ(snap["buffer_files"], 0);
  EXPECT_EQ(snap["excluded"], json::parse(R"([{"path":"node_modules","reason":"excluded directory"}])"));
  EXPECT_TRUE(snap["total_bytes"].is_string());
  // An unchanged tree gives a new snapshot id but the same digest, so the digest can be used to
  // compare contents.
  json again = ok("snapshot.create", {{"workspace_id", ws_}});
  EXPECT_NE(again["snapshot_id"], snap["snapshot_id"]);
  EXPECT_EQ(again["manifest_digest"], snap["manifest_digest"]);

  const std::string base = snap["snapshot_id"];
  // The changes are deliberately out of path order, and deletion appears in both forms: gone.txt
  // has no "content" key, bom.txt has a null one. An empty string would be an empty file, not a
  // deletion.
  json cand =
      create(base, json::parse(R"([{"path":"z.txt","content":"new\n"},{"path":"a.txt","content":"a1\n"},
      {"path":"gone.txt"},{"path":"img.bin","content":"still not text\u0000"},{"path":"bom.txt","content":null}])"));
  EXPECT_EQ(cand["state"], "proposed");
  EXPECT_EQ(cand["file_count"], 5);
  EXPECT_TRUE(cand["created_at_unix_ms"].is_string());
  const std::string id = cand["candidate_id"];

  json listed = ok("candidate.list", {{"workspace_id", ws_}});
  ASSERT_EQ(listed["candidates"].size(), 1u);
  // The list entry must equal the whole create answer, so both requests have to describe a
  // candidate with the same fields.
  EXPECT_EQ(listed["candidates"][0], cand);
  EXPECT_EQ(ok("candidate.list", {{"workspace_id", "ws_none"}})["candidates"], json::array());
  json diff = ok("candidate.diff", {{"candidate_id", id}});
  // Sorted by path and not by request order: z.txt was sent first and comes last. The kind of
  // change is worked out against the base snapshot, where z.txt does not exist.
  EXPECT_EQ(diff["files"],
            json::parse(R"([{"change":"modified","path":"a.txt"},{"change":"deleted","path":"bom.txt"},
      {"change":"deleted","path":"gone.txt"},{"change":"modified","path":"img.bin"},{"change":"added","path":"z.txt"}])"));
  EXPECT_EQ(ok("candidate.file", {{"candidate_id", id}, {"path", "a.txt"}}),
            json({{"before", "a0\n"}, {"after", "a1\n"}, {"binary", false}}));
  // The byte order mark is missing from the text while the CRLF stays. A null "after" with binary
  // false means the file is deleted.
  EXPECT_EQ(ok("candidate.file", {{"candidate_id", id}, {"path", "bom.txt"}}),
            json({{"before", "q\r\n"}, {"after", nullptr}, {"binary", false}}));
  // Both sides exist here but neither is text, so both are null; only the binary flag tells this
  // apart from a missing side.
  EXPECT_EQ(ok("candidate.file", {{"candidate_id", id}, {"path", "img.bin"}}),
            json({{"before", nullptr}, {"after", nullptr}, {"binary", true}}));
  EXPECT_EQ(err("candidate.file", {{"candidate_id", id}, {"path", "node_modules/x.js"}})["message"],
            "the candidate does not change this file");
  EXPECT_EQ(err("candidate.diff", {{"candidate_id", "cand_none"}})["message"], "unknown candidate");

  // A saved open document on an applied path is reloaded.
  json doc = ok("document.open", {{"workspace_id", ws_}, {"path", "a.txt"}});
  // Kept in a variable because the repeat below must send exactly the same body under the same
  // command id.
  json apply_body = {{"candidate_id", id}, {"client_command_id", "apply-1"}};
  json applied = ok("candidate.apply", apply_body);
  EXPECT_EQ(applied["applied_paths"], json::parse(R"(["a.txt","bom.txt","gone.txt","img.bin","z.txt"])"));
  EXPECT_EQ(applied["candidate"]["state"], "applied");
  EXPECT_EQ(read_file(root() / "a.txt"), "a1\n");
  EXPECT_FALSE(fs::exists(root() / "gone.txt"));
  // Opening a path that is already open returns the live document. It started at revision 1, and
  // the reload caused by the apply moved it to 2.
  json reopened = ok("document.open", {{"workspace_id", ws_}, {"path", "a.txt"}});
  EXPECT_EQ(reopened["revision"], "2");
  EXPECT_EQ(reopened["content"], "a1\n");

  // Repeats: the stored answer after any change; the same id with another body conflicts.
  EXPECT_EQ(ok("candidate.apply", apply_body), applied);
  // cand_x does not exist, yet the answer is a conflict: the command id is compared with its
  // stored request before the candidate is looked up.
  json other = err("candidate.apply", {{"candidate_id", "cand_x"}, {"client_command_id", "apply-1"}});
  EXPECT_EQ(other["code"], "COMMAND_CONFLICT");
  EXPECT_EQ(other["message"], "client_command_id was already used with a different request");
  EXPECT_EQ(err("candidate.apply", {{"candidate_id", id}, {"client_command_id", "apply-2"}})["message"],
            "candidate is applied");
  // The candidate is already applied, so this message also shows that the command id is checked
  // before the state.
  EXPECT_EQ(err("candidate.apply", {{"candidate_id", id}, {"client_command_id", ""}})["message"],
            "client_command_id must be 1..=128 bytes");
  EXPECT_EQ(err("candidate.reject", {{"candidate_id", id}})["message"],
            "only a proposed candidate can be rejected");

  json undo_body = {{"candidate_id", id}, {"client_command_id", "undo-1"}};
  json undone = ok("candidate.undo", undo_body);
  EXPECT_EQ(undone["candidate"]["state"], "reverted");
  // "restored" covers all five paths, z.txt included, although for that one restoring means
  // removing the file.
  EXPECT_EQ(undone["restored"], applied["applied_paths"]);
  EXPECT_EQ(undone["needs_attention"], json::array());
  EXPECT_EQ(read_file(root() / "a.txt"), "a0\n");
  // Undo puts back the original bytes, with the mark that the text view leaves out.
  EXPECT_EQ(read_file(root() / "bom.txt"), "\xEF\xBB\xBFq\r\n");
  EXPECT_FALSE(fs::exists(root() / "z.txt"));
  // The candidate is reverted by now, so only the stored answer can make this succeed; the same
  // request under a new command id is refused just below.
  EXPECT_EQ(ok("candidate.undo", undo_body), undone);
  EXPECT_EQ(err("candidate.undo", {{"candidate_id", id}, {"client_command_id", "undo-2"}})["message"],
            "only an applied candidate can be undone (this one is reverted)");
  EXPECT_EQ(err("candidate.apply", {{"candidate_id", id}, {"client_command_id", "apply-3"}})["message"],
            "candidate is reverted");

  // A second candidate that stays proposed, to reach the refusal of an undo before any apply and
  // then the reject path.
  json second = create(snapshot(), json::parse(R"([{"path":"a.txt","content":"other"}])"));
  EXPECT_EQ(err("candidate.undo",
                {{"candidate_id", second["candidate_id"]}, {"client_command_id", "u"}})["message"],
            "only an applied candidate can be undone (this one is proposed)");
  json rejected = ok("candidate.reject", {{"candidate_id", second["candidate_id"]}});
  EXPECT_EQ(rejected["state"], "rejected");
  EXPECT_EQ(err("candidate.reject", {{"candidate_id", second["candidate_id"]}})["message"],
            "only a proposed candidate can be rejected");

  // The revision is taken from this answer and not written out, since reloads have moved it on.
  // Saving without edits is enough to produce document_saved.
  json d = ok("document.open", {{"workspace_id", ws_}, {"path", "a.txt"}});
  ok("document.save", {{"document_id", d["document_id"]}, {"revision", d["revision"]}});

  const auto types = event_types();
  // Checks only that each type is present, not the order, and names the missing one on failure.
  for (const char* t : {"snapshot_created", "candidate_created", "candidate_applied", "document_reloaded",
                        "apply_rolled_back", "candidate_reverted", "candidate_rejected", "document_saved"})
    EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << t;
  EXPECT_EQ(std::count(types.begin(), types.end(), "candidate_applied"), 1) << "no event for refused applies";
}

// Each change keeps the file's size and modification time and comes within the
// same second as the snapshot before it: the next snapshot still holds the
// new contents, as a snapshot of a fresh copy of the tree does.
TEST_F(CodeE2E, ASnapshotRightAfterAChangeThatKeepsSizeAndTimeHoldsTheNewContents) {
  const fs::path links = tmp_ / "links";  // beside the workspace, on the same file system
  fs::create_directories(links);
  // lstat and AT_SYMLINK_NOFOLLOW act on the path itself. The full timespec is kept, so the time
  // is restored to the nanosecond and not just to the second.
  auto mtime_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mtim;
  };
  auto set_mtime = [](const fs::path& p, timespec t) {
    const timespec times[2] = {t, t};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  // name, what is there before the first snapshot, the change after it
  struct Case {
    const char* name;
    // prepare runs before the first snapshot and change after it. The lambdas hold links and the
    // two helpers by reference, which works because the table lives in the same scope.
    std::function<void(const fs::path&)> prepare, change;
  };
  auto none = [](const fs::path&) {};
  const std::vector<Case> cases = {
      {"in_place", none,
       [&](const fs::path& p) {
         // The time must be read before the write, which would replace it. "old!" and "new!" are
         // both 4 bytes, so size and time end up as they were.
         const timespec t = mtime_of(p);
         write_file(p, "new!");
         set_mtime(p, t);
       }},
      {"renamed", none,
       [&](const fs::path& p) {
         // The path gets a different inode. The time is set on the new file beforehand and
         // survives the rename; the file is prepared outside the workspace so that no snapshot
         // lists it.
         const timespec t = mtime_of(p);
         write_file(links / "next", "new!");
         set_mtime(links / "next", t);
         fs::rename(links / "next", p);
       }},
      {"linked", [&](const fs::path& p) { fs::create_hard_link(p, links / "other"); },
       [&](const fs::path& p) {
         // The write goes through the second name, outside the workspace. Both names share one
         // inode, so setting the time on either is enough.
         const timespec t = mtime_of(p);
         write_file(links / "other", "new!");
         set_mtime(p, t);
       }},
      {"twinned",
       [&](const fs::path& p) {
         // The twin already holds the new contents and the old file's time before the first
         // snapshot. The change then only swaps which inode the name points to, and writes no
         // data.
         write_file(links / "twin", "new!");
         set_mtime(links / "twin", mtime_of(p));
       },
       [&](const fs::path& p) {
         // The old name has to go first, because creating a hard link fails when the target
         // exists.
         fs::remove(p);
         fs::create_hard_link(links / "twin", p);
       }},
  };
  for (const auto& c : cases) {
    write_file(root() / c.name, "old!");
    c.prepare(root() / c.name);
  }
  const std::string before = ok("snapshot.create", {{"workspace_id", ws_}})["manifest_digest"];
  // All four changes fall between the same two snapshots. One digest covers them, so a single file
  // taken with its old contents would make it differ from the copy's.
  for (const auto& c : cases) c.change(root() / c.name);
  const std::string after = ok("snapshot.create", {{"workspace_id", ws_}})["manifest_digest"];

  const fs::path copy = tmp_ / "copy";
  for (const auto& c : cases) write_file(copy / c.name, "new!");
  const std::string copy_ws = ok("workspace.open", {{"root_path", copy.string()}})["workspace_id"];
  // The copy is a workspace of its own with no earlier snapshot, so its digest comes from reading
  // the files. Equality also requires that the digest leaves out the root path and the files'
  // times.
  EXPECT_EQ(after, ok("snapshot.create", {{"workspace_id", copy_ws}})["manifest_digest"]);
  // Guards against a digest that ignores contents, which would pass the comparison above.
  EXPECT_NE(after, before);
}

// The name prefixes fix the expected order a, b, c, d, while the changes are sent as d, c, b, a.
TEST_F(CodeE2E, ApplyConflictsInPathOrderAndNothingWritten) {
  write_file(root() / "b_edit.txt", "b0");
  write_file(root() / "c_deleted.txt", "c0");
  write_file(root() / "d_fine.txt", "d0");
  const std::string base = snapshot();
  json cand = create(base, json::parse(R"([{"path":"d_fine.txt","content":"d1"},{"path":"c_deleted.txt"},
      {"path":"b_edit.txt","content":"b1"},{"path":"a_created.txt","content":"a1"}])"));
  // The edit is not saved, so b_edit.txt on disk still matches the snapshot. The conflict comes
  // from the open document alone, hence its different reason.
  json doc = ok("document.open", {{"workspace_id", ws_}, {"path", "b_edit.txt"}});
  ok("document.edit", {{"document_id", doc["document_id"]},
                       {"base_revision", "1"},
                       {"client_edit_id", "e1"},
                       {"edits", json::parse(R"([{"start_utf16":0,"end_utf16":0,"text":"x"}])")}});
  // The candidate adds this file, so the snapshot has it as absent; its mere existence now counts
  // as a change.
  write_file(root() / "a_created.txt", "already here");
  fs::remove(root() / "c_deleted.txt");
  json e = err("candidate.apply", {{"candidate_id", cand["candidate_id"]}, {"client_command_id", "c1"}});
  EXPECT_EQ(e["code"], "APPLY_CONFLICT");
  EXPECT_EQ(e["retry_class"], "USER_ACTION");
  EXPECT_EQ(e["message"], "3 file(s) changed since the candidate was made");
  EXPECT_EQ(e["details"], json::parse(R"({"conflicts":[
      {"path":"a_created.txt","reason":"changed since the candidate was made"},
      {"path":"b_edit.txt","reason":"unsaved editor changes"},
      {"path":"c_deleted.txt","reason":"changed since the candidate was made"}]})"));
  // d_fine.txt has no conflict of its own and is still left alone: one conflict stops the whole
  // apply.
  EXPECT_EQ(read_file(root() / "d_fine.txt"), "d0");
  EXPECT_EQ(read_file(root() / "b_edit.txt"), "b0");
}

TEST_F(CodeE2E, CandidateCreationFailures) {
  write_file(root() / "a.txt", "a");
  const std::string base = snapshot();
  json many = json::array();
  // 1001 is one over the limit. The paths f0 to f1000 are distinct, so the refusal cannot be about
  // duplicates.
  for (int i = 0; i < 1001; ++i) many.push_back({{"path", "f" + std::to_string(i)}, {"content", "x"}});
  struct Case {
    json changes;
    std::string code, message;
  };
  // The order of checks shows in the case that creates "b" and then deletes it: "b" is not in the
  // snapshot either, but the duplicate is what gets reported. Writing a.txt with the contents it
  // already has counts as no change.
  const std::vector<Case> cases = {
      {json::array(), "INVALID_REQUEST", "a candidate needs 1..=1000 changes"},
      {many, "INVALID_REQUEST", "a candidate needs 1..=1000 changes"},
      {json::array({{{"path", "a.txt"}, {"content", "a"}}}), "INVALID_REQUEST",
       "the candidate changes nothing"},
      {json::array({{{"path", "b"}}}), "NOT_FOUND", "b is not in the base snapshot"},
      {json::array({{{"path", "b"}, {"content", ""}}, {{"path", "b"}}}), "INVALID_REQUEST",
       "b is changed twice"},
      {json::array({{{"path", "x/../y"}, {"content", ""}}}), "PATH_REJECTED",
       "path may not contain '.' or '..'"},
  };
  for (const auto& k : cases) {
    json e = err("candidate.create", {{"base_snapshot_id", base}, {"summary", ""}, {"changes", k.changes}});
    EXPECT_EQ(e["code"], k.code) << k.message;
    EXPECT_EQ(e["message"], k.message);
  }
  // The array form reads a deletion.
  json arrays = create(base, json::parse(R"([["a.txt", null]])"));
  // The pair is path, then content, with null for deletion. It is parsed from text because a
  // braced list of string and value pairs would become a JSON object.
  EXPECT_EQ(arrays["file_count"], 1);
  EXPECT_EQ(err("candidate.create", {{"base_snapshot_id", "snap_x"},
                                     {"summary", ""},
                                     {"changes", json::parse(R"([{"path":"a","content":"b"}])")}})["message"],
            "unknown base snapshot");
}

// Nothing a candidate writes becomes ".git", in any ASCII case, file or
// folder: creation refuses such a path, and so does the apply of a candidate
// stored with one.
TEST_F(CodeE2E, NoCandidateWritesAGitEntry) {
  write_file(root() / "a.txt", "a");
  const std::string base = snapshot();
  // Covers the name as a file, as a folder, below another folder and in mixed case. The message
  // repeats the path as it was sent.
  for (const std::string path : {".git", ".GIT", "sub/.Git", ".git/config", "sub/.gIT/hooks/pre-commit"}) {
    json e = err("candidate.create",
                 {{"base_snapshot_id", base},
                  {"summary", ""},
                  {"changes", json::array({{{"path", path}, {"content", "gitdir: evil\n"}}})}});
    EXPECT_EQ(e["code"], "INVALID_REQUEST") << path;
    EXPECT_EQ(e["message"], path + " is git metadata and is never written");
  }
  // Creation refuses a git path, so a valid candidate is stored first and its row is changed
  // afterwards.
  const std::string candidate =
      create(base, json::array({{{"path", "ok.txt"}, {"content", "ok"}}}))["candidate_id"];
  {
    // Opens the engine's own database while the engine is running. The inner scope closes this
    // connection before the apply request is sent.
    auto c = tarn_engine::storage::Connection::open(tmp_ / "data" / "tarn.db",
                                                    tarn_engine::storage::OpenMode::ReadWrite);
    ASSERT_TRUE(c);
    // The candidate has exactly one file, so matching on its id alone changes just that row.
    ASSERT_TRUE(
        c->exec_script("UPDATE candidate_files SET path = '.GIT' WHERE candidate_id = '" + candidate + "'"));
  }
  json e = err("candidate.apply", {{"candidate_id", candidate}, {"client_command_id", "git-entry"}});
  EXPECT_EQ(e["message"], ".GIT is git metadata and is never written");
  EXPECT_FALSE(fs::exists(root() / ".GIT"));
  // The original path must not appear either: the apply stops before it writes anything.
  EXPECT_FALSE(fs::exists(root() / "ok.txt"));
}

TEST_F(CodeE2E, ParamsReadersRefuseInTheirOwnWords) {
  // Each entry is a method, a body and the message after the common prefix. The first missing
  // field in declared order is named, so a body without summary and changes reports summary. An
  // unknown field is reported ahead of missing ones. The wording depends on the number of known
  // fields: one is named alone, two are joined by "or", three follow "one of".
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"snapshot.create",
       {{"workspace_id", "w1"}, {"force", true}},
       "unknown field `force`, expected `workspace_id`"},
      {"snapshot.create", json::object(), "missing field `workspace_id`"},
      {"candidate.create", json::object(), "missing field `base_snapshot_id`"},
      {"candidate.create", {{"base_snapshot_id", "s"}}, "missing field `summary`"},
      {"candidate.create",
       {{"base_snapshot_id", "s"}, {"changes", json::array()}},
       "missing field `summary`"},
      {"candidate.create",
       {{"base_snapshot_id", "s"},
        {"summary", ""},
        {"changes", json::parse(R"([{"path":"a","content":7}])")}},
       "invalid type: integer `7`, expected a string"},
      {"candidate.create",
       {{"base_snapshot_id", "s"}, {"summary", ""}, {"changes", json::parse(R"([["a"]])")}},
       "invalid length 1, expected struct CandidateChange with 2 elements"},
      {"candidate.create",
       {{"x", 1}},
       "unknown field `x`, expected one of `base_snapshot_id`, `summary`, `changes`"},
      {"candidate.diff",
       {{"candidate_id", "c"}, {"workspace_id", "w"}},
       "unknown field `workspace_id`, expected `candidate_id`"},
      {"candidate.file", {{"x", 1}}, "unknown field `x`, expected `candidate_id` or `path`"},
      {"candidate.apply", {{"x", 1}}, "unknown field `x`, expected `candidate_id` or `client_command_id`"},
      {"document.save",
       {{"document_id", "d"}, {"revision", 7}},
       "invalid type: integer `7`, expected a string"},
      {"document.close",
       {{"document_id", "d"}, {"discard", nullptr}},
       "invalid type: null, expected a boolean"},
      {"document.close", {{"x", 1}}, "unknown field `x`, expected `document_id` or `discard`"},
      {"document.edit",
       {{"document_id", "d"},
        {"base_revision", "1"},
        {"client_edit_id", "e"},
        {"edits", json::parse(R"([{"start_utf16":-1,"end_utf16":0,"text":""}])")}},
       "invalid value: integer `-1`, expected u32"},
  };
  // Ids such as "d" and "c" name nothing, yet no answer says "unknown": the body is read in full
  // before anything is looked up.
  for (const auto& [method, body, message] : cases) {
    json e = err(method, body);
    EXPECT_EQ(e["code"], "INVALID_REQUEST") << method;
    EXPECT_EQ(e["message"], "invalid " + method + " body: " + message);
  }
  // The body is valid without "discard", so this one gets past the reader and fails in the lookup.
  EXPECT_EQ(err("document.close", {{"document_id", "doc_none"}})["message"], "unknown document");
}

TEST_F(CodeE2E, DocumentEditSaveAndClose) {
  // One character of 4 UTF-8 bytes but 2 UTF-16 units, so byte, character and unit offsets all
  // differ after it.
  const std::string emoji = "\xF0\x9F\x98\x80";
  write_file(root() / "t.txt", "a" + emoji + "b\n");
  json doc = ok("document.open", {{"workspace_id", ws_}, {"path", "t.txt"}});
  // Compares the whole object, so an added or missing field fails too; only the generated id is
  // taken from the answer itself.
  EXPECT_EQ(doc, json({{"document_id", doc["document_id"]},
                       {"workspace_id", ws_},
                       {"path", "t.txt"},
                       {"revision", "1"},
                       {"content", "a" + emoji + "b\n"},
                       {"unsupported", nullptr},
                       {"line_ending", "lf"},
                       {"has_bom", false},
                       {"dirty", false},
                       {"disk_changed", false}}));
  const std::string id = doc["document_id"];
  // Returns the full reply, because some uses expect success and others a refusal.
  auto edit = [&](std::string base, std::string edit_id, json edits) {
    return call(
        "document.edit",
        {{"document_id", id}, {"base_revision", base}, {"client_edit_id", edit_id}, {"edits", edits}});
  };
  // Replaces unit 0. The length stays 1 + 2 + 1 + 1 = 5 units for "A", the emoji, "b" and the
  // newline.
  json first = edit("1", "e1", json::parse(R"([{"start_utf16":0,"end_utf16":1,"text":"A"}])"));
  EXPECT_EQ(first["body"], json({{"revision", "2"}, {"length_utf16", 5}}));
  // The same edit id: the first revision, whatever the base; other edits conflict.
  EXPECT_EQ(edit("9", "e1", json::parse(R"([{"text":"A","end_utf16":1,"start_utf16":0}])"))["body"],
            first["body"]);
  // The base is right and an empty list is otherwise allowed, so the conflict is due only to e1
  // having been used with other edits.
  EXPECT_EQ(edit("2", "e1", json::array())["error"]["code"], "COMMAND_CONFLICT");

  struct Case {
    std::string base;
    json edits;
    std::string code, message;
  };
  json thousand = json::array(), thousand_one = json::array();
  for (int i = 0; i < 1000; ++i) thousand.push_back({{"start_utf16", 0}, {"end_utf16", 0}, {"text", ""}});
  thousand_one = thousand;
  thousand_one.push_back(thousand[0]);
  // The text is now "A", the emoji at units 1 and 2, "b" at 3 and the newline at 4. Edits apply
  // one after another, each to the result of the one before: inserting "z" at 0 shifts the emoji
  // to 2 and 3, so offset 3, valid on its own, now splits it. Range 1 to 2 ends inside the emoji;
  // 3 to 1 has two valid offsets in the wrong order; 99 is past the end at 5.
  const std::vector<Case> cases = {
      {"1", json::array(), "REVISION_CONFLICT", "document is at revision 2, not 1"},
      {"x", json::array(), "INVALID_REQUEST", "base_revision is not a revision"},
      {"2", thousand_one, "LIMIT_EXCEEDED", "too many edits in one request"},
      {"2",
       json::parse(
           R"([{"start_utf16":0,"end_utf16":0,"text":"z"},{"start_utf16":3,"end_utf16":3,"text":"y"}])"),
       "INVALID_REQUEST", "edit 1: start is outside the text or splits a character"},
      {"2", json::parse(R"([{"start_utf16":1,"end_utf16":2,"text":""}])"), "INVALID_REQUEST",
       "edit 0: end is outside the text or splits a character"},
      {"2", json::parse(R"([{"start_utf16":3,"end_utf16":1,"text":""}])"), "INVALID_REQUEST",
       "edit 0: start is after end"},
      {"2", json::parse(R"([{"start_utf16":0,"end_utf16":99,"text":""}])"), "INVALID_REQUEST",
       "edit 0: end is outside the text or splits a character"},
  };
  int k = 0;
  for (const auto& c : cases) {
    // Each case has a fresh edit id, so none is answered as a repeat of an earlier one.
    json r = edit(c.base, "bad" + std::to_string(k++), c.edits);
    EXPECT_EQ(r["error"]["code"], c.code) << c.message;
    EXPECT_EQ(r["error"]["message"], c.message);
    if (c.code == "REVISION_CONFLICT") {
      EXPECT_EQ(r["error"]["details"], json({{"current_revision", "2"}}));
    }
  }
  // Exactly 1000 edits are accepted. They change no text, but the request still moves the
  // revision, by one and not by one per edit.
  EXPECT_EQ(edit("2", "big", thousand)["body"]["revision"], "3");

  // Nothing of a refused request was applied.
  json state = ok("document.open", {{"workspace_id", ws_}, {"path", "t.txt"}});
  // The "z" from the request whose second edit failed is not there, so its valid first edit was
  // dropped as well.
  EXPECT_EQ(state["content"], "A" + emoji + "b\n");
  EXPECT_TRUE(state["dirty"]);

  EXPECT_EQ(err("document.close", {{"document_id", id}})["message"],
            "document has unsaved changes; save or discard them");
  EXPECT_EQ(err("document.save", {{"document_id", id}, {"revision", "2"}})["code"], "REVISION_CONFLICT");
  write_file(root() / "t.txt", "changed on disk");
  // Sends the current revision, so that the request gets past the revision check and fails on the
  // file's contents.
  json disk = err("document.save", {{"document_id", id}, {"revision", "3"}});
  EXPECT_EQ(disk["code"], "DISK_CONFLICT");
  EXPECT_EQ(disk["message"], "t.txt changed on disk since it was opened");
  EXPECT_EQ(read_file(root() / "t.txt"), "changed on disk");
  // With unsaved edits the document is not reloaded from disk; it is only marked as differing.
  EXPECT_TRUE(ok("document.open", {{"workspace_id", ws_}, {"path", "t.txt"}})["disk_changed"]);
  // The flag lifts the disk check only, and the revision is still sent. A save leaves the revision
  // at 3.
  json saved =
      ok("document.save", {{"document_id", id}, {"revision", "3"}, {"overwrite_disk_changes", true}});
  EXPECT_EQ(saved["dirty"], false);
  EXPECT_EQ(saved["disk_changed"], false);
  EXPECT_EQ(saved["revision"], "3");
  EXPECT_EQ(read_file(root() / "t.txt"), "A" + emoji + "b\n");
  // After a save the edit id counts as new again.
  EXPECT_EQ(edit("3", "e1", json::array())["body"]["revision"], "4");
  // The text was last sent to disk at revision 3 and an edit request has come since, so the close
  // passes discard.
  EXPECT_EQ(ok("document.close", {{"document_id", id}, {"discard", true}}), json::object());
  // Revisions carry on across a close, 4 to 5, and do not start again at 1, so a number remembered
  // from before cannot match the reopened document.
  EXPECT_EQ(ok("document.open", {{"workspace_id", ws_}, {"path", "t.txt"}})["revision"], "5");

  write_file(root() / "bin.dat", std::string("a\0b", 3));
  // Opening a binary file succeeds and gives the reason in place of the content. Even an empty
  // list of edits is then refused.
  json bin = ok("document.open", {{"workspace_id", ws_}, {"path", "bin.dat"}});
  EXPECT_EQ(bin["content"], nullptr);
  EXPECT_EQ(bin["unsupported"], "binary file");
  EXPECT_EQ(err("document.edit", {{"document_id", bin["document_id"]},
                                  {"base_revision", "1"},
                                  {"client_edit_id", "x"},
                                  {"edits", json::array()}})["code"],
            "UNSUPPORTED_CONTENT");
  EXPECT_EQ(err("document.open", {{"workspace_id", ws_}, {"path", "missing.txt"}})["message"],
            "missing.txt does not exist");
  EXPECT_EQ(err("document.open", {{"workspace_id", ws_}, {"path", "../x"}})["code"], "PATH_REJECTED");
}

TEST_F(CodeE2E, UnsavedEditsSurviveARestart) {
  write_file(root() / "n.txt", "one\n");
  json doc = ok("document.open", {{"workspace_id", ws_}, {"path", "n.txt"}});
  // Offset 4 is the end of "one\n". The backslash n in the raw string is a JSON escape, which the
  // parser turns into a newline.
  ok("document.edit", {{"document_id", doc["document_id"]},
                       {"base_revision", "1"},
                       {"client_edit_id", "e1"},
                       {"edits", json::parse(R"([{"start_utf16":4,"end_utf16":4,"text":"two\n"}])")}});
  // The document is neither saved nor closed first, so the edit can only come back from the data
  // directory.
  restart();
  json again = ok("document.open", {{"workspace_id", ws_}, {"path", "n.txt"}});
  EXPECT_EQ(again["content"], "one\ntwo\n");
  // The revision comes back with the text, so a client can go on editing from the number it last
  // saw.
  EXPECT_EQ(again["revision"], "2");
  EXPECT_EQ(again["dirty"], true);
  json snap = ok("snapshot.create", {{"workspace_id", ws_}});
  // The file on disk still holds only "one\n"; the snapshot counts one file with an unsaved
  // buffer, where the first test, with no document open, gets 0.
  EXPECT_EQ(snap["buffer_files"], 1);
}

}  // namespace
}  // namespace e2e_code_test
