// The record of everything a turn did, as the thread history tells the last
// earlier turn: the compaction's plain transcript.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "domain/api/conversation.hpp"
#include "tarn-engine/src/agent/turns/compaction.hpp"

namespace tarn_engine::agent {

inline std::string history_transcript(const std::vector<tarn_domain::api::ConversationItem>& items,
                                      std::size_t limit) {
  return compact::transcript_text(items, limit);
}

}  // namespace tarn_engine::agent
