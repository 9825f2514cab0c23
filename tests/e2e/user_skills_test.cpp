// The person's skill folders through the real binary: listing (the system
// skill last, problems by folder), saving, renaming and switching skills off,
// importing folders within their limits, the one-time conversion of the
// versioned skills, and the faults of concurrent switches and saves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/core_fixture.hpp"
#include "tests/support/frame_client.hpp"

namespace user_skills_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Creates the parent folders first, so a test can plant a file at any depth in one call. A file
// already there is replaced whole, and binary mode keeps the bytes exact. The temporary stream
// closes at the end of its statement, so the text is on disk before the next request is sent.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Returns the file byte for byte, or an empty string when it can't be opened. A missing file
// therefore shows up as a failed comparison with the expected text, not as an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// Builds a SKILL.md in the layout the engine itself writes for plain values, with a blank line
// after the front matter and a newline after the body; the concurrent-save test relies on that
// match. Values go in raw, without quoting or checks, which lets the listing test plant names and
// descriptions the engine must reject or fold.
std::string skill_md(std::string_view name, std::string_view description, std::string_view body = "Steps") {
  return fmt::format("---\nname: {}\ndescription: {}\n---\n\n{}\n", name, description, body);
}
// Keeps the listing's order, so comparing the result checks sorting and the system skill's last
// place as well as which skills are there.
std::vector<std::string> names(const json& listing) {
  std::vector<std::string> out;
  for (const auto& s : listing["skills"]) out.push_back(s["name"]);
  return out;
}

// Runs each test against an engine started in SetUp on its own data folder. Requests go through
// ok, err or core_, while root() and meta() look at the same state from outside, on disk and in
// the database, so a test can compare what the engine answers with what it stored. Tests that need
// a changed database or another process call stop() first and start() afterwards.
class UserSkillsE2E : public tarn_test::CoreFixture {
 protected:
  UserSkillsE2E() : CoreFixture("tarn-e2e-user-skills") {}
  void SetUp() override { start(); }
  fs::path root() { return tmp_ / "data" / "skills"; }
  std::string meta(const std::string& key) {
    std::string out = "<none>";
    sqlite3* h = nullptr;
    sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h);
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT value FROM meta WHERE key = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    // SQLite owns the returned text only until the statement is finalized, so it is copied into
    // out before that.
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }
  json save(json body) { return call("skill.user_save", std::move(body)); }
  // Anything the engine's writes left behind in a folder.
  std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    // Walks into the skills' own folders too, since a temporary file lies beside the file it was
    // meant to replace. The folder has to exist: the iterator throws otherwise.
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      // ".tmp-" counts anywhere in a name, while ".import-" counts only at its start.
      if (name.find(".tmp-") != std::string::npos || name.starts_with(".import-")) out.push_back(name);
    }
    return out;
  }
};

TEST_F(UserSkillsE2E, AFreshListingHoldsTheSystemSkillOnly) {
  const json listing = ok("skill.user_list", nullptr);
  EXPECT_EQ(names(listing), std::vector<std::string>{"skill-creator"});
  EXPECT_EQ(listing["problems"], json::array());
  EXPECT_EQ(listing["folder"], root().string());
  // The system skill has no folder behind it, hence the empty path, the empty file list and a time
  // of "0". Times travel as strings, not numbers.
  const json sys = listing["skills"][0];
  EXPECT_EQ(sys["system"], true);
  EXPECT_EQ(sys["enabled"], true);
  EXPECT_EQ(sys["path"], "");
  EXPECT_EQ(sys["files"], json::array());
  EXPECT_EQ(sys["updated_at_ms"], "0");
  // The mark is set even though there was nothing to convert. The conversion test has to delete it
  // for this reason.
  EXPECT_EQ(meta("skills.legacy_converted"), "1");
}

// Folders as the person may leave them: each readable one is a skill, each
// other one a problem, in folder-name order, the system skill last and a
// folder of its name never shown.
TEST_F(UserSkillsE2E, ListingProblemsAndTheSystemSkillLast) {
  // Planted before alpha, so a listing in order of creation would fail the check below.
  write(root() / "zeta" / "SKILL.md", skill_md("zeta", "Last one"));
  // The indented second line continues the description. Line break and indentation shrink to one
  // space and the ends are trimmed, giving "Folded over lines".
  write(root() / "alpha" / "SKILL.md", skill_md("alpha", "  Folded\n  over lines  "));
  write(root() / "alpha" / "notes" / "a.md", "x");
  write(root() / "Pdf" / "SKILL.md", skill_md("Pdf", "d"));
  // The folder is a but the file says b"x, so the two disagree. The expected message also shows
  // the quote inside the name escaped with a backslash.
  write(root() / "a" / "SKILL.md", skill_md("b\"x", "d"));
  // A leading ">" opens a block scalar in YAML, so this value is not taken as the plain text ">= 5
  // files"; the skill is reported as having no description.
  write(root() / "nodesc" / "SKILL.md", "---\nname: nodesc\ndescription: >= 5 files\n---\nBody");
  write(root() / "nofront" / "SKILL.md", "no front matter");
  // The body alone is 262145 bytes, one more than 256 * 1024, so the file is over the limit
  // whatever the front matter adds.
  write(root() / "big" / "SKILL.md", skill_md("big", "d", std::string(262145, 'x')));
  write(root() / "skill-creator" / "SKILL.md", skill_md("skill-creator", "Shadow"));
  fs::create_directories(root() / "empty");
  // A folder named like an unfinished import is passed over: it is expected neither among the
  // skills nor among the problems, unlike the folder "empty" above. The plain file below is passed
  // over in the same way.
  fs::create_directories(root() / ".import-skill_0000000000000000");
  // The target is a readable skill, so the problem reported for "linked" comes from the link
  // itself and not from what it points to.
  fs::create_directory_symlink(root() / "alpha", root() / "linked");
  write(root() / "plain-file", "x");
  const json listing = ok("skill.user_list", nullptr);
  EXPECT_EQ(names(listing), (std::vector<std::string>{"alpha", "zeta", "skill-creator"}));
  EXPECT_EQ(listing["skills"][0]["description"], "Folded over lines");
  EXPECT_EQ(listing["skills"][0]["files"], json::array({"notes/a.md"}));
  EXPECT_TRUE(listing["skills"][0]["updated_at_ms"].is_string());
  // Folder names sort by byte, so "Pdf" comes before "a": capitals precede small letters.
  EXPECT_EQ(
      listing["problems"],
      json::array(
          {{{"folder", "Pdf"}, {"message", "the name must be lowercase letters, digits and single hyphens"}},
           {{"folder", "a"}, {"message", "SKILL.md names it \"b\\\"x\"; the folder must have the same name"}},
           {{"folder", "big"}, {"message", "SKILL.md is larger than 256 KiB"}},
           {{"folder", "empty"}, {"message", "no SKILL.md in this folder"}},
           {{"folder", "linked"}, {"message", "a linked folder is not read; copy it in"}},
           {{"folder", "nodesc"}, {"message", "SKILL.md has no description"}},
           {{"folder", "nofront"}, {"message", "SKILL.md must start with a --- frontmatter block"}}}));
}

TEST_F(UserSkillsE2E, TheFirst500EntriesAreExamined) {
  // Creates s000 to s500. The three-digit padding makes name order equal number order, so the one
  // entry beyond the limit is s500.
  for (int i = 0; i < 501; ++i) {
    const std::string name = fmt::format("s{:03}", i);
    write(root() / name / "SKILL.md", skill_md(name, "d"));
  }
  const json listing = ok("skill.user_list", nullptr);
  ASSERT_EQ(listing["skills"].size(), 501u);  // 500 and the system skill
  // The last examined folder sits at index 499; s500 appears nowhere, and the system skill still
  // follows although the limit is used up.
  EXPECT_EQ(listing["skills"][499]["name"], "s499");
  EXPECT_EQ(listing["skills"][500]["name"], "skill-creator");
}

TEST_F(UserSkillsE2E, FilesAreListedBreadthFirstToDepthFour) {
  const fs::path s = root() / "deep";
  write(s / "SKILL.md", skill_md("deep", "d"));
  // Of the files planted here, the skill's own SKILL.md and .hidden are left out of the list,
  // while a SKILL.md in a subfolder is an ordinary file.
  write(s / "b.md", "x");
  write(s / ".hidden", "x");
  write(s / "a" / "SKILL.md", "x");
  write(s / "a" / "b" / "c" / "d" / "four.md", "x");
  write(s / "a" / "b" / "c" / "d" / "e" / "five.md", "x");
  fs::create_symlink(s / "b.md", s / "link.md");
  // Sixty files one level down fill the list before the deeper ones are reached: b.md and
  // a/SKILL.md take two places, and f00 to f47 the remaining 48 of 50.
  for (int i = 0; i < 60; ++i) write(s / "z" / fmt::format("f{:02}.md", i), "x");
  const json files = ok("skill.user_list", nullptr)["skills"][0]["files"];
  ASSERT_EQ(files.size(), 50u);
  EXPECT_EQ(files[0], "b.md");
  EXPECT_EQ(files[1], "a/SKILL.md");
  EXPECT_EQ(files[2], "z/f00.md");
  for (const auto& f : files) {
    EXPECT_NE(f, "a/b/c/d/four.md");  // past the 50 first names
    EXPECT_NE(f, "a/b/c/d/e/five.md");
    EXPECT_NE(f, "link.md");
  }
  // With fewer files the fourth level is listed, the fifth never.
  fs::remove_all(s / "z");
  // four.md lies below four folders, a/b/c/d, and is now listed; five.md lies one folder deeper
  // and is left out although there is plenty of room.
  const json fewer = ok("skill.user_list", nullptr)["skills"][0]["files"];
  EXPECT_EQ(fewer, json::array({"b.md", "a/SKILL.md", "a/b/c/d/four.md"}));
}

// A rename of a switched-off skill killed once its folder has moved: the
// skill is still off under its new name when the engine opens again.
TEST_F(UserSkillsE2E, ARenameKilledAfterItsFolderMovedLeavesTheSkillOff) {
  ok("skill.user_save", {{"name", "pdf-forms"}, {"description", "Fill forms"}, {"body", "Steps"}});
  ok("skill.user_enable", {{"name", "pdf-forms"}, {"enabled", false}});
  // The fixture's engine stops first, so that the paused one below is the only process working on
  // the data folder.
  stop();
  {
    // A second engine on the same data, told through its environment to halt at a named point of
    // the save. The inner block ends its life before start() opens the folder again.
    tarn_test::FrameClient core(
        tarn_test::core_binary(),
        tarn_test::FrameClient::Options{
            .args = {"--data-dir", (tmp_ / "data").string(), tarn_test::KNOBS_PROFILE},
            .env = {{"TARN_TEST_PAUSE_AT", "skill.user_save.saved"}}});
    core.handshake();
    // Sent without waiting for the answer, because the engine halts before it could give one.
    ASSERT_TRUE(core.send(tarn_test::request("s", "skill.user_save",
                                             {{"name", "forms"},
                                              {"description", "Fill forms"},
                                              {"body", "Steps"},
                                              {"previous_name", "pdf-forms"}})));
    const auto until = std::chrono::steady_clock::now() + 60s;
    // The kill must not come before the engine reports the pause, or the rename might not have got
    // as far as the move. After 60 seconds the test gives up and prints what the engine wrote to
    // stderr.
    while (core.stderr_text().find("[tarn-core] paused at skill.user_save.saved") == std::string::npos)
      ASSERT_LT(std::chrono::steady_clock::now(), until) << core.stderr_text();
    ::kill(core.pid(), SIGKILL);
    // An end by signal is reported as 128 plus its number: 128 + 9 = 137 for SIGKILL.
    EXPECT_EQ(core.wait_exit(), 128 + SIGKILL);
  }
  // Proves that the folder had really moved before the kill; without this the check of the switch
  // below would say nothing about an interrupted rename.
  ASSERT_TRUE(fs::exists(root() / "forms" / "SKILL.md"));
  start();
  const json listing = ok("skill.user_list", nullptr);
  ASSERT_EQ(names(listing), (std::vector<std::string>{"forms", "skill-creator"}));
  EXPECT_EQ(listing["skills"][0]["enabled"], false);
}

// A description read back from the listing and saved again is the same text:
// a backslash is never taken for the start of an escape it was not.
TEST_F(UserSkillsE2E, DescriptionsWithBackslashesReadBackAsWritten) {
  // Each holds ": ", so that it is written double-quoted.
  const std::vector<std::string> descriptions = {
      "Use \\n: new lines", "Paths: C:\\new\\tools", "Quote: \"this\" \\",
      "a: \\\\n b",         "ends with: \\",         "tabs: \\t and /slashes\\/",
  };
  // Every text goes through save, list and save again. The first one holds a backslash followed by
  // the letter n: unescaping it wrongly would turn the pair into a line break, and escaping it
  // twice would add a backslash on each round.
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    const std::string name = "s" + std::to_string(i);
    ok("skill.user_save", {{"name", name}, {"description", descriptions[i]}, {"body", "Steps"}});
    const std::string file = read(root() / name / "SKILL.md");
    std::string listed;
    const json listing = ok("skill.user_list", nullptr);
    for (const auto& s : listing["skills"])
      if (s["name"] == name) listed = s["description"].get<std::string>();
    EXPECT_EQ(listed, descriptions[i]) << file;
    // The previous_name equal to the name makes this an edit; without it the save would be refused
    // because the skill exists.
    ok("skill.user_save",
       {{"name", name}, {"description", listed}, {"body", "Steps"}, {"previous_name", name}});
    // The same bytes after the second save show that a description doesn't drift however often it
    // is opened and saved.
    EXPECT_EQ(read(root() / name / "SKILL.md"), file);
  }
}

TEST_F(UserSkillsE2E, SaveRenameAndSwitchOff) {
  // A null previous_name means a new skill, just like leaving the field out. The line break in the
  // description becomes a space and its ends are trimmed before it is written.
  const json saved = ok("skill.user_save", {{"name", "pdf-forms"},
                                            {"description", " Fill\nPDF forms "},
                                            {"body", "Steps"},
                                            {"previous_name", nullptr}});
  EXPECT_EQ(saved["enabled"], true);
  EXPECT_EQ(saved["system"], false);
  EXPECT_EQ(read(root() / "pdf-forms" / "SKILL.md"),
            "---\nname: pdf-forms\ndescription: Fill PDF forms\n---\n\nSteps\n");
  // An edit keeps the front matter's other keys.
  write(root() / "pdf-forms" / "SKILL.md",
        "---\nname: pdf-forms\ndescription: Fill PDF forms\nlicense: MIT\nmetadata:\n  owner: "
        "sam\n\n---\nSteps\n");
  ok("skill.user_save", {{"name", "pdf-forms"},
                         {"description", "Fill forms"},
                         {"body", "New steps"},
                         {"previous_name", "pdf-forms"}});
  // Only the description and the body are replaced. license and the nested metadata stay in place
  // and order, though the layout is normalized: the blank line before the closing --- goes, one is
  // added after it, and "metadata:" gains a trailing space.
  EXPECT_EQ(read(root() / "pdf-forms" / "SKILL.md"),
            "---\nname: pdf-forms\ndescription: Fill forms\nlicense: MIT\nmetadata: \n  owner: "
            "sam\n---\n\nNew steps\n");

  ok("skill.user_enable", {{"name", "pdf-forms"}, {"enabled", false}});
  ok("skill.user_enable", {{"name", "draft-notes"}, {"enabled", false}});  // no folder needed
  // The stored list is sorted: pdf-forms was switched off first but stands second.
  EXPECT_EQ(meta("skills.disabled"), R"(["draft-notes","pdf-forms"])");
  // Renaming carries the off state along. The old name is replaced in the stored list, not merely
  // joined by the new one, so a later skill called pdf-forms would not start out switched off.
  const json renamed = ok("skill.user_save", {{"name", "forms"},
                                              {"description", "Fill forms"},
                                              {"body", "New steps"},
                                              {"previous_name", "pdf-forms"}});
  EXPECT_EQ(renamed["enabled"], false);
  EXPECT_FALSE(fs::exists(root() / "pdf-forms"));
  EXPECT_EQ(meta("skills.disabled"), R"(["draft-notes","forms"])");

  // A new skill of a switched-off name starts switched on.
  EXPECT_EQ(ok("skill.user_save", {{"name", "draft-notes"}, {"description", "d"}, {"body", "b"}})["enabled"],
            true);
  // Creating draft-notes took its name off the list, and the entry of the renamed skill is
  // untouched.
  EXPECT_EQ(meta("skills.disabled"), R"(["forms"])");

  // The system skill can be switched off like the others, but it stays in the listing and keeps
  // its last place.
  ok("skill.user_enable", {{"name", "skill-creator"}, {"enabled", false}});
  const json listing = ok("skill.user_list", nullptr);
  EXPECT_EQ(names(listing), (std::vector<std::string>{"draft-notes", "forms", "skill-creator"}));
  EXPECT_EQ(listing["skills"][2]["enabled"], false);
}

TEST_F(UserSkillsE2E, RefusedRequestsChangeNothing) {
  ok("skill.user_save", {{"name", "taken"}, {"description", "d"}, {"body", "b"}});
  write(tmp_ / "file.txt", "x");
  // Kept to show at the end that neither the refused save nor the refused import touched the
  // existing skill.
  const std::string before = read(root() / "taken" / "SKILL.md");
  struct Case {
    std::string method;
    json body;
    std::string code, message;
  };
  const std::string bad_name =
      "a skill's name is lowercase letters, digits and single hyphens, at most 64 characters";
  // Size cases sit one past their limit: 65 characters for a name of at most 64, and 16385 bytes
  // for 16 * 1024. A switch checks the form of a name, not whether a folder exists, so "a--b"
  // fails here while an unused but well-formed name is accepted elsewhere. The import of "taken"
  // uses the skills folder's own copy as its source, and still counts as a conflict.
  const std::vector<Case> cases = {
      {"skill.user_save",
       {{"name", "taken"}, {"description", "d"}, {"body", "b"}},
       "COMMAND_CONFLICT",
       "a skill named taken already exists"},
      {"skill.user_save",
       {{"name", "x"}, {"description", "d"}, {"body", "b"}, {"previous_name", "gone"}},
       "INVALID_REQUEST",
       "no skill named gone"},
      {"skill.user_save",
       {{"name", "x"}, {"description", "d"}, {"body", " \n\t"}},
       "INVALID_REQUEST",
       "write the instructions the agent should follow"},
      {"skill.user_save",
       {{"name", "x"}, {"description", "  "}, {"body", "b"}},
       "INVALID_REQUEST",
       "describe what the skill does and when to use it (1-1024 characters)"},
      {"skill.user_save", {{"name", "A"}, {"description", "d"}, {"body", "b"}}, "INVALID_REQUEST", bad_name},
      {"skill.user_save",
       {{"name", std::string(65, 'a')}, {"description", "d"}, {"body", "b"}},
       "INVALID_REQUEST",
       bad_name},
      {"skill.user_save",
       {{"name", "x"}, {"description", "d"}, {"body", std::string(16385, 'b')}},
       "INVALID_REQUEST",
       "the instructions are limited to 16 KiB"},
      {"skill.user_save", {{"name", "x"}, {"body", "b"}}, "INVALID_REQUEST", "missing field `description`"},
      {"skill.user_enable", {{"name", "a--b"}, {"enabled", false}}, "INVALID_REQUEST", "no such skill"},
      {"skill.user_enable", {{"name", "a"}, {"enabled", "true"}}, "INVALID_REQUEST", "invalid type"},
      {"skill.user_enable",
       {{"name", "a"}, {"enabled", true}, {"x", 1}},
       "INVALID_REQUEST",
       "unknown field `x`"},
      {"skill.user_import",
       {{"path", "relative/folder"}},
       "PATH_REJECTED",
       "the folder must be an absolute path"},
      {"skill.user_import",
       {{"path", (tmp_ / "missing").string()}},
       "NOT_FOUND",
       "the skill folder: not found"},
      {"skill.user_import",
       {{"path", (tmp_ / "file.txt").string()}},
       "INVALID_REQUEST",
       "choose a folder that holds a SKILL.md"},
      {"skill.user_import",
       {{"path", (root() / "taken").string()}},
       "COMMAND_CONFLICT",
       "a skill named taken already exists"},
      {"skill.user_list", {{"x", 1}}, "INVALID_REQUEST", "skill.user_list takes no parameters"},
  };
  for (const auto& c : cases) {
    const json e = err(c.method, c.body);
    EXPECT_EQ(e["code"], c.code) << c.body;
    // The code must match exactly, but the message only has to contain the expected text, since
    // parser messages such as "invalid type" carry further detail.
    EXPECT_NE(e["message"].get<std::string>().find(c.message), std::string::npos) << c.body << " " << e;
  }
  EXPECT_EQ(read(root() / "taken" / "SKILL.md"), before);
  EXPECT_EQ(names(ok("skill.user_list", nullptr)), (std::vector<std::string>{"taken", "skill-creator"}));
  // Not even an empty list was written, so the refused switches stopped before storing anything.
  EXPECT_EQ(meta("skills.disabled"), "<none>");
  EXPECT_TRUE(leftovers(root()).empty());
}

// Folders copied in: the limits on count, size and depth, links neither
// followed nor copied, and a name taken from the folder when SKILL.md has none.
TEST_F(UserSkillsE2E, ImportLimitsAndLinks) {
  const fs::path src = tmp_ / "src";
  // SKILL.md counts as one of the files, so the loop starts at 1: folder(name, 300, 1) writes it
  // and 299 others. With files at 1 the loop doesn't run and bytes_each has no effect.
  auto folder = [&](const std::string& name, int files, std::uintmax_t bytes_each) {
    const fs::path f = src / name;
    write(f / "SKILL.md", skill_md(name, "d"));
    for (int i = 1; i < files; ++i)
      write(f / "files" / fmt::format("{:03}.txt", i), std::string(bytes_each, 'x'));
    return f;
  };
  const std::string too_many = "a skill folder holds at most 300 files and 20 MB";
  // Exactly 300 files are accepted. The answer names only 50 of them, because the listing's limit
  // is separate from the import's.
  EXPECT_EQ(ok("skill.user_import", {{"path", folder("three-hundred", 300, 1).string()}})["files"].size(),
            50u);
  EXPECT_EQ(err("skill.user_import", {{"path", folder("three-hundred-one", 301, 1).string()}})["message"],
            too_many);
  const fs::path heavy = folder("heavy", 1, 0);
  // The limit is 20 * 1024 * 1024 = 20,971,520 bytes for the whole folder. Taking off the size of
  // SKILL.md brings the total to exactly that, and the heavier folder below is one byte over.
  write(heavy / "a.bin", std::string(20'971'520 - fs::file_size(heavy / "SKILL.md"), 'x'));
  EXPECT_EQ(ok("skill.user_import", {{"path", heavy.string()}})["name"], "heavy");
  const fs::path heavier = folder("heavier", 1, 0);
  write(heavier / "a.bin", std::string(20'971'521 - fs::file_size(heavier / "SKILL.md"), 'x'));
  EXPECT_EQ(err("skill.user_import", {{"path", heavier.string()}})["message"], too_many);

  const fs::path deep = folder("deep", 1, 0);
  // Six nested folders are accepted and seven refused. Import therefore goes deeper than the
  // listing, which stops at four.
  write(deep / "1/2/3/4/5/6/ok.md", "x");
  EXPECT_EQ(ok("skill.user_import", {{"path", deep.string()}})["name"], "deep");
  const fs::path deeper = folder("deeper", 1, 0);
  write(deeper / "1/2/3/4/5/6/7/no.md", "x");
  EXPECT_EQ(err("skill.user_import", {{"path", deeper.string()}})["message"],
            "the skill's folders are nested too deeply");

  const fs::path linked = folder("linked", 1, 0);
  write(tmp_ / "secret.txt", "PLANTED-SECRET");
  fs::create_symlink(tmp_ / "secret.txt", linked / "secret.md");
  // This link leads to the test's own folder, which holds both the source and the engine's data;
  // following it would copy those in and come back round to the link.
  fs::create_directory_symlink(tmp_.path(), linked / "outside");
  write(linked / ".env", "PLANTED-SECRET");
  // Links and the hidden .env are skipped without failing the import, and a slash at the end of
  // the path is accepted.
  const json imported = ok("skill.user_import", {{"path", linked.string() + "/"}});
  EXPECT_EQ(imported["files"], json::array());
  EXPECT_FALSE(fs::exists(root() / "linked" / "secret.md"));
  EXPECT_FALSE(fs::exists(root() / "linked" / ".env"));
  EXPECT_FALSE(fs::exists(root() / "linked" / "outside"));

  write(src / "nameless" / "SKILL.md", "---\ndescription: From the folder\n---\nDo it\n");
  EXPECT_EQ(ok("skill.user_import", {{"path", (src / "nameless").string()}})["name"], "nameless");
  // The name taken from the folder is written into the copied SKILL.md, so the result meets the
  // listing's rule that folder and file agree on it.
  EXPECT_EQ(read(root() / "nameless" / "SKILL.md"),
            "---\nname: nameless\ndescription: From the folder\n---\n\nDo it\n");
  // A SKILL.md that is a link is not read through.
  write(src / "via-link" / "real.md", skill_md("via-link", "d"));
  fs::create_symlink(src / "via-link" / "real.md", src / "via-link" / "SKILL.md");
  EXPECT_EQ(err("skill.user_import", {{"path", (src / "via-link").string()}})["message"],
            "this folder has no SKILL.md");
  // The refused imports above must leave neither a working folder nor a partly filled skill under
  // its final name.
  EXPECT_TRUE(leftovers(root()).empty());
  EXPECT_FALSE(fs::exists(root() / "three-hundred-one"));
  EXPECT_FALSE(fs::exists(root() / "heavier"));
}

// A SKILL.md that is a FIFO is refused at once, whether it is imported or
// met in the skills folder: nothing waits for a writer, so no thread of the
// engine is kept and every later request is still answered.
TEST_F(UserSkillsE2E, ASkillFileThatIsAFifoIsRefusedAtOnce) {
  const fs::path piped = tmp_ / "src" / "piped";
  fs::create_directories(piped);
  ASSERT_EQ(::mkfifo((piped / "SKILL.md").c_str(), 0644), 0);
  // Repeated because a single stuck read might go unnoticed while other threads still answer. The
  // 5-second limit on each call turns a wait for a writer into a failure.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const json r =
        core_->call("fifo" + std::to_string(i), "skill.user_import", {{"path", piped.string()}}, 5s);
    ASSERT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["error"]["message"], "SKILL.md is not a regular file");
  }
  // Planted straight in the skills folder, since import refuses it; the listing has to report it
  // as a problem and still return.
  fs::create_directories(root() / "piped");
  ASSERT_EQ(::mkfifo((root() / "piped" / "SKILL.md").c_str(), 0644), 0);
  const json listing = ok("skill.user_list", nullptr);
  EXPECT_EQ(names(listing), std::vector<std::string>{"skill-creator"});
  EXPECT_EQ(listing["problems"],
            json::array({{{"folder", "piped"}, {"message", "SKILL.md is not a regular file"}}}));
  EXPECT_TRUE(leftovers(root()).empty());
}

// The versioned skills become folders at the first listing, once: the newest
// version of each name, never over an existing folder, never for a built-in
// or an invalid name; a folder removed afterwards stays removed.
TEST_F(UserSkillsE2E, TheVersionedSkillsAreConvertedOnce) {
  stop();
  // Without the mark the engine takes the conversion as not yet done and runs it at the next
  // listing.
  sql("DELETE FROM meta WHERE key = 'skills.legacy_converted'");
  // The values are pasted into the SQL text unescaped, so names and bodies given here must not
  // contain a single quote.
  auto row = [&](const std::string& name, const std::string& version, const std::string& body, int at) {
    sql(fmt::format(
        "INSERT INTO skills (name, version, digest, body, created_at_ms) VALUES ('{}', '{}', '{}', '{}', {})",
        name, version, std::string(64, '0'), body, at));
  };
  row("notes", "1", "# Old notes\nold", 1);
  // The newer version wins. The description comes from its first line with text, without the
  // heading marks and outer spaces: "## Take notes  " gives "Take notes". The blank lines before
  // it are dropped from the body, but the heading itself is kept as written.
  row("notes", "2", "\n  \n## Take notes  \nnew body", 2);
  // A body of spaces offers no line to describe the skill, so a fixed description is used and the
  // body ends up empty.
  row("plain", "1", "   ", 1);
  row("kept", "1", "from the table", 1);
  row("Bad_Name", "1", "x", 1);
  row("research-director", "1", "shadow of a built-in", 1);
  // The folder exists before the conversion runs, so its text must survive the table's row of the
  // same name.
  write(root() / "kept" / "SKILL.md", skill_md("kept", "Mine already"));
  start();
  const json listing = ok("skill.user_list", nullptr);
  EXPECT_EQ(names(listing), (std::vector<std::string>{"kept", "notes", "plain", "skill-creator"}));
  EXPECT_EQ(read(root() / "notes" / "SKILL.md"),
            "---\nname: notes\ndescription: Take notes\n---\n\n## Take notes  \nnew body\n");
  EXPECT_EQ(read(root() / "plain" / "SKILL.md"),
            "---\nname: plain\ndescription: A skill added in Vireo\n---\n\n\n");
  EXPECT_EQ(read(root() / "kept" / "SKILL.md"), skill_md("kept", "Mine already"));
  EXPECT_FALSE(fs::exists(root() / "research-director"));
  EXPECT_EQ(meta("skills.legacy_converted"), "1");
  // With the mark set again, the rows still in the table no longer bring the folder back.
  fs::remove_all(root() / "notes");
  EXPECT_EQ(names(ok("skill.user_list", nullptr)),
            (std::vector<std::string>{"kept", "plain", "skill-creator"}));
}

// Fifty switches sent at once, each of another name: all of them are kept.
TEST_F(UserSkillsE2E, ConcurrentSwitchesAreAllKept) {
  constexpr int SENT = 50;
  // All requests go out before any answer is read, so the engine can have many of them in hand at
  // the same time.
  for (int i = 0; i < SENT; ++i)
    ASSERT_TRUE(core_->send(tarn_test::request("e" + std::to_string(i), "skill.user_enable",
                                               {{"name", fmt::format("s{:02}", i)}, {"enabled", false}})));
  for (int answered = 0; answered < SENT;) {
    auto frame = core_->read(30s);
    ASSERT_TRUE(frame);
    // Frames of other kinds may come in between; only responses count towards the total, in
    // whatever order they arrive.
    if ((*frame)["kind"] != "response") continue;
    EXPECT_EQ((*frame)["ok"], true) << *frame;
    ++answered;
  }
  // Each switch adds one name to a single stored list. If two of them started from the same old
  // list, the later write would drop the other's name and the count would fall below 50.
  const json stored = json::parse(meta("skills.disabled"));
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(SENT));
}

// Saves of one skill sent at once: its SKILL.md ends as one whole text of
// one of them, with no temporary file beside it.
TEST_F(UserSkillsE2E, ConcurrentSavesOfOneSkillLeaveOneWholeText) {
  // The skill must exist first, because the saves below are edits that name it as previous_name.
  ok("skill.user_save", {{"name", "same"}, {"description", "d"}, {"body", "b"}});
  constexpr int SENT = 24;
  std::set<std::string> texts;
  for (int i = 0; i < SENT; ++i) {
    // About 16,000 bytes stay just under the 16 KiB limit. With 24 saves the letters run from a to
    // x without repeating, so a file mixed from two saves would match none of the expected texts.
    const std::string body = std::string(16000, static_cast<char>('a' + i % 26)) + std::to_string(i);
    texts.insert(skill_md("same", "d", body));
    ASSERT_TRUE(core_->send(tarn_test::request(
        "s" + std::to_string(i), "skill.user_save",
        {{"name", "same"}, {"description", "d"}, {"body", body}, {"previous_name", "same"}})));
  }
  for (int answered = 0; answered < SENT;) {
    auto frame = core_->read(30s);
    ASSERT_TRUE(frame);
    if ((*frame)["kind"] != "response") continue;
    EXPECT_EQ((*frame)["ok"], true) << *frame;
    ++answered;
  }
  // Any of the 24 texts may be the last one written; the test asks only that the file equals one
  // of them completely.
  EXPECT_TRUE(texts.contains(read(root() / "same" / "SKILL.md")));
  EXPECT_TRUE(leftovers(root()).empty());
}

}  // namespace
}  // namespace user_skills_test
