/*
 * Small helpers build conversations, and the JSON messages made from them are compared with exact
 * expected values. wire_messages puts the system text first and the items after it in order.
 * wire_messages_cached gives the same list with cache breakpoints on some contents, so its test
 * takes the plain list as the reference. caches_implicitly is checked apart, on provider and model
 * names.
 */
#include "tarn-engine/src/provider/messages.hpp"

#include <gtest/gtest.h>

namespace messages_test {
namespace {

using tarn_domain::api::AgentReasoning;
using tarn_domain::api::ConversationItem;
using tarn_engine::provider::caches_implicitly;
using tarn_engine::provider::wire_messages;
using tarn_engine::provider::wire_messages_cached;
using json = nlohmann::json;

ConversationItem user(std::string t) { return tarn_domain::api::UserItem{std::move(t)}; }
ConversationItem tool(std::string id, std::string content, bool ok = true) {
  return tarn_domain::api::ToolItem{std::move(id), "read", ok, std::move(content)};
}
ConversationItem assistant(std::string t, std::vector<tarn_domain::api::AgentToolCallItem> calls = {},
                           std::optional<AgentReasoning> r = std::nullopt) {
  return tarn_domain::api::AssistantItem{std::move(t), std::move(calls), std::move(r)};
}

// nlohmann::json sorts object keys by default, so equal messages dump to the same text and can be
// compared as strings.
std::string text(const std::vector<json>& messages) { return json(messages).dump(); }

// The pointer leads into a static string that the next call overwrites, so a result must be used
// before breakpoint is called again.
const char* breakpoint(const char* t) {
  static std::string s;
  s = json::array(
          {{{"type", "text"}, {"text", t}, {"cache_control", {{"type", "ephemeral"}, {"ttl", "1h"}}}}})
          .dump();
  return s.c_str();
}

TEST(WireMessages, Shapes) {
  // Blank arguments become "{}", while " {\"a\":1} " keeps its outer spaces. Empty assistant text
  // becomes null, but empty user text stays "". The ok flag of a tool result is not sent, and
  // reasoning goes back only as its details, so an item without details adds nothing.
  const std::vector<ConversationItem> items = {
      user(""),
      assistant("", {{"c1", "read", ""}, {"c2", "write", " \n\t"}}),
      tool("c1", "ok"),
      tool("c2", "failed", false),
      assistant("done", {{"c3", "x", " {\"a\":1} "}},
                AgentReasoning{"thinking", 12, json::array({{{"type", "reasoning.text"}}})}),
      assistant("", {}, AgentReasoning{"no details", 1, std::nullopt}),
  };
  EXPECT_EQ(
      text(wire_messages("sys", items)),
      R"([{"content":"sys","role":"system"},)"
      R"({"content":"","role":"user"},)"
      R"({"content":null,"role":"assistant","tool_calls":[)"
      R"({"function":{"arguments":"{}","name":"read"},"id":"c1","type":"function"},)"
      R"({"function":{"arguments":"{}","name":"write"},"id":"c2","type":"function"}]},)"
      R"({"content":"ok","role":"tool","tool_call_id":"c1"},)"
      R"({"content":"failed","role":"tool","tool_call_id":"c2"},)"
      R"({"content":"done","reasoning_details":[{"type":"reasoning.text"}],"role":"assistant","tool_calls":[)"
      R"({"function":{"arguments":" {\"a\":1} ","name":"x"},"id":"c3","type":"function"}]},)"
      R"({"content":null,"role":"assistant"}])");
  EXPECT_EQ(text(wire_messages("", {})), R"([{"content":"","role":"system"}])");
  // Details of any JSON type go back unchanged.
  EXPECT_EQ(
      wire_messages("", {assistant("a", {}, AgentReasoning{"", 0, json("opaque")})})[1]["reasoning_details"],
      "opaque");
}

TEST(WireMessages, CacheBreakpoints) {
  struct Case {
    const char* name;
    std::vector<ConversationItem> items;
    bool last_cached;
  };
  // The last message gets a breakpoint when it is a tool result or a user text that is not empty.
  // An assistant answer at the end stays plain.
  const std::vector<Case> cases = {
      {"no items", {}, false},
      {"last is user", {assistant("a"), user("question")}, true},
      {"last is an empty user text", {user("")}, false},
      {"last is a tool result", {assistant("", {{"c", "n", "{}"}}), tool("c", "result")}, true},
      {"last is an assistant answer", {user("q"), assistant("answer")}, false},
  };
  for (const auto& c : cases) {
    const auto plain = wire_messages("sys", c.items);
    const auto cached = wire_messages_cached("sys", c.items, true);
    ASSERT_EQ(cached.size(), plain.size());
    EXPECT_EQ(cached[0]["content"].dump(), breakpoint("sys")) << c.name;
    for (std::size_t i = 1; i + 1 < cached.size(); ++i) EXPECT_EQ(cached[i], plain[i]) << c.name;
    // With no items the system message is also the last one, and it has been checked above.
    if (cached.size() > 1) {
      if (c.last_cached) {
        const std::string t = plain.back()["content"];
        EXPECT_EQ(cached.back()["content"].dump(), breakpoint(t.c_str())) << c.name;
      } else {
        EXPECT_EQ(cached.back(), plain.back()) << c.name;
      }
    }
    EXPECT_EQ(text(wire_messages_cached("sys", c.items, false)), text(plain));
  }
  // An empty system text still gets its breakpoint, unlike an empty user text.
  EXPECT_EQ(wire_messages_cached("", {}, true)[0]["content"].dump(), breakpoint(""));
}

TEST(WireMessages, CachesImplicitly) {
  // The provider must match whole and in case. The model needs the prefix "openai/" with its
  // slash, but nothing has to follow it.
  EXPECT_TRUE(caches_implicitly("openrouter", "openai/gpt-5"));
  EXPECT_TRUE(caches_implicitly("openrouter", "openai/"));
  EXPECT_FALSE(caches_implicitly("openrouter", "openai"));
  EXPECT_FALSE(caches_implicitly("OpenRouter", "openai/gpt-5"));
  EXPECT_FALSE(caches_implicitly("openrouter2", "openai/gpt-5"));
  EXPECT_FALSE(caches_implicitly("openrouter", "anthropic/claude"));
}

}  // namespace
}  // namespace messages_test
