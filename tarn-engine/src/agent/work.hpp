// Work: the working state of one agent run. The run driver builds it, hands it
// by reference to the turn loop, the tools, checks and workers, and drops it
// when the run's drive returns; nothing in it is shared with another run, and
// only the run's own task touches it.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/api/conversation.hpp"
#include "tarn-engine/src/agent/tree.hpp"

namespace tarn_engine::workspace {
class Workspace;
}

namespace tarn_engine::agent {

// The newest compaction of the task, restored on resume.
struct CompactionState {
  std::string summary;
  std::uint64_t covers_to = 0;
  std::int64_t epoch = 0;
};

struct Work {
  // The transcript in seq order; grows only through push_item.
  std::vector<tarn_domain::api::ConversationItem> items;
  tree::TaskTree tree;
  // What the run's changes are measured against.
  tree::TaskTree base;
  // Paths changed in `tree` since the last flush.
  std::set<std::string, std::less<>> dirty;
  // Present only when the run edits the project folder itself.
  std::shared_ptr<workspace::Workspace> live;
  // Live mode: each path the run changed, with its content now (none: deleted).
  std::map<std::string, std::optional<std::string>, std::less<>> touched;

  // The task's ready sandbox workspace ("bind:", "macos:" or a Docker volume).
  std::string volume;
  std::string image;
  std::string image_digest;
  std::int64_t epoch = 0;

  std::uint32_t turns = 0;
  std::uint32_t repairs = 0;
  std::uint32_t resumed_at_turn = 0;
  std::uint64_t resumed_input_tokens = 0;
  bool baseline_done = false;
  bool suite_unloadable = false;
  std::set<std::string, std::less<>> missing_modules;
  std::optional<CompactionState> compaction;

  // The turn loop's own.
  std::optional<std::int64_t> manifest_seq;
  std::uint32_t finish_refusals = 0;
  std::string last_refusal;
  bool audited = false;
  std::uint64_t helpers_started = 0;
  // Answers of this message's research and subagent calls, by call id; the
  // tool execution takes each out when it carries the call out.
  std::map<std::string, std::pair<bool, std::string>, std::less<>> helper_results;
  // The names of the tools offered on the current turn's model request, in
  // the order sent: a call of anything else is refused.
  std::vector<std::string> sent_tools;

  bool offered(std::string_view tool) const {
    for (const auto& name : sent_tools)
      if (name == tool) return true;
    return false;
  }
  // A tool changed `path` in the tree: the next flush writes it out.
  void mark_dirty(std::string path) { dirty.insert(std::move(path)); }
};

// Only the prefix decides where the workspace lives (exact, case-sensitive).
inline bool is_live_spec(std::string_view spec) { return spec.starts_with("bind:"); }
inline bool is_macos_spec(std::string_view spec) { return spec.starts_with("macos:"); }

}  // namespace tarn_engine::agent
