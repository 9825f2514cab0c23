// Code context selection: which parts of a task's code go into a prompt for
// a request (and the output of a failed check), ranked and fitted into a
// token budget, and the block of text that shows them with a project map.
// Pure and deterministic for a tree, its index and the texts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/context.hpp"
#include "tarn-engine/src/agent/context/task_index.hpp"

namespace tarn_engine::agent::sce {

struct Selection {
  tarn_domain::api::ContextManifest manifest;
  std::string text;
};

// Prompt sizes are bytes / 4; the budget test multiplies by this to make up
// for the estimate's measured undercount.
inline constexpr double UNDERCOUNT = 1.7;
inline constexpr std::uint32_t SEGMENT_HEADER_TOKENS = 20;
inline constexpr std::size_t LARGE_INDEX = 3000;

Selection select(const tree::TaskTree& tree, const TaskIndex& index, std::string_view request,
                 std::optional<std::string_view> output, std::uint32_t budget);

// What a selection takes from its tree and index whatever the texts: made
// once for several selections over the same tree and index.
struct TreeFacts {
  std::string tree_digest;  // tree.digest()
  std::string map;          // project_map(tree, index)
};
TreeFacts tree_facts(const tree::TaskTree& tree, const TaskIndex& index);
// From the tree's content digests (content_digests) at hand.
TreeFacts tree_facts(const tree::TaskTree& tree, const TaskIndex& index,
                     const std::vector<std::string>& digests);
// The same as select, with `facts` made from this tree and index.
Selection select(const tree::TaskTree& tree, const TaskIndex& index, const TreeFacts& facts,
                 std::string_view request, std::optional<std::string_view> output, std::uint32_t budget);

// Identifier-like words of at least 3 characters, in order, duplicates kept.
std::vector<std::string> words(std::string_view text);
// Vendored, installed or minified code.
bool third_party(std::string_view path);
// More than 3000 symbols that are not imports.
bool is_large(const TaskIndex& index);

// A few lines about the whole tree, without a final line break.
std::string project_map(const tree::TaskTree& tree, const TaskIndex& index);
// The context block; each segment lies within its file in the tree.
std::string render(const tree::TaskTree& tree, std::string_view map,
                   const std::vector<tarn_domain::api::ContextSegment>& segments,
                   const std::vector<std::string>& omitted);

}  // namespace tarn_engine::agent::sce
