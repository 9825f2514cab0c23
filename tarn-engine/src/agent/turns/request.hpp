// The model request of one call, built where its size allows: the
// conversation folded and written as the provider's messages, each message
// written once, and the request's body assembled from those texts. A long
// run's conversation is megabytes of tool text: past a small size each pass
// over it runs on the blocking pool, the run's items lent to it, and the
// engine thread only hands the parts over.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/conversation.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/provider/client.hpp"

namespace tarn_engine::agent {
struct RunFacts;
}

namespace tarn_engine::agent::request {

// Conversations smaller than this (their texts' bytes) are handled in place.
inline constexpr std::size_t POOL_FROM = 64 * 1024;

// The bytes of the items' texts, without reading them.
std::size_t conversation_bytes(const std::vector<tarn_domain::api::ConversationItem>& items);

// The conversation as sent: the items after `compaction` with repeated
// results folded, their messages (the system prompt first, cache markers
// when asked for), and the bytes the folding removed.
struct Folded {
  std::vector<tarn_domain::api::ConversationItem> items;
  std::vector<nlohmann::json> messages;
  std::uint64_t removed = 0;
  // Set when the conversation is large: the later passes go to the pool too.
  bool large = false;
};
boost::asio::awaitable<Folded> fold(const RunFacts& ctx, Work& work);

// The byte length of the conversation sent with `compaction` in place of
// the run's own (no cache markers, no images), as compact JSON.
boost::asio::awaitable<std::size_t> sent_size(const RunFacts& ctx, Work& work,
                                              std::optional<CompactionState> compaction);

// The request's parts written once: the messages (with the attachment
// images merged in and `evidence` after them) as one compact JSON array,
// its cache policy, and the tools' text and digest.
struct Written {
  std::string messages_text;
  nlohmann::json policy;
  std::string tools_text;
  std::string tools_digest;
  bool large = false;
};
boost::asio::awaitable<Written> write(Folded folded, Work& work, std::vector<nlohmann::json> evidence,
                                      nlohmann::json tools);

// The streamed request's body from the written parts; the messages' text is
// given up (on the pool when large).
boost::asio::awaitable<std::shared_ptr<const std::string>> body(Written& written, std::string model,
                                                                provider::ChatOptions options);

}  // namespace tarn_engine::agent::request
