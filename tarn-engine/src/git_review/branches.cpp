// "git.branches", "git.checkout" and "git.create_branch".
#include "tarn-engine/src/git_review/branches.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/git/git.hpp"
#include "tarn-engine/src/git/message.hpp"
#include "tarn-engine/src/git/repo.hpp"
#include "tarn-engine/src/runtime/request_root.hpp"
#include "tarn-engine/src/runtime/shield.hpp"
#include "tarn-engine/src/util/text.hpp"
#include "tarn-engine/src/worktrees/worktrees.hpp"

namespace tarn_engine::git_review {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
namespace fs = std::filesystem;
using git::refuse;
using git::Repo;

namespace {

// Caps the local and remote matches of a search together.
constexpr std::size_t SEARCH_SHOWN = 20;
constexpr std::size_t LOCAL_LOOKED_AT = 100;
constexpr auto SWITCH_TIMEOUT = std::chrono::seconds(120);

using util::trim;

std::string lower(std::string_view s) {
  // Ill-formed bytes read as U+FFFD, as the branch names are shown.
  return util::unicode_lower(tarn_domain::json::valid_utf8(s) ? std::string(s)
                                                              : tarn_domain::json::lossy_utf8(s));
}

// Blank lines are passed on too, a carriage return before the line end is dropped, and a last line
// without a newline still counts. The views point into `text`.
template <typename F>
void each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// A path that cannot be resolved, such as a deleted worktree folder, is compared as it was given.
fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// `worktree` is filled just for a branch checked out in a worktree other than the request's own.
struct LocalEntry {
  std::string name;
  std::optional<std::string> worktree;
};

// For "origin/feature/x" the short name is "feature/x", the name a local branch would take, and
// the full name keeps the remote.
struct RemoteEntry {
  std::string short_name;
  std::string full_name;
};

api::GitBranch local_branch(const LocalEntry& e) {
  return {.name = e.name, .remote = {}, .worktree = e.worktree};
}

}  // namespace

// Each word of the query must occur somewhere in the name, in any order and without regard to
// case: "log fix" matches "bugfix/Login". A blank query matches every name.
bool matches_query(std::string_view name, std::string_view query) {
  const std::string n = lower(name);
  const std::string q = lower(query);
  std::string_view rest = q;
  while (!rest.empty()) {
    rest = util::trim_start(rest);
    std::size_t end = 0;
    while (end < rest.size() && !util::ascii_space(rest[end])) ++end;
    if (end == 0) break;
    if (n.find(rest.substr(0, end)) == std::string::npos) return false;
    rest.remove_prefix(end);
  }
  return true;
}

// Gives an empty string when git could not be run, so that a missing hash does not spoil a switch
// that worked.
asio::awaitable<std::string> short_head(const Repo& repo) {
  auto running = repo.git({"rev-parse", "--short", "HEAD"});
  auto ran = co_await std::move(running);
  co_return ran ? ran->text() : std::string();
}

// Sorts git's output into three refusals by its wording: local changes in the way ("blocked"), a
// branch in use elsewhere ("worktree"), and the rest ("git"). The tests therefore depend on git's
// English messages.
error::EngineError checkout_refusal(std::string_view output, std::string_view branch) {
  const std::string tail = git::tail(output, 4000);
  if (output.find("would be overwritten by checkout") != std::string_view::npos ||
      output.find("would be overwritten by switch") != std::string_view::npos) {
    std::vector<std::string> paths;
    bool in_list = false;
    // The file names are the tab-indented lines under the heading; the first line without a tab
    // ends the list, and another heading opens it again. A heading, two tabbed names and
    // "Aborting" give "2 files".
    each_line(output, [&](std::string_view line) {
      if (line.find("would be overwritten by") != std::string_view::npos) {
        in_list = true;
      } else if (in_list) {
        if (line.starts_with('\t'))
          paths.emplace_back(trim(line.substr(1)));
        else
          in_list = false;
      }
    });
    const std::string count = paths.size() == 1 ? "1 file" : fmt::format("{} files", paths.size());
    return refuse(fmt::format("Your changes to {} would be overwritten by checkout.", count))
        .with_details(nlohmann::json{{"kind", "blocked"}, {"paths", paths}, {"output", tail}});
  }
  std::optional<std::string_view> in_use;
  each_line(output, [&](std::string_view line) {
    if (!in_use && (line.find("already checked out at") != std::string_view::npos ||
                    line.find("already used by worktree at") != std::string_view::npos))
      in_use = line;
  });
  if (in_use) {
    // The folder follows the last " at ": a line ending in "already checked out at '/w/dev'" gives
    // /w/dev once the quotes are off.
    if (auto at = in_use->rfind(" at "); at != std::string_view::npos) {
      std::string_view path = trim(in_use->substr(at + 4));
      while (!path.empty() && (path.front() == '\'' || path.front() == '"')) path.remove_prefix(1);
      while (!path.empty() && (path.back() == '\'' || path.back() == '"')) path.remove_suffix(1);
      return refuse(fmt::format("This branch is already checked out at {}.", path))
          .with_details(nlohmann::json{{"kind", "worktree"}, {"path", path}, {"output", tail}});
    }
  }
  return refuse(fmt::format("Failed to switch branch: {}", git::first_error(output)))
      .with_details(
          nlohmann::json{{"kind", "git"}, {"branch", git::truncate(branch, 200)}, {"output", tail}});
}

}  // namespace tarn_engine::git_review

namespace tarn_engine::git {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
namespace fs = std::filesystem;
using git_review::short_head;

// With a query, lists matching local branches and then remote ones that have no local branch.
// Without one, lists just local branches, the default and the current first and then the most
// recent. A folder without a repository gets an answer, not an error.
asio::awaitable<Result<api::GitBranchesResponse>> Git::git_branches(api::GitBranchesRequest request) {
  api::GitBranchesResponse answer;
  const std::string query(request.query ? git_review::trim(*request.query) : std::string_view());
  auto reading = engine_.worktrees().git_settings();
  auto settings = co_await std::move(reading);
  if (settings) answer.prefix = settings->branch_prefix;
  auto opening = repo(request.workspace_id);
  auto opened = co_await std::move(opening);
  auto maybe = CO_TRY(std::move(opened));
  if (!maybe) co_return answer;
  const Repo& r = *maybe;
  // Resolved as the listed worktree paths are, so that a link in either path does not make this
  // worktree look like another.
  const fs::path root = git_review::canonical_or(r.root);

  // Newest commits come first, and the caps below count on that order. The NUL keeps the ref apart
  // from a path that may hold spaces.
  auto listing = r.git({"for-each-ref", "--sort=-committerdate", "--format=%(refname)%00%(worktreepath)",
                        "refs/heads/", "refs/remotes/"},
                       git::Mode::read, git::listing_limit());
  auto listed_r = co_await std::move(listing);
  auto listed = CO_TRY(std::move(listed_r));
  // A cut list could lack any branch, so it is refused rather than shown in part.
  if (listed.cut) co_return std::unexpected(refuse("There are too many branches to list here."));
  const std::string text = listed.text();
  std::vector<git_review::LocalEntry> locals;
  std::vector<git_review::RemoteEntry> remotes;
  git_review::each_line(text, [&](std::string_view line) {
    // A plain walk: GCC 12 misjudges the bound of find() inlined here.
    std::size_t z = 0;
    while (z < line.size() && line[z] != '\0') ++z;
    std::string_view ref = line.substr(0, z);
    std::string_view where = z < line.size() ? line.substr(z + 1) : std::string_view();
    // "refs/heads/" is 11 bytes long, so shorter refs cannot match and the cuts below stay in
    // range.
    if (ref.size() < 11) return;
    if (ref.starts_with("refs/heads/")) {
      git_review::LocalEntry e{.name = std::string(ref.substr(11)), .worktree = {}};
      if (!where.empty() && git_review::canonical_or(fs::path(std::string(where))) != root)
        e.worktree = tarn_domain::json::lossy_utf8(where);
      locals.push_back(std::move(e));
      return;
    }
    if (ref.size() >= 13 && ref.starts_with("refs/remotes/") && !r.remotes.empty()) {
      std::string_view rest = ref.substr(13);
      // A remote's HEAD stands for another of its branches, so it would be a repeat.
      if (rest.size() > 4 && rest.ends_with("/HEAD")) return;
      // A remote's name may itself hold a slash, so the known remotes decide where it ends, not
      // the first slash.
      for (const auto& [name, url] : r.remotes)
        if (rest.size() > name.size() && rest.starts_with(name) && rest[name.size()] == '/') {
          remotes.push_back({std::string(rest.substr(name.size() + 1)), std::string(rest)});
          return;
        }
    }
  });

  answer.repository = true;
  answer.current = r.status.head;
  answer.default_branch = r.default_branch();
  if (r.status.oid) answer.head = r.status.oid->substr(0, 7);
  answer.unborn = !r.status.oid;
  answer.uncommitted = static_cast<std::uint32_t>(r.status.changes.size());

  if (!query.empty()) {
    for (const auto& e : locals) {
      if (answer.branches.size() >= git_review::SEARCH_SHOWN) break;
      if (git_review::matches_query(e.name, query)) answer.branches.push_back(git_review::local_branch(e));
    }
    // The sets hold views of names in `locals` and `remotes`, which must not change from here on.
    std::unordered_set<std::string_view> local_names;
    for (const auto& e : locals) local_names.insert(e.name);
    std::unordered_set<std::string_view> offered;
    for (const auto& e : remotes) {
      if (answer.branches.size() >= git_review::SEARCH_SHOWN) break;
      // With a local "main", "origin/main" is passed over. When "origin/dev" and "fork/dev" both
      // match, the one with the newer commit is offered. Matching the full name lets a search for
      // a remote's name find its branches.
      if (local_names.contains(e.short_name) || !git_review::matches_query(e.full_name, query) ||
          offered.contains(e.short_name))
        continue;
      offered.insert(e.short_name);
      answer.branches.push_back({.name = e.short_name, .remote = e.full_name, .worktree = {}});
    }
    co_return answer;
  }

  std::unordered_set<std::string_view> listed_names;
  auto add = [&](const git_review::LocalEntry& e) {
    if (listed_names.insert(e.name).second) answer.branches.push_back(git_review::local_branch(e));
  };
  // Added ahead of the rest, so that they are listed even when older than the first 100. A default
  // branch with no local copy is left out.
  for (const auto& wanted : {answer.default_branch, answer.current}) {
    if (!wanted) continue;
    for (const auto& e : locals)
      if (e.name == *wanted) {
        add(e);
        break;
      }
  }
  // The cap counts the branches looked at, not those added, so at most 102 are listed: 100 and the
  // two above.
  for (std::size_t i = 0; i < locals.size() && i < git_review::LOCAL_LOOKED_AT; ++i) add(locals[i]);
  co_return answer;
}

namespace {

// A switch that has begun changes refs: it runs to its end, with the read of
// the head it leaves, whatever cancel comes meanwhile, and the request
// answers with them.
struct Switched {
  Result<Out> ran;
  std::string head;
};

// The head is read in the same coroutine as the switch, so that `run_to_end` covers both; it stays
// empty when the switch failed. `r` is held by reference and must outlive the run.
asio::awaitable<Switched> switch_whole(const Repo& r, asio::awaitable<Result<Out>> switching) {
  auto ran = co_await std::move(switching);
  std::string head;
  if (ran && ran->ok) {
    auto heading = short_head(r);
    head = co_await std::move(heading);
  }
  co_return Switched{std::move(ran), std::move(head)};
}

}  // namespace

// Tries the name as a local branch, then as a branch of exactly one remote, then as any commit.
// The refusals made before the switch leave the repository as it was.
asio::awaitable<Result<api::GitCheckoutResponse>> Git::git_checkout(api::GitCheckoutRequest request) {
  auto locking = locked_repo(request.workspace_id);
  auto locked_r = co_await std::move(locking);
  auto locked = CO_TRY(std::move(locked_r));
  const Repo& r = locked.repo;
  const std::string b(git_review::trim(request.branch));
  const auto invalid = [&] { return refuse(fmt::format("“{}” isn't a valid branch name.", b)); };
  if (!plausible_branch(b)) co_return std::unexpected(invalid());
  // The prefix keeps a name with a leading dash from being read as an option.
  auto checking = r.git({"check-ref-format", "refs/heads/" + b});
  auto checked = co_await std::move(checking);
  if (!checked || !checked->ok) co_return std::unexpected(invalid());
  if (r.operation)
    co_return std::unexpected(refuse(fmt::format(
        "A {} is in progress. Finish or stop it in a terminal, then switch branches.", *r.operation)));

  api::GitCheckoutResponse answer;
  if (r.status.head == b) {
    answer.branch = b;
    auto heading = short_head(r);
    answer.head = co_await std::move(heading);
    co_return answer;
  }
  std::vector<std::string> args;
  // With --no-guess, git does not pick a remote branch by itself; the choice is made here, and a
  // local branch wins over a remote one.
  if (r.has_ref("refs/heads/" + b)) {
    args = {"switch", "--no-guess", "--end-of-options", b};
    answer.branch = b;
  } else {
    std::vector<std::string> found;
    for (const auto& [name, url] : r.remotes)
      if (r.has_ref("refs/remotes/" + name + "/" + b)) found.push_back(name + "/" + b);
    if (found.size() > 1)
      co_return std::unexpected(refuse(fmt::format("Branch '{}' exists on multiple remotes.", b)));
    if (found.size() == 1) {
      // The new name is the value of --create: nothing may come between.
      args = {"switch", "--no-guess", "--track", "--create", b, "--end-of-options", found.front()};
      answer.branch = b;
      answer.tracking = found.front();
      answer.created = true;
    } else {
      // The suffix turns a tag into its commit. The switch then gets the hash, detached, and the
      // answer's `branch` stays unset.
      auto resolving = r.git({"rev-parse", "--verify", "--quiet", b + "^{commit}"});
      auto resolved_r = co_await std::move(resolving);
      auto resolved = CO_TRY(std::move(resolved_r));
      if (!resolved.ok)
        co_return std::unexpected(refuse(fmt::format("There's no branch or commit named “{}”.", b)));
      args = {"switch", "--detach", "--end-of-options", resolved.text()};
    }
  }
  auto keeping = runtime::kept();
  co_await std::move(keeping);
  auto switching = util::run_to_end(switch_whole(
      r, r.run(std::move(args), {}, std::nullopt, git_review::SWITCH_TIMEOUT, git::Mode::change)));
  Switched done = co_await std::move(switching);
  auto switched = CO_TRY(std::move(done.ran));
  if (!switched.ok) co_return std::unexpected(git_review::checkout_refusal(switched.output(), b));
  answer.head = std::move(done.head);
  co_return answer;
}

asio::awaitable<Result<api::GitCheckoutResponse>> Git::git_create_branch(
    api::GitCreateBranchRequest request) {
  auto locking = locked_repo(request.workspace_id);
  auto locked_r = co_await std::move(locking);
  auto locked = CO_TRY(std::move(locked_r));
  const Repo& r = locked.repo;
  std::string n(git_review::trim(request.name));
  if ((n.size() > 12 && n.starts_with("refs/remotes/")) || n.starts_with("refs/tags/"))
    co_return std::unexpected(refuse("Only local branches can be created."));
  // A full ref is accepted: "refs/heads/x" becomes "x". The bare prefix becomes an empty name,
  // which goes on to the check below.
  if (n.size() > 10 && n.starts_with("refs/heads/")) n.erase(0, 11);
  if (n.ends_with('/')) co_return std::unexpected(refuse("Branch name cannot end with “/”."));
  auto checking = r.valid_branch(n);
  if (!co_await std::move(checking))
    co_return std::unexpected(refuse(fmt::format("“{}” isn't a valid branch name.", n)));
  if (r.has_ref("refs/heads/" + n)) co_return std::unexpected(refuse("Branch already exists."));
  if (!r.status.oid) co_return std::unexpected(refuse("Commit changes to create and checkout a new branch."));
  if (r.operation)
    co_return std::unexpected(
        refuse(fmt::format("A {} is in progress. Finish or stop it in a terminal first.", *r.operation)));
  // The name is the value of --create: nothing may come between.
  auto keeping = runtime::kept();
  co_await std::move(keeping);
  // No starting point is given, so the branch begins at HEAD and uncommitted changes stay in the
  // working tree.
  auto switching =
      util::run_to_end(switch_whole(r, r.git({"switch", "--no-guess", "--create", n}, git::Mode::change)));
  Switched done = co_await std::move(switching);
  auto switched = CO_TRY(std::move(done.ran));
  if (!switched.ok) {
    const std::string output = switched.output();
    co_return std::unexpected(
        refuse_with(fmt::format("Failed to create branch: {}", first_error(output)), "branch", output));
  }
  co_return api::GitCheckoutResponse{
      .branch = n, .head = std::move(done.head), .tracking = {}, .created = true};
}

}  // namespace tarn_engine::git
