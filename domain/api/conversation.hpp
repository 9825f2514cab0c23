// The provider-neutral conversation of a run: one item per step (a user turn, a
// model answer with its tool calls and reasoning, a tool result). Stored one per
// row of `conversation_items` as compact JSON text; the provider client turns
// them into chat messages.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn_domain::api {

// One tool call the model asked for; `arguments` is the text exactly as the
// model produced it, never parsed here.
struct AgentToolCallItem {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const AgentToolCallItem&) const = default;
};

// The reasoning of an assistant answer. `details` is the provider's structured
// form, handed back to it unchanged on later calls.
struct AgentReasoning {
  std::string text;
  std::uint32_t duration_ms = 0;
  std::optional<nlohmann::json> details;
  bool operator==(const AgentReasoning&) const = default;
};

struct ConversationItem {
  struct User {
    std::string text;
    bool operator==(const User&) const = default;
  };
  struct Assistant {
    std::string text;
    std::vector<AgentToolCallItem> tool_calls;
    std::optional<AgentReasoning> reasoning;
    bool operator==(const Assistant&) const = default;
  };
  struct Tool {
    std::string call_id;
    std::string name;
    bool ok = false;
    std::string content;
    bool operator==(const Tool&) const = default;
  };

  std::variant<User, Assistant, Tool> value;
  bool operator==(const ConversationItem&) const = default;
};

}  // namespace tarn_domain::api
