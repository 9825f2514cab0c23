// Thread history: the earlier turns of a chat (and of the chat it was forked
// from or opened beside) told to a new turn's opening message, newest turns
// kept within a byte budget.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/conversation.hpp"
#include "tarn-engine/src/agent/lifecycle/run_options.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::storage {
class Connection;
}

namespace tarn_engine::agent {

struct RunFacts;

inline constexpr std::size_t HISTORY_CLIP = 3'000;
inline constexpr std::size_t HISTORY_CLIP_OLD = 600;
inline constexpr std::size_t HISTORY_LOG = 3'000;
inline constexpr std::size_t HISTORY_LOG_OLD = 800;
inline constexpr std::size_t HISTORY_TRANSCRIPT = 40'000;
inline constexpr std::size_t HISTORY_BUDGET = 96'000;

// One earlier turn: a row of agent_runs joined with its task.
struct TurnRow {
  std::string task_id;
  std::optional<std::string> candidate_id;
  std::optional<std::string> apply_state;
  std::int64_t created_at_ms = 0;
  std::string user_request;
};

// One turn's text, on the caller's connection. `label` marks a source
// chat's turn; `last` is the last turn told.
Result<std::string> history_turn(storage::Connection& c, const RunOptions& options, const TurnRow& row,
                                 std::size_t number, std::string_view label, bool last);

// The continuation line, the omitted-turns note and the newest turn texts
// whose byte lengths sum to at most the budget.
std::string history_block(const std::vector<std::string>& turn_texts);

// The history block of a run, or none when its chat has no earlier turn.
boost::asio::awaitable<Result<std::optional<std::string>>> thread_history(Engine& engine,
                                                                          const RunFacts& ctx);

}  // namespace tarn_engine::agent
