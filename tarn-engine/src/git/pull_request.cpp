/*
 * Decides whether the current branch can become a pull request and opens it through the gh command
 * line tool. readiness walks through its checks and reports the first obstacle as a blocker inside
 * a successful answer; errors are kept for steps that couldn't be carried out. github_pr_prepare
 * returns that answer as it is. github_pr_create takes the git lock, runs the same checks again,
 * adds its own on the request and then calls gh. Addresses that come back from gh count only when
 * pull_url ties them to the expected repository.
 */
#include "tarn-engine/src/git/pull_request.hpp"

#include "domain/json/utf8.hpp"
#include "domain/json/value.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/git/git.hpp"
#include "tarn-engine/src/git/repo.hpp"
#include "tarn-engine/src/github/gh.hpp"
#include "tarn-engine/src/github/github.hpp"
#include "tarn-engine/src/github/names.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::git {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using error::EngineError;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Applies to each gh call by itself, so one readiness check can wait for it more than once.
constexpr auto GH_TIMEOUT = 60s;
// Counted in bytes, so a title in a script with multi-byte characters reaches the limit with fewer
// characters.
constexpr std::size_t MOST_TITLE_BYTES = 256;
constexpr std::size_t MOST_BODY_BYTES = 60'000;

using util::trim;

using util::ascii_lower;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Keeps what `info` has gathered so far, so a blocked answer can still name the repository, branch
// and login.
api::GithubPrInfo blocked(api::GithubPrInfo info, std::string blocker, std::string reason) {
  info.blocker = std::move(blocker);
  info.reason = std::move(reason);
  return info;
}

// Reads {"defaultBranchRef": {"name": "main"}} as "main". Any other shape gives nothing, and
// readiness then falls back to what the local repository knows.
std::optional<std::string> default_branch_of(std::string_view out) {
  auto value = tarn_domain::json::read_value(out);
  if (!value || !value->is_object()) return std::nullopt;
  auto ref = value->find("defaultBranchRef");
  if (ref == value->end() || !ref->is_object()) return std::nullopt;
  auto name = ref->find("name");
  if (name == ref->end() || !name->is_string() || !plausible_branch(name->get<std::string>()))
    return std::nullopt;
  return name->get<std::string>();
}

// The open pull request `gh pr list` names, when it is one of `full_name`.
std::optional<api::GithubPullRequest> listed_pull(std::string_view out, std::string_view full_name) {
  auto value = tarn_domain::json::read_value(out);
  if (!value || !value->is_array() || value->empty()) return std::nullopt;
  const json& first = value->front();
  if (!first.is_object()) return std::nullopt;
  auto url = first.find("url");
  // Without an address in the expected repository the entry is ignored, as if no pull request were
  // open.
  if (url == first.end() || !url->is_string() || !pull_url(url->get<std::string>(), full_name))
    return std::nullopt;
  api::GithubPullRequest pull{.url = url->get<std::string>()};
  // The JSON library stores signed and unsigned integers as different types, so both are handled.
  // A missing or negative number leaves the field at its default.
  if (auto number = first.find("number"); number != first.end()) {
    if (number->is_number_unsigned())
      pull.number = static_cast<std::uint32_t>(number->get<std::uint64_t>());
    else if (number->is_number_integer() && number->get<std::int64_t>() >= 0)
      pull.number = static_cast<std::uint32_t>(number->get<std::int64_t>());
  }
  auto draft = first.find("isDraft");
  pull.draft = draft != first.end() && draft->is_boolean() && draft->get<bool>();
  return pull;
}

// Returns the first line that is an address and nothing else once trimmed, so other output around
// it does no harm.
std::optional<std::string> address_in(std::string_view text, std::string_view full_name) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    if (pull_url(line, full_name)) return std::string(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// The readiness checks in order; the first that fails ends them.
asio::awaitable<Result<api::GithubPrInfo>> readiness(Engine& engine, std::string workspace_id) {
  auto opening = engine.git().repo(std::move(workspace_id));
  auto opened = co_await std::move(opening);
  // A failure to read the repository returns here as an error. A project without a repository is a
  // normal answer and becomes a blocker below.
  auto maybe = CO_TRY(std::move(opened));
  api::GithubPrInfo info;
  if (!maybe) co_return blocked(std::move(info), "not_github", "This project isn't a git repository.");
  const Repo& r = *maybe;
  auto full_name = r.github();
  if (!full_name) {
    auto remote = r.push_remote();
    co_return blocked(std::move(info), "not_github",
                      remote ? "Pull requests need a GitHub remote, and " + *remote + " isn't on " +
                                   std::string(github::WEB_HOST) + "."
                             : "Pull requests need a GitHub remote, and this repository has none.");
  }
  // Filled in before the remaining checks, so their blocked answers carry both; github_pr_create
  // relies on them too.
  info.repo = *full_name;
  info.head = r.status.head;

  github::GitHub& gh = engine.github();
  auto program = gh.gh_binary();
  if (!program)
    co_return blocked(
        std::move(info), "install_gh",
        "Install the GitHub CLI to open pull requests (brew install gh), then sign in with gh auth "
        "login.");
  auto signing = gh.gh_login();
  auto login = co_await std::move(signing);
  if (!login)
    co_return blocked(std::move(info), "sign_in",
                      "Sign in to GitHub first: run gh auth login in a terminal.");
  info.login = std::move(*login);

  // Has to come before the next step, which reads the branch name without a test.
  if (!r.status.head)
    co_return blocked(std::move(info), "detached",
                      "HEAD is detached. Commit to a branch to open a pull request.");
  const std::string branch = *r.status.head;
  if (r.operation)
    co_return blocked(std::move(info), "operation",
                      "A " + *r.operation + " is in progress. Finish it in a terminal first.");

  auto viewing =
      github::gh_output(GH_TIMEOUT, *program, {"repo", "view", *full_name, "--json", "defaultBranchRef"},
                        std::filesystem::path(r.root));
  auto viewed = co_await std::move(viewing);
  auto view = CO_TRY(std::move(viewed));
  // The exit status isn't looked at: when gh fails, its output doesn't parse and the local default
  // branch is used.
  info.base = default_branch_of(view.out);
  if (!info.base) info.base = r.default_branch();

  const auto push_remote = r.push_remote();
  // The branch may have another name on the remote. If local "fix" tracks "fix-2" on the push
  // remote, "fix-2" is looked up; if it tracks a branch on some other remote, "fix" is.
  const std::string lookup =
      r.upstream && push_remote && r.upstream->first == *push_remote ? r.upstream->second : branch;
  std::optional<std::string> base_ref;
  if (info.base) {
    if (*info.base == branch)
      co_return blocked(
          std::move(info), "default_branch",
          "You're on " + branch + ", the default branch. Commit to a new branch to open a pull request.");
    // When the base has no ref here, the commits aren't counted, and the check for an empty branch
    // further down is skipped.
    base_ref = r.base_ref(*info.base);
    if (base_ref && r.status.oid) {
      auto counting = r.count({"rev-list", "--count", *base_ref + "..HEAD"});
      info.commits = co_await std::move(counting);
    }
  }
  // True when an upstream exists and nothing is ahead of it. It is no blocker here: the answer can
  // be ready and not pushed, and github_pr_create refuses that case.
  info.pushed = r.upstream && r.status.upstream && r.status.ahead == 0;

  auto listing = github::gh_output(GH_TIMEOUT, *program,
                                   {"pr", "list", "--repo=" + *full_name, "--head=" + lookup, "--state=open",
                                    "--json=number,url,isDraft", "--limit=1"},
                                   std::filesystem::path(r.root));
  auto listed = co_await std::move(listing);
  auto list = CO_TRY(std::move(listed));
  // A failed listing doesn't stop the checks. If a pull request does exist, gh refuses to create
  // another, and github_pr_create puts that into words.
  if (list.ok)
    if (auto pull = listed_pull(list.out, *full_name)) {
      info.existing = std::move(*pull);
      co_return blocked(std::move(info), "exists", "A pull request is already open for " + branch + ".");
    }
  // Comes after the search for an open pull request, so that one is reported even when no commits
  // are left to add.
  if (info.commits == 0 && base_ref)
    co_return blocked(
        std::move(info), "no_commits",
        branch + " has no commits that " + *info.base + " doesn't have. Commit something first.");
  info.ready = true;
  co_return info;
}

}  // namespace

// With `full_name` "owner/repo", an address on the GitHub host that goes on with
// "Owner/Repo/pull/12" gives 12. Letter case in the names is ignored, and another repository gives
// nothing.
std::optional<std::uint32_t> pull_url(std::string_view address, std::string_view full_name) {
  const std::string prefix = "https://" + std::string(github::WEB_HOST) + "/";
  if (!address.starts_with(prefix)) return std::nullopt;
  std::string_view rest = address.substr(prefix.size());
  auto at = rest.rfind("/pull/");
  if (at == std::string_view::npos) return std::nullopt;
  if (ascii_lower(rest.substr(0, at)) != ascii_lower(full_name)) return std::nullopt;
  return parse_u32(rest.substr(at + 6));
}

asio::awaitable<Result<api::GithubPrInfo>> Git::github_pr_prepare(std::string workspace_id) {
  // Takes no git lock, so the answer is a snapshot that can be out of date by the time the person
  // acts on it.
  auto checking = readiness(engine_, std::move(workspace_id));
  co_return co_await std::move(checking);
}

asio::awaitable<Result<api::GithubPullRequest>> Git::github_pr_create(api::GithubPrCreateRequest request) {
  const std::string title(trim(request.title));
  // The title is already trimmed, so a line feed found here lies inside it. These tests need no
  // repository and run before the lock is taken.
  if (title.empty() || has(title, "\n") || title.size() > MOST_TITLE_BYTES)
    co_return std::unexpected(refuse("Give the pull request a one-line title."));
  if (request.body.size() > MOST_BODY_BYTES)
    co_return std::unexpected(refuse("The description is too long."));
  const std::string base(trim(request.base));

  // Kept in a local until the coroutine returns, so the lock covers the checks and the gh call
  // together. Checking before taking it would leave a gap in which the branch could change.
  auto busy_r = git_lock(request.workspace_id);
  auto busy = CO_TRY(std::move(busy_r));
  auto checking = readiness(engine_, request.workspace_id);
  auto checked = co_await std::move(checking);
  auto info = CO_TRY(std::move(checked));
  auto opening = required_repo(request.workspace_id);
  auto opened = co_await std::move(opening);
  const Repo r = CO_TRY(std::move(opened));
  auto validating = r.valid_branch(base);
  if (!co_await std::move(validating))
    co_return std::unexpected(refuse("\u201c" + base + "\u201d isn't a valid branch name."));
  // "no_commits" was measured against the default branch, but the request may name another base. A
  // branch with nothing new over "main" can still have commits that "release" lacks; if it has
  // none, gh says so below.
  if (!info.ready && info.blocker != "no_commits")
    co_return std::unexpected(refuse(info.reason.value_or("A pull request can't be opened now.")));
  if (!info.pushed) co_return std::unexpected(refuse("Push the branch first, then open the pull request."));
  const std::string repository = info.repo.value_or("");
  const std::string branch = info.head.value_or("");
  if (branch == base)
    co_return std::unexpected(
        refuse("A pull request can't merge " + branch + " into itself. Choose another base."));
  // The name on the remote is what GitHub knows, and it can differ from the local one.
  const std::string head = r.upstream ? r.upstream->second : branch;
  auto program = engine_.github().gh_binary();
  if (!program) co_return std::unexpected(refuse("Install the GitHub CLI to open pull requests."));

  // Each value is joined to its option with "=", so a title or body that starts with "-" isn't
  // taken for an option.
  std::vector<std::string> args = {"pr",
                                   "create",
                                   "--repo=" + repository,
                                   "--head=" + head,
                                   "--base=" + base,
                                   "--title=" + title,
                                   "--body=" + std::string(trim(request.body))};
  if (request.draft) args.emplace_back("--draft");
  auto creating = github::gh_output(GH_TIMEOUT, *program, std::move(args), std::filesystem::path(r.root));
  auto created = co_await std::move(creating);
  auto out = CO_TRY(std::move(created));
  if (!out.ok) {
    const std::string err = tarn_domain::json::lossy_utf8(out.err);
    const std::string l = ascii_lower(err);
    std::string message;
    // The first match wins, so the exact phrases stand before the loose test for "base", a word
    // that could turn up in other messages.
    if (has(l, "already exists"))
      message = "A pull request is already open for " + head + ".";
    else if (has(l, "no commits between"))
      message = head + " has no commits that " + base + " doesn't have.";
    else if (has(l, "draft") && has(l, "not supported"))
      message = "This repository doesn't allow draft pull requests. Untick Draft and try again.";
    else if (has(l, "gh auth login") || has(l, "not logged"))
      message = "Sign in to GitHub first: run gh auth login in a terminal.";
    else if (has(l, "base") && (has(l, "invalid") || has(l, "not found")))
      message = "GitHub doesn't know a branch " + base + " in " + repository + ".";
    else
      message = "GitHub didn't open the pull request: " + first_error(err);
    co_return std::unexpected(refuse_with(std::move(message), "github", err));
  }
  // Standard output is searched first, then the error output.
  auto address = address_in(tarn_domain::json::lossy_utf8(out.out), repository);
  if (!address) address = address_in(tarn_domain::json::lossy_utf8(out.err), repository);
  // The pull request exists by now, so the message sends the person to look for it and doesn't
  // suggest another try.
  if (!address)
    co_return std::unexpected(
        refuse("GitHub opened the pull request but sent no address. Look for it on GitHub."));
  // Has a value, because address_in returns just those lines that pull_url accepted for this same
  // repository.
  const auto number = pull_url(*address, repository);
  co_return api::GithubPullRequest{.number = *number, .url = std::move(*address), .draft = request.draft};
}

}  // namespace tarn_engine::git
