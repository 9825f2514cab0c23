// "git.apply" and "git.undo_revert": staging, unstaging and discarding what
// the review diff showed, always by feeding patches to git apply, and only
// while the recomputed diff still shows the same change.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/git/git.hpp"
#include "tarn-engine/src/git/repo.hpp"
#include "tarn-engine/src/git_review/diff.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"

namespace tarn_engine::git_review {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using git::refuse;
using git::refuse_with;
using git::Repo;
using tarn_domain::json::lossy_utf8;

// Both limits are in bytes: 256 MiB for all the patches of one request together, and 16 MiB for a
// discard that is kept for undo.
constexpr std::size_t PATCHES_LIMIT = 268435456;
constexpr std::size_t KEPT_PATCH_LIMIT = 16777216;

// A test may lower both limits, so that it need not write hundreds of megabytes
// to pass them.
std::size_t limit_or(const char* test_setting, std::size_t limit) {
  const auto v = util::test_knob(test_setting);
  if (!v || v->empty()) return limit;
  return static_cast<std::size_t>(std::strtoull(v->c_str(), nullptr, 10));
}
std::size_t patches_limit() {
  static const std::size_t limit = limit_or("TARN_TEST_PATCHES_LIMIT", PATCHES_LIMIT);
  return limit;
}
std::size_t kept_patch_limit() {
  static const std::size_t limit = limit_or("TARN_TEST_KEPT_PATCH_LIMIT", KEPT_PATCH_LIMIT);
  return limit;
}
constexpr auto FILE_PATCH_TIMEOUT = std::chrono::seconds(120);
constexpr const char* TOO_LARGE_TO_APPLY =
    "These changes are too large to apply from here. Use git in a terminal.";
constexpr const char* CHANGED_TEXT = "It changed since the diff was shown. Refresh and try again.";

// Applies one patch; the reason when it does not apply. Never an error.
asio::awaitable<std::optional<std::string>> apply_patch(const Repo& repo, std::vector<std::string> flags,
                                                        std::string patch) {
  // The closing "-" makes git read the patch from its input. Git applies a patch whole or not at
  // all, which `git_apply` counts on when it retries after a failure.
  std::vector<std::string> args = {"apply", "--whitespace=nowarn", "--binary"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.emplace_back("-");
  auto applying = repo.run(std::move(args), {}, std::move(patch), git::GIT_TIMEOUT, git::Mode::change);
  auto out = co_await std::move(applying);
  if (!out) co_return out.error().message;
  if (out->ok) co_return std::nullopt;
  co_return git::first_error(out->output());
}

// Builds a whole-file patch for each entry, keyed by path. An entry that git shows no difference
// for is left out of the map, so the caller must look for each path.
asio::awaitable<Result<std::map<std::string, std::string>>> file_patches(
    const Repo& repo, std::vector<const DiffEntry*> entries, api::GitDiffSource source) {
  std::vector<std::string> untracked;
  for (const auto* e : entries)
    if (e->untracked || e->file.status == "untracked") untracked.push_back(e->file.path);
  std::optional<Scratch> scratch;
  git::EnvList env;
  // Plain git diff leaves untracked files out. Marking them as intended additions makes it show
  // them as new files, and doing so in a private index leaves the repository's own index alone.
  if (!untracked.empty() && source == api::GitDiffSource::unstaged) {
    auto making = make_scratch_async(repo.git_dir, "vireo-apply-");
    auto made = co_await std::move(making);
    scratch.emplace(CO_TRY(std::move(made)));
    env.emplace_back("GIT_INDEX_FILE", lossy_utf8(scratch->path().string()));
    auto adding = repo.run({"add", "--intent-to-add", "--pathspec-from-file=-", "--pathspec-file-nul"}, env,
                           git::nul(untracked), git::GIT_TIMEOUT, git::Mode::change);
    auto added_r = co_await std::move(adding);
    auto added = CO_TRY(std::move(added_r));
    if (!added.ok)
      co_return std::unexpected(refuse_with("Couldn't read the new files.", "git", added.output()));
  }
  // Colours, external diff tools and text conversion would give output that git apply cannot use,
  // while full hashes and binary data let binary files be applied. The raw list comes before the
  // patches and, with -z, names its paths unquoted.
  std::vector<std::string> args = {
      "diff", "--no-color", "--no-ext-diff", "--no-textconv", "-M", "--full-index", "--binary", "--raw",
      "-p",   "-z"};
  if (source == api::GitDiffSource::staged) args.emplace_back("--cached");
  args.emplace_back("--");
  for (const auto* e : entries) {
    args.push_back(e->file.path);
    // A rename needs both of its names here; with the new one alone, git would show an added file.
    if (e->file.from) args.push_back(*e->file.from);
  }
  // Past the limit on what is applied, with room for the list of files before the patches.
  auto diffing = repo.run(std::move(args), std::move(env), std::nullopt, FILE_PATCH_TIMEOUT,
                          git::Mode::change, git_review::patches_limit() + git::OUT_LIMIT);
  auto diffed_r = co_await std::move(diffing);
  scratch.reset();
  auto diffed = CO_TRY(std::move(diffed_r));
  if (diffed.cut) co_return std::unexpected(refuse(TOO_LARGE_TO_APPLY));
  if (!diffed.ok)
    co_return std::unexpected(refuse_with("Unable to build patch for these files.", "git", diffed.output()));
  auto [raw, bytes] = split_raw(diffed.out);
  const std::string text = lossy_utf8(bytes);
  const auto cut = sections(text);
  std::map<std::string, std::string> patches;
  // The raw list and the patch sections run in the same order and are paired by position. A type
  // change, such as a file turned into a link, has two sections, a deletion and a creation: with
  // raw entries a (T) and b (M), a takes sections 0 and 1 and b takes section 2.
  std::size_t next = 0;
  for (const auto& e : raw) {
    if (next >= cut.size()) break;
    std::string patch(cut[next++]);
    if (e.status == 'T' && next < cut.size()) patch += cut[next++];
    patches[e.path] = std::move(patch);
  }
  co_return patches;
}

}  // namespace tarn_engine::git_review

namespace tarn_engine::git {

namespace asio = boost::asio;
using git_review::apply_patch;

// Recomputes the diff on the locked repository, keeps the files whose ids still match, turns them
// into patches and applies them. Trouble with a single file goes into `failed` and lets the others
// go on; an error means that the request as a whole was refused.
asio::awaitable<Result<tarn_domain::api::GitApplyResponse>> Git::git_apply(
    tarn_domain::api::GitApplyRequest request) {
  namespace api = tarn_domain::api;
  using S = api::GitDiffSource;
  using A = api::GitApplyAction;
  // Unstaged changes can be staged or discarded, staged ones unstaged or discarded; any other
  // source is refused.
  const bool allowed = (request.source == S::unstaged && request.action != A::unstage) ||
                       (request.source == S::staged && request.action != A::stage);
  if (!allowed) co_return std::unexpected(refuse("This action isn't available for these changes."));
  if (request.files.empty()) co_return std::unexpected(refuse("Choose the changes first."));
  if (request.hunk && request.files.size() > 1)
    co_return std::unexpected(refuse("A hunk belongs to one file."));
  auto locking = locked_repo(request.workspace_id, "This action requires a Git repository.");
  auto locked_r = co_await std::move(locking);
  auto locked = CO_TRY(std::move(locked_r));
  // `r` refers into `locked`, and `accepted` below points into `diff`, so both must stay unchanged
  // to the end.
  const Repo& r = locked.repo;
  auto diffing = git_review::source_diff(r, request.source, std::nullopt);
  auto diffed = co_await std::move(diffing);
  auto diff = CO_TRY(std::move(diffed));

  api::GitApplyResponse answer;
  std::vector<const git_review::DiffEntry*> accepted;
  for (const auto& file : request.files) {
    const git_review::DiffEntry* entry = nullptr;
    for (const auto& e : diff.entries)
      if (e.file.path == file.path) {
        entry = &e;
        break;
      }
    if (!entry)
      answer.failed.push_back(
          {file.path, "It has no changes here any more. Refresh to see the changes now."});
    else if (entry->file.status == "conflicted")
      answer.failed.push_back({file.path, "It has merge conflicts. Resolve them first."});
    else if (entry->id != file.id)
      answer.failed.push_back({file.path, git_review::CHANGED_TEXT});
    else
      accepted.push_back(entry);
  }
  if (accepted.empty()) co_return answer;

  std::vector<std::pair<std::string, std::string>> patches;
  if (request.hunk) {
    const auto& e = *accepted.front();
    if (e.file.from || e.file.binary || e.section.empty())
      co_return std::unexpected(refuse("This file can only be changed as a whole."));
    auto [head, hunks] = git_review::parse_section(e.section);
    // Ids and hunks share their positions, so the place of the matching id picks the hunk. An id
    // that is gone means that its hunk changed.
    auto ids = git_review::hunk_ids(e.file.path, hunks);
    auto at = std::find(ids.begin(), ids.end(), *request.hunk);
    if (at == ids.end())
      co_return std::unexpected(refuse(fmt::format(
          "That hunk of {} changed since the diff was shown. Refresh and try again.", e.file.path)));
    patches.emplace_back(e.file.path,
                         git_review::hunk_patch(head, hunks[static_cast<std::size_t>(at - ids.begin())]));
  } else {
    auto building = git_review::file_patches(r, accepted, request.source);
    auto built_r = co_await std::move(building);
    auto built = CO_TRY(std::move(built_r));
    // The files may have changed between the recomputed diff and this second one. A patch that no
    // longer shows the same change is refused rather than applied unseen.
    for (const auto* e : accepted) {
      auto it = built.find(e->file.path);
      if (it == built.end() || it->second.empty())
        answer.failed.push_back({e->file.path, "Unable to build patch for this file."});
      else if (!git_review::same_diff(e->section, it->second))
        answer.failed.push_back({e->file.path, git_review::CHANGED_TEXT});
      else
        patches.emplace_back(e->file.path, std::move(it->second));
    }
  }
  std::size_t total = 0;
  for (const auto& [path, patch] : patches) total += patch.size();
  if (total > git_review::patches_limit()) co_return std::unexpected(refuse(git_review::TOO_LARGE_TO_APPLY));

  std::vector<std::string> first, second;
  const bool revert = request.action == A::revert;
  // Staging applies the patch to the index, and discarding an unstaged change reverses it in the
  // working tree. Staged changes are first reversed in the index for both actions; a discard then
  // needs the second step below.
  if (request.source == S::unstaged)
    first = revert ? std::vector<std::string>{"-R"} : std::vector<std::string>{"--cached"};
  else
    first = {"-R", "--cached"};
  const bool staged_discard = revert && request.source == S::staged;

  std::vector<const std::pair<std::string, std::string>*> applied;
  if (!patches.empty()) {
    std::string combined;
    for (const auto& [path, patch] : patches) combined += patch;
    auto applying = apply_patch(r, first, std::move(combined));
    auto why = co_await std::move(applying);
    if (!why) {
      for (const auto& p : patches) applied.push_back(&p);
    } else {
      // The joined patch failed as a whole and changed nothing, so each patch is tried alone. Of
      // a, b and c with b outdated, a and c go in and b is reported with its reason.
      for (const auto& p : patches) {
        auto one = apply_patch(r, first, p.second);
        auto reason = co_await std::move(one);
        if (!reason)
          applied.push_back(&p);
        else
          answer.failed.push_back({p.first, *reason});
      }
    }
  }
  std::vector<const std::pair<std::string, std::string>*> discarded;
  if (staged_discard) {
    // Unstaged but not yet discarded: a stop here leaves the change in the working tree.
    if (!applied.empty()) util::pause_point("git.staged_discard");
    // The reverse now goes to the working tree. A file that refuses it stays unstaged, and so
    // appears in both `applied` and `failed`.
    for (const auto* p : applied) {
      auto again = apply_patch(r, {"-R"}, p->second);
      auto reason = co_await std::move(again);
      if (!reason)
        discarded.push_back(p);
      else
        answer.failed.push_back(
            {p->first, "Unstaged, but the file has other edits there, so it was left as it is."});
    }
  } else if (revert) {
    discarded = applied;
  }
  // The undo record holds just the patches that were really discarded, joined in order, so that
  // applying it forward brings them back.
  if (revert && !discarded.empty()) {
    git_review::RevertRecord record;
    for (const auto* p : discarded) {
      record.patch += p->second;
      record.paths.push_back(p->first);
    }
    // Above the limit the discard stands but is not kept, and the answer has no undo.
    if (record.patch.size() <= git_review::kept_patch_limit()) {
      record.id = util::new_id("rv");
      record.workspace_id = request.workspace_id;
      record.staged = staged_discard;
      auto keeping = keep_revert(std::move(record));
      answer.undo = co_await std::move(keeping);
    }
  }
  for (const auto* p : applied)
    if (answer.applied.empty() || answer.applied.back() != p->first) answer.applied.push_back(p->first);
  co_return answer;
}

namespace {

// Puts a taken record back unless the undo went through, so that no failure
// or stop on the way loses a discard.
struct Taken {
  Git& git;
  std::optional<git_review::RevertRecord> record;
  ~Taken() {
    if (record) git.put_back_revert(std::move(*record));
  }
};

}  // namespace

asio::awaitable<Result<tarn_domain::api::GitApplyResponse>> Git::git_undo_revert(
    tarn_domain::api::GitUndoRevertRequest request) {
  auto busy_r = git_lock(request.workspace_id);
  auto busy = CO_TRY(std::move(busy_r));
  // Declared after the lock, so it is destroyed first and a record that is put back returns while
  // the lock is still held.
  Taken taken{*this, take_revert(request.undo, request.workspace_id)};
  if (!taken.record) co_return std::unexpected(refuse("This revert can't be undone any more."));
  auto opening = required_repo(request.workspace_id, "This action requires a Git repository.");
  auto opened = co_await std::move(opening);
  const Repo r = CO_TRY(std::move(opened));
  if (taken.record->staged) {
    // git apply --index refuses a file whose recorded file times differ from those on disk, even
    // with equal content. The refresh renews them; its result is ignored because the apply below
    // decides.
    auto refreshing = r.git({"update-index", "-q", "--refresh"}, git::Mode::change);
    (void)co_await std::move(refreshing);
  }
  auto reading = revert_patch(*taken.record);
  auto patch_r = co_await std::move(reading);
  if (!patch_r) {
    // A patch that cannot be read back can never be undone.
    git_review::RevertRecord lost = std::move(*taken.record);
    // A moved-from record still counts as present, so without the reset the destructor would put
    // it back.
    taken.record.reset();
    auto forgetting = forget_revert(lost);
    co_await std::move(forgetting);
    co_return std::unexpected(refuse("This revert can't be undone any more."));
  }
  std::string patch = std::move(*patch_r);
  std::vector<std::string> flags;
  // The patch goes forward, without -R. A staged discard left both places, so --index restores the
  // index and the working tree together.
  if (taken.record->staged) flags.emplace_back("--index");
  auto applying = apply_patch(r, std::move(flags), std::move(patch));
  auto why = co_await std::move(applying);
  // `Taken` puts the record back on this return, so the undo can be tried again.
  if (why)
    co_return std::unexpected(refuse("The files changed since the revert, so it can't be undone: " + *why));
  git_review::RevertRecord done = std::move(*taken.record);
  taken.record.reset();
  auto forgetting = forget_revert(done);
  co_await std::move(forgetting);
  tarn_domain::api::GitApplyResponse answer;
  answer.applied = std::move(done.paths);
  co_return answer;
}

}  // namespace tarn_engine::git
