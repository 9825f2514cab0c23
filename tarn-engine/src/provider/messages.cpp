/*
 * Builds the request messages by visiting each conversation item and putting the system message
 * first. With caching on, the system text and possibly the last message change from a plain string
 * to an array holding one text block, which is where the cache marker sits. wire_messages is the
 * same path with caching off.
 */
#include "tarn-engine/src/provider/messages.hpp"

#include "tarn-engine/src/provider/text.hpp"

namespace tarn_engine::provider {
namespace {

using json = nlohmann::json;
using tarn_domain::api::ConversationItem;

struct ToMessage {
  json operator()(const tarn_domain::api::UserItem& u) const {
    return {{"role", "user"}, {"content", u.text}};
  }
  json operator()(const tarn_domain::api::ToolItem& t) const {
    return {{"role", "tool"}, {"tool_call_id", t.call_id}, {"content", t.content}};
  }
  json operator()(const tarn_domain::api::AssistantItem& a) const {
    // An assistant turn without text, such as one with tool calls alone, sends null rather than an
    // empty string.
    json m = {{"role", "assistant"}, {"content", a.text.empty() ? json(nullptr) : json(a.text)}};
    if (a.reasoning && a.reasoning->details) m["reasoning_details"] = *a.reasoning->details;
    if (!a.tool_calls.empty()) {
      json calls = json::array();
      for (const auto& call : a.tool_calls) {
        // Blank arguments become `{}`, so the receiver gets a parsable JSON object; other
        // arguments pass through unchanged as a string.
        calls.push_back(
            {{"id", call.id},
             {"type", "function"},
             {"function",
              {{"name", call.name},
               {"arguments", text::is_blank(call.arguments) ? std::string("{}") : call.arguments}}}});
      }
      m["tool_calls"] = std::move(calls);
    }
    return m;
  }
};

json cached_text(std::string text) {
  return json::array({{{"type", "text"},
                       {"text", std::move(text)},
                       {"cache_control", {{"type", "ephemeral"}, {"ttl", "1h"}}}}});
}

}  // namespace

json system_message(std::string_view system_prompt, bool cache) {
  if (cache) return {{"role", "system"}, {"content", cached_text(std::string(system_prompt))}};
  return {{"role", "system"}, {"content", std::string(system_prompt)}};
}

json wire_message(const ConversationItem& item) { return std::visit(ToMessage{}, item); }

// Assistant items never qualify: their content may be null, which with_breakpoint cannot take.
bool takes_breakpoint(const ConversationItem& item) {
  if (const auto* user = std::get_if<tarn_domain::api::UserItem>(&item)) return !user->text.empty();
  if (const auto* tool = std::get_if<tarn_domain::api::ToolItem>(&item)) return !tool->content.empty();
  return false;
}

json with_breakpoint(json message) {
  json& content = message["content"];
  // Content must be a string, or get_ref throws; takes_breakpoint guarantees that for the messages
  // used here. The text is moved out before the assignment replaces it.
  content = cached_text(std::move(content.get_ref<std::string&>()));
  return message;
}

std::vector<json> wire_messages(std::string_view system_prompt, const std::vector<ConversationItem>& items) {
  return wire_messages_cached(system_prompt, items, false);
}

std::vector<json> wire_messages_cached(std::string_view system_prompt,
                                       const std::vector<ConversationItem>& items, bool cache) {
  std::vector<json> out;
  out.reserve(items.size() + 1);
  out.push_back(system_message(system_prompt, cache));
  for (const auto& item : items) out.push_back(wire_message(item));
  // The last message belongs to the last item only when there are items; otherwise it is the
  // system message, which is already marked.
  if (cache && !items.empty() && takes_breakpoint(items.back()))
    out.back() = with_breakpoint(std::move(out.back()));
  return out;
}

bool caches_implicitly(std::string_view provider, std::string_view model_id) {
  return provider == "openrouter" && model_id.size() >= 7 && model_id.starts_with("openai/");
}

}  // namespace tarn_engine::provider
