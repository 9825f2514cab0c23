/*
 * Feeds streamed completion chunks, as JSON text, to an Assembler and checks what each chunk
 * yields as well as what has been collected at the end. The delta helper builds a chunk for choice
 * 0, and the stop and cut constants are closing chunks that carry a finish reason. The run helper
 * pushes a list of payloads through a fresh assembler and then finishes it, which ends that
 * assembler's use. Tests that expect an error drive an Assembler directly, because run reports a
 * failed push or finish as a test failure.
 */
#include "tarn-engine/src/provider/assembler.hpp"

#include <gtest/gtest.h>

namespace assembler_test {
namespace {

using tarn_domain::api::AgentToolCallItem;
using tarn_engine::provider::Assembler;
using tarn_engine::provider::Completion;
using tarn_engine::provider::Pieces;
using tarn_engine::provider::ProviderError;
using json = nlohmann::json;

// The content "Hel", for example, becomes {"choices":[{"delta":{"content":"Hel"},"index":0}]}, the
// text push_parts takes for one chunk.
std::string delta(json d, json extra = json::object()) {
  json choice = {{"index", 0}, {"delta", std::move(d)}};
  for (auto& [k, v] : extra.items()) choice[k] = v;
  return json({{"choices", json::array({choice})}}).dump();
}
const std::string stop = R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
// The finish reason "length" says the output limit ended the answer. Tool calls collected before
// it are then rejected, even when their arguments are complete JSON.
const std::string cut = R"({"choices":[{"index":0,"delta":{},"finish_reason":"length"}]})";

// Failures are recorded with EXPECT because ASSERT needs a function that returns void. After a
// failed finish the caller gets an empty Completion to compare. The pieces list gains one entry
// for each accepted payload, empty ones included, so its positions match the payloads as long as
// no push fails.
Completion run(const std::vector<std::string>& payloads, std::vector<Pieces>* pieces = nullptr) {
  Assembler a;
  for (const auto& p : payloads) {
    auto r = a.push_parts(p);
    EXPECT_TRUE(r) << p << ": " << (r ? "" : r.error().display());
    if (pieces && r) pieces->push_back(*r);
  }
  auto c = std::move(a).finish();
  EXPECT_TRUE(c) << (c ? "" : c.error().display());
  return c ? *c : Completion{};
}

TEST(Assembler, AnswerLimitFollowsTheOutputTokens) {
  using tarn_engine::provider::answer_limit;
  using tarn_engine::provider::max_answer_bytes;
  // 8 MiB is 8,388,608 bytes, which is 524,288 tokens at 16 bytes each. That is why the cases
  // below step over exactly this token count.
  constexpr std::size_t floor = 8u << 20;
  struct Case {
    std::uint32_t max_tokens;
    std::size_t ceiling;
    std::size_t limit;
  };
  // The expected limit is 16 bytes a token, raised to the floor and then lowered to the ceiling,
  // in that order. The largest count, 4,294,967,295 tokens, would come to about 68.7 billion
  // bytes, more than 32 bits hold, and ends at the ceiling. With the last two steps swapped, the
  // 4,096 case would give the floor.
  const Case cases[] = {
      {0, max_answer_bytes, floor},                      // no limit asked: the floor
      {128'000, max_answer_bytes, floor},                // the largest turn allowance keeps the floor
      {524'288, max_answer_bytes, floor},                // exactly at the floor
      {524'289, max_answer_bytes, floor + 16},           // 16 bytes a token past it
      {2'000'000, max_answer_bytes, 32'000'000},         // a large limit, by the token
      {UINT32_MAX, max_answer_bytes, max_answer_bytes},  // never past the ceiling
      {128'000, 4'096, 4'096},                           // a lower ceiling wins, also over the floor
  };
  for (const auto& k : cases)
    EXPECT_EQ(answer_limit(k.max_tokens, k.ceiling), k.limit) << k.max_tokens << " under " << k.ceiling;

  // The limit is what the assembler holds to: one byte past it ends the answer.
  Assembler a(10);
  // Ten bytes fill the limit exactly and still pass. The next byte is refused by the push itself,
  // so a caller learns of it before the stream ends.
  ASSERT_TRUE(a.push_parts(delta({{"content", "0123456789"}})));
  EXPECT_EQ(a.push_parts(delta({{"content", "x"}})).error(), ProviderError::incomplete("AnswerTooLong"));
}

// A push returns just the new fragment, while finish returns the joined text. The stop chunk also
// yields a Pieces, an empty one, and without reasoning the details stay unset instead of becoming
// an empty array.
TEST(Assembler, TextPiecesAndFinish) {
  std::vector<Pieces> pieces;
  const auto c = run({delta({{"content", "Hel"}}), delta({{"content", "lo"}}), stop}, &pieces);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], (Pieces{"Hel", std::nullopt}));
  EXPECT_EQ(pieces[1], (Pieces{"lo", std::nullopt}));
  EXPECT_EQ(pieces[2], Pieces{});
  EXPECT_EQ(c.text, "Hello");
  EXPECT_EQ(c.finish_reason, "stop");
  EXPECT_TRUE(c.tool_calls.empty());
  EXPECT_FALSE(c.reasoning_details);
}

TEST(Assembler, ChoiceIndexAndDone) {
  Assembler a;
  // Only choice 0 counts; an index that is not a non-negative integer counts as 0.
  auto r = a.push_parts(
      R"({"choices":[{"index":1,"delta":{"content":"no","tool_calls":[{"index":0}]},"finish_reason":"stop"}]})");
  // The "stop" in this chunk belongs to choice 1 and is dropped with its content, so finish below
  // still reports that no finish reason came.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Pieces{});
  EXPECT_TRUE(a.push_parts(R"({"choices":[{"index":-1,"delta":{"content":"a"}}]})")->text == "a");
  EXPECT_TRUE(a.push_parts(R"({"choices":[{"index":0.0,"delta":{"content":"b"}}]})")->text == "b");
  // The string "1" is not converted to the number 1; if it were, this text would be dropped as
  // another choice's.
  EXPECT_TRUE(a.push_parts(R"({"choices":[{"index":"1","delta":{"content":"c"}}]})")->text == "c");
  EXPECT_FALSE(a.done());
  EXPECT_EQ(*a.push_parts("[DONE]"), Pieces{});
  EXPECT_TRUE(a.done());
  // The end marker has to match exactly. With a trailing space the payload is read as JSON, which
  // it is not.
  auto bad = a.push_parts("[DONE] ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ProviderError::incomplete("unreadable stream chunk"));
  // The end marker does not stand in for a finish reason: done() is true, yet finish still fails.
  auto end = std::move(a).finish();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), ProviderError::incomplete("the stream ended without a finish reason"));
}

TEST(Assembler, ToolCalls) {
  // A case lists the calls that may run and, apart from them, the rejected ones paired with the
  // reason. The items are written as id, name, arguments.
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    std::vector<AgentToolCallItem> accepted;
    std::vector<std::pair<AgentToolCallItem, std::string>> rejected;
  };
  auto call = [](json fragments) { return delta({{"tool_calls", std::move(fragments)}}); };
  // Fragments are gathered by index and come out in index order. A fragment without an index
  // counts as 0, and a call without an id is named after its index, so the third case yields
  // call_0 before call_3 although index 3 arrived first. Ids are appended like arguments, hence
  // "c" sent twice gives "cc". Arguments must be a JSON object or blank: "[1]" parses but is no
  // object, while a text that breaks off is not JSON. Accepted arguments keep their spaces.
  const std::vector<Case> cases = {
      {"fragments joined",
       {call(json::parse(R"([{"index":0,"id":"c1","function":{"name":"read","arguments":"{\"pa"}}])")),
        call(json::parse(R"([{"index":0,"function":{"arguments":"th\":1}"}}])")), stop},
       {{"c1", "read", "{\"path\":1}"}},
       {}},
      {"interleaved come out in index order",
       {call(json::parse(R"([{"index":1,"id":"b","function":{"name":"two","arguments":"{}"}}])")),
        call(json::parse(R"([{"index":0,"id":"a","function":{"name":"one","arguments":"{}"}}])")), stop},
       {{"a", "one", "{}"}, {"b", "two", "{}"}},
       {}},
      {"missing id",
       {call(json::parse(R"([{"index":3,"function":{"name":"x","arguments":"{}"}}])")),
        call(json::parse(R"([{"function":{"name":"y"}}])")), stop},
       {{"call_0", "y", ""}, {"call_3", "x", "{}"}},
       {}},
      {"repeated id is concatenated",
       {call(json::parse(R"([{"index":0,"id":"c","function":{"name":"n","arguments":"{"}}])")),
        call(json::parse(R"([{"index":0,"id":"c","function":{"arguments":"}"}}])")), stop},
       {{"cc", "n", "{}"}},
       {}},
      {"cut off by the output limit",
       {call(json::parse(R"([{"index":0,"id":"c","function":{"name":"n","arguments":"{}"}}])")), cut},
       {},
       {{{"c", "n", "{}"}, std::string(tarn_engine::provider::rejected_cut_off)}}},
      {"array arguments, blank arguments, no name, not json",
       {call(json::parse(R"([{"index":0,"id":"a","function":{"name":"n","arguments":"[1]"}},
                            {"index":1,"id":"b","function":{"name":"n","arguments":"   "}},
                            {"index":2,"id":"c","function":{"arguments":"{}"}},
                            {"index":3,"id":"d","function":{"name":"n","arguments":"{\"x\":"}},
                            {"index":4,"id":"e","function":{"name":"n","arguments":" {\"k\":2} "}}])")),
        stop},
       {{"b", "n", "   "}, {"e", "n", " {\"k\":2} "}},
       {{{"a", "n", "[1]"}, std::string(tarn_engine::provider::rejected_not_object)},
        {{"c", "", "{}"}, std::string(tarn_engine::provider::rejected_not_object)},
        {{"d", "n", "{\"x\":"}, std::string(tarn_engine::provider::rejected_not_json)}}},
  };
  // Both lists are compared in each case, so a call that is lost, or put on the wrong side, shows
  // up.
  for (const auto& c : cases) {
    const auto done = run(c.payloads);
    EXPECT_EQ(done.tool_calls, c.accepted) << c.name;
    EXPECT_EQ(done.rejected_calls, c.rejected) << c.name;
  }
}

TEST(Assembler, ReasoningDetailsMergedByIndex) {
  std::vector<Pieces> pieces;
  // When details carry text, the plain reasoning field beside them is ignored, or the text would
  // be counted twice. In the third chunk the number 7 is skipped, the summary has no index and
  // gets its own entry, and the encrypted data adds nothing readable. The last chunk has an empty
  // details array, so its plain reasoning is used.
  const auto c = run(
      {delta({{"reasoning", "ignored"},
              {"reasoning_details", json::parse(R"([{"type":"reasoning.text","index":0,"text":"A"}])")}}),
       delta({{"reasoning", "ignored too"},
              {"reasoning_details",
               json::parse(R"([{"type":"reasoning.text","index":0,"text":"B","signature":"sig"}])")}}),
       delta(
           {{"reasoning_details",
             json::parse(
                 R"([7,{"type":"reasoning.summary","summary":"S"},{"type":"reasoning.encrypted","data":"x","index":5},
                               {"index":5,"data":"y","text":null}])")}}),
       delta({{"reasoning_details", json::array()}, {"reasoning", "plain"}}), stop},
      &pieces);
  EXPECT_EQ(pieces[0].reasoning, "A");
  EXPECT_EQ(pieces[1].reasoning, "B");
  EXPECT_EQ(pieces[2].reasoning, "S");
  EXPECT_EQ(pieces[3].reasoning, "plain");
  EXPECT_EQ(c.reasoning, "ABSplain");
  // Entries stand in order of first arrival. For one index, text and data are joined ("x" and "y"
  // give "xy"), new fields such as the signature are added, and the repeated type is not doubled.
  // The "plain" text leaves no entry.
  const json expected = json::parse(R"([
    {"type":"reasoning.text","index":0,"text":"AB","signature":"sig"},
    {"type":"reasoning.summary","summary":"S"},
    {"type":"reasoning.encrypted","data":"xy","index":5,"text":null}])");
  ASSERT_TRUE(c.reasoning_details);
  EXPECT_EQ(*c.reasoning_details, expected);

  // A stored value that is not a string keeps it; a later text fragment is dropped.
  const auto d = run({delta({{"reasoning_details", json::parse(R"([{"index":0,"text":5}])")}}),
                      delta({{"reasoning_details", json::parse(R"([{"index":0,"text":"t"}])")}}), stop});
  EXPECT_EQ(*d.reasoning_details, json::parse(R"([{"index":0,"text":5}])"));
}

TEST(Assembler, TopLevelFieldsAndUsage) {
  // The first id and model are kept, whereas usage is replaced by each later object. A null usage
  // changes nothing.
  const auto c = run({R"({"id":"gen-1","model":"m/one","choices":[]})",
                      R"({"id":"gen-2","model":"m/two","usage":{"cost":0.5,"total_tokens":3}})",
                      R"({"usage":{"cost":1.25e-3,"total_tokens":9}})", R"({"usage":null})", stop});
  EXPECT_EQ(c.generation_id, "gen-1");
  EXPECT_EQ(c.model, "m/one");
  // The cost is kept as the characters that were sent. Passing it through a double and printing it
  // again would give 0.00125.
  EXPECT_EQ(c.cost, "1.25e-3");
  EXPECT_EQ(*c.usage, json::parse(R"({"cost":1.25e-3,"total_tokens":9})"));
  // A later usage without a cost clears the cost.
  const auto d = run({R"({"usage":{"cost":0.5}})", R"({"usage":{"tokens":1}})", stop});
  EXPECT_FALSE(d.cost);
}

TEST(Assembler, InStreamErrors) {
  struct Case {
    std::string payload;
    ProviderError error;
  };
  // The three-byte character covers bytes 499 to 501, so a cut at 500 would split it. The expected
  // text goes back to the 498 bytes before it and adds an ellipsis.
  const std::string long_message = std::string(498, 'x') + "\xE2\x82\xAC" + std::string(1500, 'y');
  // Codes count as numbers or as text, with a plus sign allowed. 408, 429 and 503 give an
  // incomplete answer, and so does a 400 whose message mentions a timeout in any letter case;
  // another 400 is a refusal. An error that is null still counts as an error.
  const std::vector<Case> cases = {
      {R"({"error":{"code":429,"message":"plain"}})", ProviderError::incomplete("plain")},
      {R"({"error":{"code":"+503","message":"plain"}})", ProviderError::incomplete("plain")},
      {R"({"error":{"code":408}})", ProviderError::incomplete("unknown error")},
      {R"({"error":{"code":400,"message":"Upstream TimeOut"}})",
       ProviderError::incomplete("Upstream TimeOut")},
      {R"({"error":{"code":400,"message":"bad input"}})", ProviderError::refused("bad input")},
      {R"({"error":null})", ProviderError::refused("unknown error")},
      {R"({"error":{"code":"daily_model_limit","message":"stop"}})", ProviderError::daily_limit("stop")},
      {R"({"error":{"message":")" + long_message + R"("}})",
       ProviderError::refused(std::string(498, 'x') + "\xE2\x80\xA6")},
  };
  for (const auto& c : cases) {
    Assembler a;
    auto r = a.push_parts(c.payload);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error(), c.error) << c.payload;
  }
}

TEST(Assembler, IdenticalInputIdenticalOutput) {
  const std::vector<std::string> payloads = {
      R"({"id":"g","model":"m","choices":[{"delta":{"content":"x","reasoning_details":[{"type":"reasoning.text","text":"r"}],"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})",
      R"({"usage":{"cost":0.1}})", stop};
  // Compares two whole Completions from separate assemblers, so a value that varied from run to
  // run in a compared field would show.
  EXPECT_EQ(run(payloads), run(payloads));
}

}  // namespace
}  // namespace assembler_test
