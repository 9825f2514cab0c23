// Which saved memories a turn's prompt carries: ranked by the words they
// share with the message, then by their last change, and taken in that order
// while they fit the budget (a memory costs its characters plus 8); and the
// block that shows them to the model.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/memory.hpp"

namespace tarn_engine::memory {

struct Selection {
  std::vector<tarn_domain::api::Memory> chosen;  // in the block's order
  std::size_t omitted = 0;
};

// How many of the memory's words match one of the message's.
std::uint32_t relevance(const std::vector<std::string>& memory_words,
                        const std::vector<std::string>& message_words);
Selection select(const std::vector<tarn_domain::api::Memory>& memories, std::string_view message,
                 std::size_t budget);
// Empty when nothing is chosen; labels m1, m2... when `numbered`.
std::string block(const std::vector<tarn_domain::api::Memory>& chosen, std::size_t omitted, bool numbered);

}  // namespace tarn_engine::memory
