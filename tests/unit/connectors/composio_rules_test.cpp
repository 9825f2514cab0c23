// The broker rules over what the person pastes and what the broker answers:
// key cleaning, the id and slug checks, the bounded text reader, the
// read-only rule, the toolkit reader, the tool order and executed answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarn-engine/src/connectors/composio/client.hpp"
#include "tarn-engine/src/connectors/composio/rules.hpp"

namespace composio_rules_test {
namespace {

using nlohmann::json;
namespace composio = tarn_engine::connectors::composio;

// A std::string, not a literal, so the table below can join it to plain literals with +.
const std::string ESC = "\x1b";

TEST(ComposioKeys, PastedKeysAreCleanedAndChecked) {
  struct Case {
    std::string pasted;
    std::string cleaned;
    bool usable;
  };
  const std::string k4096(4096, 'k');
  // Each row gives the paste, the text after cleaning and whether that text can serve as a key. In
  // the first row the outer white space goes, then the upper-case name and its "=", which leaves
  // ak_live_123. The "export" row keeps its text because the part before "=" holds a space, and
  // that same space makes it unusable. 4096 characters is the longest usable key; one more is
  // still returned by cleaning but refused as a key. "\x01" and "ak" must stay separate literals,
  // since a hex escape would take the "a" as another digit.
  const std::vector<Case> cases = {
      {"  COMPOSIO_API_KEY=ak_live_123\n", "ak_live_123", true},
      {"export COMPOSIO_API_KEY=ak_1", "export COMPOSIO_API_KEY=ak_1", false},
      {ESC + "[200~ak_pasted" + ESC + "[201~", "ak_pasted", true},
      {ESC + "[31mak_red", "mak_red", true},
      {"ak_" + ESC + "[12", "ak_", true},          // a sequence cut off by the end goes
      {ESC + "Xak_esc", "Xak_esc", true},          // ESC without "[" goes alone
      {ESC + "[1;2" + "\x01" + "ak", "ak", true},  // a control final is still dropped
      {"ONLY_UPPER=", "", false},
      {"=ak_after_empty_name", "ak_after_empty_name", true},
      {"aGVsbG8=", "aGVsbG8=", true},                      // base64 padding of a mixed-case key stays
      {"A=B=ak", "A=B=ak", true},                          // "=" before the last "=" keeps the text
      {"ak\x7f_\xc2\x85x\xc2\x9fy", "ak_xy", true},        // DEL and C1 controls
      {"\xc2\xa0 ak_nbsp \xe3\x80\x80", "ak_nbsp", true},  // Unicode white space at the ends
      {k4096, k4096, true},
      {k4096 + "k", k4096 + "k", false},
      {"", "", false},
      {"ak with space", "ak with space", false},
      {"ak_\xc3\xa9", "ak_\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    // The trace is cut to 60 bytes so that a failure on the 4096-character rows stays readable.
    SCOPED_TRACE(c.pasted.substr(0, 60));
    EXPECT_EQ(composio::clean_pasted_key(c.pasted), c.cleaned);
    // usable_key gets the raw paste, not the cleaned text, so it has to do the cleaning itself;
    // the comparison below holds it to the same result.
    const auto usable = composio::usable_key(c.pasted);
    EXPECT_EQ(usable.has_value(), c.usable);
    // An EXPECT does not stop the test, so the optional must be checked again before it is read.
    if (usable) {
      EXPECT_EQ(*usable, c.cleaned);
    }
  }
}

TEST(ComposioKeys, IdsAndSlugsFollowTheirCharacterSets) {
  struct Case {
    std::string text;
    bool id, slug, toolkit;
  };
  // The three checks narrow step by step. An id may hold "-", a slug may not, and a toolkit must
  // also be lower case. Ids and slugs run from 1 to 128 characters and toolkits from 1 to 64, so
  // 65 letters "a" still pass as id and slug but not as toolkit, and 129 pass nowhere.
  const std::vector<Case> cases = {
      {"ca_1-x", true, false, false},
      {"GITHUB_LIST_REPOS", true, true, false},
      {"github_2", true, true, true},
      {"", false, false, false},
      {std::string(64, 'a'), true, true, true},
      {std::string(65, 'a'), true, true, false},
      {std::string(128, 'A'), true, true, false},
      {std::string(129, 'a'), false, false, false},
      {"a b", false, false, false},
      {"a/b", false, false, false},
      {"caf\xc3\xa9", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(composio::id_ok(c.text), c.id);
    EXPECT_EQ(composio::slug_ok(c.text), c.slug);
    EXPECT_EQ(composio::toolkit_ok(c.text), c.toolkit);
  }
}

TEST(ComposioAnswers, TextReadsOnlyShortStringsWithoutControls) {
  // The lengths 256 and 257 sit on either side of the limit. "c1" ends in U+0085, a control
  // character that takes two bytes in UTF-8, so a check of single bytes below 0x20 would miss it.
  // {"first"} becomes a one-element array, which is what lets "/list/0" find a string.
  const json v = {{"a", {{"b", "x"}}},
                  {"long", std::string(257, 'x')},
                  {"max", std::string(256, 'x')},
                  {"empty", ""},
                  {"nl", "a\nb"},
                  {"c1", "a\xc2\x85"},
                  {"n", 3},
                  {"list", {"first"}}};
  EXPECT_EQ(composio::text(v, "/a/b"), "x");
  EXPECT_EQ(composio::text(v, "/max"), std::string(256, 'x'));
  EXPECT_EQ(composio::text(v, "/list/0"), "first");
  // Every failure gives nullopt and none may throw: a wrong type, a missing key, a path that goes
  // on through a string ("/a/b/c") and "bad", which is no JSON pointer because it lacks the
  // leading slash.
  for (const char* refused : {"/long", "/empty", "/nl", "/c1", "/n", "/a", "/missing", "/a/b/c", "bad"})
    EXPECT_EQ(composio::text(v, refused), std::nullopt) << refused;
}

TEST(ComposioAnswers, ReadOnlyComesFromHintsThenTheVerb) {
  struct Case {
    std::string slug;
    std::vector<std::string> tags;
    bool read_only;
  };
  // destructiveHint beats everything, readOnlyHint beats the verb, and only without hints does the
  // verb decide. The verb is the whole word after the prefix, or the whole slug when there is no
  // "_" as in LIST. It is matched as a full upper-case word, so GETTER and list do not count.
  const std::vector<Case> cases = {
      {"GITHUB_LIST_REPOS", {}, true},
      {"GITHUB_GET", {}, true},
      {"LIST", {}, true},
      {"GITHUB_CHECK_RUN", {}, true},
      {"GITHUB_LIST_REPOS", {"destructiveHint"}, false},
      {"GITHUB_CREATE_ISSUE", {"readOnlyHint"}, true},
      {"GITHUB_LIST_REPOS", {"readOnlyHint", "destructiveHint"}, false},
      {"GITHUB_CREATE_ISSUE", {}, false},
      {"GITHUB_GETTER", {}, false},
      {"GITHUB_list_repos", {}, false},
      {"GITHUB_", {}, false},
      {"GITHUB_ISSUES_LIST", {}, false},  // the verb must come first after the prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(composio::read_only(c.slug, c.tags), c.read_only);
  }
  // Entries that are not strings are skipped and the rest keep their order. A bare string under
  // "tags" is not read as a list of one, so a malformed answer cannot mark a tool read-only.
  EXPECT_EQ(composio::tags_of(json{{"tags", {"a", 1, "b", nullptr}}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(composio::tags_of(json{{"tags", "readOnlyHint"}}).empty());
}

// Builds a toolkit the reader accepts, so that each case differs from it only in the fields it
// names.
json toolkit_item(json extra) {
  json item = {{"slug", "github"}, {"name", "GitHub"}, {"composio_managed_auth_schemes", {"oauth2"}}};
  // A merge patch replaces arrays whole, merges objects and removes a key whose patch value is
  // null; the "no schemes" case relies on that removal.
  item.merge_patch(extra);
  return item;
}

TEST(ComposioToolkits, TheReaderKeepsOnlyToolkitsTheEngineCanOffer) {
  struct Case {
    const char* what;
    json extra;
    bool taken;
  };
  // One OAuth scheme in any letter case is enough, even beside others. "deprecated" counts only as
  // the boolean true, so the string "true" does not drop the toolkit.
  const std::vector<Case> cases = {
      {"upper-case OAUTH2", {{"composio_managed_auth_schemes", {"API_KEY", "OAUTH2"}}}, true},
      {"oauth1", {{"composio_managed_auth_schemes", {"OAuth1"}}}, true},
      {"other schemes only", {{"composio_managed_auth_schemes", {"API_KEY", "BASIC"}}}, false},
      {"schemes not a list", {{"composio_managed_auth_schemes", "oauth2"}}, false},
      {"no schemes", {{"composio_managed_auth_schemes", nullptr}}, false},
      {"deprecated true", {{"deprecated", true}}, false},
      {"deprecated a string", {{"deprecated", "true"}}, true},
      {"local", {{"is_local_toolkit", true}}, false},
      {"slug with -", {{"slug", "git-hub"}}, false},
      {"slug not a string", {{"slug", 5}}, false},
      {"slug over 64", {{"slug", std::string(65, 'a')}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(composio::toolkit_of(toolkit_item(c.extra)).has_value(), c.taken);
  }
  // Something other than an object must give nullopt and not an exception.
  EXPECT_EQ(composio::toolkit_of(json::array()), std::nullopt);
}

TEST(ComposioToolkits, TheReaderBoundsWhatItKeeps) {
  const std::string cat49(49, 'c');
  // The categories come out as follows: "one" is taken as it is, the object gives its name "two",
  // then the 49-character text, the number, the object without a name and the empty string are
  // skipped. "three" and "four" fill the list and "five" is left out. Skipped entries therefore
  // use up none of the four places.
  const auto t = composio::toolkit_of(
      toolkit_item({{"slug", "GitHub_2"},
                    {"name", "bad\nname"},
                    {"meta",
                     {{"logo", "https://logos.example.com/g.png"},
                      {"description", "Code hosting"},
                      {"categories",
                       {"one", {{"name", "two"}}, cat49, 3, {{"id", "x"}}, "", "three", "four", "five"}}}}}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->slug, "github_2");
  EXPECT_EQ(t->name, "github_2");  // a name that fails the text rule gives the slug
  EXPECT_EQ(t->logo, "https://logos.example.com/g.png");
  EXPECT_EQ(t->categories, (std::vector<std::string>{"one", "two", "three", "four"}));

  // Descriptions are cut by characters, not bytes.
  std::string accents;
  // 250 characters of two bytes each make 500 bytes. The expected 400 bytes are 200 whole
  // characters.
  for (int i = 0; i < 250; ++i) accents += "\xc3\xa9";
  const auto long_text = composio::toolkit_of(toolkit_item({{"meta", {{"description", accents}}}}));
  ASSERT_TRUE(long_text);
  EXPECT_EQ(long_text->description, accents.substr(0, 400));

  for (const char* logo : {"http://logos.example.com/g.png", "https:/", "HTTPS://x.example.com/a.png"}) {
    const auto no_logo = composio::toolkit_of(toolkit_item({{"meta", {{"logo", logo}}}}));
    ASSERT_TRUE(no_logo) << logo;
    EXPECT_EQ(no_logo->logo, std::nullopt) << logo;
  }
}

TEST(ComposioTools, ToolsSortBySlugBytesAndKeepTiesInOrder) {
  auto tool = [](std::string slug, std::string name) {
    return composio::BrokerTool{.slug = std::move(slug), .name = std::move(name)};
  };
  // The name records the place in the input, so the result shows whether the three B_LIST entries
  // kept their order 1, 3, 6.
  std::vector<composio::BrokerTool> tools = {tool("B_LIST", "1"), tool("A_GET_X", "2"), tool("B_LIST", "3"),
                                             tool("A_GET", "4"),  tool("a_get", "5"),   tool("B_LIST", "6")};
  composio::sort_tools(tools);
  std::vector<std::string> order;
  for (const auto& t : tools) order.push_back(t.slug + "/" + t.name);
  // A slug that is a prefix of another comes first, and byte order puts "a_get" after all the
  // upper-case slugs.
  EXPECT_EQ(order, (std::vector<std::string>{"A_GET/4", "A_GET_X/2", "B_LIST/1", "B_LIST/3", "B_LIST/6",
                                             "a_get/5"}));
}

TEST(ComposioTools, ExecutedAnswersBecomeBoundedText) {
  struct Case {
    json answer;
    std::string text;
    bool error;
  };
  // Only the boolean true counts as success, so the string "true" gives an error whose text comes
  // from "error". A string is passed on without quotes and other values are dumped as JSON, with
  // object keys sorted. Missing data reads as "null" without being an error.
  const std::vector<Case> cases = {
      {{{"successful", true}, {"data", {{"n", 1}, {"a", "b"}}}}, R"({"a":"b","n":1})", false},
      {{{"successful", true}, {"data", "plain"}}, "plain", false},
      {{{"successful", true}}, "null", false},
      {{{"successful", false}, {"error", "rate limited"}}, "rate limited", true},
      {{{"successful", "true"}, {"data", "x"}, {"error", nullptr}}, "null", true},
      {{{"data", "x"}}, "null", true},
      {json::array(), "null", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    const auto out = composio::executed_text(c.answer);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.error, c.error);
  }
  // Cut on a character boundary at 24,576 bytes: "é" is two bytes, so an odd
  // prefix of one byte would split it.
  std::string long_text = "x";
  for (int i = 0; i < 15'000; ++i) long_text += "\xc3\xa9";
  const auto cut = composio::executed_text({{"successful", true}, {"data", long_text}});
  // The "x" puts each two-byte character at an odd offset. The one starting at 24,575 would cross
  // the limit, so the cut falls before it. The marker is added after the cut, which makes the
  // result 24,587 bytes long.
  EXPECT_EQ(cut.text, long_text.substr(0, 24'575) + "\n[truncated]");
  // A text of exactly the limit passes whole and gets no marker.
  const std::string exact(24'576, 'y');
  EXPECT_EQ(composio::executed_text({{"successful", true}, {"data", exact}}).text, exact);
}

}  // namespace
}  // namespace composio_rules_test
