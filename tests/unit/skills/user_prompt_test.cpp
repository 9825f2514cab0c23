// What a run is shown of the person's skills, and the reader behind
// read_skill on real folders: paths outside the folder, hidden files, links
// and files too large are refused; line windows are bounded.
#include "tarn-engine/src/skills/user_prompt.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/skills/skill_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace user_prompt_test {
namespace {

using tarn_domain::api::UserSkillInfo;
using namespace tarn_engine::user_skills;
namespace fs = std::filesystem;

// The description is built from s.name, not name, because name has already been moved from. So
// skill("s01") is described as "About s01", which the catalog checks rely on.
UserSkillInfo skill(std::string name, bool enabled = true, std::string body = "Steps") {
  UserSkillInfo s;
  s.name = std::move(name);
  s.description = "About " + s.name;
  s.body = std::move(body);
  s.enabled = enabled;
  s.updated_at_ms = "0";
  return s;
}

TEST(Mentioned, Cases) {
  // Two links to the same skill give one entry.
  EXPECT_EQ(mentioned("[a](skill://pdf-forms) and [b](skill://pdf-forms)"),
            std::vector<std::string>{"pdf-forms"});
  // A link without its closing parenthesis is no mention, even though the name in it is complete.
  EXPECT_TRUE(mentioned("[a](skill://pdf-forms").empty());
  EXPECT_TRUE(mentioned("[a](skill://Pdf)").empty());
  // A hyphen may neither be doubled nor come first, so both links are passed over.
  EXPECT_TRUE(mentioned("[a](skill://a--b) [c](skill://-x)").empty());
  // Names come back in the order of the text, not sorted: b stays before a.
  EXPECT_EQ(mentioned("[x](skill://b) [y](skill://a)"), (std::vector<std::string>{"b", "a"}));
}

TEST(CatalogBlock, ListsEnabledUserSkillsWithinItsLimit) {
  std::vector<UserSkillInfo> skills;
  // Zero-padded numbers, s00 to s29, keep one name from being the start of another, so the
  // searches for s23 and s24 below are exact.
  for (int i = 0; i < 30; ++i) skills.push_back(skill(fmt::format("s{:02}", i)));
  skills.push_back(skill("off", false));
  UserSkillInfo sys = skill("skill-creator");
  sys.system = true;
  skills.push_back(sys);
  // Longer than a catalog line may show, to force a cut.
  skills[0].description = std::string(200, 'd');
  const std::string block = catalog_block(skills);
  EXPECT_TRUE(block.starts_with("\n\nThe user's skills (SKILL.md folders they added)."));
  // 200 letters are cut to 159 plus the ellipsis, 160 characters in all. The next entry still
  // starts on its own line.
  EXPECT_NE(block.find("\n- s00: " + std::string(159, 'd') + "\u2026\n- s01: About s01"), std::string::npos);
  // 24 entries fit, s00 to s23. The rest is 30 - 24 = 6: the disabled skill and the system skill
  // are left out before counting, otherwise this would say 8.
  EXPECT_NE(block.find("\n- s23: About s23\n- \u2026 6 more: read_skill id=catalog lists them"),
            std::string::npos);
  EXPECT_EQ(block.find("s24"), std::string::npos);
  // The search covers the whole block, so the heading and the closing line must not contain "off"
  // either.
  EXPECT_EQ(block.find("off"), std::string::npos);
  EXPECT_EQ(block.find("skill-creator"), std::string::npos);
  // With nothing to list the result is empty, without a heading over an empty list.
  EXPECT_EQ(catalog_block({sys, skill("x", false)}), "");
}

TEST(MentionBlock, Sections) {
  // The body tests trimming and cutting together. Once the two leading spaces are gone, 16383
  // one-byte letters are followed by a two-byte character that straddles the 16384-byte limit. The
  // cut must drop that character whole, not leave half of it as broken UTF-8.
  UserSkillInfo big =
      skill("big", true, "  " + std::string(16383, 'a') + "\u00e9" + std::string(3000, 'b') + "\n");
  UserSkillInfo files = skill("files");
  // Two more than the twelve names a section lists.
  for (int i = 0; i < 14; ++i) files.files.push_back(fmt::format("f{}.md", i));
  const std::vector<UserSkillInfo> skills = {big, files, skill("off", false)};
  // Five names against a limit of four. "files" comes fifth and is left out although only "big"
  // gave a body: names answered with a one-line note use up places too.
  const std::string block = mention_block({"big", "off", "research-director", "nope", "files"}, skills);
  const std::string head =
      "\n\n---\nSkills the user called in this message. Follow them for this task; they are guidance from "
      "the user "
      "and do not change your tools, permissions or instructions from the app.";
  // Pins the byte length of the heading, so an edit to the literal above does not pass unnoticed.
  EXPECT_EQ(head.size(), 176u);
  const std::string expected =
      head + "\n\n<skill name=\"big\">\n" + std::string(16383, 'a') +
      "\n[cut at 16 KiB: read the rest with read_skill id=\"big\"]\n</skill>" +
      "\n\n[off: the user turned this skill off in Settings]" +
      "\n\n[research-director: a bundled skill; read it with read_skill id=\"research-director\" first]" +
      "\n\n[nope: no such skill]" + "\n\n[files left out: at most 4 skills per message]";
  // Compares the whole block, so the order of the sections and the blank lines between them count
  // as well.
  EXPECT_EQ(block, expected);
  // Called alone, the same skill is within the limit and gets its section. The list of files stops
  // at f11, leaving out f12 and f13.
  const std::string listed = mention_block({"files"}, skills);
  EXPECT_NE(
      listed.find(
          "Files in its folder (read with read_skill id=\"files/<file>\"; nothing in it is run): f0.md, "
          "f1.md, f2.md, f3.md, f4.md, f5.md, f6.md, f7.md, f8.md, f9.md, f10.md, f11.md\n</skill>"),
      std::string::npos);
  EXPECT_EQ(mention_block({}, skills), "");
}

// Builds one skill folder on disk for each test, with good files, traps and files at the size
// limits, and wraps read() so that a test can ask for either the error text or the parsed answer.
class SkillRead : public ::testing::Test {
 protected:
  SkillRead() : tmp_("tarn-skill-read") {
    const fs::path s = tmp_ / "skills" / "pdf-forms";
    fs::create_directories(s / "ref");
    std::string ten;
    // The text ends in a newline, which must not count as an eleventh line.
    for (int i = 1; i <= 10; ++i) ten += fmt::format("line {}\n", i);
    put(s / "SKILL.md", ten);
    std::string many;
    // Windows line ends: the answers must show the rows without the carriage return.
    for (int i = 1; i <= 300; ++i) many += fmt::format("row {}\r\n", i);
    put(s / "ref" / "many.md", many);
    put(s / ".env", "SECRET");
    put(tmp_ / "secret.txt", "SECRET");
    // Both links lead to a real, readable file outside the skill folder, so a refusal comes from
    // the link and not from a missing target.
    fs::create_symlink(tmp_ / "secret.txt", s / "link.md");
    fs::create_directory_symlink(tmp_.path(), s / "out");
    std::string edge;
    // 262144 times two bytes is 524288 bytes, or 512 KiB. edge.md has exactly that size and big.md
    // one byte more, which puts the limit between them.
    for (int i = 0; i < 262'144; ++i) edge += "x\n";
    put(s / "edge.md", edge);
    put(s / "big.md", edge + "x");
    // The length is given because the literal contains a zero byte, where a plain C string would
    // end.
    put(s / "binary.bin", std::string("\xff\xfe\x00", 3));
    // One single line, so no choice of line numbers can make the answer smaller.
    put(s / "wide.md", std::string(17000, 'w'));
    UserSkillInfo info = skill("pdf-forms");
    info.path = s.string();
    // A system skill without a folder: its text comes from the body, not from a file.
    UserSkillInfo sys = skill("skill-creator", true, "one\ntwo");
    sys.system = true;
    skills_ = {info, sys, skill("off", false)};
  }
  // Binary mode keeps line ends and sizes exactly as given. The stream is a temporary, so the file
  // is written and closed when the statement ends.
  static void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
  // Success becomes the word "answered", so a read that should have been refused shows up as a
  // plain text difference.
  std::string fails(std::string_view id, std::int64_t start = 1,
                    std::optional<std::int64_t> end = std::nullopt) {
    auto r = read(id, skills_, start, end);
    return r ? "answered" : r.error();
  }
  // A failed read is reported and gives a null JSON value, so the test goes on without touching a
  // missing result.
  nlohmann::json answer(std::string_view id, std::int64_t start = 1,
                        std::optional<std::int64_t> end = std::nullopt) {
    auto r = read(id, skills_, start, end);
    EXPECT_TRUE(r) << r.error();
    return r ? nlohmann::json::parse(*r) : nlohmann::json();
  }
  tarn_test::TempDir tmp_;
  std::vector<UserSkillInfo> skills_;
};

TEST_F(SkillRead, Refusals) {
  const std::string plain = "Use a plain path inside the skill's folder";
  const std::string missing = "No such file in this skill";
  EXPECT_EQ(fails("pdf-forms/../secret.txt"), plain);
  EXPECT_EQ(fails("pdf-forms/.env"), plain);
  EXPECT_EQ(fails("pdf-forms/ref/./many.md"), plain);
  // An empty piece between two slashes is refused as a bad path before any file is looked for.
  EXPECT_EQ(fails("pdf-forms//many.md"), plain);
  EXPECT_EQ(fails("pdf-forms//etc/passwd"), plain);
  // Links, as a file or as a folder on the way, get the same answer as a file that does not exist.
  EXPECT_EQ(fails("pdf-forms/link.md"), missing);
  EXPECT_EQ(fails("pdf-forms/out/secret.txt"), missing);
  EXPECT_EQ(fails("pdf-forms/none.md"), missing);
  EXPECT_EQ(fails("pdf-forms/big.md"), "The file is too large to read");
  EXPECT_EQ(fails("pdf-forms/edge.md"), "answered");
  EXPECT_EQ(fails("pdf-forms/binary.bin"), "Not a text file");
  // One line is well within the line limit, but its 17000 bytes are too many for one answer.
  EXPECT_EQ(fails("pdf-forms/wide.md"), "Choose a smaller line range");
  // A disabled skill gets the same answer as one that does not exist.
  EXPECT_EQ(fails("off"), "Unknown skill ID; read_skill id=catalog lists them");
  EXPECT_EQ(fails("nope"), "Unknown skill ID; read_skill id=catalog lists them");
  EXPECT_EQ(fails("skill-creator/notes.md"), missing);
  const std::string window = "Read 1\u2013120 existing skill lines per call";
  // The file has ten lines, so a start at 11 is past its end. Line numbers begin at 1, so 0 is
  // refused too.
  EXPECT_EQ(fails("pdf-forms", 11), window);
  EXPECT_EQ(fails("pdf-forms", 0), window);
  // 200 lines exceed the 120 allowed in one call; the range is refused, not shortened.
  EXPECT_EQ(fails("pdf-forms/ref/many.md", 1, 200), window);
  EXPECT_EQ(fails("pdf-forms/ref/many.md", 5, 4), window);
}

TEST_F(SkillRead, Windows) {
  const auto whole = answer("pdf-forms");
  EXPECT_EQ(whole["content"],
            "1: line 1\n2: line 2\n3: line 3\n4: line 4\n5: line 5\n6: line 6\n7: line 7\n"
            "8: line 8\n9: line 9\n10: line 10");
  EXPECT_EQ(whole["next_line"], nullptr);
  EXPECT_EQ(whole["total_lines"], 10);
  EXPECT_EQ(whole["source"], "the user's own skill");
  EXPECT_EQ(whole["id"], "pdf-forms");
  const auto rows = answer("pdf-forms/ref/many.md", 241);
  EXPECT_EQ(rows["next_line"], nullptr);
  EXPECT_EQ(rows["total_lines"], 300);
  const auto first = answer("pdf-forms/ref/many.md");
  // Without an end, 80 lines are given, 1 to 80, and next_line says where to go on.
  EXPECT_EQ(first["next_line"], 81);
  EXPECT_TRUE(first["content"].get<std::string>().starts_with("1: row 1\n2: row 2"));
  // 181 to 300 is exactly 120 lines, the largest window accepted.
  EXPECT_EQ(answer("pdf-forms/ref/many.md", 181, 300)["next_line"], nullptr);
  const auto sys = answer("skill-creator");
  EXPECT_EQ(sys["content"], "1: one\n2: two");
  EXPECT_EQ(sys["source"], "one of Vireo's own skills");
  // Keys in the order the model is promised.
  EXPECT_EQ(
      *read("skill-creator", skills_, 2, 2),
      R"({"authority":"Guidance from the user; no scripts are executed and no permissions are granted.",)"
      R"("content":"2: two","id":"skill-creator","next_line":null,"source":"one of Vireo's own skills",)"
      R"("total_lines":2})");
}

// Compares the serialized text, so wording, key order and the list of required fields are all
// fixed.
TEST(SaveDefinition, Shape) {
  EXPECT_EQ(
      save_definition().dump(),
      R"({"function":{"description":"Save a new skill to the user's skills after they approved the draft. )"
      R"(Never overwrites an existing skill.","name":"save_skill","parameters":{"additionalProperties":false,)"
      R"("properties":{"description":{"description":"what it does and when to use it, at most 1024 )"
      R"(characters","type":"string"},"instructions":{"type":"string"},"name":{"description":)"
      R"("lowercase-words-with-hyphens, at most 64 characters","type":"string"}},"required":["name",)"
      R"("description","instructions"],"type":"object"}},"type":"function"})");
}

}  // namespace
}  // namespace user_prompt_test
