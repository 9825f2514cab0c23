// The shared MCP helpers: exposed names, the naming rules, portable schemas,
// schema digests (against the b3sum program), redaction of each secret form
// at its length threshold, clipping on a character boundary, and result text.
#include "tarn-engine/src/mcp/names.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace names_test {
namespace {

using nlohmann::json;
using namespace tarn_engine::mcp;

TEST(McpNames, ExposedNamesRoundTripAndParseOnlyTheirForm) {
  EXPECT_EQ(exposed_name("files", "read_file"), "mcp__files__read_file");
  auto parsed = parse_exposed_name("mcp__files__read_file");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, "files");
  EXPECT_EQ(parsed->second, "read_file");
  for (const char* none : {"mcp__files", "mcp__", "mcp_files__x", "", "mcp"})
    EXPECT_FALSE(parse_exposed_name(none)) << none;
  struct Case {
    const char* name;
    const char* server;
    const char* tool;
  } cases[] = {{"mcp____x", "", "x"}, {"mcp__a____b", "a", "__b"}, {"mcp__a__", "a", ""}};
  for (const auto& c : cases) {
    auto p = parse_exposed_name(c.name);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->first, c.server) << c.name;
    EXPECT_EQ(p->second, c.tool) << c.name;
  }
}

TEST(McpNames, ServerAndToolNameRules) {
  struct Case {
    std::string name;
    bool server, tool;
  } cases[] = {
      {"a", true, true},
      {"web-search-2", true, true},
      {"", false, false},
      {std::string(32, 'a'), true, true},
      {std::string(33, 'a'), false, true},
      {std::string(48, 'a'), false, true},
      {std::string(49, 'a'), false, false},
      {"Web", false, true},
      {"my_server", false, true},
      {"a--b", false, true},
      {"-a-", true, true},
      {"Read_File-2", false, true},
      {"read__file", false, false},
      {"a/b", false, false},
      {"a.b", false, false},
      {"a b", false, false},
      {"caf\xc3\xa9", false, false},
      {"bad\x01name", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_server_name(c.name), c.server) << c.name;
    EXPECT_EQ(valid_tool_name(c.name), c.tool) << c.name;
  }
}

TEST(McpNames, PortableSchemaDropsIdsAndEmptyEnumValuesAtEveryDepth) {
  json schema = {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                 {"type", "object"},
                 {"$comment", "kept"},
                 {"properties",
                  {{"mode", {{"enum", {"a", "", nullptr}}}},
                   {"gone", {{"enum", {nullptr, ""}}, {"type", "string"}}},
                   {"$id", {{"type", "string"}}},
                   {"nested", {{"items", json::array({{{"$id", "x"}, {"enum", {"", "b"}}}})}}},
                   {"odd", {{"enum", "not an array"}}}}}};
  json expected = {{"type", "object"},
                   {"$comment", "kept"},
                   {"properties",
                    {{"mode", {{"enum", {"a"}}}},
                     {"gone", {{"type", "string"}}},
                     {"nested", {{"items", json::array({{{"enum", {"b"}}}})}}},
                     {"odd", {{"enum", "not an array"}}}}}};
  EXPECT_EQ(portable_schema(schema), expected);
}

std::string b3sum(const std::string& text) {
  tarn_test::TempDir dir("mcp-b3");
  const auto file = dir.path() / "in";
  FILE* f = std::fopen(file.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  FILE* p = popen(("b3sum --no-names " + file.string()).c_str(), "r");
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  std::string out(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(McpNames, SchemaDigestIsTheBlake3OfNameDescriptionAndSchemaText) {
  const json schema = {{"type", "object"},
                       {"properties", {{"q", {{"type", "string"}, {"title", "é\n\"x\""}}}}}};
  const std::string text = compact_text(schema);
  EXPECT_EQ(text, R"({"properties":{"q":{"title":"é\n\"x\"","type":"string"}},"type":"object"})");
  EXPECT_EQ(schema_digest("search", std::string("Finds"), text), b3sum("search Finds " + text));
  // No description: two spaces; one character makes another digest.
  const std::string bare = schema_digest("search", std::nullopt, text);
  EXPECT_EQ(bare, b3sum("search  " + text));
  EXPECT_NE(bare, schema_digest("search", std::string("x"), text));
  EXPECT_EQ(bare.size(), 64u);
}

TEST(McpNames, EachSecretFormIsRedactedFromItsLengthOn) {
  struct Case {
    std::string below, at;  // one character short of the form, then just long enough
  } cases[] = {
      {"sk-" + std::string(15, 'a'), "sk-" + std::string(16, 'a')},
      {"Bearer " + std::string(15, 'b'), "Bearer " + std::string(16, 'b')},
      {"AKIA" + std::string(15, 'A'), "AKIA" + std::string(16, 'A')},
      {"ghp_" + std::string(19, 'c'), "ghp_" + std::string(20, 'c')},
      {"xoxb-" + std::string(9, 'd'), "xoxb-" + std::string(10, 'd')},
      {"-----BEGIN RSA PRIVATE KEY----", "-----BEGIN RSA PRIVATE KEY-----"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact("x " + c.below + " y"), "x " + c.below + " y") << c.below;
    EXPECT_EQ(redact("x " + c.at + " y"), "x [redacted] y") << c.at;
  }
  // The header name stays; the scheme word goes with its credential.
  EXPECT_EQ(redact("Authorization: Bearer abcdefghijklmnop"), "Authorization: [redacted]");
  // A key id ends after its sixteenth character; the rest stays.
  EXPECT_EQ(redact("AKIA" + std::string(16, 'Z') + "TAIL"), "[redacted]TAIL");
  // Only the private key's header line goes, not its body.
  EXPECT_EQ(redact("-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN\n"), "[redacted]\nMIIEvQIBADAN\n");
  EXPECT_EQ(redact("gho_" + std::string(20, '1') + " and xoxp-1-2-3-4-5-6"), "[redacted] and [redacted]");
  EXPECT_EQ(redact("nothing here"), "nothing here");
}

TEST(McpNames, ClipCutsOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string out;
    bool truncated;
  } cases[] = {
      {"hello", 5, "hello", false},
      {"hello", 10, "hello", false},
      {"hello", 3, "hel", true},
      {"a\xc3\xa9", 2, "a", true},  // the limit falls inside é
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac", true},
      {"x", 0, "", true},
      {"", 0, "", false},
  };
  for (const auto& c : cases) {
    auto r = clip(c.text, c.max);
    EXPECT_EQ(r.text, c.out) << c.text << " " << c.max;
    EXPECT_EQ(r.truncated, c.truncated) << c.text << " " << c.max;
  }
}

TEST(McpNames, ResultText) {
  struct Case {
    json result;
    std::string text;
  } cases[] = {
      {{{"content",
         {{{"type", "text"}, {"text", "a"}},
          {{"type", "image"}, {"data", "AA"}},
          {{"type", "text"}, {"text", "b"}}}}},
       "a\n[image content omitted]\nb"},
      {{{"content", {{{"type", "audio"}}, {{"type", "resource"}}, {{"nope", 1}}, 7}}},
       "[audio content omitted]\n[resource content omitted]\n[unknown content omitted]\n[unknown content "
       "omitted]"},
      {{{"content", json::array()}, {"structuredContent", {{"b", 1}, {"a", "x"}}}}, R"({"a":"x","b":1})"},
      {{{"content", json::array()}}, ""},
      {{{"content", {{{"type", "text"}}}}}, ""},
      {{{"content", {{{"type", "text"}}, {{"type", "text"}, {"text", "z"}}}}}, "\nz"},
      {{{"isError", true}, {"content", {{{"type", "text"}, {"text", "bad"}}}}}, "bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_text(c.result), c.text) << c.result.dump();
}

}  // namespace
}  // namespace names_test
