// "worktree.create" (start working_tree) and "worktree.delete" through the real
// tarn-core on the big clone (default 100,000 files) with 1,000 changed
// files, each beside the bare git commands doing the same work: `git worktree
// add` with `git apply` of the staged and unstaged patches for the creation,
// and the snapshot (read-tree, add -A, write-tree, commit-tree, update-ref)
// with `git worktree remove` for the removal.
//   build/bin/bench_worktrees [files] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/build_paths.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double seconds_of(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// For setup and the bare git runs alike: a failed command ends the benchmark, so no time is
// reported for work that was not done.
void must(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  tarn_test::TempDir tmp("tarn-bench-worktrees");
  // A home of its own keeps the user's git settings out of the measurement. The identity is needed
  // because commit-tree below refuses to run without one.
  const std::string home = (tmp / "home").string();
  must("mkdir -p " + home + " && printf '[user]\\n\\tname = B\\n\\temail = b@example.com\\n' > " + home +
       "/.gitconfig");
  // Put in front of commands, hence the trailing space. The core gets the same two variables, so
  // both sides run git under the same configuration.
  const std::string env = "HOME=" + home + " GIT_CONFIG_NOSYSTEM=1 ";
  must(env + tarn_test::source_dir().string() + "/tests/support/git/make-repo " + (tmp / "m").string() + " " +
       std::to_string(files));
  // The changes are spread over ten folders: i = 137 appends to d7/f137.txt. Numbers 0 to 499 are
  // then staged, and the rest stay as working tree edits.
  const std::string work = (tmp / "m/work").string();
  // 1,000 changed files: 500 staged, 500 unstaged.
  must("cd " + work + " && for i in $(seq 0 999); do echo changed >> d$((i % 10))/f$i.txt; done && " + env +
       "git add $(for i in $(seq 0 499); do echo d$((i % 10))/f$i.txt; done)");

  tarn_test::FrameClient core(tarn_test::core_binary(),
                              {.args = {"--data-dir", (tmp / "data").string()},
                               .env = {{"HOME", home}, {"GIT_CONFIG_NOSYSTEM", "1"}}});
  core.handshake("bench");
  int n = 0;
  // Numbers its requests b1, b2 and so on, and exits on a refused one, so callers can use the
  // returned body unchecked.
  auto call = [&](std::string_view method, json body) {
    json r = core.call("b" + std::to_string(++n), method, std::move(body), std::chrono::seconds(600));
    if (r["ok"] != true) {
      std::fprintf(stderr, "%s failed: %s\n", std::string(method).c_str(), r.dump().c_str());
      std::exit(1);
    }
    return r["body"];
  };
  const std::string ws = call("workspace.open", {{"root_path", work}})["workspace_id"];
  call("git.settings_update", {{"auto_cleanup", false}});

  // Starting values far above a real run, so the first round replaces them. The minimum is kept
  // because other load on the machine can only add time.
  double create = 1e9, remove = 1e9, bare_create = 1e9, bare_remove = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    const json made = call("worktree.create", {{"workspace_id", ws}, {"start", "working_tree"}});
    create = std::min(create, seconds_of(t));
    t = Clock::now();
    call("worktree.delete", {{"worktree_id", made["worktree"]["worktree_id"]}});
    remove = std::min(remove, seconds_of(t));

    const std::string bare = (tmp / ("bare" + std::to_string(i))).string();
    // The clock starts before the diffs are made, since carrying the changes over is part of the
    // work compared.
    t = Clock::now();
    const std::string staged = (tmp / "staged.patch").string(), unstaged = (tmp / "unstaged.patch").string();
    // The order matters: the staged patch goes in first with --index, which updates index and
    // files, and the unstaged patch, made against that index, then touches the files only. The
    // variables are set on sh, so every git command inside the quotes inherits them.
    must("cd " + work + " && " + env + "sh -c 'git diff --binary --full-index --cached > " + staged +
         " && git diff --binary --full-index > " + unstaged + " && git worktree add --detach --quiet " +
         bare + " HEAD && cd " + bare + " && git apply --index " + staged + " && git apply " + unstaged +
         " && git -C " + work + " ls-files --others --exclude-standard -z >/dev/null'");
    bare_create = std::min(bare_create, seconds_of(t));
    t = Clock::now();
    // The snapshot uses a second index, so `add -A` leaves the worktree's own index alone. Single
    // quotes leave $tree and $c to the inner shell. The ref keeps the commit reachable after the
    // worktree is gone, and --force is needed because git refuses to remove a worktree with
    // changes.
    must("cd " + bare + " && " + env +
         "sh -c 'export GIT_INDEX_FILE=$(git rev-parse --absolute-git-dir)/b.index && "
         "git read-tree HEAD && git add -A -- . && tree=$(git write-tree) && "
         "c=$(git commit-tree $tree -p HEAD -m snap) && unset GIT_INDEX_FILE && "
         "git -C " +
         work + " update-ref refs/bench/" + std::to_string(i) +
         " $c && rm -f $(git rev-parse "
         "--absolute-git-dir)/b.index && git -C " +
         work + " worktree remove --force " + bare + "'");
    bare_remove = std::min(bare_remove, seconds_of(t));
  }
  std::printf("files %d, changed 1000 (500 staged), best of %d\n", files, rounds);
  std::printf("worktree.create  %8.3f s   git worktree add + git apply x2   %8.3f s   ratio %.2f\n", create,
              bare_create, create / bare_create);
  std::printf("worktree.delete  %8.3f s   snapshot commands + worktree remove %8.3f s   ratio %.2f\n", remove,
              bare_remove, remove / bare_remove);
  core.close_stdin();
  // A core that ends badly fails the run even though the figures are already printed.
  return core.wait_exit() == 0 ? 0 : 1;
}
