// "git.branches" through the real tarn-core on a repository of 5,000 branches
// beside the bare `git for-each-ref` it runs, and the commit message's
// context (commit_context, in process) for 1,000 changed files beside
// `git diff --cached` of the same files in a temporary index.
//   build/bin/bench_git_branches [branches] [files] [rounds]
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tarn-engine/src/git/commit.hpp"
#include "tarn-engine/src/git/message.hpp"
#include "tarn-engine/src/git/repo.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double seconds_of(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Any status but zero counts as failure and ends the program, so later steps can take the
// repository as built.
void must(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The setup spreads these over 50 commits by integer division: 5000 gives 100 branches on each
  // commit, named b1-1 to b50-100. The branch main comes on top.
  const int branches = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int files = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  tarn_test::TempDir tmp("tarn-bench-branches");
  const std::string home = (tmp / "home").string();
  // A home of its own gives git an identity for the commits and keeps the user's configuration out
  // of the figures. The doubled backslashes leave the escapes for the shell's printf to expand.
  must("mkdir -p " + home + " && printf '[user]\\n\\tname = B\\n\\temail = b@example.com\\n' > " + home +
       "/.gitconfig");
  // A prefix like this reaches just the one command after it, so the setup script repeats it
  // before its git calls.
  const std::string env = "HOME=" + home + " GIT_CONFIG_NOSYSTEM=1 ";
  const std::string work = (tmp / "work").string();
  // Fifty commits with their own dates, the branches spread over them, and
  // `files` files of 40 lines, each then changed in one line.
  must("mkdir -p " + work + " && cd " + work + " && " + env + "git init -q -b main && for i in $(seq 1 " +
       std::to_string(files) + "); do mkdir -p d$((i % 20)); seq 1 40 > d$((i % 20))/f$i.txt; done && " +
       env + "git add -A && " + env +
       "git commit -q -m init && for i in $(seq 1 50); do GIT_COMMITTER_DATE=\"$((1700000000 + i * 60)) "
       "+0000\" " +
       env + "git commit -q --allow-empty -m c$i; h=$(git rev-parse HEAD); for j in $(seq 1 " +
       std::to_string(branches / 50) +
       "); do echo \"create refs/heads/b$i-$j $h\"; done; done > ../refs && " + env +
       "git update-ref --stdin < ../refs && for i in $(seq 1 " + std::to_string(files) +
       "); do echo changed >> d$((i % 20))/f$i.txt; done");

  // Takes the minimum, since other load on the machine can only add time. The start value is
  // larger than any real run and is returned unchanged when there are no rounds.
  auto best_of = [&](auto&& step) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
      auto t = Clock::now();
      step();
      best = std::min(best, seconds_of(t));
    }
    return best;
  };
  // Here the prefix stands before sh, so every git inside cmd inherits it. cmd sits in single
  // quotes and must contain none itself. The time includes starting the shells.
  auto git_cmd = [&](const std::string& cmd) {
    return best_of([&] { must("cd " + work + " && " + env + "sh -c '" + cmd + "' >/dev/null"); });
  };

  // Gets the same two variables as the shell commands, so the git it runs reads the same
  // configuration as the bare one.
  tarn_test::FrameClient core(tarn_test::core_binary(),
                              {.args = {"--data-dir", (tmp / "data").string()},
                               .env = {{"HOME", home}, {"GIT_CONFIG_NOSYSTEM", "1"}}});
  core.handshake("bench");
  int n = 0;
  auto call = [&](std::string_view method, json body) {
    json r = core.call("b" + std::to_string(++n), method, std::move(body), std::chrono::seconds(120));
    if (r["ok"] != true) {
      std::fprintf(stderr, "%s failed: %s\n", std::string(method).c_str(), r.dump().c_str());
      std::exit(1);
    }
    return r["body"];
  };
  const std::string ws = call("workspace.open", {{"root_path", work}})["workspace_id"];
  // Times the whole round trip: the frames, the core's work and the parsing of the answer, with
  // git's own run inside it.
  const double listing = best_of([&] { call("git.branches", {{"workspace_id", ws}}); });
  const double searching = best_of([&] { call("git.branches", {{"workspace_id", ws}, {"query", "b49 7"}}); });
  // The double quotes keep the inner shell from reading the parentheses as syntax. The commits
  // were dated a minute apart, so the sort has 50 distinct dates to order; no remote was set up,
  // so refs/remotes/ adds nothing.
  const double for_each_ref = git_cmd(
      "git for-each-ref --sort=-committerdate \"--format=%(refname)%00%(worktreepath)\" refs/heads/ "
      "refs/remotes/");
  // Closing its input comes first, as that is what tells the core to finish; waiting keeps it from
  // running beside the measurements below.
  core.close_stdin();
  core.wait_exit();

  boost::asio::io_context io;
  auto repo = tarn_test::run_to_end(io, tarn_engine::git::open_repo(work));
  // The first test catches a failed call, the second a call that succeeded but found no
  // repository.
  if (!repo || !*repo) {
    std::fprintf(stderr, "no repository\n");
    return 1;
  }
  std::vector<std::string> paths;
  for (const auto& c : (*repo)->status.changes) paths.push_back(c.path);
  // Done once and outside the timing, so the figure below covers commit_context alone.
  auto chosen = tarn_engine::git::chosen(**repo, paths);
  if (!chosen) return 1;
  std::size_t bytes = 0;
  const double context = best_of(
      [&] { bytes = tarn_test::run_to_end(io, tarn_engine::git::commit_context(**repo, *chosen)).size(); });
  // The scratch index leaves the repository's own index as it was, and it is removed at the end so
  // that each round builds it anew. The export makes all the git commands in the line use it.
  const double bare_diff = git_cmd(
      "export GIT_INDEX_FILE=.git/bench.index; git read-tree HEAD && git add -A && "
      "git diff --cached --no-color --no-ext-diff --no-textconv -M HEAD --numstat -z && "
      "git diff --cached --no-color --no-ext-diff --no-textconv -M HEAD --unified=2; rm -f .git/bench.index");

  // The file count is what the status reported, while the branch count is the number asked for.
  std::printf("branches %d, changed files %zu, best of %d\n", branches, paths.size(), rounds);
  std::printf("git.branches          %8.4f s   git for-each-ref            %8.4f s   ratio %.2f\n", listing,
              for_each_ref, listing / for_each_ref);
  // The searched listing is set against the same full for-each-ref as the plain one, so the two
  // ratios can be compared directly.
  std::printf("git.branches (query)  %8.4f s   git for-each-ref            %8.4f s   ratio %.2f\n", searching,
              for_each_ref, searching / for_each_ref);
  std::printf(
      "commit_context        %8.4f s   git diff --cached (scratch) %8.4f s   ratio %.2f  (%zu bytes)\n",
      context, bare_diff, context / bare_diff, bytes);
  return 0;
}
