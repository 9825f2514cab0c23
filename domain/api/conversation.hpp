// The provider-neutral conversation of a run: one item per step (a user turn, a
// model answer with its tool calls and reasoning, a tool result). Stored one per
// row of `conversation_items` as compact JSON text ("role" first); the provider
// client turns them into chat messages. Read back with
// json::from_text<ConversationItem>, which also takes the array form
// [role, fields...] and refuses keys a variant does not declare.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

// One tool call the model asked for; `arguments` is the text exactly as the
// model produced it, never parsed here.
struct AgentToolCallItem {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const AgentToolCallItem&) const = default;
};
TARN_JSON_RECORD(AgentToolCallItem, TARN_FIELD(id), TARN_FIELD(name), TARN_FIELD(arguments));

// The reasoning of an assistant answer. `details` is the provider's structured
// form, handed back to it unchanged on later calls.
struct AgentReasoning {
  std::string text;
  std::uint32_t duration_ms = 0;
  std::optional<nlohmann::json> details;
  bool operator==(const AgentReasoning&) const = default;
};
TARN_JSON_RECORD(AgentReasoning, TARN_FIELD(text), TARN_FIELD(duration_ms),
                 TARN_FIELD(details).optional().skip_none());

// The variants' reader texts name them "struct variant ConversationItem::{Variant}".
#define TARN_CONVERSATION_VARIANT_(Type, Variant, ...)                                                  \
  constexpr auto tarn_json_record(const Type*) {                                                        \
    using Self [[maybe_unused]] = Type;                                                                 \
    return ::tarn_domain::json::record<Type>("variant ConversationItem::" #Variant, true, __VA_ARGS__); \
  }

struct UserItem {
  std::string text;
  bool operator==(const UserItem&) const = default;
};
TARN_CONVERSATION_VARIANT_(UserItem, User, TARN_FIELD(text))

struct AssistantItem {
  std::string text;
  std::vector<AgentToolCallItem> tool_calls;
  std::optional<AgentReasoning> reasoning;
  bool operator==(const AssistantItem&) const = default;
};
TARN_CONVERSATION_VARIANT_(AssistantItem, Assistant, TARN_FIELD(text), TARN_FIELD(tool_calls),
                           TARN_FIELD(reasoning).optional().skip_none())

struct ToolItem {
  std::string call_id;
  std::string name;
  bool ok = false;
  std::string content;
  bool operator==(const ToolItem&) const = default;
};
TARN_CONVERSATION_VARIANT_(ToolItem, Tool, TARN_FIELD(call_id), TARN_FIELD(name), TARN_FIELD(ok),
                           TARN_FIELD(content))

#undef TARN_CONVERSATION_VARIANT_

using ConversationItem = std::variant<UserItem, AssistantItem, ToolItem>;
TARN_JSON_TAGGED(ConversationItem, "role", "user", "assistant", "tool");

}  // namespace tarn_domain::api
