// Git records: repository information and file status, the review diff with
// staging, discarding and undo, commit, push, branches, model-written texts,
// the Git and worktree settings, and the GitHub clone and worktree references.
// Written records write every field (an unset optional as null); read records
// refuse undeclared keys and check nothing beyond JSON types.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

// ---- status and information

struct GitFileStatus {
  std::string path;
  std::string code;

  bool operator==(const GitFileStatus&) const = default;
};
// The record lists its fields by hand, so a member added to the struct also has to be added here
// before it is written or read. Keys are written in the order of this list.
TARN_JSON_RECORD(GitFileStatus, TARN_FIELD(path), TARN_FIELD(code));

// Holds no optional, so a default-built answer is already complete: repository false, an empty
// files list and truncated false.
struct GitStatusResponse {
  bool repository = false;
  std::vector<GitFileStatus> files;
  bool truncated = false;
};
TARN_JSON_RECORD(GitStatusResponse, TARN_FIELD(repository), TARN_FIELD(files), TARN_FIELD(truncated));

// A richer entry than GitFileStatus: it adds an optional second path and a flag. Both kinds have a
// defaulted ==, so lists of them compare element by element.
struct GitChange {
  std::string path;
  std::optional<std::string> from;
  std::string code;
  bool secret = false;

  bool operator==(const GitChange&) const = default;
};
TARN_JSON_RECORD(GitChange, TARN_FIELD(path), TARN_FIELD(from).optional(), TARN_FIELD(code),
                 TARN_FIELD(secret));

struct GitInfo {
  bool repository = false;
  std::optional<std::string> branch;
  std::optional<std::string> head;
  // In Git an unborn branch has a name but no commit yet, so branch can hold a name while head is
  // null.
  bool unborn = false;
  std::optional<std::string> operation;
  std::optional<std::string> upstream;
  // The counts are plain numbers and cannot be null, so a 0 does not by itself tell "level with
  // the upstream" from "no upstream"; check that upstream is set first.
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::optional<std::string> remote;
  std::optional<std::string> github;
  std::optional<std::string> default_branch;
  std::uint32_t ahead_of_base = 0;
  std::vector<GitChange> changes;
  bool truncated = false;
  std::vector<std::string> branches;
  bool can_generate = false;
};
TARN_JSON_RECORD(GitInfo, TARN_FIELD(repository), TARN_FIELD(branch).optional(), TARN_FIELD(head).optional(),
                 TARN_FIELD(unborn), TARN_FIELD(operation).optional(), TARN_FIELD(upstream).optional(),
                 TARN_FIELD(ahead), TARN_FIELD(behind), TARN_FIELD(remote).optional(),
                 TARN_FIELD(github).optional(), TARN_FIELD(default_branch).optional(),
                 TARN_FIELD(ahead_of_base), TARN_FIELD(changes), TARN_FIELD(truncated), TARN_FIELD(branches),
                 TARN_FIELD(can_generate));

// ---- commit and push

struct GitCommitRequest {
  std::string workspace_id;
  std::vector<std::string> paths;
  std::string message;
  std::optional<std::string> new_branch;
};
// Only new_branch may be left out. The other keys must be present, but an empty list or empty text
// still passes the record, so a check for emptiness belongs to the code that uses it.
TARN_JSON_RECORD(GitCommitRequest, TARN_FIELD(workspace_id), TARN_FIELD(paths), TARN_FIELD(message),
                 TARN_FIELD(new_branch).optional().defaulted());

struct GitCommitResponse {
  std::string commit;
  // The trailing underscore is needed because short is a C++ keyword.
  std::string short_;
  std::string branch;
  std::string subject;
  std::uint32_t files = 0;
  bool created_branch = false;
};
// The key is spelled out for short_ because TARN_FIELD takes it from the member's name, which
// would put "short_" in the JSON.
TARN_JSON_RECORD(GitCommitResponse, TARN_FIELD(commit), field("short", &Self::short_), TARN_FIELD(branch),
                 TARN_FIELD(subject), TARN_FIELD(files), TARN_FIELD(created_branch));

struct GitPushResponse {
  std::string branch;
  std::string remote;
  std::uint32_t commits = 0;
  bool new_branch = false;
  bool up_to_date = false;
};
TARN_JSON_RECORD(GitPushResponse, TARN_FIELD(branch), TARN_FIELD(remote), TARN_FIELD(commits),
                 TARN_FIELD(new_branch), TARN_FIELD(up_to_date));

// ---- model-written texts

enum class GitMessageKind : std::uint8_t { commit, pull_request };
// The texts pair with the enumerators by position, so a new value must go into the same place in
// both lists. Swapping two texts would still compile but exchange their meanings.
TARN_JSON_ENUM(GitMessageKind, "commit", "pull_request");

struct GitMessageRequest {
  std::string workspace_id;
  // The initialiser serves only objects built in C++. The record does not mark kind as defaulted,
  // so a request without it is refused rather than read as a commit.
  GitMessageKind kind = GitMessageKind::commit;
  std::vector<std::string> paths;
  std::optional<std::string> base;
};
// An absent paths leaves the vector empty, while an explicit null is refused because the field is
// not optional. For base, null is accepted and leaves it unset.
TARN_JSON_RECORD(GitMessageRequest, TARN_FIELD(workspace_id), TARN_FIELD(kind), TARN_FIELD(paths).defaulted(),
                 TARN_FIELD(base).optional().defaulted());

// Nothing here ties message to one GitMessageKind and title and body to the other, so a reader has
// to allow for null in each of the three.
struct GitMessageResponse {
  std::optional<std::string> message;
  std::optional<std::string> title;
  std::optional<std::string> body;
};
TARN_JSON_RECORD(GitMessageResponse, TARN_FIELD(message).optional(), TARN_FIELD(title).optional(),
                 TARN_FIELD(body).optional());

// ---- branches and checkout

struct GitBranch {
  std::string name;
  std::optional<std::string> remote;
  std::optional<std::string> worktree;

  bool operator==(const GitBranch&) const = default;
};
TARN_JSON_RECORD(GitBranch, TARN_FIELD(name), TARN_FIELD(remote).optional(), TARN_FIELD(worktree).optional());

struct GitBranchesRequest {
  std::string workspace_id;
  std::optional<std::string> query;
};
TARN_JSON_RECORD(GitBranchesRequest, TARN_FIELD(workspace_id), TARN_FIELD(query).optional().defaulted());

struct GitBranchesResponse {
  bool repository = false;
  std::optional<std::string> current;
  std::optional<std::string> head;
  bool unborn = false;
  std::optional<std::string> default_branch;
  std::vector<GitBranch> branches;
  // A count only; the changed paths themselves are carried by GitInfo.
  std::uint32_t uncommitted = 0;
  std::string prefix;
};
TARN_JSON_RECORD(GitBranchesResponse, TARN_FIELD(repository), TARN_FIELD(current).optional(),
                 TARN_FIELD(head).optional(), TARN_FIELD(unborn), TARN_FIELD(default_branch).optional(),
                 TARN_FIELD(branches), TARN_FIELD(uncommitted), TARN_FIELD(prefix));

struct GitCheckoutRequest {
  std::string workspace_id;
  std::string branch;
};
TARN_JSON_RECORD(GitCheckoutRequest, TARN_FIELD(workspace_id), TARN_FIELD(branch));

struct GitCreateBranchRequest {
  std::string workspace_id;
  std::string name;
};
TARN_JSON_RECORD(GitCreateBranchRequest, TARN_FIELD(workspace_id), TARN_FIELD(name));

// head is plain text while branch is optional: the answer must always name a head, but can leave
// the branch null, as Git does with a detached HEAD.
struct GitCheckoutResponse {
  std::optional<std::string> branch;
  std::string head;
  std::optional<std::string> tracking;
  bool created = false;
};
TARN_JSON_RECORD(GitCheckoutResponse, TARN_FIELD(branch).optional(), TARN_FIELD(head),
                 TARN_FIELD(tracking).optional(), TARN_FIELD(created));

// ---- Git and worktree settings

struct GitSettings {
  std::string branch_prefix;
  std::string worktree_root;
  // Reported only. GitSettingsPatch has no such key, so sending a whole GitSettings back as a
  // patch is refused for an undeclared key.
  std::string default_worktree_root;
  bool auto_cleanup = false;
  std::uint32_t keep_count = 0;
  bool fetch_before_worktree = false;
};
TARN_JSON_RECORD(GitSettings, TARN_FIELD(branch_prefix), TARN_FIELD(worktree_root),
                 TARN_FIELD(default_worktree_root), TARN_FIELD(auto_cleanup), TARN_FIELD(keep_count),
                 TARN_FIELD(fetch_before_worktree));

// The optionals keep "not given" apart from a real false, 0 or empty text. For example,
// {"keep_count":0} sets keep_count to 0 and leaves the other four unset. Test has_value() before
// using a field, not the value itself.
struct GitSettingsPatch {
  std::optional<std::string> branch_prefix;
  std::optional<std::string> worktree_root;
  std::optional<bool> auto_cleanup;
  std::optional<std::uint32_t> keep_count;
  std::optional<bool> fetch_before_worktree;
};
TARN_JSON_RECORD(GitSettingsPatch, TARN_FIELD(branch_prefix).optional().defaulted(),
                 TARN_FIELD(worktree_root).optional().defaulted(),
                 TARN_FIELD(auto_cleanup).optional().defaulted(),
                 TARN_FIELD(keep_count).optional().defaulted(),
                 TARN_FIELD(fetch_before_worktree).optional().defaulted());

// ---- review diff, staging, discarding and undo

enum class GitDiffSource : std::uint8_t { unstaged, staged, uncommitted, branch };
TARN_JSON_ENUM(GitDiffSource, "unstaged", "staged", "uncommitted", "branch");

struct GitDiffRequest {
  std::string workspace_id;
  // Must be sent, as the record does not default it; the initialiser is no fallback for a missing
  // key.
  GitDiffSource source = GitDiffSource::unstaged;
  std::optional<std::string> base;
};
TARN_JSON_RECORD(GitDiffRequest, TARN_FIELD(workspace_id), TARN_FIELD(source),
                 TARN_FIELD(base).optional().defaulted());

struct GitDiffHunk {
  std::string id;
  std::string header;
  // The four numbers have the shape of a unified diff header: "@@ -10,6 +12,7 @@" corresponds to
  // old_start 10, old_lines 6, new_start 12 and new_lines 7. They are unsigned, so convert to a
  // signed type before subtracting old from new, or a shrinking hunk wraps round.
  std::uint32_t old_start = 0;
  std::uint32_t old_lines = 0;
  std::uint32_t new_start = 0;
  std::uint32_t new_lines = 0;
  std::vector<std::string> lines;

  bool operator==(const GitDiffHunk&) const = default;
};
TARN_JSON_RECORD(GitDiffHunk, TARN_FIELD(id), TARN_FIELD(header), TARN_FIELD(old_start),
                 TARN_FIELD(old_lines), TARN_FIELD(new_start), TARN_FIELD(new_lines), TARN_FIELD(lines));

// The defaulted == goes down into hunks, so two files are equal only if every hunk matches too,
// its id and text lines included. It relies on GitDiffHunk having its own ==.
struct GitDiffFile {
  std::string path;
  std::string id;
  std::optional<std::string> from;
  std::string status;
  bool binary = false;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  std::optional<std::string> mode_change;
  std::vector<GitDiffHunk> hunks;
  bool too_large = false;

  bool operator==(const GitDiffFile&) const = default;
};
TARN_JSON_RECORD(GitDiffFile, TARN_FIELD(path), TARN_FIELD(id), TARN_FIELD(from).optional(),
                 TARN_FIELD(status), TARN_FIELD(binary), TARN_FIELD(added), TARN_FIELD(removed),
                 TARN_FIELD(mode_change).optional(), TARN_FIELD(hunks), TARN_FIELD(too_large));

struct GitDiffResponse {
  bool repository = false;
  // The same enum as in GitDiffRequest, so an answer states which comparison it holds. Set it when
  // filling the answer, because an untouched value reads as "unstaged".
  GitDiffSource source = GitDiffSource::unstaged;
  std::optional<std::string> branch;
  std::optional<std::string> base;
  std::optional<std::string> merge_base;
  std::vector<GitDiffFile> files;
  bool truncated = false;
  // A number of its own beside truncated, so a reader should look at both before taking files as
  // the full list.
  std::uint32_t untracked_skipped = 0;
  std::optional<std::string> operation;
};
TARN_JSON_RECORD(GitDiffResponse, TARN_FIELD(repository), TARN_FIELD(source), TARN_FIELD(branch).optional(),
                 TARN_FIELD(base).optional(), TARN_FIELD(merge_base).optional(), TARN_FIELD(files),
                 TARN_FIELD(truncated), TARN_FIELD(untracked_skipped), TARN_FIELD(operation).optional());

enum class GitApplyAction : std::uint8_t { stage, unstage, revert };
TARN_JSON_ENUM(GitApplyAction, "stage", "unstage", "revert");

// Carries the same two texts, path and id, that GitDiffFile has, so an entry can be built from a
// diff answer without its hunks.
struct GitApplyFile {
  std::string path;
  std::string id;
};
TARN_JSON_RECORD(GitApplyFile, TARN_FIELD(path), TARN_FIELD(id));

struct GitApplyRequest {
  std::string workspace_id;
  // source and action are independent keys and both required. The record accepts every pairing of
  // them, so which pairs make sense has to be decided where the request is handled.
  GitDiffSource source = GitDiffSource::unstaged;
  GitApplyAction action = GitApplyAction::stage;
  std::vector<GitApplyFile> files;
  // At most one hunk for the whole request, given beside the files list and not inside an entry.
  // Null or absent leaves it unset.
  std::optional<std::string> hunk;
};
TARN_JSON_RECORD(GitApplyRequest, TARN_FIELD(workspace_id), TARN_FIELD(source), TARN_FIELD(action),
                 TARN_FIELD(files), TARN_FIELD(hunk).optional().defaulted());

struct GitApplyFailure {
  std::string path;
  std::string reason;

  bool operator==(const GitApplyFailure&) const = default;
};
TARN_JSON_RECORD(GitApplyFailure, TARN_FIELD(path), TARN_FIELD(reason));

// Two lists allow a partly successful outcome: with three files sent, applied may name two and
// failed one with its reason. An answer that arrives is therefore no proof that everything was
// applied.
struct GitApplyResponse {
  std::vector<std::string> applied;
  std::vector<GitApplyFailure> failed;
  std::optional<std::string> undo;
};
TARN_JSON_RECORD(GitApplyResponse, TARN_FIELD(applied), TARN_FIELD(failed), TARN_FIELD(undo).optional());

struct GitUndoRevertRequest {
  std::string workspace_id;
  // Plain required text, whereas GitApplyResponse::undo may be null; a client can only send this
  // request when it has a value.
  std::string undo;
};
TARN_JSON_RECORD(GitUndoRevertRequest, TARN_FIELD(workspace_id), TARN_FIELD(undo));

// ---- GitHub clone and worktree references

struct GithubCloneRequest {
  // Uses the same key as GithubRepo and GithubProject, which also carry the owner separately.
  std::string full_name;
  std::string parent_dir;
};
TARN_JSON_RECORD(GithubCloneRequest, TARN_FIELD(full_name), TARN_FIELD(parent_dir));

struct WorktreeRef {
  std::string worktree_id;
};
TARN_JSON_RECORD(WorktreeRef, TARN_FIELD(worktree_id));

}  // namespace tarn_domain::api
