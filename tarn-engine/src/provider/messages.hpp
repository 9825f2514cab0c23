// Chat messages for the provider: a run's conversation items and system prompt
// as the "messages" of an OpenAI-style request, optionally with prompt-cache
// breakpoints. Pure and deterministic: equal input gives byte-equal output.
#pragma once
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "domain/api/conversation.hpp"

namespace tarn_engine::provider {

std::vector<nlohmann::json> wire_messages(std::string_view system_prompt,
                                          const std::vector<tarn_domain::api::ConversationItem>& items);

// As wire_messages; with `cache`, the system message and a last user or tool
// message with text carry an ephemeral one-hour breakpoint (at most two).
std::vector<nlohmann::json> wire_messages_cached(std::string_view system_prompt,
                                                 const std::vector<tarn_domain::api::ConversationItem>& items,
                                                 bool cache);

// The provider caches this model's prompts without breakpoints.
bool caches_implicitly(std::string_view provider, std::string_view model_id);

}  // namespace tarn_engine::provider
