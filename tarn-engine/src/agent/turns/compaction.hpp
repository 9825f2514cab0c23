// Compaction: a long run's earlier turns folded into one summary the engine
// writes from its own records (files changed, tools run, the user's words,
// the newest verification receipts) plus hand-off notes a model writes from
// the folded transcript. The summary is stored in `compactions`; from then on
// the run sends its first request with the summary attached, then the recent
// turns. The stored conversation is never rewritten.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/api/conversation.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

struct RunCtx;

// Tokens above which a conversation is compacted; 128,000 when the model's
// context length is unknown.
std::uint64_t compaction_threshold(std::optional<std::uint64_t> context_length, bool caching);

// Compacts the run's conversation when it is over the threshold and folding
// pays off; called before every model call. Fails only on the database.
boost::asio::awaitable<Result<void>> maybe_compact(Engine& engine, const RunCtx& ctx, Work& work);

// The hand-off call: notes a model writes from items 0..split-1, or none.
// Never fails; its receipt records what happened.
boost::asio::awaitable<std::optional<std::string>> handoff(Engine& engine, const RunCtx& ctx,
                                                           const Work& work, std::size_t split);

namespace compact {

using tarn_domain::api::AgentToolCallItem;
using tarn_domain::api::ConversationItem;

// The engine's own record of one compaction.
struct Facts {
  std::string tree_digest;
  // (path, "added" | "deleted" | "modified")
  std::vector<std::pair<std::string, std::string>> changed;
  std::optional<std::string> last_verification;
  std::uint64_t covers_from = 1;
  std::uint64_t covers_to = 0;
  std::uint32_t epoch = 0;
  std::uint32_t turn = 0;
  std::uint32_t repairs = 0;
  // The delivery contract's guidance for the model, as the run's prompt has it.
  std::string guidance;
};

// Trimmed at both ends; longer than `chars` characters: its first `chars`
// characters followed by "…".
std::string cut(std::string_view text, std::size_t chars);

// A plain transcript, one line per part; longer than `max_chars` characters:
// "[earlier turns omitted]\n" and the newest whole lines that fit.
std::string transcript_text(std::span<const ConversationItem> items, std::size_t max_chars);

// What is sent: the first (user) item carrying the summary, then the items
// from `covers_to` on. Unchanged without a compaction or a first user item.
std::vector<ConversationItem> wire_items(const std::vector<ConversationItem>& items,
                                         const std::optional<CompactionState>& compaction);

// The largest index i, 2 <= i <= size - keep, of an assistant item.
std::optional<std::size_t> split_point(std::span<const ConversationItem> items, std::size_t keep);

std::string summary(const Facts& facts, const std::vector<std::string>& tool_lines);
// "{tool} {first 120 characters of arguments} → ok|error|no result" per call.
std::vector<std::string> tool_lines(std::span<const ConversationItem> items);
// The newest receipt of each command and playtest tool, oldest first.
std::string verification_context(std::span<const ConversationItem> items);

// The summary before hand-off notes: the head, the user's own words from
// items 1..split-1, the newest step plan, the closing notice and receipts.
std::string folded_text(const Facts& facts, std::span<const ConversationItem> items, std::size_t split);

nlohmann::json handoff_tools();
std::optional<std::string> handoff_notes(std::string_view text, const std::vector<AgentToolCallItem>& calls);
std::string handoff_section(std::string_view notes);

}  // namespace compact
}  // namespace tarn_engine::agent
