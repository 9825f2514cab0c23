// The SKILL.md reader and writer, the field rules and message skill links.
#include "tarn-engine/src/skills/skill_file.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/oracle.hpp"

namespace skill_file_test {
namespace {

using namespace tarn_engine::user_skills;

// Exercises the SKILL.md format in both directions, along with the field checks and text helpers
// around it. A table of ParseCase rows gives parse a text and expects either an error message or
// the four parsed fields; rows for errors stop after the message and leave the rest empty. Texts
// written by render are read back with parse and also with PyYAML through an external script, so
// writer and reader cannot drift together into a format of their own. The remaining tests cover
// name and length limits, clipping, the system skill and skill links in messages.
struct ParseCase {
  const char* what;
  std::string text;
  // Either an error text, or the fields.
  std::string error;
  std::string name, description;
  std::vector<std::string> extra;
  std::string body;
};

TEST(SkillFile, ParseTable) {
  // Some rows show rules that are easy to miss. An indented "---" does not close the block but
  // continues the value above, giving "a ---". A folded block joins its lines with spaces, while a
  // literal block keeps the line feeds. An unknown key is kept as written together with its
  // indented lines, but a blank line after them is dropped. Line breaks between the closing marker
  // and the body go, while spaces that indent the first body line stay.
  const std::vector<ParseCase> cases = {
      {"plain",
       "---\nname: pdf-forms\ndescription: Fill PDF forms\n---\n\nSteps\n",
       "",
       "pdf-forms",
       "Fill PDF forms",
       {},
       "Steps\n"},
      {"crlf like lf",
       "---\r\nname: a\r\ndescription: d\r\nlicense: MIT\r\n---\r\n\r\nbody\r\n",
       "",
       "a",
       "d",
       {"license: MIT"},
       "body\r\n"},
      {"byte-order mark", "\xEF\xBB\xBF---\nname: a\n---\nx", "", "a", "", {}, "x"},
      {"no break after closing", "---\nname: a\n---", "", "a", "", {}, ""},
      {"dots close", "---\nname: a\n...\nbody", "", "a", "", {}, "body"},
      {"closing with trailing space", "---  \nname: a\n---\t\nbody", "", "a", "", {}, "body"},
      {"indented --- is a continuation", "---\nname: a\n  ---\n---\nb", "", "a ---", "", {}, "b"},
      {"folded block",
       "---\ndescription: >\n  first part\n  second part\n---\n",
       "",
       "",
       "first part second part",
       {},
       ""},
      {"literal block",
       "---\ndescription: |\n  first part\n  second part\n---\n",
       "",
       "",
       "first part\nsecond part",
       {},
       ""},
      {"block without lines", "---\ndescription: >= 5 files\n---\n", "", "", "", {}, ""},
      {"double quotes",
       "---\ndescription: \"say \\\"hi\\\"\\nnow \\\\ ok\"\n---\n",
       "",
       "",
       "say \"hi\" now \\ ok",
       {},
       ""},
      {"single quotes", "---\ndescription: 'it''s'\n---\n", "", "", "it's", {}, ""},
      {"plain comment", "---\ndescription: plain # note\n---\n", "", "", "plain", {}, ""},
      {"quoted then comment",
       "---\ndescription: \"quoted\" # note\n---\n",
       "",
       "",
       "quoted\" # note",
       {},
       ""},
      {"name on the next line", "---\nname:\n  pdf-forms\n---\n", "", "pdf-forms", "", {}, ""},
      {"folded plain value",
       "---\ndescription: one\n  two\n\n  three\n---\n",
       "",
       "",
       "one two three",
       {},
       ""},
      {"later key wins", "---\nname: a\nname: b\n---\n", "", "b", "", {}, ""},
      {"keys are exact", "---\nName: a\n---\n", "", "", "", {"Name: a"}, ""},
      {"unknown key keeps its lines", "---\nmeta: x\n  more\n\n---\n", "", "", "", {"meta: x", "  more"}, ""},
      {"comments skipped", "---\n# note\n  # indented\nname: a\n---\n", "", "a", "", {}, ""},
      {"continuation before any key dropped", "---\n  stray\nname: a\n---\n", "", "a", "", {}, ""},
      {"body keeps spaces after line breaks",
       "---\nname: a\n---\n\r\n\n  indented\n",
       "",
       "a",
       "",
       {},
       "  indented\n"},
      {"empty text", "", "SKILL.md must start with a --- frontmatter block"},
      {"no front matter", "name: a\n", "SKILL.md must start with a --- frontmatter block"},
      {"no closing", "---\nname: a\n", "SKILL.md's frontmatter has no closing ---"},
      {"line without colon", "---\noops\n---\n", "frontmatter line \"oops\" is not key: value"},
      {"escaped line", "---\nsay \"x\"\n---\n", "frontmatter line \"say \\\"x\\\"\" is not key: value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse(c.text);
    // An empty error text marks a row that must parse, so the fields are compared only for those.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // Comparing the whole struct also catches an extra line or a stray body in rows that are about
    // a single value.
    EXPECT_EQ(*parsed, (Parsed{c.name, c.description, c.extra, c.body}));
  }
}

TEST(SkillFile, RenderReadsBackAndKeepsExtraLines) {
  EXPECT_EQ(render("pdf-forms", "Fill PDF forms", {}, "Steps"),
            "---\nname: pdf-forms\ndescription: Fill PDF forms\n---\n\nSteps\n");
  // The blank line before the closing marker is not part of the extra lines, so writing them back
  // does not add one with every edit.
  const auto first = parse("---\nname: a\ndescription: d\nmeta: x\n  more\n\n---\nold\n");
  ASSERT_TRUE(first.has_value());
  // This description needs quoting because of its ": " and " #", and the quotes and the backslash
  // inside are then escaped. The extra lines go back unchanged after the description, and the new
  // body is trimmed and given one final line feed.
  const std::string again = render("a", "see: #3 \"q\" \\", first->extra, "\n  new body  \n");
  EXPECT_EQ(again,
            "---\nname: a\ndescription: \"see: #3 \\\"q\\\" \\\\\"\nmeta: x\n  more\n---\n\nnew body\n");
  // Reading the result back must give the unescaped description and the same extra lines, so an
  // edit loses nothing the app does not know about.
  const auto back = parse(again);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->description, "see: #3 \"q\" \\");
  EXPECT_EQ(back->extra, first->extra);
  EXPECT_EQ(back->body, "new body\n");
}

TEST(SkillFile, YamlValueQuotesOnlyWhatWouldReadOtherwise) {
  // A "#" starts a comment only after a space, and a colon ends a key only before a space or the
  // line end, so "C#" and "a:b" may stay unquoted.
  for (const char* plain : {"Fill forms", "C#", "a:b", "x-y"}) EXPECT_EQ(yaml_value(plain), plain);
  EXPECT_EQ(yaml_value("- list"), "\"- list\"");
  EXPECT_EQ(yaml_value("a: b"), "\"a: b\"");
  EXPECT_EQ(yaml_value("ends:"), "\"ends:\"");
  EXPECT_EQ(yaml_value("see #3"), "\"see #3\"");
  EXPECT_EQ(yaml_value(""), "\"\"");
  // Each of these characters forces quotes by its position alone, whatever follows: "-x" is
  // quoted, while "x-y" above is not.
  for (const char* first : {"!", "%", "[", "{", ">", "#", "|", "?", "\"", "'", "@", "`", "-", "&", "*"})
    EXPECT_TRUE(yaml_value(std::string(first) + "x").starts_with('"')) << first;
}

// What render writes into the front matter reads back with PyYAML, the YAML
// reader other tools use on these files, as the very texts given, and with
// parse as the same texts too: words YAML would read as booleans, numbers,
// dates or null, and first characters that cannot start a plain value, are
// quoted.
TEST(SkillFile, FrontMatterReadsBackWithPyYaml) {
  // Both columns are tested values, since a name can be misread as easily as a description: "yes",
  // "123" and "2024-01-01" are all valid skill names. Unquoted, PyYAML would turn 1:20 into the
  // number 80, reading it in base 60.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pdf-forms", "Fill PDF forms"},
      {"c-sharp", "C# and F# projects"},
      {"urls", "Open http://x.example/a#b and a:b"},
      {"quotes", "Say \"hi\" and 'bye' with a \\ backslash"},
      {"colon", "Ends with a colon:"},
      {"hash", "see #3 first"},
      {"dash", "- not a list"},
      {"ques", "? not a key"},
      {"brackets", "[x] and {y}"},
      {"comma", ", leading comma"},
      {"close", "] closing bracket"},
      {"brace", "} closing brace"},
      {"percent", "%TAG directive"},
      {"amp", "&anchor and *alias"},
      {"yes", "true"},
      {"no", "Off"},
      {"on", "null"},
      {"123", "42"},
      {"0x1f", "3.14"},
      {"2024-01-01", "1e3"},
      {"a1", "~"},
      {"b2", ".inf"},
      {"c3", "1:20"},
      {"d4", "<<"},
      {"e5", "="},
      {"f6", "2001-12-14 21:59:43.10 -5"},
      {"g7", "0o17 or 0b101 are plain"},
      {"unicode", "Caf\u00e9 \u2014 \u732b"},
  };
  // The texts go to the script as one array in a single call, and the results are matched to the
  // cases by index.
  nlohmann::json texts = nlohmann::json::array();
  for (const auto& [name, description] : cases) texts.push_back(render(name, description, {}, "Steps"));
  std::string why;
  const nlohmann::json loaded = tarn_test::oracle("yaml_front_matter.py", texts, why);
  ASSERT_TRUE(loaded.is_array() && loaded.size() == cases.size()) << why;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, description] = cases[i];
    SCOPED_TRACE(texts[i].get<std::string>());
    // JSON equality looks at the type too, so a description of "42" that came back as the number
    // 42 would fail.
    EXPECT_EQ(loaded[i], (nlohmann::json{{"name", name}, {"description", description}}));
    const auto parsed = parse(texts[i].get<std::string>());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->name, name);
    EXPECT_EQ(parsed->description, description);
  }
}

TEST(SkillFile, NamesAndFieldChecks) {
  for (const char* good : {"a", "pdf-forms", "v2-notes"}) EXPECT_TRUE(valid_name(good)) << good;
  for (const char* bad : {"", "-a", "a-", "a--b", "A", "a_b", "a b", "a/b"})
    EXPECT_FALSE(valid_name(bad)) << bad;
  // 64 characters is the longest name accepted.
  EXPECT_TRUE(valid_name(std::string(64, 'a')));
  EXPECT_FALSE(valid_name(std::string(65, 'a')));

  const std::string name_error =
      "a skill's name is lowercase letters, digits and single hyphens, at most 64 characters";
  const std::string description_error = "describe what the skill does and when to use it (1-1024 characters)";
  // All three fields are wrong here: the name has a capital, the description is empty and the
  // instructions exceed 16384 bytes. The name's message must be the one returned.
  EXPECT_EQ(check_fields("Bad", "", std::string(20000, 'x')).error(), name_error);  // the first failure wins
  // White space alone is trimmed to nothing and so counts as a missing description.
  EXPECT_EQ(check_fields("a", " \n ", "").error(), description_error);
  // Characters, not bytes, and counted after trimming.
  EXPECT_TRUE(check_fields("a", "  " + std::string(1024 / 2, 'x') + std::string(512 * 1, 'y') + "  ", "")
                  .has_value());
  std::string wide;
  // Each "é" takes two bytes in UTF-8, so the text is 1024 characters but 2048 bytes; a limit in
  // bytes would refuse it.
  for (int i = 0; i < 1024; ++i) wide += "é";
  EXPECT_TRUE(check_fields("a", wide, "").has_value());
  EXPECT_EQ(check_fields("a", wide + "é", "").error(), description_error);
  // The instructions are measured without trimming: 16384 spaces are exactly 16 KiB and pass, one
  // more fails. Empty instructions are accepted by the checks above.
  EXPECT_TRUE(check_fields("a", "d", std::string(16384, ' ')).has_value());
  EXPECT_EQ(check_fields("a", "d", std::string(16385, ' ')).error(),
            "the instructions are limited to 16 KiB");
}

TEST(SkillFile, ClipAndOneLine) {
  // The ellipsis counts towards the limit, so a limit of 4 leaves three characters and the mark,
  // while a text that already fits is returned whole. Characters are counted, not bytes, so "é" is
  // never split. A limit of 0 still gives the mark.
  EXPECT_EQ(clip_chars("abcdef", 4), "abc…");
  EXPECT_EQ(clip_chars("abcd", 4), "abcd");
  EXPECT_EQ(clip_chars("ééééé", 3), "éé…");
  EXPECT_EQ(clip_chars("ab", 0), "…");
  // Runs of white space become one space and the ends are trimmed; the no-break space counts as
  // white space too.
  EXPECT_EQ(one_line("  one\n two\u00a0\tthree  "), "one two three");
}

TEST(SkillFile, SystemSkill) {
  // The argument lists the system skills that are switched off, so an empty list leaves this one
  // enabled.
  auto on = system_skills({});
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].name, "skill-creator");
  EXPECT_TRUE(on[0].enabled);
  EXPECT_TRUE(on[0].system);
  EXPECT_EQ(on[0].updated_at_ms, "0");
  EXPECT_EQ(on[0].path, "");
  EXPECT_TRUE(on[0].files.empty());
  // Six line feeds make seven lines, as the body does not end with one.
  EXPECT_EQ(std::count(on[0].body.begin(), on[0].body.end(), '\n'), 6);
  EXPECT_TRUE(on[0].body.ends_with("Never put secrets, keys or passwords in a skill."));
  EXPECT_FALSE(system_skills({"skill-creator"})[0].enabled);
}

TEST(SkillFile, MentionedLinks) {
  // A skill linked twice is named once.
  EXPECT_EQ(mentioned("[a](skill://pdf-forms) and [b](skill://pdf-forms)"),
            std::vector<std::string>{"pdf-forms"});
  EXPECT_TRUE(mentioned("[a](skill://pdf-forms").empty());
  // Link targets must pass the name rules, so capitals, double hyphens and a leading hyphen yield
  // nothing.
  EXPECT_TRUE(mentioned("[a](skill://Pdf)").empty());
  EXPECT_TRUE(mentioned("[a](skill://a--b) [c](skill://-x)").empty());
  // Names come back in the order of their links in the message, not sorted.
  EXPECT_EQ(mentioned("[x](skill://skill-creator) then [y](skill://b2)"),
            (std::vector<std::string>{"skill-creator", "b2"}));
}

}  // namespace
}  // namespace skill_file_test
