// The delivery contract derived from a request and a project, its guidance
// texts, its file tests and its stored form.
#include "tarn-engine/src/agent/delivery/contract.hpp"

#include <gtest/gtest.h>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/agent/delivery_runtime/delivery_runtime.hpp"

namespace contract_test {
namespace {

using tarn_engine::agent::delivery::Contract;
namespace tree = tarn_engine::agent::tree;

// The five flags of a contract as one comparable value, so a table row can state them as a brace
// list. They are filled by position and are all bool: a changed order here would still compile,
// and rows would silently test other flags.
struct Flags {
  bool browser, gameplay, persistence, multitouch, research;
  bool operator==(const Flags&) const = default;
};
// Fills Flags by position, so the order must match its fields. Version and objective are left out
// and compared on their own.
Flags flags(const Contract& c) { return {c.browser, c.gameplay, c.persistence, c.multitouch, c.research}; }

TEST(DeliveryContract, FromTheRequest) {
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    std::string objective;
    std::optional<std::string> workbench;
    // Two bools side by side, in the order for_project takes them. The first two rows share their
    // words and fresh = false: node = true gives browser, node = false gives no flag at all.
    bool fresh, node;
    Flags expected;
  };
  const std::vector<Case> cases = {
      {"a web page on a node project with files",
       "Build a web page for my shop",
       none,
       false,
       true,
       {true, false, false, false, false}},
      {"the same on another toolchain with files",
       "Build a web page for my shop",
       none,
       false,
       false,
       {false, false, false, false, false}},
      {"the games workbench", "make it nice", "games", false, false, {true, true, false, false, false}},
      {"research workbench with a game on a new project",
       "Compare racing game engines, keep them saved",
       "research",
       true,
       false,
       {false, false, true, false, true}},
      {"a game word only inside a link",
       "look at https://x.io/game and [here](http://y/game) then fix",
       none,
       true,
       false,
       {false, false, false, false, false}},
      {"a game word in a Markdown target",
       "see [the docs](docs/game.md) for the layout",
       none,
       true,
       false,
       {false, false, false, false, false}},
      {"multi-touch inside a link still counts",
       "fix https://x.io/Multi-Touch",
       none,
       false,
       false,
       {false, false, false, true, false}},
      {"localStorage in any case",
       "Keep notes in LOCALSTORAGE",
       none,
       false,
       false,
       {false, false, true, false, false}},
      {"saving is not saved", "saving the list", none, false, false, {false, false, false, false, false}},
      {"Turkish words after Unicode lower-casing",
       "Tarayıcı için bir OYUN yap",
       none,
       true,
       false,
       {true, true, false, false, false}},
      {"kalıcı", "notlar kalıcı olsun", none, false, false, {false, false, true, false, false}},
      {"the handoff text in another case",
       "expected handoff: report.md, methods.md, sources.json, evidence.json",
       none,
       true,
       false,
       {false, false, false, false, false}},
      {"the handoff text",
       "Study X.\nExpected handoff: report.md, methods.md, sources.json, evidence.json",
       none,
       true,
       true,
       {false, false, false, false, true}},
      {"a playable on a new project",
       "a playable demo",
       none,
       true,
       false,
       {true, true, false, false, false}},
      {"words split at non-letters",
       "react_app/vite.config",
       none,
       true,
       false,
       {true, false, false, false, false}},
      {"an empty request", "", none, true, true, {false, false, false, false, false}},
  };
  // The workbench can decide without the words: "games" sets browser and gameplay for "make it
  // nice". With "research" the word "game" in the request sets neither, while "saved" still sets
  // persistence. Without a workbench the handoff sentence also means research, but only with its
  // capital E; the row in lower case expects no flag.
  for (const auto& c : cases) {
    const Contract k = Contract::for_project(c.objective, c.workbench, c.fresh, c.node);
    EXPECT_EQ(flags(k), c.expected) << c.name;
    // The request is kept as it was given. Lower-casing serves the word search only, so "OYUN" and
    // the line break in the handoff row must still be there.
    EXPECT_EQ(k.objective, c.objective) << c.name;
    EXPECT_EQ(k.version, 1u);
  }
  // This form takes no fresh or node argument, so the two flags come from the request's words
  // alone.
  EXPECT_EQ(flags(Contract::new_("a browser game", none)), (Flags{true, true, false, false, false}));
}

// Flags are set by hand on default contracts, so the texts are tested apart from the word search
// that normally sets them.
TEST(DeliveryContract, Guidance) {
  Contract research;
  research.research = true;
  research.browser = true;
  // A length in bytes: it catches added or lost text, but not a rewording of the same length. A
  // deliberate change of the text needs a new number here.
  EXPECT_EQ(research.guidance_for(true).size(), 699u);
  Contract plain;
  // 115 counts the line breaks at both ends, with 113 characters between them. The full text is
  // compared next, so both checks change together.
  EXPECT_EQ(plain.guidance_for(false).size(), 115u);
  EXPECT_EQ(
      plain.guidance_for(false),
      "\nCore-owned delivery contract: build and real tests must pass. Environment failures are UNVERIFIED, "
      "never success.\n");
  Contract game;
  game.gameplay = true;
  // With true the shared first sentence is followed by "If this task" instead of the "Environment
  // failures" sentence that the plain contract got with false.
  const std::string text = game.guidance_for(true);
  // The flags are written into the text as the words true and false. Only gameplay was set, so
  // persistence must read false.
  EXPECT_NE(text.find("Gameplay required: true. Persistence requested: false."), std::string::npos);
  EXPECT_TRUE(
      text.starts_with("\nCore-owned delivery contract: build and real tests must pass. If this task"));
  EXPECT_TRUE(text.ends_with("No task time/cost cap is added.\n"));
}

// The contract used for the trees has no flag set, so a true answer can come only from the files.
// The end of the test turns this round: flags set, trees empty.
TEST(DeliveryContract, FileTests) {
  struct Case {
    const char* path;
    bool page;
  };
  // A page counts at the root or one folder down, so "site/index.html" does and "a/b/index.html"
  // does not. The folders docs and templates are left out by exact case, which is why
  // "Docs/index.html" counts.
  const std::vector<Case> pages = {{"index.html", true},       {"site/index.html", true},
                                   {"docs/index.html", false}, {"templates/index.html", false},
                                   {"a/b/index.html", false},  {"Docs/index.html", true},
                                   {"index.htm", false}};
  const Contract none;
  for (const auto& c : pages) {
    // A new tree for each path; in a shared one the first page would make all later rows true.
    tree::TaskTree t;
    t.put(c.path, "<html>", 0644);
    EXPECT_EQ(none.needs_browser(t), c.page) << c.path;
  }
  // Among other files: names that sort between a folder and its files
  // ("a-b", "a.txt" before "a/"), a page one level too deep, a folder that
  // holds no page beside one whose name only starts the same.
  const std::vector<std::pair<std::vector<const char*>, bool>> trees = {
      {{"a-b/x.js", "a.txt", "a/b/c.js", "a/index.html", "b/x.js"}, true},
      {{"a-b/index.htm", "a.txt", "a/b/index.html", "a0/x.js", "b"}, false},
      {{"docs/index.html", "docs0/x.js", "site/a/index.html", "tests/index.html"}, false},
      {{"docs/a.js", "docs0/index.html"}, true},
      {{"a/x.js", "a/y.js", "a0/index.html"}, true},
      {{"a/x.js", "a/y/z.js", "b/c/d/e.js", "index.html"}, true},
      {{"z/index.html", "a/x.js", "m/n/index.html"}, true},
  };
  // In byte order '-', '.', '/' and '0' follow each other, so "a-b/" and "a.txt" sort before "a/",
  // and "a0/" after it. A search that skips through sorted paths must compare folder names with
  // their slash: "docs/" is left out, yet "docs0/index.html" is a page.
  for (const auto& [paths, page] : trees) {
    tree::TaskTree t;
    for (const char* p : paths) t.put(p, "<html>", 0644);
    EXPECT_EQ(none.needs_browser(t), page) << paths.front();
  }
  // Neither file counts: a .mjs file is not searched even though it holds the exact word, and in
  // the .js file the word has the wrong case.
  tree::TaskTree scripts;
  scripts.put("src/a.mjs", "localStorage.set()", 0644);
  scripts.put("src/b.js", "LOCALSTORAGE", 0644);
  EXPECT_FALSE(none.needs_persistence(scripts));
  // The byte 0xFF can't occur in UTF-8. It must not make the search give up on the file, since the
  // word after it is intact.
  scripts.put("src/c.tsx", "\xff localStorage.getItem('x')", 0644);
  EXPECT_TRUE(none.needs_persistence(scripts));
  // Ill-formed bytes beside or inside the word: found exactly where the
  // lossy text (U+FFFD for each ill-formed part) holds it.
  const std::vector<std::pair<std::string, bool>> ill_formed = {
      {"\xE2\x82localStorage", true},
      {"localStorage\xF0\x9F", true},
      {"\xC3localStorage\xC3", true},
      {"local\xC3Storage", false},
      {"localStorag\xC3"
       "e",
       false},
      {"local\xEF\xBF\xBDStorage", false},
  };
  // "\xC3localStorage" is found because 0xC3 waits for a continuation byte and 'l' is none: only
  // 0xC3 becomes U+FFFD and the word stays whole. In "local\xC3Storage" the replacement lands
  // inside the word and splits it.
  for (const auto& [bytes, found] : ill_formed) {
    tree::TaskTree t;
    t.put("app.js", bytes, 0644);
    EXPECT_EQ(none.needs_persistence(t), found) << bytes;
    // Holds the expected value itself against the lossy conversion, so the table can't drift away
    // from the rule it stands for.
    EXPECT_EQ(tarn_domain::json::lossy_utf8(bytes).find("localStorage") != std::string::npos, found) << bytes;
  }
  // A set flag is enough without any file; the tree can turn a need on but not off.
  Contract set;
  set.browser = set.persistence = true;
  EXPECT_TRUE(set.needs_browser(tree::TaskTree{}));
  EXPECT_TRUE(set.needs_persistence(tree::TaskTree{}));
}

// The written form is compared byte by byte, including member order and the escaped quotes.
// Reading accepts more than writing produces, as the table shows.
TEST(DeliveryContract, StoredForm) {
  Contract c;
  c.objective = "a \"quoted\" game";
  c.browser = c.multitouch = true;
  const std::string text = c.to_json();
  EXPECT_EQ(
      text,
      R"({"version":1,"objective":"a \"quoted\" game","browser":true,"gameplay":false,"persistence":false,)"
      R"("multitouch":true,"research":false})");
  EXPECT_EQ(Contract::from_json(text), c);
  struct Case {
    const char* text;
    bool reads;
  };
  // Members may come in any order, unknown ones are ignored, and multitouch and research may be
  // absent. A missing persistence, a repeated browser or a string in place of a bool makes the
  // whole text unreadable. An array is read by position and needs at least the first five values.
  const std::vector<Case> cases = {
      {R"({"persistence":false,"gameplay":false,"browser":true,"objective":"x","version":1})", true},
      {R"({"version":1,"objective":"x","browser":true,"gameplay":false,"persistence":false,"extra":[1]})",
       true},
      {R"({"version":1,"objective":"x","browser":true,"gameplay":false})", false},
      {R"({"version":1,"objective":"x","browser":true,"browser":false,"gameplay":false,"persistence":false})",
       false},
      {R"({"version":1,"objective":"x","browser":"yes","gameplay":false,"persistence":false})", false},
      {R"([1,"x",true,false,false])", true},
      {R"([1,"x",true,false,false,true,true])", true},
      {R"([1,"x",true,false])", false},
      {R"(not json)", false},
  };
  for (const auto& k : cases) EXPECT_EQ(Contract::from_json(k.text).has_value(), k.reads) << k.text;
  // Six values: the sixth is multitouch, and research, which would be the seventh, falls back to
  // false.
  auto array = Contract::from_json(R"([1,"x",true,false,false,true])");
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->multitouch);
  EXPECT_FALSE(array->research);
}

}  // namespace

namespace {

// Separates a fault seen in the page from a check that has not run or could not run. "Assertion
// text FAILED" is a defect, but "the assertion is missing" is not, so the word assertion alone
// does not decide.
TEST(DeliveryContract, ConfirmedBrowserDefects) {
  struct Case {
    const char* problem;
    bool defect;
  };
  const std::vector<Case> cases = {
      {"Playtest has runtime/load/network errors or truncated diagnostics. Repair and replay before game "
       "handoff. "
       "Diagnostics: x",
       true},
      {"Run game_playtest on this build before claiming game QA.", false},
      {"Assertion text FAILED on the page", true},
      {"CONSOLE: TypeError", true},
      {"rng is not a function", true},
      {"Other layout has no completed receipt for this exact build.", false},
      {"Game project is unavailable.", false},
      {"the assertion is missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tarn_engine::agent::browser_defect(c.problem), c.defect) << c.problem;
}

}  // namespace
}  // namespace contract_test
