/*
 * Builds a task tree from the entries read from the workspace; a failed read returns its error
 * first.
 */
#include <utility>

#include "tarn-engine/src/agent/turns/checkpoints.hpp"
#include "tarn-engine/src/snapshots/walk.hpp"

namespace tarn_engine::agent {

Result<tree::TaskTree> read_live_tree(const workspace::Workspace& ws) {
  auto entries = TRY(snapshots::read_tree(ws));
  return tree::TaskTree::from_entries(std::move(entries));
}

}  // namespace tarn_engine::agent
