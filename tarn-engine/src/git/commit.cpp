/*
 * Commits chosen files of a workspace's repository, optionally onto a branch made for that commit,
 * and puts the repository back if the commit does not land. Checks that change nothing run first,
 * under the per-project lock. For a new branch, an undo record goes into the store's meta table
 * before the branch exists, and it is removed once the commit has landed or been undone. Untracked
 * files are added to the index before git commits the paths. If the engine dies in between,
 * recover_commits reads the leftover records at the next open and undoes whatever did not land.
 */
#include "tarn-engine/src/git/commit.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <set>

#include "domain/json/record.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/git/git.hpp"
#include "tarn-engine/src/git/message.hpp"
#include "tarn-engine/src/git/repo.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::git {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using error::EngineError;
using tarn_domain::protocol::ErrorCode;

namespace {

// Counted in bytes, on the message after control characters were dropped and its ends trimmed.
constexpr std::size_t MESSAGE_LIMIT = 16384;

// Hooks may run long; a test may shorten the limit.
std::chrono::nanoseconds commit_limit() {
  // A static, so the knob is read on the first call only; setting it later in the same process
  // changes nothing.
  static const std::chrono::nanoseconds limit = [] {
    const auto v = util::test_knob("TARN_TEST_COMMIT_LIMIT_MS");
    if (v && !v->empty())
      return std::chrono::nanoseconds(std::chrono::milliseconds(std::strtoll(v->c_str(), nullptr, 10)));
    // The timeout refusal in git_commit says "5 minutes" in words, so the two must change
    // together.
    return std::chrono::nanoseconds(std::chrono::seconds(300));
  }();
  return limit;
}

using util::trim;

using util::ascii_lower;

// What a commit onto a new branch must undo if it does not land, stored
// before the branch is made: a killed engine's next open puts the repository
// back as the request found it, so the same commit is not then refused for
// a branch that already exists.
struct CommitUndo {
  std::string root;
  std::string new_branch;
  // Empty when HEAD was detached.
  std::optional<std::string> head;  // the branch HEAD was on
  // Empty when the branch had no commit yet.
  std::optional<std::string> oid;   // the commit HEAD named
  std::vector<std::string> untracked;
};
TARN_JSON_RECORD(CommitUndo, TARN_FIELD(root), TARN_FIELD(new_branch), TARN_FIELD(head).optional(),
                 TARN_FIELD(oid).optional(), TARN_FIELD(untracked).optional().defaulted());

// recover_commits finds the records by this prefix alone: after a change to it, records stored
// under the former one are no longer found.
constexpr std::string_view UNDO_PREFIX = "git.commit_undo.v1:";

std::string undo_key(const std::string& root) { return std::string(UNDO_PREFIX) + root; }

// The outcome is dropped. If the delete fails, the record waits for the next open, where
// recover_commits sees from the branch's tip that the commit landed and only removes the record.
asio::awaitable<void> forget_undo(Engine& engine, std::string root) {
  auto forget = [](storage::Connection& c, const std::string& key) -> Result<void> {
    TRY(c.execute("DELETE FROM meta WHERE key = ?", key));
    return ok();
  };
  auto forgetting = engine.storage().read(forget, undo_key(root));
  (void)co_await std::move(forgetting);
}

// Puts the repository back as the request found it; outcomes are ignored.
asio::awaitable<void> undo_preparation(const Repo& repo, std::vector<std::string> untracked,
                                       std::optional<std::string> new_branch) {
  if (!untracked.empty()) {
    // Both forms take the paths out of the index and leave the files on disk alone. reset needs a
    // commit to take the entries from, so on an unborn branch rm --cached does it, and
    // --ignore-unmatch keeps it from failing on a path that never got added.
    std::vector<std::string> args =
        repo.status.oid
            ? std::vector<std::string>{"reset", "-q", "--pathspec-from-file=-", "--pathspec-file-nul"}
            : std::vector<std::string>{"rm",
                                       "--cached",
                                       "-q",
                                       "--ignore-unmatch",
                                       "--pathspec-from-file=-",
                                       "--pathspec-file-nul"};
    auto resetting = repo.run(std::move(args), {}, nul(untracked), GIT_TIMEOUT, Mode::change);
    (void)co_await std::move(resetting);
  }
  // Without a new branch HEAD never moved, so the index was all there was to put back.
  if (!new_branch) co_return;
  std::optional<std::vector<std::string>> back;
  // HEAD goes back before the branch is deleted, because git refuses to delete the branch that is
  // checked out. A branch with a commit is switched to, a detached HEAD is detached again at its
  // commit. An unborn branch has nothing to switch to, so HEAD is only pointed at its name:
  // started on an empty "main", HEAD becomes refs/heads/main again.
  if (repo.status.head && repo.status.oid)
    back = {"switch", "--end-of-options", *repo.status.head};
  else if (repo.status.head)
    back = {"symbolic-ref", "HEAD", "refs/heads/" + *repo.status.head};
  else if (repo.status.oid)
    back = {"switch", "--detach", "--end-of-options", *repo.status.oid};
  if (back) {
    auto switching = repo.git(std::move(*back), Mode::change);
    (void)co_await std::move(switching);
  }
  // Started without a commit, the new branch was unborn too: there was only HEAD naming it, and no
  // ref to delete.
  if (!repo.status.oid) co_return;
  // Only while it still names the commit it started at: whatever points past
  // it is someone's work.
  auto reading = repo.git({"rev-parse", "--verify", "-q", "refs/heads/" + *new_branch});
  auto tip_r = co_await std::move(reading);
  if (!tip_r || !tip_r->ok || tip_r->text() != *repo.status.oid) co_return;
  // -D skips git's own check that the branch is merged; the comparison above has already shown
  // that it holds no commit of its own.
  auto deleting = repo.git({"branch", "-D", "--end-of-options", *new_branch}, Mode::change);
  (void)co_await std::move(deleting);
}

}  // namespace

// git_commit names paths, and git refuses such a partial commit in the middle of a merge, so these
// states are turned away early with the way out. The last case words everything but the three
// named operations as a revert: a new kind of operation needs a case of its own.
Result<void> ready_to_commit(const Repo& repo) {
  if (repo.operation) {
    const std::string& op = *repo.operation;
    auto [name, commands] =
        op == "merge"         ? std::pair{"A merge", "git merge --continue or git merge --abort"}
        : op == "rebase"      ? std::pair{"A rebase", "git rebase --continue or git rebase --abort"}
        : op == "cherry-pick" ? std::pair{"A cherry-pick", "git cherry-pick --continue or --abort"}
                              : std::pair{"A revert", "git revert --continue or --abort"};
    return std::unexpected(refuse(fmt::format(
        "{} is in progress. Finish or stop it in a terminal ({}), then commit.", name, commands)));
  }
  std::size_t conflicts = 0;
  for (const auto& c : repo.status.changes) conflicts += c.code == "C";
  if (conflicts > 0)
    return std::unexpected(
        refuse(fmt::format("{} file{} still have merge conflicts. Resolve them first, then commit.",
                           conflicts, conflicts == 1 ? "" : "s")));
  return ok();
}

// Matches the asked paths to the status read when the repository was opened, in the order asked. A
// path named twice counts once: "a", "b", "a" gives two changes, which is also the number of files
// the answer reports.
Result<std::vector<api::GitChange>> chosen(const Repo& repo, const std::vector<std::string>& paths) {
  if (paths.empty()) return std::unexpected(refuse("Choose at least one file to commit."));
  std::set<std::string_view> seen;
  std::vector<api::GitChange> out;
  for (const auto& path : paths) {
    if (!seen.insert(path).second) continue;
    const api::GitChange* found = nullptr;
    for (const auto& c : repo.status.changes)
      if (c.path == path) {
        found = &c;
        break;
      }
    // One path that is no longer in the status refuses the whole request, so a commit never holds
    // fewer files than the person chose.
    if (!found)
      return std::unexpected(
          refuse("Some files changed since the list was read. Review the list again, then commit."));
    out.push_back(*found);
  }
  return out;
}

// The repository is held by reference and must outlive the wait, while the name is the coroutine's
// own copy. Validity is asked first, since the later "switch -c" relies on a name that cannot be
// taken for an option.
asio::awaitable<Result<void>> check_new_branch(const Repo& repo, std::string name) {
  auto checking = repo.valid_branch(name);
  if (!co_await std::move(checking))
    co_return std::unexpected(refuse(fmt::format("“{}” isn't a valid branch name.", name)));
  if (repo.has_ref("refs/heads/" + name))
    co_return std::unexpected(
        refuse(fmt::format("A branch named {} already exists. Choose another name.", name)));
  co_return ok();
}

// Sorts git's output into a kind and a sentence for the person. The first group that matches wins,
// and the needles must be lower case because the text is lowered first. For example "Unable to
// create '.git/index.lock': File exists" gives "locked".
CommitFailure commit_failure(std::string_view text) {
  const std::string low = ascii_lower(text);
  auto any = [&](std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
      if (low.find(n) != std::string::npos) return true;
    return false;
  };
  if (any({"please tell me who you are", "empty ident", "unable to auto-detect email"}))
    return {"identity",
            "Git doesn't know who you are yet. Set your name and email in a terminal (git config --global "
            "user.name "
            "and user.email), then commit again."};
  if (any({"gpg failed to sign", "failed to write commit object", "error: gpg"}))
    return {"signing",
            "Git couldn't sign the commit. Check your signing setup (commit.gpgsign), then commit again."};
  if (any({"nothing to commit", "no changes added to commit"}))
    return {"empty", "There's nothing to commit in the chosen files."};
  if (any({"index.lock"}))
    return {"locked",
            "Another git process is using this repository. Wait for it to finish, then commit again."};
  // Whatever matches nothing above is put down to a hook, which may print anything; the first
  // error in the text goes into the message.
  return {"hook", "The commit didn't go through: " + first_error(text)};
}

asio::awaitable<Result<api::GitCommitResponse>> Git::git_commit(api::GitCommitRequest request) {
  auto locking = locked_repo(request.workspace_id);
  auto locked_r = co_await std::move(locking);
  // Must live to the end of the request: its Busy frees the project lock when destroyed, and r
  // refers into it.
  auto locked = CO_TRY(std::move(locked_r));
  const Repo& r = locked.repo;
  CO_TRY(ready_to_commit(r));
  // git takes the message as an argument, which ends at a NUL: the rest would
  // be lost from what the person wrote.
  if (request.message.find('\0') != std::string::npos)
    co_return std::unexpected(
        refuse("The commit message contains a NUL character, which git can't keep. Remove it, then commit "
               "again."));
  const std::string plain = drop_controls(request.message);
  // Trimmed after the control characters are gone, so a message made up of nothing else counts as
  // empty.
  const std::string message(trim(plain));
  if (message.empty())
    co_return std::unexpected(refuse("Write a commit message, or leave it empty to have one written."));
  if (message.size() > MESSAGE_LIMIT) co_return std::unexpected(refuse("The commit message is too long."));
  auto changes = CO_TRY(chosen(r, request.paths));

  std::optional<std::string> new_branch;
  // A name of only white space counts as no name, and the commit goes to the current branch.
  if (request.new_branch)
    if (auto t = trim(*request.new_branch); !t.empty()) new_branch = std::string(t);
  if (new_branch) {
    auto checking = check_new_branch(r, *new_branch);
    auto checked = co_await std::move(checking);
    CO_TRY(std::move(checked));
    // Taken from the status read before the switch, the state an undo has to return to.
    CommitUndo undo{.root = r.root, .new_branch = *new_branch, .head = r.status.head, .oid = r.status.oid};
    for (const auto& c : changes)
      if (c.code == "U") undo.untracked.push_back(c.path);
    auto recording = engine_.storage().set_meta(undo_key(r.root), tarn_domain::json::to_text(undo));
    auto recorded = co_await std::move(recording);
    // If the record cannot be stored the request ends here, with the repository still untouched.
    CO_TRY(std::move(recorded));
    // The name is the value of -c: an end-of-options mark here would become
    // the name, and a name cannot begin with "-" after the check above.
    auto switching = r.git({"switch", "-c", *new_branch}, Mode::change);
    auto switched_r = co_await std::move(switching);
    auto switched = CO_TRY(std::move(switched_r));
    // git refused to make the branch, so there is nothing to undo and the record goes.
    if (!switched.ok) {
      auto forgetting = forget_undo(engine_, r.root);
      co_await std::move(forgetting);
      const std::string output = switched.output();
      co_return std::unexpected(refuse_with(
          fmt::format("Couldn't create {}: {}", *new_branch, first_error(output)), "branch", output));
    }
  } else if (!r.status.head) {
    co_return std::unexpected(
        refuse("HEAD is detached, so this commit would belong to no branch. Commit to a new branch."));
  }

  auto learning = host_path();
  std::string path = co_await std::move(learning);
  const EnvList env = {{std::string("PATH"), std::move(path)}};
  // A commit by path knows only tracked files, so untracked ones must be added first. Changes to
  // tracked files need no add: git takes their content from the working tree.
  std::vector<std::string> untracked;
  for (const auto& c : changes)
    if (c.code == "U") untracked.push_back(c.path);

  // Errors are gathered here instead of returned, so that a failed add and a failed commit both
  // pass through the one undo below.
  std::optional<error::EngineError> failed;
  if (!untracked.empty()) {
    auto adding = r.run({"add", "--pathspec-from-file=-", "--pathspec-file-nul"}, env, nul(untracked),
                        GIT_TIMEOUT, Mode::change);
    auto added = co_await std::move(adding);
    if (!added) {
      failed = std::move(added).error();
    } else if (!added->ok) {
      const std::string output = added->output();
      auto f = commit_failure(output);
      failed = refuse_with(std::move(f.message), f.kind, output);
    }
  }
  if (!failed) {
    // With paths given, git commits just those files as they are on disk; whatever else is staged
    // stays staged and out of this commit.
    auto committing =
        r.run({"commit", "--message=" + message, "--pathspec-from-file=-", "--pathspec-file-nul"}, env,
              nul(changes), commit_limit(), Mode::change);
    auto committed = co_await std::move(committing);
    if (!committed) {
      failed =
          committed.error().code == ErrorCode::Timeout
              ? refuse("The commit didn't finish within 5 minutes (a hook may be waiting) and was stopped.")
              : std::move(committed).error();
    } else if (!committed->ok) {
      const std::string output = committed->output();
      auto f = commit_failure(output);
      failed = refuse_with(std::move(f.message), f.kind, output);
    }
  }
  if (failed) {
    // r still holds the status from before the switch, which is how the undo knows the branch or
    // commit to return to.
    auto undoing = undo_preparation(r, std::move(untracked), new_branch);
    co_await std::move(undoing);
    if (new_branch) {
      // Only after the undo: killed between the two, the engine still finds the record at its next
      // open.
      auto forgetting = forget_undo(engine_, r.root);
      co_await std::move(forgetting);
    }
    co_return std::unexpected(std::move(*failed));
  }
  if (new_branch) {
    auto forgetting = forget_undo(engine_, r.root);
    co_await std::move(forgetting);
  }

  auto reading = r.git({"log", "-1", "--format=%H%x00%h%x00%s"});
  auto read_r = co_await std::move(reading);
  auto read = CO_TRY(std::move(read_r));
  const std::string text = read.text();
  std::vector<std::string> pieces;
  std::string_view rest = text;
  // The format puts NULs between full hash, short hash and subject, so spaces in the subject do
  // not split it. The last piece has no NUL after it, takes the rest and ends the loop.
  while (pieces.size() < 3) {
    auto z = rest.find('\0');
    pieces.emplace_back(rest.substr(0, z));
    if (z == std::string_view::npos) break;
    rest.remove_prefix(z + 1);
  }
  // Short output leaves empty strings, so the three indexes below exist in any case.
  pieces.resize(3);
  api::GitCommitResponse answer;
  answer.commit = std::move(pieces[0]);
  answer.short_ = std::move(pieces[1]);
  answer.subject = std::move(pieces[2]);
  // r was read before the switch and still names the former branch, so a new name has to come from
  // the request.
  answer.branch = new_branch ? *new_branch : r.status.head.value_or("");
  answer.files = static_cast<std::uint32_t>(changes.size());
  answer.created_branch = new_branch.has_value();
  co_return answer;
}

asio::awaitable<Result<void>> Git::recover_commits() {
  auto listing = [](storage::Connection& c, const std::string& low,
                    const std::string& high) -> Result<std::vector<std::string>> {
    return c.query_column<std::string>("SELECT value FROM meta WHERE key >= ? AND key < ? ORDER BY key", low,
                                       high);
  };
  std::string low(UNDO_PREFIX), high(UNDO_PREFIX);
  // The end of the key range: the prefix with its last character, ":", raised by one to ";". Every
  // key that starts with the prefix sorts between the two.
  high.back() = static_cast<char>(high.back() + 1);
  auto reading = engine_.storage().read(listing, low, high);
  auto values_r = co_await std::move(reading);
  auto values = CO_TRY(std::move(values_r));
  for (const auto& value : values) {
    auto parsed = tarn_domain::json::from_text<CommitUndo>(value);
    if (!parsed) continue;  // unreadable: nothing to act on safely
    CommitUndo undo = std::move(*parsed);
    auto opening = open_repo(undo.root);
    auto opened = co_await std::move(opening);
    // A repository that cannot be opened is not touched, but its record is still removed below.
    if (opened && *opened) {
      Repo r = std::move(**opened);
      auto reading_tip = r.git({"rev-parse", "--verify", "-q", "refs/heads/" + undo.new_branch});
      auto tip_r = co_await std::move(reading_tip);
      const std::optional<std::string> tip =
          tip_r && tip_r->ok ? std::optional<std::string>(tip_r->text()) : std::nullopt;
      // Landed: the branch names a commit past where the request started.
      const bool landed = tip && tip != undo.oid;
      // A missing branch counts as not landed, and so does a tip equal to the recorded commit. If
      // the record has no commit, the request began on an unborn branch, and any tip at all means
      // it landed.
      if (!landed) {
        // Only while HEAD is still on the branch the request made.
        auto asking = r.git({"symbolic-ref", "-q", "HEAD"});
        auto head_r = co_await std::move(asking);
        const bool on_new = head_r && head_r->ok && head_r->text() == "refs/heads/" + undo.new_branch;
        // The repository was opened just now and shows the state after the kill. undo_preparation
        // takes its target from these two fields, so they get the recorded values.
        r.status.head = undo.head;
        r.status.oid = undo.oid;
        // If HEAD has moved elsewhere since, only the index entries are taken back; HEAD and the
        // branch stay as they are.
        auto undoing = undo_preparation(r, std::move(undo.untracked),
                                        on_new ? std::optional<std::string>(undo.new_branch) : std::nullopt);
        co_await std::move(undoing);
      }
    }
    // Removed whatever the undo came to, so a record is acted on once and not again at each open.
    auto forgetting = forget_undo(engine_, undo.root);
    co_await std::move(forgetting);
  }
  co_return ok();
}

}  // namespace tarn_engine::git
