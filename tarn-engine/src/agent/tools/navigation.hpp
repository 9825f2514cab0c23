// Code navigation by name over a task's tree and symbol index: a
// definition's source (`read_symbol`), the lines that mention a name grouped
// by the definition around them (`find_references`), and the file and line
// references in command or test output (`error_locations`). Synchronous and
// read-only; the caller brings the index in step with the tree first.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/agent/context/task_index.hpp"

namespace tarn_engine::agent::sce {

// Text for the model, or a failure text for it.
using Answer = std::expected<std::string, std::string>;

Answer read_symbol(const tree::TaskTree& tree, const TaskIndex& index, std::string_view name,
                   std::optional<std::string_view> path);
// Whole-word by ASCII word characters.
Answer find_references(const tree::TaskTree& tree, const TaskIndex& index, std::string_view name);
// (path, row counted from 0), each once, in order of first appearance; only
// files of the tree.
std::vector<std::pair<std::string, std::uint32_t>> error_locations(std::string_view text,
                                                                   const tree::TaskTree& tree);

}  // namespace tarn_engine::agent::sce
