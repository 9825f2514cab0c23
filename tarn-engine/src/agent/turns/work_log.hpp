// The work log of a turn: one short line per thing the agent said along the
// way and per tool call it made (with the first line of its result), cut from
// the front to a byte limit so the latest actions survive.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/conversation.hpp"

namespace tarn_engine::agent {

std::string work_log(const std::vector<tarn_domain::api::ConversationItem>& items, std::size_t limit);

// The first non-blank line, trimmed, cut to 200 bytes with "…".
std::string first_line(std::string_view text);

}  // namespace tarn_engine::agent
