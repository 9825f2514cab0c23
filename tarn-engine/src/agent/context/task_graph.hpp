// Task views and the task symbol graph (operations of Semantics, declared in
// semantics.hpp, defined in task_graph.cpp) and the mapping of a server's
// location onto a task's files.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "tarn-engine/src/semantics/semantics.hpp"

namespace tarn_engine::semantics::task {

// The location object of a file of the task (in its tree and its index), or
// none for anything else (a library file in the container).
std::optional<nlohmann::json> locate(const agent::tree::TaskTree& tree, const agent::sce::TaskIndex& index,
                                     std::string_view uri, const nlohmann::json& range);

}  // namespace tarn_engine::semantics::task
