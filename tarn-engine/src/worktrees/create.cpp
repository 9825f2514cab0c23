// "worktree.create": a chat's own detached checkout in a fresh folder under
// the worktree root, with local changes and included ignored files copied,
// opened as a hidden workspace, registered, set up by the chosen
// environment's script, then the clean-up of old worktrees.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <cstdlib>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/git/git.hpp"
#include "tarn-engine/src/git/repo.hpp"
#include "tarn-engine/src/runtime/request_root.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/runtime/shield.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/util/remove_tree.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"
#include "tarn-engine/src/util/text.hpp"
#include "tarn-engine/src/workspace/beneath.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"
#include "tarn-engine/src/worktrees/common.hpp"
#include "tarn-engine/src/worktrees/environments.hpp"
#include "tarn-engine/src/worktrees/files.hpp"
#include "tarn-engine/src/worktrees/worktrees.hpp"

namespace tarn_engine::worktrees {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace api = tarn_domain::api;
namespace beneath = workspace::beneath;
using error::EngineError;
using git::refuse;
using git::refuse_with;
using git::Repo;
using tarn_domain::json::lossy_utf8;

namespace {

constexpr std::size_t LIST_MAX = 20'000;
constexpr std::size_t INCLUDE_PATTERNS_MAX = 200;
constexpr std::uintmax_t INCLUDE_FILE_BYTES = 65'536;
constexpr std::size_t INCLUDE_LINE_BYTES = 4096;
// Bounds how many old worktrees one creation tries to remove; those beyond it wait for a later
// creation.
constexpr std::size_t PRUNE_MAX = 20;
// The most of each local-changes patch carried into a new worktree.
constexpr std::size_t CHANGES_LIMIT = 256U << 20;
constexpr std::string_view TOO_MANY_IGNORED =
    "There are too many ignored files to choose from for the worktree.";
// Running out of the fetch time only costs a "skipped" step, while running out of the add time
// undoes the whole creation.
constexpr auto FETCH_TIMEOUT = std::chrono::seconds(60);
constexpr auto ADD_TIMEOUT = std::chrono::seconds(300);

// A test may shorten the setup script's limit.
std::chrono::nanoseconds setup_limit() {
  const auto v = util::test_knob("TARN_TEST_SETUP_LIMIT_MS");
  if (v && !v->empty()) return std::chrono::milliseconds(std::strtoll(v->c_str(), nullptr, 10));
  return std::chrono::seconds(600);
}

// A test may name the folders the reservation tries, in order.
std::optional<std::string> planted_folder(int attempt) {
  // With "aa,bb", attempt 0 gives "aa", attempt 1 gives "bb", and attempt 2 finds no further comma
  // and gives none, so folder_name falls back to a generated name.
  const auto v = util::test_knob("TARN_TEST_WORKTREE_FOLDERS");
  if (!v || v->empty()) return std::nullopt;
  std::string_view list = *v;
  for (int i = 0; i < attempt; ++i) {
    auto comma = list.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    list.remove_prefix(comma + 1);
  }
  return std::string(list.substr(0, list.find(',')));
}

std::string folder_name(int attempt) {
  // Four characters of a fresh id keep the folder name short, at the price of possible clashes,
  // which reserve answers by trying again. From the sixth attempt the number is added too, so
  // "ab12" becomes "ab12-5".
  std::string hex = planted_folder(attempt).value_or(util::new_id("x").substr(2, 4));
  if (attempt >= 5) return fmt::format("{}-{}", hex, attempt);
  return hex;
}

// The reserved folder, or none when all eight names were taken.
std::optional<fs::path> reserve(fs::path& root) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path folder = root / folder_name(attempt);
    // mkdir both tests and claims the name in one step, so two processes can't reserve the same
    // folder. Whatever the reason it fails, the next name is tried, so a root that can't be
    // written also ends in none after eight tries.
    if (::mkdir(folder.c_str(), 0777) == 0) return folder;
  }
  return std::nullopt;
}

// The two sides are treated differently: `a` is compared as written when it can't be resolved,
// while an unresolvable `b` means no match. The caller passes the project root as `a` and git's
// answer as `b`, so an answer that names no folder is refused.
bool same_folder(std::string& a, std::string& b) {
  std::error_code ec;
  fs::path ca = fs::canonical(a, ec);
  if (ec) ca = a;
  fs::path cb = fs::canonical(b, ec);
  if (ec) return false;
  return ca == cb;
}

// Gives the failure's text, or none when the copy went through; both copy steps turn that into a
// Copied.
std::optional<std::string> copy_job(std::string& source, std::string& target,
                                    std::vector<std::string>& paths) {
  return copy_files(source, target, paths);
}

// What the new checkout is made from: `commit` is handed to git and kept as the record's head,
// while `label` is only for showing, in the record and in the "checkout" step.
struct Start {
  std::string commit;
  std::string label;
};

// The request's repository. A worktree's checkout, checked before it was
// opened, has git handed its git folder and work tree, so that what its chat
// writes meanwhile chooses neither.
struct Source : Repo {
  // GIT_DIR and GIT_WORK_TREE when the request comes from a worktree, and empty for an ordinary
  // project. It must be passed on whenever the repository is opened again.
  git::EnvList pinned;

  asio::awaitable<Result<git::Out>> git(std::vector<std::string> args, git::Mode mode = git::Mode::read,
                                        std::size_t out_limit = git::OUT_LIMIT) const {
    return run(std::move(args), {}, std::nullopt, git::GIT_TIMEOUT, mode, out_limit);
  }
  asio::awaitable<Result<git::Out>> run(std::vector<std::string> args, git::EnvList env,
                                        std::optional<std::string> input, std::chrono::nanoseconds timeout,
                                        git::Mode mode = git::Mode::read,
                                        std::size_t out_limit = git::OUT_LIMIT) const {
    // Both git() and the longer form come through here, so neither can leave the pinned variables
    // out. This hides Repo::run; a call to Repo::run or git::run_git made directly goes without
    // them.
    env.insert(env.end(), pinned.begin(), pinned.end());
    return Repo::run(std::move(args), std::move(env), std::move(input), timeout, mode, out_limit);
  }
};

// "^{commit}" follows an annotated tag to its commit and makes the name of a tree or a blob fail.
// --end-of-options keeps a name that begins with a dash from being read as an option. With --quiet
// git prints nothing for a bad name, so the refusal is worded here.
asio::awaitable<Result<std::string>> resolve(const Source& repo, std::string name) {
  auto asking = repo.git({"rev-parse", "--verify", "--quiet", "--end-of-options", name + "^{commit}"});
  auto out_r = co_await std::move(asking);
  auto out = CO_TRY(std::move(out_r));
  if (!out.ok)
    co_return std::unexpected(refuse(fmt::format("There's no branch or commit named “{}”.", name)));
  co_return out.text();
}

// Picks the commit and its label from the refs and status held in `repo`, so it has to run after
// the repository was opened again following the fetch. It changes nothing on disk, which is why
// its refusals need no undo.
asio::awaitable<Result<Start>> starting_point(const Source& repo, const api::WorktreeCreateRequest& request) {
  switch (request.start) {
    case api::WorktreeStart::working_tree: {
      bool conflicted = repo.operation.has_value();
      // One change with the code "C" is enough to refuse, even when no operation is recorded.
      // Unmerged paths have no single staged version that the patches below could carry over.
      for (const auto& c : repo.status.changes) conflicted = conflicted || c.code == "C";
      if (conflicted)
        co_return std::unexpected(
            refuse("Finish the merge or rebase in progress first, or start from a branch."));
      auto asking = repo.git({"rev-parse", "HEAD"});
      auto out_r = co_await std::move(asking);
      auto out = CO_TRY(std::move(out_r));
      std::string commit = out.text();
      std::string label;
      if (repo.status.head) {
        label = *repo.status.head;
        if (!repo.status.changes.empty()) label += " with local changes";
      } else {
        label = commit.substr(0, 7) + " with local changes";
      }
      co_return Start{std::move(commit), std::move(label)};
    }
    case api::WorktreeStart::ref: {
      std::string name =
          request.ref_name ? std::string(util::trim_unicode(*request.ref_name)) : std::string();
      if (name.empty()) co_return std::unexpected(refuse("Choose a branch to start from."));
      if (!git::plausible_branch(name))
        co_return std::unexpected(refuse(fmt::format("“{}” isn't a valid branch name.", name)));
      std::string target = name;
      // A local branch wins over a remote-tracking one of the same name, and the full ref keeps a
      // tag called the same from being picked instead. A name that is neither is resolved as
      // typed, so a tag or a commit id can work too. The label stays the typed name in each case.
      if (repo.has_ref("refs/heads/" + name)) {
        target = "refs/heads/" + name;
      } else if (repo.has_ref("refs/remotes/" + name)) {
        target = "refs/remotes/" + name;
      }
      auto resolving = resolve(repo, target);
      auto commit_r = co_await std::move(resolving);
      auto commit = CO_TRY(std::move(commit_r));
      co_return Start{std::move(commit), std::move(name)};
    }
    case api::WorktreeStart::default_:
      break;
  }
  auto branch = repo.default_branch();
  std::optional<std::string> base;
  if (branch) base = repo.base_ref(*branch);
  if (!base)
    co_return std::unexpected(
        refuse("Could not determine the remote default branch. Choose a branch to start from."));
  auto resolving = resolve(repo, *base);
  auto commit_r = co_await std::move(resolving);
  auto commit = CO_TRY(std::move(commit_r));
  std::string_view label = *base;
  // The prefixes are 13 and 11 characters long: "refs/remotes/origin/main" is shown as
  // "origin/main" and "refs/heads/main" as "main".
  if (label.starts_with("refs/remotes/")) label.remove_prefix(13);
  if (label.starts_with("refs/heads/")) label.remove_prefix(11);
  co_return Start{std::move(commit), std::string(label)};
}

// The count handed to the copy, or the copy's failure.
using Copied = std::expected<std::size_t, std::string>;

// Rebuilds the project's uncommitted state in a checkout that stands at the same HEAD commit. The
// staged diff, the unstaged diff and the list of new files are carried over in that order, and the
// first failure ends the copy with what was already applied left in place. The caller reports it
// as a failed step and keeps the worktree.
asio::awaitable<Copied> copy_local_changes(const Source& repo, std::string checkout) {
  // The patch is for git apply, not for reading. --binary with --full-index lets binary changes
  // apply, and the three --no flags stop the user's colour, external diff or textconv settings
  // from turning the output into something that isn't a patch.
  const std::vector<std::string> diff = {"diff",       "--binary",      "--full-index",
                                         "--no-color", "--no-ext-diff", "--no-textconv"};
  std::vector<std::string> staged_args = diff;
  staged_args.push_back("--cached");
  auto staging = repo.git(staged_args, git::Mode::read, CHANGES_LIMIT);
  auto staged = co_await std::move(staging);
  if (!staged) co_return std::unexpected(staged.error().message);
  auto unstaging = repo.git(diff, git::Mode::read, CHANGES_LIMIT);
  auto unstaged = co_await std::move(unstaging);
  if (!unstaged) co_return std::unexpected(unstaged.error().message);
  // A part of a patch could apply as if it were all the changes.
  if (staged->cut || unstaged->cut)
    co_return std::unexpected(std::string("The local changes are too large to copy into the worktree."));
  // The staged patch goes first, with --index, so that it lands in both the index and the files.
  // The unstaged patch was made against that index and only fits on top of it; it touches the
  // files alone. A file staged in part therefore ends up staged in part in the new checkout as
  // well.
  for (auto [patch, index] : {std::pair{&staged->out, true}, std::pair{&unstaged->out, false}}) {
    if (patch->empty()) continue;
    std::vector<std::string> args = {"apply", "--whitespace=nowarn", "--binary"};
    if (index) args.push_back("--index");
    args.push_back("-");
    // Started through git::run_git and not through `repo`, whose pinned GIT_DIR and GIT_WORK_TREE
    // would aim the patch at the worktree being copied from instead of at `checkout`.
    git::RunParams params{
        .program = repo.program, .root = checkout, .args = std::move(args), .input = *patch};
    auto applying = git::run_git(std::move(params));
    auto applied = co_await std::move(applying);
    if (!applied) co_return std::unexpected(applied.error().message);
    if (!applied->ok)
      co_return std::unexpected(
          fmt::format("Couldn't copy the local changes: {}", git::first_error(applied->output())));
  }
  // Untracked files are in neither diff, so they are listed and copied as files.
  // --exclude-standard leaves out the ignored ones, which copy_included deals with.
  auto listing =
      repo.git({"ls-files", "--others", "--exclude-standard", "-z"}, git::Mode::read, git::listing_limit());
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(listed.error().message);
  if (listed->cut)
    co_return std::unexpected(std::string("There are too many new files to copy into the worktree."));
  std::vector<std::string> files = nul_names(listed->out, LIST_MAX);
  // Taken before `files` is moved into the copy job.
  const std::size_t count = files.size();
  auto copying = runtime::run_blocking(copy_job, repo.root, std::move(checkout), std::move(files));
  auto failed = co_await std::move(copying);
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return count;
}

// The file is the project's, so a chat can make it anything: it is read
// from the held root without following a link, without waiting on a FIFO,
// only as a regular file within the cap, and otherwise ignored, as the
// environment files are. A line no pattern needs is dropped.
std::vector<std::string> include_patterns(fs::path& root) {
  // This pattern holds even without a .worktreeinclude: each early return below gives the list
  // with it still inside.
  std::vector<std::string> patterns = {"AGENTS.override.md"};
  beneath::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return patterns;
  beneath::Fd fd(::openat(dir.get(), ".worktreeinclude", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > INCLUDE_FILE_BYTES)
    return patterns;
  std::string text;
  char buf[16384];
  // The size is checked again while reading, as the file can grow after the fstat. The loop may
  // overshoot the cap by up to one buffer, and the test after it then ignores the whole file
  // instead of using a part.
  while (text.size() <= INCLUDE_FILE_BYTES) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return patterns;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.size() > INCLUDE_FILE_BYTES) return patterns;
  std::string_view rest = text;
  std::size_t taken = 0;
  // Only lines kept as patterns count towards the 200. Blank lines, comments and overlong lines
  // are passed over for free, and the built-in first pattern comes on top.
  while (!rest.empty() && taken < INCLUDE_PATTERNS_MAX) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // A last line without a newline has no `nl`, so the rest is emptied and the loop ends.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.size() > INCLUDE_LINE_BYTES) continue;
    std::string t(util::trim_unicode(line));
    if (t.empty() || t.starts_with('#')) continue;
    patterns.push_back(std::move(t));
    ++taken;
  }
  return patterns;
}

// Copies the files that pass two tests: they match a pattern of .worktreeinclude and the
// repository's own rules ignore them. Each test is one ls-files listing, and the overlap is
// copied. An untracked file that matches a pattern but isn't ignored is left out here;
// copy_local_changes brings it when the start is the working tree.
asio::awaitable<Copied> copy_included(const Source& repo, std::string checkout) {
  auto reading = runtime::run_blocking(include_patterns, fs::path(repo.root));
  std::vector<std::string> patterns = co_await std::move(reading);
  std::vector<std::string> args = {"ls-files", "--others", "--ignored", "-z"};
  // With --ignored, git lists the files the given exclude patterns match, so the patterns serve
  // here to choose files. Joined with "=" to the option, a pattern beginning with a dash stays a
  // value.
  for (const auto& p : patterns) args.push_back("--exclude=" + p);
  auto matching = repo.git(std::move(args), git::Mode::read, git::listing_limit());
  auto matched_r = co_await std::move(matching);
  if (!matched_r) co_return std::unexpected(matched_r.error().message);
  if (matched_r->cut) co_return std::unexpected(std::string(TOO_MANY_IGNORED));
  std::vector<std::string> matched = nul_names(matched_r->out, LIST_MAX);
  if (matched.empty()) co_return 0;
  // --directory folds a wholly ignored folder into one entry ending in a slash, which keeps this
  // listing short when such a folder holds thousands of files.
  auto ignoring = repo.git({"ls-files", "--others", "--ignored", "--exclude-standard", "--directory", "-z"},
                           git::Mode::read, git::listing_limit());
  auto ignored_r = co_await std::move(ignoring);
  if (!ignored_r) co_return std::unexpected(ignored_r.error().message);
  if (ignored_r->cut) co_return std::unexpected(std::string(TOO_MANY_IGNORED));
  // Read without LIST_MAX, since an entry dropped here would make a matched file look as if it
  // weren't ignored.
  std::vector<std::string> ignored = nul_names(ignored_r->out);
  std::vector<std::string> kept;
  for (auto& path : matched) {
    bool keep = false;
    // The entry ".env" keeps only ".env", while "build/" keeps "build/a.txt" and, thanks to its
    // slash, not "builder.txt".
    for (const auto& entry : ignored)
      if (entry == path || (entry.ends_with('/') && path.starts_with(entry))) {
        keep = true;
        break;
      }
    if (keep) kept.push_back(std::move(path));
  }
  const std::size_t count = kept.size();
  auto copying = runtime::run_blocking(copy_job, repo.root, std::move(checkout), std::move(kept));
  auto failed = co_await std::move(copying);
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return count;
}

bool write_marker(fs::path& file, std::string& bytes) { return !write_atomic(file, bytes); }

// A creation from its "creating" record until it is finished or undone. A
// request that goes in between (cancelled) leaves the undo to a task of its
// own, which holds the worktree lock until it is over.
class Unfinished {
 public:
  // Takes over the worktree lock along with the record, so that both can outlive the request if it
  // goes away midway.
  Unfinished(Engine& engine, util::AsyncMutex::Guard guard, Record record)
      : engine_(engine), guard_(std::move(guard)), record_(std::move(record)) {}
  Unfinished(const Unfinished&) = delete;
  Unfinished& operator=(const Unfinished&) = delete;
  // Runs on each way out of the creation, also when a cancelled coroutine is destroyed, and does
  // nothing once settled. A destructor can't wait, so the undo is spawned on the engine's
  // executor. If the engine itself is going away there is nothing to run it on, and the saved
  // "creating" record stays behind.
  ~Unfinished() {
    if (!armed_) return;
    if (auto engine = engine_.weak_from_this().lock())
      asio::co_spawn(engine->executor(), undo_later(engine, std::move(guard_), std::move(record_)),
                     asio::detached);
  }
  Record& record() { return record_; }
  // To be called once the "ready" record is saved, or just before an undo that the request waits
  // for itself; otherwise the destructor would start an undo as well.
  void settled() { armed_ = false; }

 private:
  // Static, with its own copies of everything, because the object is gone by the time it runs. The
  // shared pointer keeps the engine alive until the undo is over.
  static asio::awaitable<void> undo_later(std::shared_ptr<Engine> engine, util::AsyncMutex::Guard guard,
                                          Record record) {
    auto undoing = engine->worktrees().undo_creation(std::move(record));
    co_await std::move(undoing);
    guard.unlock();
  }

  Engine& engine_;
  util::AsyncMutex::Guard guard_;
  // A copy apart from the local `record` of worktree_create: a change an undo has to know of must
  // be made here too.
  Record record_;
  bool armed_ = true;
};

}  // namespace

// The record saved in place of the one with its id, or appended.
asio::awaitable<Result<void>> Worktrees::add_record(Record record) {
  // The whole registry is read, changed and written back, so two of these running at once could
  // lose one change. worktree_create calls it with the worktree lock held.
  auto loading = registry();
  Registry reg = co_await std::move(loading);
  auto it = std::find_if(reg.worktrees.begin(), reg.worktrees.end(),
                         [&](const Record& r) { return r.id == record.id; });
  if (it != reg.worktrees.end()) {
    *it = std::move(record);
  } else {
    reg.worktrees.push_back(std::move(record));
  }
  auto saving = save_registry(std::move(reg));
  co_return co_await std::move(saving);
}

asio::awaitable<Result<api::WorktreeCreateResponse>> Worktrees::worktree_create(
    api::WorktreeCreateRequest request) {
  // Held to the end of the request, setup script and pruning included, so creations run one at a
  // time. Once `unfinished` exists it owns the guard.
  auto guard = co_await mu_.lock();
  // A worktree made from a worktree reads that worktree's repository in its
  // checkout, which its chat writes: only while the checkout still points
  // at its repository.
  auto finding = worktree_of_workspace(request.workspace_id);
  auto parent = co_await std::move(finding);
  git::EnvList pinned;
  if (parent) {
    auto checking = runtime::run_blocking(
        [](fs::path& path, fs::path& repository) { return checked_checkout(path, repository); },
        fs::path(parent->path), fs::path(parent->repository));
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(refuse(std::string(BROKEN_CHECKOUT)));
    pinned = {{"GIT_DIR", checked->git_dir}, {"GIT_WORK_TREE", checked->path}};
  }
  constexpr std::string_view NO_REPO = "Worktrees need a project that is a git repository.";
  auto opening = engine_.git().required_repo(request.workspace_id, std::string(NO_REPO));
  auto first_r = co_await std::move(opening);
  Source repo{CO_TRY(std::move(first_r)), pinned};

  auto topping = repo.git({"rev-parse", "--show-toplevel"});
  auto top_r = co_await std::move(topping);
  auto top = CO_TRY(std::move(top_r));
  std::string top_text = top.text();
  // Compared by canonical path, since git may print the folder with its links resolved while the
  // workspace keeps the path it was opened by. Both a failed git run and a subfolder of a
  // repository are refused after this.
  auto comparing = runtime::run_blocking(same_folder, repo.root, std::move(top_text));
  const bool same = co_await std::move(comparing);
  if (!top.ok || !same)
    co_return std::unexpected(refuse("Worktrees need the project folder to be the repository's top folder."));
  // With no commit yet there is nothing a detached checkout could stand at.
  if (!repo.status.oid)
    co_return std::unexpected(refuse("Commit once before starting a chat in a worktree."));

  std::string source_workspace_id, repository;
  // A worktree made from a worktree is recorded under the original project, so such chains stay
  // flat. Only source_root, set below, names the folder its files really came from.
  if (parent) {
    source_workspace_id = parent->source_workspace_id;
    repository = parent->repository;
  } else {
    auto looking = engine_.workspaces().workspace(request.workspace_id);
    auto ws_r = co_await std::move(looking);
    auto ws = CO_TRY(std::move(ws_r));
    source_workspace_id = ws->id();
    repository = lossy_utf8(ws->root().native());
  }

  auto reading = stored_settings();
  const StoredSettings settings = co_await std::move(reading);
  api::WorktreeCreateResponse response;
  auto step = [&](std::string name, std::string status, std::optional<std::string> detail) {
    response.steps.push_back(
        {.step = std::move(name), .status = std::move(status), .detail = std::move(detail)});
  };

  // A start from the working tree uses the local HEAD, which a fetch doesn't move, so it goes
  // without one. For the other starts a failed fetch is only noted as a step, and the creation
  // goes on with the refs at hand.
  if (settings.fetch_before_worktree && request.start != api::WorktreeStart::working_tree) {
    if (auto remote = repo.push_remote(); !remote) {
      step("fetch", "skipped", "No remote to fetch from");
    } else {
      auto pathing = engine_.git().host_path();
      std::string path = co_await std::move(pathing);
      // BatchMode makes ssh fail at once instead of asking for a password or a host key that
      // nobody is there to answer.
      git::EnvList env = {{"PATH", path}, {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes"}};
      auto fetching = repo.run({"fetch", "--quiet", "--no-tags", "--", *remote}, std::move(env), std::nullopt,
                               FETCH_TIMEOUT);
      auto fetched = co_await std::move(fetching);
      if (!fetched) {
        step("fetch", "skipped", "Couldn’t fetch the latest changes in time; continuing without updating");
      } else if (!fetched->ok) {
        step("fetch", "skipped",
             fmt::format("Couldn’t fetch the latest changes; continuing without updating ({})",
                         git::first_error(fetched->output())));
      } else {
        step("fetch", "done", std::nullopt);
      }
    }
  }
  // Opened again so that starting_point sees the refs the fetch may have moved, with the same
  // pinned variables as before.
  auto reopening = engine_.git().required_repo(request.workspace_id, std::string(NO_REPO));
  auto second_r = co_await std::move(reopening);
  repo = Source{CO_TRY(std::move(second_r)), pinned};

  auto choosing = starting_point(repo, request);
  auto start_r = co_await std::move(choosing);
  Start start = CO_TRY(std::move(start_r));

  auto rooting = worktree_root();
  fs::path root = co_await std::move(rooting);
  auto making = runtime::run_blocking(
      [](fs::path& root) {
        std::error_code ec;
        fs::create_directories(root, ec);
        return ec;
      },
      root);
  if (auto ec = co_await std::move(making))
    co_return std::unexpected(
        refuse(fmt::format("Couldn't create the worktree folder {}: {}.", lossy_utf8(root.native()),
                           error::os_error_text(ec.value()))));
  auto reserving = runtime::run_blocking(reserve, root);
  auto reserved_r = co_await std::move(reserving);
  if (!reserved_r)
    co_return std::unexpected(refuse("Couldn't reserve a folder for the worktree. Try again."));
  fs::path folder = std::move(*reserved_r);
  const std::string id = util::new_id("wt");
  std::string project = lossy_utf8(fs::path(repo.root).filename().native());
  // The filename is empty when the root is "/", and the checkout would then be the reserved folder
  // itself.
  if (project.empty()) project = "project";
  // The reserved folder is the checkout's parent, such as <root>/ab12/project. git makes the inner
  // folder itself, and the marker file sits beside the checkout, where it doesn't show up as an
  // untracked file.
  const fs::path checkout = folder / project;
  const std::string checkout_text = lossy_utf8(checkout.native());

  Record record{.id = id,
                .name = lossy_utf8(folder.filename().native()),
                .path = checkout_text,
                .workspace_id = "",
                .source_workspace_id = source_workspace_id,
                .source_root = repo.root,
                .repository = repository,
                .starting_point = start.label,
                .created_at_ms = util::now_ms(),
                .state = std::string(CREATING),
                .head = start.commit,
                .environment = request.environment};
  // Registered before git makes the checkout: a crash or a cancel from here
  // on leaves a record by which the checkout is undone. Each save runs to
  // its end, so no save job outlives the request to race the undo's.
  auto registering = util::run_to_end(add_record(record));
  auto registered = co_await std::move(registering);
  if (!registered) {
    // git hasn't run yet and no record was saved, so removing the reserved folder is all there is
    // to undo.
    auto dropping = runtime::run_blocking([](fs::path& f) { return util::remove_tree(f); }, fs::path(folder));
    (void)co_await std::move(dropping);
    co_return std::unexpected(std::move(registered).error());
  }
  // From here on, leaving without settled() undoes the creation. `guard` is moved from and must
  // not be used again.
  Unfinished unfinished(engine_, std::move(guard), record);
  // Disarms first, so that the destructor doesn't undo a second time, then waits for the undo so
  // that the error is answered only after the clean-up.
  auto undo = [&]() -> asio::awaitable<void> {
    unfinished.settled();
    auto undoing = util::run_to_end(undo_creation(unfinished.record()));
    co_await std::move(undoing);
  };

  auto marking = runtime::run_blocking(write_marker, folder / MARKER_FILE, json_marker(id, repo.root));
  (void)co_await std::move(marking);

  // --detach makes no branch, so the start may be a branch already checked out elsewhere, which
  // git would otherwise refuse.
  auto adding =
      repo.run({"worktree", "add", "--detach", "--quiet", "--end-of-options", checkout_text, start.commit},
               {}, std::nullopt, ADD_TIMEOUT, git::Mode::change);
  auto added = co_await std::move(adding);
  if (!added || !added->ok) {
    auto undoing = undo();
    co_await std::move(undoing);
    // Two kinds of failure: git ran and refused, which is answered with its own words, or it
    // couldn't be run to its end, which passes the runner's error on.
    if (added)
      co_return std::unexpected(
          refuse_with(fmt::format("Couldn't create the worktree: {}", git::first_error(added->output())),
                      "git", added->output()));
    co_return std::unexpected(std::move(added).error());
  }
  step("checkout", "done", start.label);
  util::pause_point("worktree.create.added");

  // Starts as a success with no files, so the sum below works for starts that copy no local
  // changes. A failure of either copy is reported as a step and doesn't undo the worktree.
  Copied local = std::size_t{0};
  if (request.start == api::WorktreeStart::working_tree) {
    auto copying = copy_local_changes(repo, checkout_text);
    local = co_await std::move(copying);
  }
  auto including = copy_included(repo, checkout_text);
  Copied included = co_await std::move(including);
  if (!local) {
    step("copy", "failed", local.error());
  } else if (!included) {
    step("copy", "failed", included.error());
  } else if (*local + *included > 0) {
    // The sum counts new and ignored files handed to the copy, not files changed by the patches.
    // With none, no "copy" step is added.
    step("copy", "done", fmt::format("{} copied", plural(*local + *included, "file")));
  }

  auto hiding = engine_.workspaces().open_hidden_workspace(checkout);
  auto hidden_r = co_await std::move(hiding);
  if (!hidden_r) {
    auto undoing = undo();
    co_await std::move(undoing);
    co_return std::unexpected(std::move(hidden_r).error());
  }
  const api::WorkspaceInfo hidden = std::move(*hidden_r);
  // Set before the "ready" save, so that an undo after a failed save knows the workspace that was
  // opened.
  unfinished.record().workspace_id = hidden.workspace_id;

  record.path = hidden.root_path;
  record.workspace_id = hidden.workspace_id;
  record.state = "ready";
  // Same id as the "creating" record, so add_record replaces that one and the registry keeps a
  // single entry.
  auto finishing = util::run_to_end(add_record(record));
  auto finished = co_await std::move(finishing);
  if (!finished) {
    auto undoing = undo();
    co_await std::move(undoing);
    co_return std::unexpected(std::move(finished).error());
  }
  // The worktree is kept from here on: a failed or cancelled setup script becomes a step in the
  // answer, not an undo.
  unfinished.settled();
  util::pause_point("worktree.create.saved");

  if (request.environment) {
    // The top project's file, read once: what is checked is what runs.
    auto reading_env = runtime::run_blocking(
        [](fs::path& root, std::string& file) { return read_listed_environment(root, file); },
        fs::path(repository), *request.environment);
    auto read = co_await std::move(reading_env);
    if (!read) {
      step("setup", "failed", fmt::format("{} wasn't found", *request.environment));
    } else if (read->environment.problem) {
      step("setup", "failed", *read->environment.problem);
    } else if (!read->environment.setup) {
      // The tests go from the file being absent, through a problem in it and no script for this
      // platform, to the digest of the very content read above. The script starts only when all of
      // them pass.
      step("setup", "skipped", "No setup script for this platform");
    } else if (auto asking = script_allowed(repository, *request.environment, read->digest, true);
               !co_await std::move(asking)) {
      step("setup", "failed",
           fmt::format("The environment file {} was changed by an agent run; review it and choose the "
                       "environment again before its setup script runs.",
                       *request.environment));
    } else {
      auto pathing = engine_.git().host_path();
      std::string path = co_await std::move(pathing);
      auto running =
          run_script(*read->environment.setup, checkout, repo.root, std::move(path), setup_limit());
      // The worktree is kept by now: a cancel stops the script (its group is
      // killed) and the answer says so.
      auto waiting = runtime::unless_stopped(std::move(running));
      std::optional<ScriptRun> run = co_await std::move(waiting);
      if (!run) {
        step("setup", "cancelled", *request.environment);
      } else {
        step("setup", run->ok ? "done" : "failed", *request.environment);
        response.setup_output = std::move(run->output);
      }
    }
  }
  auto asking = runtime::stop_asked();
  const bool stopped = co_await std::move(asking);
  // Pruning waits on git: a stopped request leaves it to the next create.
  if (settings.auto_cleanup && !stopped) {
    // At least one is kept even when the setting is 0, and the id of the new worktree is passed so
    // that it isn't a candidate.
    auto pruning = prune_worktrees(id, std::max<std::uint32_t>(settings.keep_count, 1));
    response.pruned = co_await std::move(pruning);
  }
  auto describing = worktree_info(std::move(record));
  response.worktree = co_await std::move(describing);
  co_return response;
}

asio::awaitable<std::vector<std::string>> Worktrees::prune_worktrees(std::string keep_id,
                                                                     std::uint32_t keep) {
  // Removes the oldest "ready" worktrees beyond `keep`. With 12 ready and 10 to keep, the two
  // oldest become candidates. Records still "creating" are neither counted nor touched.
  auto reading = registry();
  Registry reg = co_await std::move(reading);
  std::vector<Record> ready;
  for (auto& r : reg.worktrees)
    if (r.state == "ready") ready.push_back(r);
  std::stable_sort(ready.begin(), ready.end(),
                   [](const Record& a, const Record& b) { return a.created_at_ms > b.created_at_ms; });
  std::vector<Record> candidates;
  if (ready.size() > keep) {
    std::size_t excess = ready.size() - keep;
    // Sorted newest first, so walking from the back meets the oldest first. Skipping `keep_id`
    // doesn't use up the excess: the next older one is taken in its place.
    for (auto it = ready.rbegin(); it != ready.rend() && candidates.size() < excess; ++it)
      if (it->id != keep_id) candidates.push_back(*it);
  }
  if (candidates.size() > PRUNE_MAX) candidates.resize(PRUNE_MAX);
  std::vector<std::string> pruned;
  for (auto& c : candidates) {
    // A worktree whose chat is running is passed over and not replaced by another, so more than
    // `keep` can remain until a later creation.
    auto asking = worktree_chat_running(c.workspace_id);
    if (co_await std::move(asking)) continue;
    // Copied first, as `c` is moved into the removal. A removal that fails leaves its id out of
    // the answer, and the loop goes on.
    std::string cid = c.id;
    auto removing = remove_worktree(std::move(c), true);
    auto removed = co_await std::move(removing);
    if (removed) pruned.push_back(std::move(cid));
  }
  co_return pruned;
}

}  // namespace tarn_engine::worktrees
