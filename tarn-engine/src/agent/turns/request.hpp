// The model request of one call, built where its size allows: the
// conversation folded and written as the provider's messages, each message
// written once in a run and kept, and the request's body assembled from
// those texts. A long run's conversation is megabytes of tool text: past a
// small size each pass over it runs on the blocking pool, the run's items
// lent to it, and the engine thread only hands the parts over.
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
#include "tarn-engine/src/agent/context/run_context.hpp"
#include "tarn-engine/src/agent/tools/lists.hpp"
#include "tarn-engine/src/agent/turns/efficiency.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/provider/client.hpp"

namespace tarn_engine::agent {
struct RunFacts;
}

namespace tarn_engine::agent::request {

// Conversations smaller than this (their texts' bytes) are handled in place.
inline constexpr std::size_t POOL_FROM = 64 * 1024;

// The tools of a call written once: their names in the order sent, their
// text and its digest.
struct ToolList {
  std::vector<std::string> names;
  std::string text;
  std::string digest;
};
ToolList list_tools(const nlohmann::json& tools);

// What the tools of a run's call are made from: the run's list, its
// narrowing for the call, and whether the desktop operator is there. The
// run's list is made once (Memo::run_list) and compared by identity: its
// external tools may be thousands of definitions.
struct ToolsKey {
  std::shared_ptr<const tools::ListInputs> list;
  CallToolsInputs call;
  bool host_operator = false;
  bool operator==(const ToolsKey&) const = default;
};

// What a run's model calls keep of the requests before, so that a call
// writes only what is new: each message's text with the item it was written
// from (by position in the conversation as sent), the system message's
// texts with their prompt, the folding's memo, and the tools with what they
// were made from. A text is used only for an equal item, so a changed,
// removed or moved item is written anew.
struct Memo {
  struct Message {
    tarn_domain::api::ConversationItem item;
    std::string text;
  };
  std::vector<Message> messages;
  std::optional<std::string> system_prompt;
  // Without and with the cache breakpoint, written when first asked for.
  std::string system_texts[2];
  efficiency::FoldMemo fold;
  // What the run's list is made from, once its opening message is there.
  std::shared_ptr<const tools::ListInputs> run_list;
  std::optional<ToolsKey> tools_key;
  std::shared_ptr<const ToolList> tools;
};
// The run's memo, made on first use.
Memo& memo_of(Work& work);

// The bytes of the items' texts, without reading them.
std::size_t conversation_bytes(const std::vector<tarn_domain::api::ConversationItem>& items);

// The conversation as sent: the items after `compaction` with repeated
// results folded, and the bytes the folding removed.
struct Folded {
  std::vector<tarn_domain::api::ConversationItem> items;
  std::uint64_t removed = 0;
  // Set when the conversation is large: the later passes go to the pool too.
  bool large = false;
};
boost::asio::awaitable<Folded> fold(Work& work);

// The byte length of the conversation sent with `compaction` in place of
// the run's own (no cache markers, no images), as compact JSON.
boost::asio::awaitable<std::size_t> sent_size(const RunFacts& ctx, Work& work,
                                              std::optional<CompactionState> compaction);

// The request's parts written once: the messages (the system prompt first,
// cache markers when the run asks for them, the attachment images merged in
// and `evidence` after them) as one compact JSON array, its cache policy,
// and the tools.
struct Written {
  std::string messages_text;
  nlohmann::json policy;
  std::shared_ptr<const ToolList> tools;
  bool large = false;
};
boost::asio::awaitable<Written> write(const RunFacts& ctx, Folded folded, Work& work,
                                      std::vector<nlohmann::json> evidence,
                                      std::shared_ptr<const ToolList> tools);

// The streamed request's body from the written parts; the messages' text is
// given up (on the pool when large).
boost::asio::awaitable<std::shared_ptr<const std::string>> body(Written& written, std::string model,
                                                                provider::ChatOptions options);

}  // namespace tarn_engine::agent::request
