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

// The parts wire_messages_cached is made of: the system message (with
// `cache`, its text as a block with a breakpoint), one item's message, and
// whether an item's message, when last, takes the second breakpoint (a user
// or tool message with text) and that message with it.
nlohmann::json system_message(std::string_view system_prompt, bool cache);
nlohmann::json wire_message(const tarn_domain::api::ConversationItem& item);
bool takes_breakpoint(const tarn_domain::api::ConversationItem& item);
nlohmann::json with_breakpoint(nlohmann::json message);

// The provider caches this model's prompts without breakpoints.
bool caches_implicitly(std::string_view provider, std::string_view model_id);

}  // namespace tarn_engine::provider
