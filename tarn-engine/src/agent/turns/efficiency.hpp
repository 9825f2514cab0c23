// Two pure functions applied to every model request of a run: folding
// repeated results of the tools whose rows say they fold (tools/table.hpp)
// into pointers at the first, and describing
// the prompt-cache markers a request carries with a digest of its messages.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/api/conversation.hpp"

namespace tarn_engine::agent::efficiency {

// What the folding worked out for one request, kept for the next: each
// call's arguments in canonical form and each result's digest, keyed by the
// text they were worked out from. Only the texts of the last request stay.
struct FoldMemo {
  std::unordered_map<std::string, std::string> canonical;
  std::unordered_map<std::string, std::string> digests;
};

// The items with repeated results shortened, and the bytes removed; with
// `memo`, what an earlier request worked out is looked up there.
std::pair<std::vector<tarn_domain::api::ConversationItem>, std::uint64_t> dedupe_reads(
    std::vector<tarn_domain::api::ConversationItem> items, FoldMemo* memo = nullptr);

// {"cache_controls": [...], "cache_ttl": ..., "messages_digest": ...}
nlohmann::json request_cache_policy(const std::vector<nlohmann::json>& messages);
// The same from the messages and their compact JSON text (one array), which
// the caller has written already.
nlohmann::json request_cache_policy(const std::vector<nlohmann::json>& messages,
                                    std::string_view messages_text);

// Compact JSON with object members by name, or the text as it is when it is
// not one JSON value.
std::string canonical_arguments(std::string_view arguments);

}  // namespace tarn_engine::agent::efficiency
