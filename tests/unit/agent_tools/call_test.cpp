// GCC 12 reports false array-bounds faults on std::string concatenation at -O2.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
// Reading the model's built-in tool calls: serde_json's own texts for the
// argument records, the fixed refusals in their order, the checks' limits,
// and the one-line summaries.
#include "tarn-engine/src/agent/tools/call.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tests/support/build_paths.hpp"

namespace call_test {
namespace {

using tarn_engine::agent::clip;
using tarn_engine::agent::tools::Call;

// Turns pairs of hex digits into raw bytes, so "7b7d" gives "{}". In the fixture this lets the
// arguments hold tabs, line breaks or arbitrary bytes without upsetting its one-case-per-line,
// tab-separated layout. std::stoi throws on a pair that does not start with a hex digit.
std::string unhex(const std::string& hex) {
  std::string out;
  // The bound asks for a whole pair: an empty string gives an empty result, and an odd last digit
  // is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Undoes the escaping of the fixture's expected texts. Backslash and n become a line break; a
// backslash before any other character yields that character, so an escaped t is a plain t and not
// a tab. A lone backslash at the end is kept.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[i + 1] == 'n' ? '\n' : s[i + 1]);
      // Steps over the escaped character as well. Without it, a doubled backslash followed by n
      // would have its second backslash read as the start of a line break.
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// What parse answers: the call's summary when it reads, else the message.
std::string answer(std::string_view name, std::string_view args, bool commands = true, bool symbols = true) {
  // The "OK " prefix keeps a successful summary from being mistaken for a refusal, so one string
  // comparison covers both outcomes. Both feature flags default to on.
  auto c = Call::parse(name, args, commands, symbols);
  return c ? "OK " + c->summary() : c.error();
}

// Each fixture line holds three fields: the tool name behind a five-character prefix, the
// arguments in hex, and the expected outcome, escaped and marked "OK:" or "ERR:". Only the first
// two tabs split the line, and both must be present.
TEST(ToolCall, ReaderTextsAreSerdeJsons) {
  std::ifstream in(tarn_test::source_dir() / "tests/fixtures/json/tool_texts.tsv");
  ASSERT_TRUE(in) << "fixture missing";
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    const auto t1 = line.find('\t');
    const auto t2 = line.find('\t', t1 + 1);
    // For "tool_read_file" the first tab is at 14, so nine characters from position 5 give
    // "read_file".
    const std::string tool = line.substr(5, t1 - 5);  // after "tool_"
    const std::string input = unhex(line.substr(t1 + 1, t2 - t1 - 1));
    const std::string expected = unescape(line.substr(t2 + 1));
    SCOPED_TRACE(tool + ": " + input);
    ++cases;
    auto got = Call::parse(tool, input, true, true);
    if (expected.starts_with("OK:")) {
      // An accepted case is checked for success only; whatever follows "OK:" is not compared. The
      // streamed message is evaluated only when the check fails, so error() is not called on a
      // result holding a value.
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      // A line with neither marker ends the test here instead of being compared as a refusal.
      ASSERT_TRUE(expected.starts_with("ERR:")) << expected;
      // Must be an ASSERT: the next line reads error(), which needs a failed result.
      ASSERT_FALSE(got.has_value());
      // The fixture stores only the reader's own text after the four characters of "ERR:"; the
      // common prefix is added here.
      EXPECT_EQ(got.error(), "invalid arguments: " + expected.substr(4));
    }
  }
  // Guards against a fixture that is empty or cut short, where the loop would compare little or
  // nothing and still pass.
  EXPECT_GT(cases, 90);
}

// The rows pin the order of the refusals. Malformed JSON comes before an unknown tool: grep with
// "{nope" gets the JSON message, with "{}" the tool message. A disabled run_command is refused
// before its fields are looked at, but after the JSON check.
TEST(ToolCall, RefusalsBeforeTheRecord) {
  struct Case {
    std::string name, args;
    bool commands, symbols;
    std::string want;
  };
  // Blank arguments count as an empty record: list_files falls back to ".", while read_file
  // reports its missing path. The last two rows pass about 1 MiB of unclosed input, one of them
  // nested at every byte, and must end in the ordinary message.
  const Case cases[] = {
      {"list_files", "", true, true, "OK list ."},
      {"list_files", " \t\n\u00a0", true, true, "OK list ."},
      {"read_file", "  ", true, true, "invalid arguments: missing field `path`"},
      {"list_files", "  {\"path\":\"src\"}  \n", true, true, "OK list src"},
      {"list_files", "{\"path\":\"src\"} x", true, true, "arguments are not valid JSON"},
      // Only JSON white space may stand around the value once it is not blank.
      {"list_files", "\u00a0{}", true, true, "arguments are not valid JSON"},
      {"grep", "{nope", true, true, "arguments are not valid JSON"},
      {"grep", "{}", true, true, "unknown tool \"grep\""},
      {"a\"b\\c\n\x01", "", true, true, "unknown tool \"a\\\"b\\\\c\\n\\u{1}\""},
      {"List_files", "{}", true, true, "unknown tool \"List_files\""},
      {"read_symbol", "{}", true, false, "unknown tool \"read_symbol\""},
      {"find_references", "{\"name\":\"x\"}", true, false, "unknown tool \"find_references\""},
      {"read_symbol", "{\"name\":\"add\",\"path\":\"a.rs\"}", false, true, "OK read symbol add in a.rs"},
      {"run_command", "{\"nothing\":1}", false, true, "run_command is disabled for this task"},
      {"run_command", "{\"nothing\"", false, true, "arguments are not valid JSON"},
      {"run_command", "{\"command\":\"ls\\nwc\",\"timeout_seconds\":900}", true, false, "OK $ ls\nwc"},
      {"web_read", "", true, true, "invalid web_read arguments: missing field `url` at line 1 column 2"},
      {"web_read", "{\"url\":\" https://example.com \"}", true, true,
       "OK read public source: https://example.com"},
      {"web_read", "{\"url\":\"https://localhost/\"}", true, true,
       "local/private source hostnames are not allowed"},
      {"finish", "{\"summary\":\"s\"}", true, true, "OK finish"},
      {"finish", "{\"summary\":\"s\",\"outputs\":null}", true, true,
       "invalid arguments: invalid type: null, expected a sequence"},
      {"list_files", std::string(1 << 20, '['), true, true, "arguments are not valid JSON"},
      {"list_files", "{\"path\":\"" + std::string(1 << 20, 'x'), true, true, "arguments are not valid JSON"},
  };
  for (const auto& c : cases) {
    // Shortened because some rows carry a megabyte of arguments, which would flood a failure
    // message.
    SCOPED_TRACE(c.name + " " + c.args.substr(0, 40));
    EXPECT_EQ(answer(c.name, c.args, c.commands, c.symbols), c.want);
  }
}

// Builds update_todos arguments with n identical steps. The text is pasted in unescaped, so it
// must not contain quotes, backslashes or control characters.
std::string todos(int n, const std::string& text = "step", const char* status = "pending") {
  std::string s = "{\"todos\":[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "{\"text\":\"" + text + "\",\"status\":\"" + status + "\"}";
  }
  return s + "]}";
}

// Builds ask_user arguments in the same unescaped way. All questions and options are copies:
// ask(1, 2) offers "a" twice. The accepted rows therefore also show that repeated options are not
// refused.
std::string ask(int questions, int options, const std::string& q = "Which?", const std::string& opt = "a") {
  std::string s = "{\"questions\":[";
  for (int i = 0; i < questions; ++i) {
    if (i) s += ',';
    s += "{\"question\":\"" + q + "\",\"options\":[";
    // The first option opens with a quote alone, later ones with a comma and a quote.
    for (int j = 0; j < options; ++j) s += (j ? ",\"" : "\"") + opt + "\"";
    s += "]}";
  }
  return s + "]}";
}

// Limits are tested on both sides: 20 and 21 steps, 200 and 201 bytes of step text, 300 and 301 of
// question, 120 and 121 of option, 400 and 401 of query. Text of white space alone is refused,
// even the wide U+3000.
TEST(ToolCall, ChecksOfStepsAndQuestions) {
  const std::string many = "invalid arguments: list one to twenty steps";
  const std::string text = "invalid arguments: each step needs a text of at most 200 bytes";
  const std::string q_text = "invalid arguments: each question needs a text of at most 300 bytes";
  const std::string opts = "invalid arguments: each question needs two to five options of at most 120 bytes";
  struct Case {
    std::string name, args, want;
  };
  // The to-do summary counts done steps over all steps, so one done, one in progress and one
  // pending give 1/3. A query is trimmed before it is measured: 400 letters between two spaces
  // pass, and inner spaces survive.
  const Case cases[] = {
      {"update_todos", todos(20), "OK to-do list 0/20"},
      {"update_todos", todos(21), many},
      {"update_todos", "{\"todos\":[]}", many},
      {"update_todos", todos(1, std::string(200, 'x')), "OK to-do list 0/1"},
      {"update_todos", todos(1, std::string(201, 'x')), text},
      {"update_todos", todos(1, "   "), text},
      {"update_todos", todos(2, "x", "in_progress"),
       "invalid arguments: at most one step can be in_progress"},
      // The text limit is looked at before the in-progress count.
      {"update_todos",
       "{\"todos\":[{\"text\":\"a\",\"status\":\"in_progress\"},{\"text\":\"a\",\"status\":\"in_progress\"},"
       "{\"text\":\" \",\"status\":\"done\"}]}",
       text},
      {"update_todos",
       "{\"todos\":[{\"text\":\"a\",\"status\":\"done\"},{\"text\":\"b\",\"status\":\"in_progress\"},"
       "{\"text\":\"c\",\"status\":\"pending\"}]}",
       "OK to-do list 1/3"},
      {"ask_user", ask(4, 2), "OK ask 4 question(s)"},
      {"ask_user", ask(5, 2), "invalid arguments: ask one to four questions"},
      {"ask_user", "{\"questions\":[]}", "invalid arguments: ask one to four questions"},
      {"ask_user", ask(1, 2, std::string(300, 'q')), "OK ask 1 question(s)"},
      {"ask_user", ask(1, 2, std::string(301, 'q')), q_text},
      {"ask_user", ask(1, 2, " "), q_text},
      {"ask_user", ask(1, 1), opts},
      {"ask_user", ask(1, 6), opts},
      {"ask_user", ask(1, 5, "q", std::string(120, 'o')), "OK ask 1 question(s)"},
      {"ask_user", ask(1, 2, "q", std::string(121, 'o')), opts},
      {"ask_user", ask(1, 2, "q", "\u3000"), opts},
      {"web_search", "{\"query\":\"  two   words  \"}", "OK search the web: two   words"},
      {"web_search", "{\"query\":\" \"}", "invalid arguments: the query needs 1 to 400 bytes"},
      {"web_search", "{\"query\":\" " + std::string(400, 'w') + " \"}",
       "OK search the web: " + std::string(400, 'w')},
      {"web_search", "{\"query\":\"" + std::string(401, 'w') + "\"}",
       "invalid arguments: the query needs 1 to 400 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.substr(0, 80));
    EXPECT_EQ(answer(c.name, c.args), c.want);
  }
}

// Outer blanks, the https prefix, a closing slash and ".git" are removed, the prefix and ".git"
// even when repeated. What remains must be one owner and one name. "github.com/a/b" is refused
// because without its scheme the host counts as a third part.
TEST(ToolCall, RepositoryForms) {
  const std::string bad = "invalid arguments: repo must be \"owner/name\", e.g. vercel/next.js";
  const std::pair<std::string, std::string> cases[] = {
      {"  vercel/next.js  ", "OK look up github.com/vercel/next.js"},
      {"https://github.com/vercel/next.js.git", "OK look up github.com/vercel/next.js"},
      {"https://github.com/vercel/next.js/", "OK look up github.com/vercel/next.js"},
      {"https://github.com/https://github.com/a/b.git/", "OK look up github.com/a/b"},
      {"a/b.git.git", "OK look up github.com/a/b"},
      {"vercel/next.js/issues", bad},
      {"vercel", bad},
      {"./..", bad},
      {std::string(101, 'o') + "/n", bad},
      {std::string(100, 'o') + "/n", "OK look up github.com/" + std::string(100, 'o') + "/n"},
      {"a/b c", bad},
      {"a/b\u00e9", bad},
      {"http://github.com/a/b", bad},
      {"github.com/a/b", bad},
  };
  for (const auto& [repo, want] : cases) {
    SCOPED_TRACE(repo);
    EXPECT_EQ(answer("github_repo", "{\"repo\":\"" + repo + "\"}"), want);
  }
}

TEST(ToolCall, Summaries) {
  // A start without an end is shown as an open range, "10-"; an end without a start is left out of
  // the summary.
  const std::pair<std::string, std::string> cases[][1] = {
      {{"{\"path\":\"a.txt\",\"start_line\":10,\"end_line\":20}", "OK read a.txt:10-20"}},
      {{"{\"path\":\"a.txt\",\"start_line\":10}", "OK read a.txt:10-"}},
      {{"{\"path\":\"a.txt\",\"end_line\":20}", "OK read a.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(answer("read_file", c[0].first), c[0].second);
  EXPECT_EQ(answer("search", "{\"pattern\":\"main\"}"), "OK search /main/");
  EXPECT_EQ(answer("search", "{\"pattern\":\"fn main\",\"path\":\"src\"}"), "OK search /fn main/ in src");
  // Arguments may also be an array, whose items fill the fields by position; the first is the
  // path.
  EXPECT_EQ(answer("edit_file", "[\"a\",\"x\",\"y\"]"), "OK edit a");
  EXPECT_EQ(answer("write_file", "{\"path\":\"a\",\"content\":\"\"}"), "OK write a (0 bytes)");
  // The size is in bytes, not characters: two euro signs of three bytes each make 6.
  EXPECT_EQ(answer("write_file", "{\"path\":\"a\",\"content\":\"\u20ac\u20ac\"}"), "OK write a (6 bytes)");
  EXPECT_EQ(answer("delete_file", "{\"path\":\"a\"}"), "OK delete a");
  EXPECT_EQ(answer("find_references", "{\"name\":\"add\"}"), "OK references of add");
  EXPECT_EQ(answer("read_symbol", "{\"name\":\"add\"}"), "OK read symbol add");
  EXPECT_EQ(answer("list_files", "{\"path\":\"src\"}"), "OK list src");
}

// The limit covers the kept text only. The notice is added after it, so a clipped result can be
// longer than the limit.
TEST(ToolCall, ClipKeepsWholeCharacters) {
  EXPECT_EQ(clip(std::string(300, 'a'), 300), std::string(300, 'a'));
  // 40000 - 32768 = 7232 bytes are left out; the row above, exactly at its limit, comes back
  // unchanged.
  EXPECT_EQ(clip(std::string(40000, 'a'), 32768),
            std::string(32768, 'a') + "\n\u2026 [7232 more bytes not shown]");
  // A three-byte character across byte 300: the bytes before it stay.
  const std::string text = std::string(299, 'a') + "\u20ac" + "b";
  // The text has 299 + 3 + 1 = 303 bytes. A cut at 300 would split the euro sign, so it moves back
  // to 299 and the notice counts 4.
  EXPECT_EQ(clip(text, 300), std::string(299, 'a') + "\n\u2026 [4 more bytes not shown]");
  const std::string big = std::string(32767, 'a') + "\u20ac";
  EXPECT_EQ(clip(big, 32768), std::string(32767, 'a') + "\n\u2026 [3 more bytes not shown]");
}

}  // namespace
}  // namespace call_test
