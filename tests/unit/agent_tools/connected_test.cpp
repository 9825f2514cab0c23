// Connected tools: when they are offered directly and when they hide behind
// the catalogue tools, the search's matching, order, limits and caps, and
// the invocation's checks.
#include "tarn-engine/src/agent/tools/connected.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace connected_test {
namespace {

using nlohmann::json;
using namespace tarn_engine::agent::tools;

// The nested braces become JSON objects because each inner pair starts with a string. The defaults
// give the smallest definition, a name with empty description and parameters.
json def(const std::string& name, const std::string& description = "", json parameters = json::object()) {
  return {
      {"type", "function"},
      {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

// Names run from mcp__s__t0 upwards and are all different, so a search for "mcp" matches every
// one.
std::vector<json> defs(std::size_t n) {
  std::vector<json> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(def("mcp__s__t" + std::to_string(i)));
  return out;
}

json builtins(std::size_t n) {
  json list = json::array();
  for (std::size_t i = 0; i < n; ++i) list.push_back(def("b" + std::to_string(i)));
  return list;
}

TEST(ConnectedTools, JoinedDirectlyOnlyWhenFewAndWithinTheLimit) {
  // The first row sits on both limits: 24 connected tools and 104 + 24 = 128 in all, still joined
  // directly. One connected tool more, 25, hides them, and the list grows only by the two
  // catalogue tools, 10 + 2 = 12. In the third row 20 would be few enough, but 110 + 20 = 130 is
  // over 128, so it ends at 110 + 2 = 112. With none connected, nothing is added.
  struct Case {
    std::size_t builtin, connected, size;
    bool hidden;
  } cases[] = {{104, 24, 128, false}, {10, 25, 12, true}, {110, 20, 112, true}, {10, 0, 10, false}};
  for (const auto& c : cases) {
    json list = builtins(c.builtin);
    // Changes the list in place; catalogued then tells from the finished list alone whether the
    // tools were hidden.
    join_connected(list, defs(c.connected));
    EXPECT_EQ(list.size(), c.size) << c.builtin << "+" << c.connected;
    EXPECT_EQ(catalogued(list), c.hidden) << c.builtin << "+" << c.connected;
  }
}

TEST(ConnectedTools, SearchMatchesOrdersAndCaps) {
  const std::vector<json> catalogue = {def("mcp__gh__list_issues", "lists"),
                                       def("mcp__gh__create_issue", "makes"),
                                       def("mcp__gh__aaa", "see mcp__gh__list_issues")};
  // Terms count by substring; a higher score first.
  json r = json::parse(*search(catalogue, R"({"query":"Issue create"})"));
  // All three match "issue", the last one through its description. Only create_issue also contains
  // "create", so it scores highest although it stands second in the catalogue.
  EXPECT_EQ(r["matching_tools"], 3);
  EXPECT_EQ(r["tools"][0]["name"], "mcp__gh__create_issue");
  // When every match is shown the key is left out altogether.
  EXPECT_FALSE(r.contains("other_matches"));
  // The exact name, trimmed, comes first; in capitals it is not moved.
  r = json::parse(*search(catalogue, R"({"query":" mcp__gh__list_issues "})"));
  // The query also occurs in the description of mcp__gh__aaa, which comes first by name. Without
  // the exact-name rule that entry would lead, as the search in capitals below shows.
  EXPECT_EQ(r["tools"][0]["name"], "mcp__gh__list_issues");
  r = json::parse(*search(catalogue, R"({"query":"MCP__GH__LIST_ISSUES"})"));
  EXPECT_EQ(r["tools"][0]["name"], "mcp__gh__aaa");
  // No terms: every entry, by name.
  r = json::parse(*search(catalogue, R"({"query":"   "})"));
  EXPECT_EQ(r["matching_tools"], 3);
  EXPECT_EQ(r["tools"][0]["name"], "mcp__gh__aaa");
  // 30 matches, no limit: 8 shown, 22 named.
  r = json::parse(*search(defs(30), R"({"query":"mcp","limit":null})"));
  EXPECT_EQ(r["tools"].size(), 8u);
  EXPECT_EQ(r["other_matches"].size(), 22u);
  EXPECT_EQ(r.dump().substr(0, 18), R"({"matching_tools":)");
  // A schema too large to show is named instead.
  const std::vector<json> big = {def("mcp__s__big", "", {{"pad", std::string(40'000, 'x')}}),
                                 def("mcp__s__small")};
  r = json::parse(*search(big, R"({"query":"mcp"})"));
  // Both entries match, yet only the small one is shown in full. Fatal on failure, because the
  // next line reads the first element.
  ASSERT_EQ(r["tools"].size(), 1u);
  EXPECT_EQ(r["tools"][0]["name"], "mcp__s__small");
  EXPECT_EQ(r["other_matches"], json({"mcp__s__big"}));

  // There are two kinds of refusal. A missing query, an unknown key, broken JSON or a limit that
  // is negative or fractional is wrong in shape and gets the first message. A well-formed call
  // just outside the bounds, with a limit of 0 or 9 or a query of 201 bytes, gets the second.
  struct Refused {
    std::string arguments, message;
  } refused[] = {
      {R"({"limit":2})", "Use query and an optional limit."},
      {R"({"query":"a","limit":-1})", "Use query and an optional limit."},
      {R"({"query":"a","limit":2.5})", "Use query and an optional limit."},
      {R"({"query":"a","extra":1})", "Use query and an optional limit."},
      {"not json", "Use query and an optional limit."},
      {R"({"query":"a","limit":0})", "Use a query of at most 200 bytes and a limit between 1 and 8."},
      {R"({"query":"a","limit":9})", "Use a query of at most 200 bytes and a limit between 1 and 8."},
      {json({{"query", std::string(201, 'q')}}).dump(),
       "Use a query of at most 200 bytes and a limit between 1 and 8."},
  };
  for (const auto& c : refused) EXPECT_EQ(search(catalogue, c.arguments).error(), c.message) << c.arguments;
  // An empty catalogue answers with nothing found.
  EXPECT_EQ(json::parse(*search({}, R"({"query":"x"})"))["matching_tools"], 0);
}

TEST(ConnectedTools, InvocationNeedsACataloguedNameAndAnObject) {
  const std::vector<json> catalogue = {def("mcp__gh__list_issues")};
  auto ok = invocation(catalogue, R"({"name":"mcp__gh__list_issues","arguments":{"a":1}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->arguments, json({{"a", 1}}));
  // Arguments may also come as an array, with the name first and the arguments object second.
  EXPECT_TRUE(invocation(catalogue, R"(["mcp__gh__list_issues",{}])"));
  const std::string bad = "Supply an exact connected tool name and an arguments object.";
  // The name is right in both calls, so what is refused is the text in place of an object, and
  // then the extra key.
  EXPECT_EQ(invocation(catalogue, R"({"name":"mcp__gh__list_issues","arguments":"x"})").error(), bad);
  EXPECT_EQ(invocation(catalogue, R"({"name":"mcp__gh__list_issues","arguments":{},"x":1})").error(), bad);
  // This call is well formed, so it gets the other message, which sends the model back to the
  // search.
  EXPECT_EQ(invocation({}, R"({"name":"mcp__gh__list_issues","arguments":{}})").error(),
            "This connected tool is not available in this task. Search the approved tools first.");
}

}  // namespace
}  // namespace connected_test
