// heavier_than over generic trees and declared records: many small nodes
// weigh more than their text, a long text weighs by its length, and records,
// optionals, lists and unions are weighed through what they hold.
#include "domain/json/weight.hpp"

#include <gtest/gtest.h>

#include <string>

#include "domain/api/conversation.hpp"

namespace weight_test {
namespace {

using nlohmann::json;
using namespace tarn_domain::api;
namespace tj = tarn_domain::json;

constexpr std::size_t LIMIT = 64 * 1024;

json small_elements(std::size_t n) {
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(i % 10);
  return out;
}

json nested(int depth) {
  json v = 1;
  for (int i = 0; i < depth; ++i) v = json{{"k", v}};
  return v;
}

AssistantItem with_calls(std::size_t n) {
  AssistantItem item{"text", {}, std::nullopt};
  for (std::size_t i = 0; i < n; ++i) item.tool_calls.push_back({"c", "read", "{}"});
  return item;
}

TEST(Weight, NodesWeighMoreThanTheirTextAndTextsByTheirLength) {
  const struct {
    const char* what;
    json value;
    bool heavy;
  } trees[] = {
      {"1,000 small elements", small_elements(1000), false},
      {"10,000 small elements, 20 KB of text", small_elements(10'000), true},
      {"2,000,000 small elements", small_elements(2'000'000), true},
      {"one text of 512 KiB", json(std::string(512 * 1024, 'x')), false},
      {"one text of 2 MiB", json(std::string(2 * 1024 * 1024, 'x')), true},
      {"objects 100 deep", nested(100), false},
      {"objects 5,000 deep", nested(5000), true},
      {"null", json(), false},
  };
  for (const auto& t : trees) EXPECT_EQ(tj::heavier_than(t.value, LIMIT), t.heavy) << t.what;
}

TEST(Weight, RecordsListsAndUnionsAreWeighedThroughWhatTheyHold) {
  const struct {
    const char* what;
    ConversationItem item;
    bool heavy;
  } items[] = {
      {"a user's short text", UserItem{"hello"}, false},
      {"a user's text of 2 MiB", UserItem{std::string(2 * 1024 * 1024, 'x')}, true},
      {"an answer with 10 calls", with_calls(10), false},
      {"an answer with 10,000 calls", with_calls(10'000), true},
      {"a tool's result of 100 KB", ToolItem{"c1", "read", true, std::string(100'000, 'r')}, false},
  };
  for (const auto& i : items) {
    EXPECT_EQ(tj::heavier_than(i.item, LIMIT), i.heavy) << i.what;
    // The same through an optional and a list of one.
    EXPECT_EQ(tj::heavier_than(std::optional<ConversationItem>(i.item), LIMIT), i.heavy) << i.what;
    EXPECT_EQ(tj::heavier_than(std::vector<ConversationItem>{i.item}, LIMIT), i.heavy) << i.what;
  }
}

}  // namespace
}  // namespace weight_test
