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
    json m = {{"role", "assistant"}, {"content", a.text.empty() ? json(nullptr) : json(a.text)}};
    if (a.reasoning && a.reasoning->details) m["reasoning_details"] = *a.reasoning->details;
    if (!a.tool_calls.empty()) {
      json calls = json::array();
      for (const auto& call : a.tool_calls) {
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

std::vector<json> wire_messages(std::string_view system_prompt, const std::vector<ConversationItem>& items) {
  std::vector<json> out;
  out.reserve(items.size() + 1);
  out.push_back({{"role", "system"}, {"content", std::string(system_prompt)}});
  for (const auto& item : items) out.push_back(std::visit(ToMessage{}, item));
  return out;
}

std::vector<json> wire_messages_cached(std::string_view system_prompt,
                                       const std::vector<ConversationItem>& items, bool cache) {
  auto out = wire_messages(system_prompt, items);
  if (!cache) return out;
  out.front()["content"] = cached_text(std::string(system_prompt));
  if (out.size() > 1) {
    json& last = out.back();
    const auto role = last.find("role");
    const std::string r = role != last.end() && role->is_string() ? role->get<std::string>() : std::string();
    const auto content = last.find("content");
    if (content != last.end() && content->is_string() && !content->get_ref<const std::string&>().empty() &&
        (r == "user" || r == "tool")) {
      *content = cached_text(content->get<std::string>());
    }
  }
  return out;
}

bool caches_implicitly(std::string_view provider, std::string_view model_id) {
  return provider == "openrouter" && model_id.size() >= 7 && model_id.starts_with("openai/");
}

}  // namespace tarn_engine::provider
