// Conversation items: the stored compact form, the sorted value form of
// answers, and what the reader takes and refuses (object or array form, the
// role anywhere, nested records, null for the optional members).
#include <gtest/gtest.h>

#include "domain/api/conversation.hpp"
#include "domain/json/writer.hpp"

namespace conversation_item_test {
namespace {

using nlohmann::json;
using namespace tarn_domain::api;
namespace tj = tarn_domain::json;

// Has each optional part set, so the stored form is tested at its fullest. The arguments of a tool
// call are a string that happens to hold JSON text; the second call's empty string, which is not
// JSON, must survive too. The double braces around "k" make an object, {"k":1}, not an array.
const ConversationItem kAssistantFull =
    AssistantItem{"done",
                  {{"c1", "read", R"({"path":"a.txt"})"}, {"c2", "run", ""}},
                  AgentReasoning{"think", 1200, json{{"k", 1}}}};

// Each row is checked in both directions: the item must give exactly this text, and the text must
// read back as an equal item. An empty tool_calls is still written, as the reader refuses an
// assistant object without it, whereas unset reasoning, and unset details inside it, leave no
// member behind.
TEST(ConversationItem, StoredFormPutsRoleFirstAndLeavesOutUnsetReasoning) {
  const struct {
    ConversationItem item;
    const char* text;
  } cases[] = {
      {UserItem{"hello \"you\""}, R"({"role":"user","text":"hello \"you\""})"},
      {AssistantItem{"hi", {}, std::nullopt}, R"({"role":"assistant","text":"hi","tool_calls":[]})"},
      {AssistantItem{"", {}, AgentReasoning{"r", 5, std::nullopt}},
       R"({"role":"assistant","text":"","tool_calls":[],"reasoning":{"text":"r","duration_ms":5}})"},
      {kAssistantFull,
       R"({"role":"assistant","text":"done","tool_calls":[{"id":"c1","name":"read","arguments":"{\"path\":\"a.txt\"}"},)"
       R"({"id":"c2","name":"run","arguments":""}],"reasoning":{"text":"think","duration_ms":1200,"details":{"k":1}}})"},
      {ToolItem{"c1", "read", false, "no such file"},
       R"({"role":"tool","call_id":"c1","name":"read","ok":false,"content":"no such file"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tj::to_text(c.item), c.text);
    auto back = tj::from_text<ConversationItem>(c.text);
    // Stops the test here, because the next line dereferences the result.
    ASSERT_TRUE(back) << c.text << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.item) << c.text;
  }
}

// Sorting moves the role away from the front: it comes last for the tool item and second for an
// assistant with reasoning. That is why text in this form needs a reader that finds the role
// anywhere.
TEST(ConversationItem, ValueFormHasSortedKeys) {
  EXPECT_EQ(tj::write_value(tj::to_value(ConversationItem{ToolItem{"c1", "read", true, "x"}})),
            R"({"call_id":"c1","content":"x","name":"read","ok":true,"role":"tool"})");
  // The {} given for the details is an empty optional, not an empty JSON object, so the reasoning
  // is written without a details member.
  EXPECT_EQ(
      tj::write_value(tj::to_value(ConversationItem{AssistantItem{"a", {}, AgentReasoning{"r", 1, {}}}})),
      R"({"reasoning":{"duration_ms":1,"text":"r"},"role":"assistant","text":"a","tool_calls":[]})");
  EXPECT_EQ(tj::write_value(tj::to_value(ConversationItem{AssistantItem{"a", {}, std::nullopt}})),
            R"({"role":"assistant","text":"a","tool_calls":[]})");
}

// In the array form the role comes first and the other members follow by position, so an unset one
// needs a null to hold its place. Nested records may be arrays as well: ["r",4294967295,null] is a
// reasoning with the largest duration a u32 holds and no details. In the object form null and
// absence read the same.
TEST(ConversationItem, ReaderTakesEveryAcceptedForm) {
  const struct {
    const char* text;
    ConversationItem expected;
  } cases[] = {
      {R"({"text":"x","role":"user"})", UserItem{"x"}},
      {R"(["user","x"])", UserItem{"x"}},
      {R"(["tool","c9","grep",true,"out"])", ToolItem{"c9", "grep", true, "out"}},
      {R"({"ok":true,"content":"","name":"","call_id":"","role":"tool"})", ToolItem{"", "", true, ""}},
      {R"({"role":"assistant","text":"t","tool_calls":[],"reasoning":null})",
       AssistantItem{"t", {}, std::nullopt}},
      {R"(["assistant","t",[["c1","read","{}"]],null])",
       AssistantItem{"t", {{"c1", "read", "{}"}}, std::nullopt}},
      {R"(["assistant","t",[],["r",4294967295,null]])",
       AssistantItem{"t", {}, AgentReasoning{"r", 4294967295u, {}}}},
      {R"({"role":"assistant","text":"t","tool_calls":[],"reasoning":{"details":null,"duration_ms":0,"text":""}})",
       AssistantItem{"t", {}, AgentReasoning{"", 0, std::nullopt}}},
      {R"({"role":"assistant","text":"t","tool_calls":[],"reasoning":{"text":"","duration_ms":0,"details":[1,"a"]}})",
       AssistantItem{"t", {}, AgentReasoning{"", 0, json::array({1, "a"})}}},
  };
  for (const auto& c : cases) {
    auto r = tj::from_text<ConversationItem>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

// An array must have exactly as many entries as the variant has members, role included: a tool
// item takes 5, so 4 and 6 are refused. ["assistant","t",[]] fails for the same reason, although
// the object form may omit the reasoning. Durations of -1 and 4294967296 lie just outside u32 on
// either side.
TEST(ConversationItem, ReaderRefusesWhatNoVariantDeclares) {
  const struct {
    const char* text;
    const char* message;  // the start of the reader's message
  } cases[] = {
      {R"({"role":"user","text":"x","name":"n"})", "unknown field `name`, expected `text`"},
      {R"({"role":"User","text":"x"})",
       "unknown variant `User`, expected one of `user`, `assistant`, `tool`"},
      {R"({"role":1,"text":"x"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"text":"x"})", "missing field `role`"},
      {R"({"role":"user","role":"user","text":"x"})", "duplicate field `role`"},
      {R"({"role":"user","text":"x","text":"y"})", "duplicate field `text`"},
      {R"({"role":"assistant","text":"t"})", "missing field `tool_calls`"},
      {R"(["tool","c9","grep",true,"out","extra"])", "invalid length"},
      {R"(["tool","c9","grep",true])", "invalid length"},
      {R"(["assistant","t",[]])", "invalid length"},
      {R"({"role":"assistant","text":"t","tool_calls":[],"reasoning":{"text":"","duration_ms":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"role":"assistant","text":"t","tool_calls":[],"reasoning":{"text":"","duration_ms":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"role":"assistant","text":"t","tool_calls":[{"id":"a","name":"b"}]})",
       "missing field `arguments`"},
      {R"("user")", "invalid type: string \"user\""},
  };
  for (const auto& c : cases) {
    auto r = tj::from_text<ConversationItem>(c.text);
    // Ends the test if the text was accepted, since there would then be no error to ask for.
    ASSERT_FALSE(r) << c.text;
    // rfind with position 0 can match at the very start and nowhere else, which makes this a
    // prefix test. Whatever follows in the reader's message, such as the place of the fault, is
    // left unchecked.
    EXPECT_EQ(r.error().to_string().rfind(c.message, 0), 0u) << c.text << " gave: " << r.error().to_string();
  }
}

}  // namespace
}  // namespace conversation_item_test
