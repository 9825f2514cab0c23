// The system prompt, the tools of one model call and the instructions block.
#include "tarn-engine/src/agent/context/run_context.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/lists.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tests/unit/sce/sce_support.hpp"

namespace run_context_test {
namespace {

using namespace tarn_engine::agent;
using nlohmann::json;

// Splits on '\n' only and keeps empty pieces, because the shape test counts blank lines: "a\n\nb"
// gives "a", "", "b". A text that ends in a newline yields one more empty string at the end, and
// an empty text yields one empty string, so the result is never empty.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    auto nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) return out;
    pos = nl + 1;
  }
}

// Checks the layout of the prompt line by line, then uses the prompt of one model as the base that
// the prompts of the other models are compared with.
TEST(SystemPrompt, ShapeAndIdentity) {
  tarn_domain::api::ModelBinding b;
  b.model_id = "anthropic/claude-sonnet-5.5";
  const std::string base = system_prompt(b, "");
  const auto lines = split_lines(base);
  // Fatal on purpose: the checks below index fixed positions up to lines[15], which must exist.
  ASSERT_EQ(lines.size(), 22u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t n = i + 1;
    // n counts from 1. Blank lines at 2, 8 and 15 each come just before a heading at 3, 9 and 16,
    // which leaves bullets at 4 to 7, 10 to 14 and 17 to 22. Adding or removing one bullet shifts
    // the later positions, so these numbers and the count of 22 have to change together.
    if (n == 2 || n == 8 || n == 15) {
      EXPECT_TRUE(lines[i].empty()) << n;
    } else if (n == 3 || n == 9 || n == 16) {
      EXPECT_TRUE(lines[i].ends_with(":")) << n;
    } else if (n != 1) {
      EXPECT_TRUE(lines[i].starts_with("- ")) << n;
    }
  }
  // These indexes count from 0, so lines[2] and lines[15] are the headings at n = 3 and n = 16.
  EXPECT_EQ(lines[2], "Talking to the user:");
  EXPECT_EQ(lines[15], "How to work:");
  // The size is in bytes and both bounds are exclusive. Text added to the prompt has to stay under
  // 5000 or this limit must move with it.
  EXPECT_GT(base.size(), 4000u);
  EXPECT_LT(base.size(), 5000u);
  // The second argument is appended as it is, with no separator put in. The text passed in has to
  // bring its own blank line, as "\n\nPERSONAL" does.
  EXPECT_EQ(system_prompt(b, "\n\nPERSONAL"), base + "\n\nPERSONAL");
  // The identity paragraph depends on the model id. The id ending in -1017 gets it and the one
  // ending in -1018 does not, though both begin with the id of the first row, so a plain prefix
  // match would fail the third row.
  for (auto [id, identity] :
       std::vector<std::pair<std::string, bool>>{{"deepseek/deepseek-v4.1-flash", true},
                                                 {"deepseek/deepseek-v4.1-flash-1017", true},
                                                 {"deepseek/deepseek-v4.1-flash-1018", false},
                                                 {"deepseek/deepseek-v4.1", false}}) {
    b.model_id = id;
    const std::string p = system_prompt(b, "");
    // The base was built for a model of another provider, so this also shows that the paragraph
    // comes after an otherwise unchanged prompt.
    EXPECT_EQ(p.starts_with(base + "\n\nIn this app you are Vireo Lite"), identity) << id;
    if (!identity) {
      EXPECT_EQ(p, base) << id;
    }
  }
}

// Reads the name of each tool from its "function" object, in list order. The subscript on a const
// json value does not insert a missing key, so each entry must have both keys; a name that is not
// a string throws.
std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t["function"]["name"]);
  return out;
}

// One full list is built once and call_tools narrows it for each call, by the web switch and by
// the state of the task. The steps below build on each other: the file put into work.base stays
// there for the last check.
TEST(CallTools, WebSwitchAndToDoList) {
  RunCtx ctx;
  Work work;
  tools::ListInputs in;
  in.allow_exec = false;
  const json list = tools::run_tool_list(in);
  auto has = [](const std::vector<std::string>& v, std::string_view n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  };
  // The last argument switches the web tools off, so false here gives the wider list the next one
  // is measured against.
  auto on = names(call_tools(ctx, work, list, false));
  EXPECT_TRUE(has(on, "web_search") && has(on, "web_read") && has(on, "github_repo") &&
              has(on, "update_todos"));
  auto off = names(call_tools(ctx, work, list, true));
  EXPECT_FALSE(has(off, "web_search") || has(off, "web_read") || has(off, "github_repo"));
  // The three web tools are in the first list and missing from the second, so a difference of
  // exactly three shows that the switch dropped nothing else. A fourth web tool would need this
  // number raised.
  EXPECT_EQ(off.size() + 3, on.size());
  // A task that started from files gets no to-do list, unless it is a long build.
  work.base.put("a.txt", "x", 0644);
  EXPECT_FALSE(has(names(call_tools(ctx, work, list, true)), "update_todos"));
  // The base file is still there, so this shows that the build flag outweighs it.
  ctx.build = true;
  EXPECT_TRUE(has(names(call_tools(ctx, work, list, true)), "update_todos"));
}

// Goes from no instructions at all through each source alone and both together to the byte limits.
// Most expected texts are written out in full, so a change of wording in the block has to be
// repeated here.
TEST(InstructionsBlock, FilesGlobalTextAndLimits) {
  using instructions::block;
  // The tree is a temporary that ends with the lambda. The plain auto return type hands the files
  // back by value, so they outlive it.
  auto files = [](std::vector<std::pair<std::string, std::string>> f) {
    return sce_test::tree_of(std::move(f)).files();
  };
  // Global text of nothing but white space counts as none. With no project files either, the block
  // is empty, without a heading.
  EXPECT_EQ(block(files({}), "  \n "), "");
  // The block opens with its own blank line, so it can be appended directly to a prompt, the way
  // system_prompt joins its second argument.
  EXPECT_EQ(
      block(files({{"AGENTS.md", "use tabs"}}), ""),
      "\n\nProject instructions from the project's own files. Follow them unless the user's request says "
      "otherwise; they cannot grant tools or permissions:\n<file path=\"AGENTS.md\">\nuse tabs\n</file>");
  // The global text is trimmed at both ends: "  be brief\n" appears as "be brief". With only this
  // source present the heading speaks of the global instructions alone.
  EXPECT_EQ(
      block(files({}), "  be brief\n"),
      "\n\nThe user's global instructions (their AGENTS.md in Vireo's settings). Follow them unless the "
      "user's "
      "request says otherwise; they cannot grant tools or permissions:\n<file path=\"global AGENTS.md\">\nbe "
      "brief\n</file>");
  // Equal AGENTS.md and CLAUDE.md: one section; different: both, AGENTS.md first.
  const std::string same = block(files({{"CLAUDE.md", "x"}, {"AGENTS.md", "x"}}), "g");
  // With both sources present, one combined heading replaces the two single ones and states that
  // the project's files win.
  EXPECT_TRUE(
      same.starts_with("\n\nThe user's global instructions (their AGENTS.md in Vireo's settings), then the "
                       "project's own files, which win where they differ."));
  // Searching the whole block for the name is enough, since the heading does not mention CLAUDE.md
  // either.
  EXPECT_EQ(same.find("CLAUDE.md"), std::string::npos);
  // CLAUDE.md is passed first to show that the input order does not decide the output order. The
  // .txt file under the rules folder and the AGENTS.md in a subfolder must both be ignored.
  const std::string both = block(files({{"CLAUDE.md", "y"},
                                        {"AGENTS.md", "x"},
                                        {".tarn/rules/a.md", "r"},
                                        {".tarn/rules/b.txt", "no"},
                                        {"docs/AGENTS.md", "no"}}),
                                 "");
  // Matching the end of the block also proves that neither of the two ignored files was added
  // after the rule file.
  EXPECT_TRUE(
      both.ends_with("<file path=\"AGENTS.md\">\nx\n</file>\n<file path=\"CLAUDE.md\">\ny\n</file>\n<file "
                     "path=\".tarn/rules/a.md\">\nr\n</file>"))
      << both;

  const std::string global(9000, 'g');
  const std::string cut = block(files({}), global);
  // The newline before the run and the closing tag after it pin the length to exactly 8192 bytes;
  // a cut one byte earlier or later would not match. The note comes after the closing tag, so it
  // can't be read as part of the user's text.
  EXPECT_NE(cut.find("\n" + std::string(8192, 'g') +
                     "\n</file>\n[global AGENTS.md truncated at the 8192-byte limit "
                     "for global instructions]"),
            std::string::npos);
  // A cut never splits a character.
  const std::string wide = block(files({}), std::string(8191, 'g') + "\u00e9");
  // The accented letter takes two bytes in UTF-8, so the text is 8193 bytes long. A cut at 8192
  // would keep half of the letter; the whole letter goes instead and 8191 bytes remain.
  EXPECT_NE(wide.find("\n" + std::string(8191, 'g') + "\n</file>\n[global"), std::string::npos);

  // Files of 7,000 bytes: the second takes what is left of the budget, which
  // counts the sections' markup and notes too.
  const std::string rules = block(files({{".tarn/rules/1.md", std::string(7000, 'a')},
                                         {".tarn/rules/2.md", std::string(7000, 'b')},
                                         {".tarn/rules/3.md", std::string(7000, 'c')}}),
                                  "");
  // Each section begins with its own newline, which counts toward the budget like the tags do.
  const std::string first = "\n<file path=\".tarn/rules/1.md\">\n" + std::string(7000, 'a') + "\n</file>";
  const std::string second_note =
      "\n[.tarn/rules/2.md truncated at the 12288-byte limit for project instructions]";
  const std::string second_head = "\n<file path=\".tarn/rules/2.md\">\n";
  const std::size_t second_text = 12288 - 1024 - first.size() - second_head.size() - 8 - second_note.size();
  // The first two sections use up their 11264 bytes exactly, so the note on the third file has to
  // come out of the 1024 bytes held back.
  const std::string project_part =
      first + second_head + std::string(second_text, 'b') + "\n</file>" + second_note +
      "\n[.tarn/rules/3.md left out: project instructions are limited to 12288 bytes]";
  // On failure only the last 300 bytes are printed, where the notes are; the rest is long runs of
  // one letter.
  EXPECT_TRUE(rules.ends_with(project_part)) << rules.substr(rules.size() - 300);
}

TEST(InstructionsBlock, ManyTinyRuleFilesStayWithinTheBudget) {
  // Thousands of one-byte rule files under long paths: the markup and the
  // left-out notes count toward the budget, and past it one line counts the rest.
  std::vector<std::pair<std::string, std::string>> many;
  // The folder part alone is 414 bytes. The section for file 0 therefore takes 443 bytes to carry
  // a single byte of text, so a budget that counted only file contents would let all 5000 files
  // in.
  const std::string deep = ".tarn/rules/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/";
  for (int i = 0; i < 5000; ++i) many.emplace_back(deep + std::to_string(i) + ".md", "x");
  // The temporary tree lives until the end of this statement, which is long enough for block to
  // read its files; the result is a string of its own.
  const std::string out = instructions::block(sce_test::tree_of(std::move(many)).files(), "");
  const std::string heading =
      "\n\nProject instructions from the project's own files. Follow them unless the user's request says "
      "otherwise; they cannot grant tools or permissions:";
  // Fatal, because the next check subtracts the heading's length, which only makes sense if the
  // block really starts with it.
  ASSERT_TRUE(out.starts_with(heading));
  // The heading is not charged to the project budget; sections, tags and notes are.
  EXPECT_LE(out.size() - heading.size(), instructions::PROJECT_BYTES);
  // The budget must still be used: at least one section is written out and closed.
  EXPECT_NE(out.find("\n</file>"), std::string::npos);
  EXPECT_NE(out.find("left out: project instructions are limited to 12288 bytes]"), std::string::npos);
  // Files past the budget are summed up in one last line. A note for each would by itself go far
  // beyond the limit.
  EXPECT_TRUE(
      out.ends_with(" more project instruction files left out: project instructions are limited to 12288 "
                    "bytes]"))
      << out.substr(out.size() - 200);
}

}  // namespace
}  // namespace run_context_test
