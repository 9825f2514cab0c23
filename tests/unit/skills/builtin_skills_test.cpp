// The built-in catalogue: the tables' sizes, lookups, a run's default
// references, the read-skill tool's windows and refusals, and the versioned
// skills' names, versions and prompt block.
#include "tarn-engine/src/skills/builtin_skills.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "domain/api/agent_requests.hpp"
#include "tarn-engine/src/skills/skills.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/oracle.hpp"

namespace builtin_skills_test {
namespace {

using namespace tarn_engine::builtin_skills;
using nlohmann::json;
using tarn_domain::api::AgentStartRequest;
using tarn_domain::api::SkillInfo;
using tarn_domain::api::UserSkillInfo;

// Pins the built-in skill catalogue, from its tables up to the tool that serves their texts. The
// table tests fix ids, titles, byte sizes and line counts, and hold the reference bodies against
// the Markdown guides in the source tree. Lookups and default references are then checked with
// those ids joined to a version by "@". The read tests send JSON argument text through read_ok or
// read_err, which record an unexpected outcome and hand back the answer or the error text.
// Expected windows are built by guide and numbered from the source files, so they do not depend on
// the compiled bodies.
std::size_t lines(const std::string& body) {
  std::size_t n = 0;
  // A last line without a line feed still counts, and a final line feed opens no further line:
  // "a\nb" and "a\nb\n" both give 2, and an empty body gives 0. The loop stops once the position
  // reaches the end of the body.
  for (std::size_t at = 0; at < body.size(); ++n) {
    const std::size_t end = body.find('\n', at);
    at = end == std::string::npos ? body.size() : end + 1;
  }
  return n;
}

// A reference's guide as written in the source tree.
std::string guide(const std::string& id) {
  // Binary mode keeps the bytes as stored; a platform that translates line ends would otherwise
  // change the text and break the exact comparisons. A file that cannot be opened gives an empty
  // string, so callers that need the guide have to check for that.
  std::ifstream in(tarn_test::source_dir() / "tarn-engine/src/skills/texts/references" / (id + ".md"),
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lines from..to of a text as read_skill numbers them ("N: line", joined by
// line feeds, no final one).
std::string numbered(const std::string& text, std::size_t from, std::size_t to) {
  std::string out;
  std::size_t n = 1;
  // Lines before the window are still walked, because the numbers count from the start of the
  // text. With "a\nb\nc" and the range 2 to 3 the result is "2: b\n3: c". A range past the end
  // simply yields the lines that exist.
  for (std::size_t at = 0; at < text.size() && n <= to; ++n) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // The length end - at leaves out the line feed, and the separator goes in front of every entry
    // but the first, so the result never ends with one. The number prefix makes out non-empty even
    // after a blank line, which keeps the separator test valid.
    if (n >= from) out += (out.empty() ? "" : "\n") + std::to_string(n) + ": " + text.substr(at, end - at);
    // After a last line without a line feed this is one past the size, which ends the loop.
    at = end + 1;
  }
  return out;
}

TEST(BuiltinSkills, TablesHaveTheirIdsTitlesAndSizes) {
  // One expected table entry. The sizes are in bytes, and the line count follows the lines helper.
  // References carry an empty version, so only procedures can be named with one.
  struct Row {
    std::string id, version, title, category;
    std::size_t bytes, lines;
  };
  // The order of the rows matters, since check compares by index. Changing a procedure's text
  // changes its byte count here, and a new version of it also has to show up in the default
  // references expected further down.
  const std::vector<Row> procs = {
      {"game-director", "3.0", "Game direction", "Games", 1570, 2},
      {"threejs-gameplay", "3.0", "Threejs gameplay", "Games", 1427, 2},
      {"phaser-gameplay", "3.0", "Phaser gameplay", "Games", 1640, 2},
      {"gdevelop-gameplay", "3.0", "Gdevelop gameplay", "Games", 1300, 2},
      {"godot-gameplay", "3.0", "Godot gameplay", "Games", 1340, 2},
      {"unity-gameplay", "3.0", "Unity gameplay", "Games", 1131, 2},
      {"unreal-gameplay", "3.0", "Unreal gameplay", "Games", 1102, 2},
      {"blender-gameplay", "3.0", "Blender gameplay", "Games", 1068, 2},
      {"game-art-direction", "3.0", "Game art direction", "Games", 1449, 2},
      {"game-release-qa", "3.0", "Game playtest", "Games", 2294, 2},
      {"research-director", "3.0", "Research planning", "Research", 1263, 2},
      {"research-source-method", "3.0", "Primary sources", "Research", 1723, 2},
      {"research-claim-verifier", "3.0", "Claim verification", "Research", 1557, 2},
      {"research-report-qa", "3.1", "Research report", "Research", 3312, 2},
  };
  const std::vector<Row> refs = {
      {"phaser-game-setup-and-config", "", "Game Setup And Config", "Games", 19616, 485},
      {"phaser-scenes", "", "Scenes", "Games", 18712, 450},
      {"phaser-input-keyboard-mouse-touch", "", "Input Keyboard Mouse Touch", "Games", 18362, 500},
      {"phaser-physics-arcade", "", "Physics Arcade", "Games", 23230, 468},
      {"phaser-cameras", "", "Cameras", "Games", 15893, 497},
      {"phaser-loading-assets", "", "Loading Assets", "Games", 16174, 474},
      {"phaser-scale-and-responsive", "", "Scale And Responsive", "Games", 18570, 371},
      {"phaser-audio-and-sound", "", "Audio And Sound", "Games", 19469, 453},
      {"phaser-animations", "", "Animations", "Games", 17889, 481},
      {"phaser-v3-to-v4-migration", "", "V3 To V4 Migration", "Games", 19702, 430},
      {"systematic-debugging", "", "Systematic Debugging", "Coding", 9465, 283},
      {"verification-before-completion", "", "Verification Before Completion", "Coding", 3646, 120},
  };
  // An ASSERT inside the lambda leaves only the lambda, so a wrong size in one table does not stop
  // the checks of the next. It has to come before the loop, which indexes the table by the row
  // count.
  auto check = [](const std::vector<Entry>& table, const std::vector<Row>& rows) {
    ASSERT_EQ(table.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].id);
      EXPECT_EQ(table[i].id, rows[i].id);
      EXPECT_EQ(table[i].version, rows[i].version);
      EXPECT_EQ(table[i].title, rows[i].title);
      EXPECT_EQ(table[i].category, rows[i].category);
      EXPECT_EQ(table[i].body.size(), rows[i].bytes);
      EXPECT_EQ(lines(table[i].body), rows[i].lines);
      EXPECT_EQ(table[i].publisher, "TARN");
      EXPECT_EQ(table[i].license, "App-owned");
      EXPECT_EQ(table[i].source, "");
    }
  };
  check(procedures(), procs);
  check(references(), refs);
  // The older research-report-qa stays in a table of its own with its own body, 1902 bytes against
  // 3312 for 3.1, so a reference to either version finds its text.
  check(legacy_procedures(), {{"research-report-qa", "3.0", "Research report", "Research", 1902, 2}});

  // One shared first paragraph of 620 bytes in every procedure.
  const std::string shared = procedures()[0].body.substr(0, procedures()[0].body.find('\n'));
  // As each procedure has two lines, the first is this shared paragraph and the second is its own
  // text. For game-director that leaves 1570 - 620 - 1 = 949 bytes after the first line feed.
  EXPECT_EQ(shared.size(), 620u);
  for (const auto* table : {&procedures(), &legacy_procedures()})
    for (const auto& e : *table) EXPECT_TRUE(e.body.starts_with(shared + "\n")) << e.id;
  // A reference opens with its front matter.
  for (const auto& e : references()) {
    EXPECT_TRUE(e.body.starts_with("---\nname: ")) << e.id;
    EXPECT_NE(e.body.find("\ndescription: "), std::string::npos) << e.id;
  }
  // Exactly four front-matter lines, named without the id's "phaser-" prefix.
  for (const auto& e : references()) {
    // The prefix "phaser-" has 7 characters, so "phaser-scenes" must carry the name "scenes",
    // while "systematic-debugging" keeps its id whole.
    const std::string name = e.id.starts_with("phaser-") ? e.id.substr(7) : e.id;
    const std::string head = "---\nname: " + name + "\ndescription: ";
    ASSERT_TRUE(e.body.starts_with(head)) << e.id;
    // The search starts behind "description: ", so it finds the end of the description line. The
    // five characters from there must be the line feed and the closing marker, which rules out a
    // further key or a description running over several lines.
    const std::size_t close = e.body.find('\n', head.size());
    ASSERT_NE(close, std::string::npos) << e.id;
    EXPECT_TRUE(e.body.substr(close, 5) == "\n---\n") << e.id;
  }
}

// The compiled bodies are the guides in texts/references: a guide edited
// without regenerating builtin_texts.cpp fails here.
TEST(BuiltinSkills, ReferenceBodiesAreTheirGuides) {
  for (const auto& e : references()) {
    SCOPED_TRACE(e.id);
    const std::string text = guide(e.id);
    // Without this stop a guide that could not be read would show up as a confusing difference
    // between a full body and an empty text.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(e.body, text);
  }
}

TEST(BuiltinSkills, ProcedureAndBundledNames) {
  // Procedures are looked up by the full "id@version" text, in the current table and the older one
  // alike. The digest is that of the body alone, so it changes exactly when the text does.
  const auto current = procedure("research-report-qa@3.1");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->name, "research-report-qa");
  EXPECT_EQ(current->body.size(), 3312u);
  EXPECT_EQ(current->digest, tarn_engine::util::digest_hex(current->body));
  ASSERT_TRUE(procedure("research-report-qa@3.0"));
  EXPECT_EQ(procedure("research-report-qa@3.0")->body.size(), 1902u);
  // The match is exact: a trailing space, a missing version and a missing id all fail.
  // "phaser-scenes@" is what joining a reference's id to its empty version would give, and it must
  // not pass as a procedure.
  for (const char* none : {"phaser-scenes@", "phaser-scenes", "game-director@3.0 ", "game-director@", "@3.0"})
    EXPECT_FALSE(procedure(none)) << none;

  // Here the bare id is asked for, without a version, and both procedures and references count.
  // Letter case matters, so "Research-report-qa" is not bundled.
  for (const char* yes : {"research-report-qa", "phaser-scenes", "systematic-debugging"})
    EXPECT_TRUE(is_bundled(yes));
  for (const char* no : {"Research-report-qa", "my-skill", ""}) EXPECT_FALSE(is_bundled(no));
}

TEST(BuiltinSkills, EffectiveRefs) {
  // Builds a start request from the four fields that decide the references. The last two default
  // to absent, which is not the same as false or an empty list.
  auto req = [](std::optional<std::string> workbench, std::string text,
                std::optional<bool> research = std::nullopt,
                std::optional<std::vector<std::string>> skills = std::nullopt) {
    AgentStartRequest r;
    r.workbench = std::move(workbench);
    r.user_request = std::move(text);
    r.research = research;
    r.skills = std::move(skills);
    return effective_refs(r);
  };
  const std::vector<std::string> research = {"research-director@3.0", "research-source-method@3.0",
                                             "research-claim-verifier@3.0", "research-report-qa@3.1"};
  // Only the second reference depends on the request text; the other three are the same for every
  // game.
  auto games = [](std::string engine) {
    return std::vector<std::string>{"game-director@3.0", engine + "@3.0", "game-art-direction@3.0",
                                    "game-release-qa@3.0"};
  };
  // A named engine outranks the 2D hint, so this picks Godot and not Phaser. Without an engine
  // name, 2D alone leads to Phaser, while 2D together with 3D, or no hint at all, falls back to
  // Three.js. Names match in any letter case, and with two engines named the expected winners are
  // Unity over Unreal and GDevelop over Phaser.
  EXPECT_EQ(req("games", "A 2D platformer in Godot"), games("godot-gameplay"));
  EXPECT_EQ(req("games", "a 2D and 3D hybrid"), games("threejs-gameplay"));
  EXPECT_EQ(req("games", "a 2d puzzle"), games("phaser-gameplay"));
  EXPECT_EQ(req("games", "Unity or Unreal"), games("unity-gameplay"));
  EXPECT_EQ(req("games", "an UNREAL shooter"), games("unreal-gameplay"));
  EXPECT_EQ(req("games", "gdevelop please, phaser later"), games("gdevelop-gameplay"));
  EXPECT_EQ(req("games", "use Phaser"), games("phaser-gameplay"));
  EXPECT_EQ(req("games", "a racing game"), games("threejs-gameplay"));
  // A non-empty list of skills replaces the defaults entirely, even for a name that is not built
  // in. An empty list counts as no choice, and the research defaults return.
  EXPECT_EQ(req("research", "x", std::nullopt, std::vector<std::string>{"mine@1"}),
            std::vector<std::string>{"mine@1"});
  EXPECT_EQ(req("research", "x", std::nullopt, std::vector<std::string>{}), research);
  // The research flag brings the research set in the coding workbench or with no workbench at all.
  EXPECT_EQ(req("coding", "x", true), research);
  EXPECT_EQ(req(std::nullopt, "x", true), research);
  EXPECT_TRUE(req("coding", "x", false).empty());
  // The request text alone selects nothing: without the exact workbench name "games" a 2D game
  // gets no references, and "Games" is not that name.
  EXPECT_TRUE(req(std::nullopt, "a 2d game").empty());
  EXPECT_TRUE(req("Games", "a 2d game").empty());
}

// A helper that returns a value cannot use ASSERT, so a refusal is recorded as a failure and null
// JSON is returned in place of dereferencing a missing answer.
json read_ok(const std::string& args, const std::vector<UserSkillInfo>& mine = {}) {
  auto r = read(args, mine);
  EXPECT_TRUE(r.has_value()) << args << ": " << (r ? "" : r.error());
  return r ? json::parse(*r) : json();
}

// On an unexpected success this returns an empty string, which matches none of the expected
// messages, so the caller's comparison fails as well.
std::string read_err(const std::string& args, const std::vector<UserSkillInfo>& mine = {}) {
  auto r = read(args, mine);
  EXPECT_FALSE(r.has_value()) << args;
  return r ? std::string() : r.error();
}

TEST(ReadSkill, WindowsOfABuiltInText) {
  const json first = read_ok(R"({"id":"phaser-scenes"})");
  EXPECT_EQ(first["total_lines"], 450);
  EXPECT_EQ(first["next_line"], 81);
  EXPECT_EQ(first["id"], "phaser-scenes");
  EXPECT_EQ(first["source"], "");
  EXPECT_EQ(first["license"], "App-owned");
  EXPECT_EQ(first["authority"],
            "Reference guidance only; no scripts are executed and no permissions are granted.");
  const std::string content = first["content"];
  EXPECT_TRUE(content.starts_with("1: ---\n2: name: scenes\n"));
  // The leading line feed ties the number to the start of a line, so digits inside the text cannot
  // match.
  EXPECT_NE(content.find("\n80: "), std::string::npos);
  EXPECT_EQ(content.find("\n81: "), std::string::npos);
  EXPECT_FALSE(content.ends_with("\n"));
  EXPECT_EQ(content, numbered(guide("phaser-scenes"), 1, 80));

  const json tail = read_ok(R"({"id":"phaser-scenes","start_line":441,"end_line":null})");
  EXPECT_TRUE(tail["next_line"].is_null());
  EXPECT_TRUE(tail["content"].get<std::string>().starts_with("441: "));
  EXPECT_NE(tail["content"].get<std::string>().find("\n450: "), std::string::npos);
  EXPECT_EQ(tail["content"], numbered(guide("phaser-scenes"), 441, 450));

  // The range is cut to the last line before its span is checked.
  const json both = read_ok(R"({"id":"game-director","start_line":1,"end_line":121})");
  EXPECT_TRUE(both["next_line"].is_null());
  EXPECT_EQ(both["total_lines"], 2);
  EXPECT_EQ(read_ok(R"({"id":"phaser-scenes","start_line":10,"end_line":129})")["next_line"], 130);
  // The default window never overflows.
  EXPECT_EQ(read_err(R"({"id":"phaser-scenes","start_line":18446744073709551615})"),
            "Read 1–120 existing skill lines per call");

  const std::string lines_error = "Read 1–120 existing skill lines per call";
  // The size is in bytes: the message has 40 characters, and its dash takes three bytes in UTF-8,
  // which gives 42.
  EXPECT_EQ(lines_error.size(), 42u);
  for (const char* bad :
       {R"({"id":"phaser-scenes","start_line":1,"end_line":121})",
        R"({"id":"phaser-scenes","start_line":451})", R"({"id":"phaser-scenes","start_line":0})",
        R"({"id":"phaser-scenes","start_line":9,"end_line":8})"})
    EXPECT_EQ(read_err(bad), lines_error) << bad;
  // Answers are compact, keys in byte order.
  EXPECT_TRUE(
      read(R"({"id":"game-director"})", {})->starts_with(R"({"authority":"Reference guidance only;)"));
}

TEST(ReadSkill, CatalogueAndRefusals) {
  // The two user skills differ in their enabled flag, which decides whether the catalogue lists
  // them.
  UserSkillInfo on{"notes", "Take notes", "b", true, "/p", {}, "1", false};
  UserSkillInfo off{"drafts", "Drafts", "b", false, "/q", {}, "1", false};
  const json catalog = read_ok(R"({"id":"catalog","start_line":999})", {on, off});
  // 14 procedures, 12 references and the one enabled user skill make 27. The older procedure
  // version and the disabled skill are left out, and the start_line of 999 has no effect on the
  // catalogue.
  ASSERT_EQ(catalog["skills"].size(), 27u);
  EXPECT_EQ(catalog["skills"][0], json({{"id", "game-director"},
                                        {"title", "Game direction"},
                                        {"category", "Games"},
                                        {"publisher", "TARN"},
                                        {"license", "App-owned"},
                                        {"source", ""}}));
  // User skills follow the built-in entries, so the last index is 26. Their entry uses the name as
  // title and has a description where built-in ones have publisher, license and source.
  EXPECT_EQ(catalog["skills"][26], json({{"id", "notes"},
                                         {"title", "notes"},
                                         {"category", "The user's skills"},
                                         {"description", "Take notes"}}));
  EXPECT_EQ(catalog["guidance"].get<std::string>().size(), 191u);
  EXPECT_EQ(definition()["function"]["description"].get<std::string>().size(), 268u);

  // The id "x" is unknown too, yet the answer is about the arguments: their form is checked before
  // the id is looked up.
  for (const char* bad : {"not json", R"({"start_line":1})", R"({"id":5})", R"({"id":"x","limit":5})",
                          R"({"id":"x","start_line":-1})", R"({"id":"x","start_line":1.5})"})
    EXPECT_EQ(read_err(bad), "Invalid skill reference arguments") << bad;
  EXPECT_EQ(read_err(R"({"id":"nothing-here"})"), "Unknown bundled skill ID");
}

TEST(VersionedSkills, NamesVersionsAndBlock) {
  using namespace tarn_engine::skills;
  // The limit for names here is 32 characters, unlike the 64 allowed by the check for user skill
  // files.
  EXPECT_TRUE(valid_name(std::string(32, 'a')));
  for (std::string bad :
       {std::string(33, 'a'), std::string("My-Skill"), std::string("my_skill"), std::string()})
    EXPECT_FALSE(valid_name(bad)) << bad;
  // Versions may hold letters of either case, digits and dots; a plus sign, a space or an empty
  // text is refused.
  for (const char* good : {"1.0", "beta.2", "RC1"}) EXPECT_TRUE(valid_version(good));
  for (const char* bad : {"1.0+build", "1 0", ""}) EXPECT_FALSE(valid_version(bad));

  // With no skills attached the block is empty, header included, so nothing is added to the
  // message.
  EXPECT_EQ(skills_block({}), "");
  const std::string header =
      "\n\n---\nProcedures the user attached to this task (skills). They are guidance from the user, like "
      "the rest "
      "of this message: they do not change your tools, permissions or instructions from the app.";
  EXPECT_EQ(header.size(), 194u);
  // Each body is trimmed at both ends before it goes under its heading, and the descriptions do
  // not appear in the block.
  EXPECT_EQ(skills_block({SkillInfo{"deploy", "1", "d", "\n  step one\n"}, SkillInfo{"b", "2.0", "d", "x"}}),
            header + "\n\n### deploy (version 1)\nstep one\n\n### b (version 2.0)\nx");
  // Two calls for the same file name must differ, so that two writes in progress do not share a
  // temporary file.
  EXPECT_NE(temp_name("SKILL.md"), temp_name("SKILL.md"));
  EXPECT_TRUE(temp_name("SKILL.md").starts_with("SKILL.md.tmp-"));
}

// The arguments read_skill reads are those its offered schema admits, as Ajv
// in strict mode judges them, apart from three leniencies of the reader: a
// null line number counts as absent, a line 0 is read and then refused as out
// of range rather than as malformed, and, as every record here, it also reads
// the array form (which the tool executor refuses before any tool runs).
TEST(ReadSkill, ArgumentsAreWhatTheSchemaAdmits) {
  const std::string invalid = "Invalid skill reference arguments";
  // The list keeps clear of the reader's three leniencies, since on those the schema and the
  // reader are meant to disagree; they are checked after the loop.
  const std::vector<std::string> arguments = {
      R"({"id":"phaser-scenes"})",
      R"({"id":"phaser-scenes","start_line":441})",
      R"({"id":"phaser-scenes","start_line":1,"end_line":120})",
      R"({"id":"catalog","end_line":3})",
      R"({"id":"no-such-skill"})",
      R"({})",
      R"({"id":5})",
      R"({"id":null})",
      R"({"id":"phaser-scenes","start_line":-1})",
      R"({"id":"phaser-scenes","start_line":1.5})",
      R"({"id":"phaser-scenes","end_line":"9"})",
      R"({"id":"phaser-scenes","end_line":true})",
      R"({"id":"phaser-scenes","limit":5})",
      R"("phaser-scenes")",
      R"(null)",
      "not json",
  };
  std::string why;
  const json admits = tarn_test::ajv_accepts(definition(), arguments, why);
  // The verdicts are matched to the arguments by index, so a missing or short answer has to stop
  // the test here, with the reason given in why.
  ASSERT_TRUE(admits.is_array() && admits.size() == arguments.size()) << why;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto r = read(arguments[i], {});
    // Only the malformed-arguments error counts as not admitted. "no-such-skill" is refused with
    // another message, so it agrees with a schema that accepts any string as id.
    EXPECT_EQ(r || r.error() != invalid, admits[i].get<bool>())
        << arguments[i] << " " << (r ? *r : r.error());
  }
  EXPECT_TRUE(read(R"({"id":"phaser-scenes","start_line":null,"end_line":null})", {}).has_value());
  EXPECT_TRUE(read(R"(["phaser-scenes", 441])", {}).has_value());
  EXPECT_EQ(read(R"({"id":"phaser-scenes","start_line":0})", {}).error(),
            "Read 1\u2013120 existing skill lines per call");
}

}  // namespace
}  // namespace builtin_skills_test
