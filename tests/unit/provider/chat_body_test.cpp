// chat_body: the streamed request's body written from its parts' texts is
// byte for byte the request's JSON object as the client wrote it whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tarn-engine/src/provider/client.hpp"

namespace chat_body_test {
namespace {

using json = nlohmann::json;
using tarn_engine::provider::chat_body;
using tarn_engine::provider::ChatOptions;
using tarn_engine::provider::request_text;

// The request as one JSON object, written with invalid UTF-8 replaced.
std::string whole(const std::vector<json>& messages, const std::string& model, const json& tools,
                  const ChatOptions& options) {
  // The JSON library sorts object keys, so the text begins with max_tokens, messages and model
  // whatever the order here. The body built from parts has to follow that sorted order to match.
  json body = {
      {"model", model},
      {"messages", messages},
      {"stream", true},
      {"stream_options", {{"include_usage", true}}},
      {"max_tokens", options.max_tokens},
      {"tools", tools},
      {"tool_choice", "auto"},
      {"provider", {{"require_parameters", true}}},
  };
  // Without an effort the reasoning member is absent. "off" turns reasoning off explicitly, and
  // another value is passed on as the effort.
  if (options.effort)
    body["reasoning"] =
        *options.effort == "off" ? json{{"enabled", false}} : json{{"effort", *options.effort}};
  // The default error handler throws on invalid UTF-8; this one writes the replacement character
  // instead. The -1 asks for compact output without line breaks.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(ChatBody, IsTheWholeRequestWrittenAtOnce) {
  struct Case {
    const char* name;
    std::vector<json> messages;
    std::string model;
    json tools;
    std::optional<std::string> effort;
    std::uint32_t max_tokens;
  };
  const json cached = json::array({{{"type", "text"},
                                    {"text", "sys \u00e9\u4e2d"},
                                    {"cache_control", {{"type", "ephemeral"}, {"ttl", "1h"}}}}});
  // The cases go for the places where joined text could differ from a whole dump: quotes and
  // control characters, a quote in the model name, null tools, tool keys out of order, the largest
  // 32-bit token count, broken UTF-8 and an empty message list.
  const std::vector<Case> cases = {
      {"no effort, no tools",
       {{{"role", "system"}, {"content", "s"}}},
       "m/x",
       json::array(),
       std::nullopt,
       0},
      {"effort off",
       {{{"role", "system"}, {"content", cached}}, {{"role", "user"}, {"content", "hi \"there\"\n\t\x01"}}},
       "anthropic/claude-sonnet-5.5",
       json::parse(
           R"([{"type":"function","function":{"name":"read_file","parameters":{"b":1,"a":[true,null]}}}])"),
       "off",
       32768},
      {"an effort, an odd model name",
       {{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "ok"}}},
       "we\"ird/\u00fc",
       json(nullptr),
       "high",
       4294967295u},
      {"invalid UTF-8 replaced",
       {{{"role", "user"}, {"content", std::string("bad \xff\xfe bytes \xc3")}}},
       "m/x",
       json::array(),
       "low",
       7},
      {"no messages", {}, "m/x", json::object(), std::nullopt, 1},
  };
  for (const auto& c : cases) {
    ChatOptions options;
    options.effort = c.effort;
    options.max_tokens = c.max_tokens;
    // Messages and tools are turned into text separately, so escaping and replacement must already
    // match within each part.
    EXPECT_EQ(chat_body(request_text(json(c.messages)), c.model, request_text(c.tools), options),
              whole(c.messages, c.model, c.tools, options))
        << c.name;
  }
}

}  // namespace
}  // namespace chat_body_test
