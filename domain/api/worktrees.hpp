// Worktree and project environment records: making, listing, removing and
// restoring the worktrees that give a chat its own checkout, and the
// environment files whose scripts and actions a project offers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/workspace.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

// Codec<E> casts between a name's position and the enum value, so these values stay 0, 1, 2 in the
// order of the names below; a new one needs its name at the same place. `default_` has its
// underscore because `default` is a C++ keyword.
enum class WorktreeStart : std::uint8_t { default_, ref, working_tree };
TARN_JSON_ENUM(WorktreeStart, "default", "ref", "working_tree");

struct WorktreeCreateRequest {
  std::string workspace_id;
  // The key must be present in spite of this initial value, since its field below is not
  // .defaulted().
  WorktreeStart start = WorktreeStart::default_;
  std::optional<std::string> ref_name;
  std::optional<std::string> environment;
};
// The last two keys may be absent or null, which leaves them unset. .defaulted() also lets the
// array form end early, so ["w1","ref"] is a complete request.
TARN_JSON_RECORD(WorktreeCreateRequest, TARN_FIELD(workspace_id), TARN_FIELD(start),
                 TARN_FIELD(ref_name).optional().defaulted(), TARN_FIELD(environment).optional().defaulted());

struct WorktreeInfo {
  std::string worktree_id;
  std::string name;
  std::string path;
  // A whole nested record: when read, it refuses undeclared keys on its own account.
  WorkspaceInfo workspace;
  std::string source_workspace_id;
  std::string repository;
  std::string starting_point;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  std::string created_at_unix_ms;  // decimal milliseconds
  std::string state;
  std::optional<std::string> snapshot;
  std::uint32_t changes = 0;
  std::optional<std::string> environment;
};
// Without .skip_none() an unset optional is written as null, so the writer puts out all of these
// keys. When read, the optional ones may be missing from an object but not from an array.
TARN_JSON_RECORD(WorktreeInfo, TARN_FIELD(worktree_id), TARN_FIELD(name), TARN_FIELD(path),
                 TARN_FIELD(workspace), TARN_FIELD(source_workspace_id), TARN_FIELD(repository),
                 TARN_FIELD(starting_point), TARN_FIELD(branch).optional(), TARN_FIELD(head).optional(),
                 TARN_FIELD(created_at_unix_ms), TARN_FIELD(state), TARN_FIELD(snapshot).optional(),
                 TARN_FIELD(changes), TARN_FIELD(environment).optional());

struct WorktreeListResponse {
  std::vector<WorktreeInfo> worktrees;
  std::string root;
};
TARN_JSON_RECORD(WorktreeListResponse, TARN_FIELD(worktrees), TARN_FIELD(root));

struct WorktreeStep {
  std::string step;
  std::string status;
  std::optional<std::string> detail;
};
TARN_JSON_RECORD(WorktreeStep, TARN_FIELD(step), TARN_FIELD(status), TARN_FIELD(detail).optional());

struct WorktreeCreateResponse {
  WorktreeInfo worktree;
  std::vector<WorktreeStep> steps;
  std::optional<std::string> setup_output;
  std::vector<std::string> pruned;
};
// No field has .skip_empty(), so empty `steps` and `pruned` are written as [].
TARN_JSON_RECORD(WorktreeCreateResponse, TARN_FIELD(worktree), TARN_FIELD(steps),
                 TARN_FIELD(setup_output).optional(), TARN_FIELD(pruned));

struct EnvironmentAction {
  std::string name;
  std::string icon;
  std::string command;

  bool operator==(const EnvironmentAction&) const = default;
};
TARN_JSON_RECORD(EnvironmentAction, TARN_FIELD(name), TARN_FIELD(icon), TARN_FIELD(command));

struct LocalEnvironment {
  std::string file;
  std::string name;
  std::optional<std::string> setup;
  std::optional<std::string> cleanup;
  std::vector<EnvironmentAction> actions;
  std::optional<std::string> problem;

  // Compares `actions` in order, so the same actions listed differently make unequal values.
  bool operator==(const LocalEnvironment&) const = default;
};
TARN_JSON_RECORD(LocalEnvironment, TARN_FIELD(file), TARN_FIELD(name), TARN_FIELD(setup).optional(),
                 TARN_FIELD(cleanup).optional(), TARN_FIELD(actions), TARN_FIELD(problem).optional());

struct EnvironmentListResponse {
  std::vector<LocalEnvironment> environments;
  std::optional<std::string> default_;
};
// TARN_FIELD would take the key from the member's name and give "default_", so key and member are
// named separately.
TARN_JSON_RECORD(EnvironmentListResponse, TARN_FIELD(environments),
                 field("default", &EnvironmentListResponse::default_).optional());

}  // namespace tarn_domain::api
