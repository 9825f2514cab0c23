/*
 * Sends the checked-out branch to its remote and turns git's answer into a response or a refusal
 * that carries a kind. git_push holds the project while it works, takes remote, target branch and
 * commit count from the Repo that comes with the hold, then runs one push. push_flags reads the
 * report of a push that succeeded, and push_failure searches the combined output of one that
 * failed. Refusals that need no network come first.
 */
#include "tarn-engine/src/git/push.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/git/git.hpp"
#include "tarn-engine/src/git/message.hpp"
#include "tarn-engine/src/git/repo.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::git {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using tarn_domain::protocol::ErrorCode;

namespace {

// A push may wait long on the network; a test may shorten the limit.
std::chrono::nanoseconds push_limit() {
  // Read once, on the first call, and kept for the life of the process, so a test must set it
  // before its first push. A value of 1500 gives 1.5 seconds.
  static const std::chrono::nanoseconds limit = [] {
    const auto v = util::test_knob("TARN_TEST_PUSH_LIMIT_MS");
    if (v && !v->empty())
      return std::chrono::nanoseconds(std::chrono::milliseconds(std::strtoll(v->c_str(), nullptr, 10)));
    return std::chrono::nanoseconds(std::chrono::seconds(120));
  }();
  return limit;
}

using util::ascii_lower;

using util::trim;

// The first character of every ref line of the porcelain report.
std::string push_flags(std::string_view out) {
  std::string flags;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    // A ref line reads flag, tab, source:target, tab, summary, so the tab before refs/heads/ tells
    // it from the "To" and "Done" lines. The match also proves the line isn't empty, which front()
    // needs.
    if (line.find("\trefs/heads/") != std::string_view::npos) flags += line.front();
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return flags;
}

}  // namespace

PushFailure push_failure(std::string_view output, std::string_view remote, std::string_view remote_branch) {
  const std::string low = ascii_lower(output);
  auto any = [&](std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
      if (low.find(n) != std::string::npos) return true;
    return false;
  };
  // One failed push can match several groups, so their order decides. A protected branch is also
  // reported as [remote rejected] and would lose its pull request advice if the loop below ran
  // first.
  if (any({"gh006", "protected branch"}))
    return {"protected",
            fmt::format("The remote protects {}. Push to a new branch and open a pull request instead.",
                        remote_branch)};
  if (any({"[rejected]", "non-fast-forward", "fetch first"}))
    return {"rejected", fmt::format("The remote has new commits on {}. Pull them first, then push again.",
                                    remote_branch)};
  for (std::string_view rest = output; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Searched in the original text so that the reason keeps its case. It precedes the hook test
    // because "[remote rejected] (pre-receive hook declined)" also contains "hook declined", yet
    // it was the server's hook, not the local one.
    if (line.find("[remote rejected]") != std::string_view::npos) {
      std::string reason = "no reason given";
      if (auto open = line.rfind('('); open != std::string_view::npos) {
        std::string_view r = line.substr(open + 1);
        while (!r.empty() && r.back() == ')') r.remove_suffix(1);
        reason = truncate(trim(r), 200);
      }
      return {"remote_rejected",
              fmt::format("The remote refused the push ({}). See git's output for what to change.", reason)};
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (any({"pre-push hook", "hook declined"}))
    return {"hook",
            "The pre-push hook stopped the push. See its output, fix what it reports, then push again."};
  // Both sign-in groups must precede the remote group: after an ssh failure git adds "Could not
  // read from remote repository", and an HTTP 403 arrives in an "unable to access" line.
  if (any({"host key verification failed"}))
    return {"auth", fmt::format("This Mac doesn't trust {}'s SSH host key yet. Connect once in a terminal to "
                                "accept it, then push again.",
                                remote)};
  if (any({"could not read username", "terminal prompts disabled", "authentication failed",
           "permission denied", "invalid username or password", "returned error: 403",
           "returned error: 401"}))
    return {"auth", fmt::format("Git couldn't sign in to {}. Check your git credentials in a terminal (for "
                                "GitHub: gh auth login, then gh auth setup-git), then push again.",
                                remote)};
  if (any({"could not resolve host", "does not appear to be a git repository",
           "could not read from remote repository", "repository not found", "connection refused",
           "operation timed out", "unable to access"}))
    return {"remote",
            fmt::format("Couldn't reach {}. Check its address (git remote -v) and your connection, then "
                        "push again.",
                        remote)};
  const std::string reason = first_error(output);
  if (reason.starts_with("failed to push some refs"))
    return {"hook", "The push didn't go through. A pre-push hook may have stopped it: see git's output."};
  return {"other", "The push didn't go through: " + reason};
}

asio::awaitable<Result<api::GitPushResponse>> Git::git_push(std::string workspace_id) {
  auto locking = locked_repo(workspace_id);
  auto locked_r = co_await std::move(locking);
  auto locked = CO_TRY(std::move(locked_r));
  // This refers into locked, which must outlive the awaits below and keeps the project busy until
  // the coroutine ends.
  const Repo& r = locked.repo;
  // Tested before the detached HEAD, because a rebase detaches HEAD and the advice to check out a
  // branch would be wrong then.
  if (r.operation == "rebase")
    co_return std::unexpected(refuse("A rebase is in progress. Finish it in a terminal, then push."));
  if (!r.status.head) co_return std::unexpected(refuse("HEAD is detached. Check out a branch to push."));
  if (!r.status.oid)
    co_return std::unexpected(refuse("There's nothing to push yet: the branch has no commits."));
  const std::string& branch = *r.status.head;
  auto remote_found = r.push_remote();
  if (!remote_found)
    co_return std::unexpected(refuse(r.remotes.empty() ? "This repository has no remote to push to. Add one "
                                                         "in a terminal (git remote add origin <url>), "
                                                         "then push."
                                                       : "This repository has several remotes and none is "
                                                         "origin. Set the branch's upstream in a terminal "
                                                         "(git push -u <remote> <branch>) once."));
  const std::string remote = std::move(*remote_found);
  // A branch "feature" that tracks "feat" is pushed to "feat". Without an upstream the branch
  // keeps its own name on the remote, and --set-upstream records the link.
  const bool tracked = r.upstream && r.upstream->first == remote;
  const std::string remote_branch = tracked ? r.upstream->second : branch;
  const bool set_upstream = !tracked;

  auto counting = r.unpushed();
  // Counted before the push, which moves the remote-tracking refs; a count made afterwards would
  // find nothing left to send.
  const std::uint32_t commits = co_await std::move(counting);
  api::GitPushResponse answer{.branch = branch, .remote = remote, .commits = commits};
  // Only a comparison with the upstream's ref shows nothing to push; with
  // that ref gone (pruned, or deleted by hand) git compared nothing.
  if (!set_upstream && r.status.compared && commits == 0) {
    answer.up_to_date = true;
    co_return answer;
  }

  std::vector<std::string> args = {"push", "--porcelain"};
  if (set_upstream) args.emplace_back("--set-upstream");
  args.emplace_back("--end-of-options");
  args.push_back(remote);
  // Full names keep a tag of the same name from being matched and let git create a missing target.
  // Without a leading '+', a push that isn't a fast-forward is rejected, not forced.
  args.push_back("refs/heads/" + branch + ":refs/heads/" + remote_branch);

  auto learning = host_path();
  std::string path = co_await std::move(learning);
  EnvList env = {{"PATH", std::move(path)}};
  auto probing = r.git({"config", "--get", "core.sshCommand"});
  auto probed = co_await std::move(probing);
  // BatchMode makes ssh fail instead of waiting for a passphrase. The variable overrides
  // core.sshCommand, so it is set only when the probe found no such setting; git config --get
  // fails for a missing key.
  if (!probed || !probed->ok) env.emplace_back("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");

  auto pushing = r.run(std::move(args), std::move(env), std::nullopt, push_limit(), Mode::change);
  auto pushed = co_await std::move(pushing);
  if (!pushed) {
    if (pushed.error().code == ErrorCode::Timeout)
      co_return std::unexpected(refuse("The push didn't finish within 2 minutes and was stopped. Check your "
                                       "connection, then push again.")
                                    .with_details(nlohmann::json{{"kind", "remote"}}));
    co_return std::unexpected(std::move(pushed).error());
  }
  const std::string flags = push_flags(tarn_domain::json::lossy_utf8(pushed->out));
  if (pushed->ok && flags.find('!') == std::string::npos) {
    answer.new_branch = set_upstream || flags.find('*') != std::string::npos;
    // Git flags an unchanged ref with '=' and a fast-forward with a space, so "=" gives true here
    // and " " gives false.
    answer.up_to_date = flags.find_first_not_of('=') == std::string::npos;
    co_return answer;
  }
  // Both streams are judged, since the porcelain ref lines are on standard output while ssh's
  // complaints are on standard error.
  auto failure = push_failure(pushed->output(), remote, remote_branch);
  co_return std::unexpected(refuse_with(std::move(failure.message), failure.kind, pushed->err));
}

}  // namespace tarn_engine::git
