// The record of everything a turn did, as the thread history tells the last
// earlier turn. The compaction's transcript renderer owns the text; until it
// is merged this seam stands in with the turn's work log.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "domain/api/conversation.hpp"
#include "tarn-engine/src/agent/work_log.hpp"

namespace tarn_engine::agent {

inline std::string history_transcript(const std::vector<tarn_domain::api::ConversationItem>& items, std::size_t limit) {
  return work_log(items, limit);
}

}  // namespace tarn_engine::agent
