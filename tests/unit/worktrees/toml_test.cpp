// The environment files' TOML reader: files inside the subset it reads give
// what Python's tomllib gives, every failure names its reason and line, and
// nesting is bounded so that a hostile file cannot exhaust the stack.
#include "tarn-engine/src/worktrees/toml.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/worktrees/environments.hpp"
#include "tests/support/temp_dir.hpp"

namespace toml_test {
namespace {

using nlohmann::json;
using tarn_engine::worktrees::parse_toml;
using tarn_engine::worktrees::Toml;
using tarn_engine::worktrees::TomlTable;

// Declared ahead because the two overloads call each other: a table converts its values, and a
// value may be a table.
json to_json(const Toml& v);
json to_json(const TomlTable& t) {
  json out = json::object();
  for (const auto& [k, v] : t) out[k] = to_json(v);
  return out;
}
json to_json(const Toml& v) {
  // Each accessor yields something only when the value has that type, and the condition tests for
  // presence, not for the value itself. An integer 0 or a boolean false is thus converted like any
  // other. What is left at the end must be an array, so that one is dereferenced unchecked; a new
  // value type needs its own line before it.
  if (auto s = v.string()) return *s;
  if (auto i = v.integer()) return *i;
  if (auto b = v.boolean()) return *b;
  if (auto t = v.table()) return to_json(*t);
  json arr = json::array();
  for (const auto& e : *v.array()) arr.push_back(to_json(e));
  return arr;
}

// tomllib's reading of each text, or null where it refuses one.
std::vector<json> oracle(const std::vector<std::string>& texts) {
  // The texts travel to Python as one JSON array in a file, and the answers come back as one JSON
  // array on standard output, in the same order. This keeps quotes, line breaks and escapes away
  // from the shell. dump() throws on ill-formed UTF-8, so such texts cannot be compared this way.
  tarn_test::TempDir tmp("tarn-toml-oracle");
  tarn_test::write_file(tmp / "in.json", json(texts).dump());
  tarn_test::write_file(tmp / "oracle.py",
                        "import json, sys, tomllib\n"
                        "out = []\n"
                        "for t in json.load(open(sys.argv[1])):\n"
                        "    try: out.append(tomllib.loads(t))\n"
                        "    except tomllib.TOMLDecodeError: out.append(None)\n"
                        "print(json.dumps(out))\n");
  std::string cmd = "python3 " + (tmp / "oracle.py").string() + " " + (tmp / "in.json").string();
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // A script that fails for another reason than a refused text, such as a Python without tomllib,
  // shows up as a non-zero status. Parsing its incomplete output then throws, which gtest also
  // reports as a failure.
  EXPECT_EQ(::pclose(p), 0) << text;
  return json::parse(text).get<std::vector<json>>();
}

TEST(Toml, FilesInTheSubsetReadAsTomllibReadsThem) {
  // The rows favour places where readers tend to differ. In the row with "ml", five quotes end the
  // string: the last three close it and the first two belong to the text, which gives one ""
  // two"". In the same way ml2 reads as x followed by a single quote.
  const std::vector<std::string> files = {
      "",
      "# only a comment\n\n",
      "name = \"Dev\"\nversion = 1\n",
      "[setup]\nscript = '''\nnpm ci\nnpm run build\n'''\n",
      "[setup]\nscript = \"\"\"\\\n  make \\\n  all\"\"\"\n[setup.darwin]\nscript = \"brew bundle\"\n",
      "[[actions]]\nname = \"Run\"\nicon = \"run\"\ncommand = \"npm start\"\n[[actions]]\nname = "
      "\"Test\"\ncommand = "
      "\"npm test\"\nplatform = \"darwin\"\n",
      "actions = [ { name = \"a\", command = \"b\" }, {name=\"c\",command='d'}, ]\n",
      "a.b.c = 1\na.b.d = -9_223_372_036_854_775_808\n\"quoted key\" = true\n",
      "s = \"tab\\there \\\"q\\\" \\\\ \\u00e9 \\U0001F600 \\b\\f\\r\\n\"\n",
      "lit = 'C:\\path\\no escapes'\n",
      "nested = [[1, 2], [\"x\", [true, false]], []]\n",
      "ml = \"\"\"one \"\" two\"\"\"\"\"\nml2 = '''x''''\n",
      "[a]\nx = 1\n[a.b]\ny = 2\n[c]\n",
      "[[fruits]]\nname = 'apple'\n[fruits.physical]\ncolor = 'red'\n[[fruits.varieties]]\nname = 'red "
      "delicious'\n[[fruits]]\nname = 'banana'\n",
      "crlf = 1\r\nother = \"x\"\r\n",
      "t = { a = { b = { c = \"deep\" } }, n = +42 }\n",
      "x = 0\ny = 007\n",
      "unicode = \"héllo wörld ✓\"\n",
  };
  const auto expected = oracle(files);
  // Has to be fatal, since the loop indexes both lists with the same number.
  ASSERT_EQ(expected.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    auto parsed = parse_toml(files[i]);
    if (expected[i].is_null()) {
      // tomllib refuses a leading-zero integer; this reader takes it.
      EXPECT_TRUE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // Both sides are compared as JSON objects, so the order of keys in a table does not matter,
    // while the order of array elements does.
    EXPECT_EQ(to_json(*parsed), expected[i]);
  }
}

TEST(Toml, EachFailureNamesItsReasonAndLine) {
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {"[]\n", "line 1: a table name"},
      {"\n\n[a\n", "line 3: an unclosed table name"},
      {"[[a]\n", "line 1: an unclosed table name"},
      {"a = 1\n[[a]]\n", "line 2: a is not an array"},
      {"a = 1\n[a.b]\n", "line 2: a is not a table"},
      {"[[a]]\n[a]\n", "line 2: a is not a table"},
      {"= 1\n", "line 1: expected a key"},
      {"\xEF\xBB\xBFname = 1\n", "line 1: expected a key"},
      // Ill-formed UTF-8 stands for no character, so no line break either.
      {"\xC0\x8A\"", "line 1: expected a key"},
      {"\xE0\x80\x8A= 1\n", "line 1: expected a key"},
      {"\xF0\x80\x80\x8A= 1\n", "line 1: expected a key"},
      {"a 1\n", "line 1: expected ="},
      {"a = 1\n\na = 2\n", "line 3: a is set twice"},
      {"a = 1 2\n", "line 1: unsupported value \"1 2\""},
      {"a = \"x\" y\n", "line 1: unexpected text after a value"},
      {"a = \"\"\"\n\n\"\"\" x\n", "line 3: unexpected text after a value"},
      {"a = \"abc", "line 1: unterminated string"},
      {"a = 'abc\n", "line 1: newline in a string"},
      {"a = \"\\q\"\n", "line 1: unknown escape"},
      {"a = \"\\", "line 1: unknown escape"},
      {"a = \"\"\"x\\", "line 1: unterminated string"},
      {"a = \"\\u12\"", "line 1: short escape"},
      {"a = \"\\uZZZZ\"\n", "line 1: bad escape"},
      {"a = \"\\uD800\"\n", "line 1: bad escape"},
      {"a = \"\\U00110000\"\n", "line 1: bad escape"},
      {"a = [\"x\" \"y\"]\n", "line 1: expected , or ] in an array"},
      {"a = [1 2]\n", "line 1: unsupported value \"1 2\""},
      {"a = [1,\n2\n", "line 1: expected , or ] in an array"},
      {"a = { = 1 }\n", "line 1: a key in an inline table"},
      {"a = { b 1 }\n", "line 1: expected = in an inline table"},
      {"a = { b = \"1\" c = 2 }\n", "line 1: expected , or } in an inline table"},
      {"a = 1.5\n", "line 1: unsupported value \"1.5\""},
      {"a = 1979-05-27\n", "line 1: unsupported value \"1979-05-27\""},
      {"a = \n", "line 1: unsupported value \"\""},
      {"a = x\"y\\z\tw\x01\n", "line 1: unsupported value \"x\\\"y\\\\z\\tw\\u{1}\""},
      {"a = 9223372036854775808\n", "line 1: unsupported value \"9223372036854775808\""},
      {"x = 1\nb = \"\"\"\none\ntwo\n\"\"\"\nb = 2\n", "line 6: b is set twice"},
      {"a = \"\"\"\nline\n", "line 1: unterminated string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_toml(c.text);
    // Fatal because error() has a meaning only for a failed parse.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.message);
  }
}

TEST(Toml, RepeatedInlineKeysKeepTheLastAndUnderscoresJoinDigits) {
  // Inside an inline table the second "a" replaces the first, whereas the same repetition at the
  // top level is refused as "set twice". tomllib refuses both, so the expected result is written
  // out here instead of being taken from it.
  auto parsed = parse_toml("t = { a = 1, a = 2 }\nn = 1_000\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(to_json(*parsed), json::parse(R"({"t": {"a": 2}, "n": 1000})"));
}

TEST(Toml, NestingIsBoundedAtSixtyFourLevels) {
  // Builds n arrays inside each other, all properly closed, so depth is the only thing that can be
  // wrong. The pair below pins the boundary: 63 brackets are read and 64 are refused.
  auto nest = [](std::size_t n) { return "x = " + std::string(n, '[') + std::string(n, ']') + "\n"; };
  EXPECT_TRUE(parse_toml(nest(63)).has_value());
  EXPECT_EQ(parse_toml(nest(64)).error(), "line 1: nesting deeper than 64 levels");
  std::string inline_deep = "x = ";
  // The braces are never closed. The reader has to stop at the depth limit on the way down, before
  // it could notice that they are missing.
  for (int i = 0; i < 70; ++i) inline_deep += "{a = ";
  EXPECT_EQ(parse_toml(inline_deep + "1").error(), "line 1: nesting deeper than 64 levels");
  std::string header = "\n[a";
  for (int i = 0; i < 64; ++i) header += ".a";
  EXPECT_EQ(parse_toml(header + "]\n").error(), "line 2: nesting deeper than 64 levels");
  std::string dotted = "[t]\na";
  // The key alone has 64 parts. Its table "t" counts too, so the limit covers the header and the
  // key together and cannot be avoided by splitting a path between them.
  for (int i = 0; i < 63; ++i) dotted += ".a";
  EXPECT_EQ(parse_toml(dotted + " = 1\n").error(), "line 2: nesting deeper than 64 levels");
  // A whole environment file of brackets ends with a reason, not a crash.
  EXPECT_EQ(parse_toml(std::string(262'144, '[')).error(), "line 1: a table name");
  // At the start of a line brackets are read as a table header, so the text above fails for want
  // of a name. Only after "x = " do they nest as arrays. Both texts are 262,144 bytes long, here 4
  // for the key and 262,140 brackets.
  EXPECT_EQ(parse_toml("x = " + std::string(262'140, '[')).error(), "line 1: nesting deeper than 64 levels");
}

}  // namespace
}  // namespace toml_test
