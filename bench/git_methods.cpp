// "git.info", "git.diff" and "git.apply" through the real tarn-core on a
// repository of many files (default 100,000) with 1,000 changed files, each
// beside the bare git command doing the same work (git status, git diff,
// git apply --cached), and the engine's peak resident memory.
//   build/bin/bench_git_methods [files] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/build_paths.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Uses the steady clock, so a change of the system's wall time during a run cannot bend a figure.
double seconds_of(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Runs the command through the shell and ends the whole benchmark on any non-zero status, so a git
// command that fails early never enters the figures as a fast round.
void must(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// VmHWM is the kernel's high-water mark of resident memory, so one reading at the end covers the
// whole run. The prefix is 6 characters long; atol skips the blanks after it and stops at the
// unit, so "VmHWM:   51200 kB" gives 51200. The result is -1 if the file cannot be opened or has
// no such line.
long peak_rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  tarn_test::TempDir tmp("tarn-bench-git");
  const std::string home = (tmp / "home").string();
  // The backslashes are doubled so that the shell's printf, not the C++ compiler, turns them into
  // newlines and tabs.
  must("mkdir -p " + home + " && printf '[user]\\n\\tname = B\\n\\temail = b@example.com\\n' > " + home +
       "/.gitconfig");
  // A private HOME and no system config keep the machine's own git settings out of the figures.
  // The core gets the same two values below, so both sides run git under the same configuration.
  const std::string env = "HOME=" + home + " GIT_CONFIG_NOSYSTEM=1 ";
  must(env + tarn_test::source_dir().string() + "/tests/support/git/make-repo " + (tmp / "m").string() + " " +
       std::to_string(files));
  // The edit below picks its folder by the last digit: i = 437 appends to d7/f437.txt. The names
  // must match files the repository already tracks, because >> creates a missing file instead of
  // failing.
  const std::string work = (tmp / "m/work").string();
  // 1,000 changed files, one line each.
  must("cd " + work + " && for i in $(seq 0 999); do echo changed >> d$((i % 10))/f$i.txt; done");

  tarn_test::FrameClient core(tarn_test::core_binary(),
                              {.args = {"--data-dir", (tmp / "data").string()},
                               .env = {{"HOME", home}, {"GIT_CONFIG_NOSYSTEM", "1"}}});
  core.handshake("bench");
  int n = 0;
  // Sends one request under a fresh id (b1, b2, ...) and returns the body alone. An answer that is
  // not ok ends the program, so the timed steps below need no checks of their own.
  auto call = [&](std::string_view method, json body) {
    json r = core.call("b" + std::to_string(++n), method, std::move(body), std::chrono::seconds(120));
    if (r["ok"] != true) {
      std::fprintf(stderr, "%s failed: %s\n", std::string(method).c_str(), r.dump().c_str());
      std::exit(1);
    }
    return r["body"];
  };
  const std::string ws = call("workspace.open", {{"root_path", work}})["workspace_id"];

  // Keeps the fastest round, since other work on the machine can only add time to a step.
  auto time_engine = [&](auto&& step) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
      auto t = Clock::now();
      step();
      best = std::min(best, seconds_of(t));
    }
    return best;
  };
  // The inner sh -c puts both halves of an "a && b" command under the same environment and
  // redirection. It is wrapped in single quotes, so cmd must not contain one. The time includes
  // starting the shells.
  auto time_git = [&](const std::string& cmd) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
      auto t = Clock::now();
      must("cd " + work + " && " + env + "sh -c '" + cmd + "' >/dev/null");
      best = std::min(best, seconds_of(t));
    }
    return best;
  };

  const double info = time_engine([&] { call("git.info", {{"workspace_id", ws}}); });
  const double status = time_git("git status --porcelain=v2 --branch -z --untracked-files=all");
  // Declared outside the step so that the last round's answer outlives the timing; its files are
  // what git.apply stages below.
  json shown;
  const double diff = time_engine([&] {
    shown = call("git.diff", {{"workspace_id", ws}, {"source", "unstaged"}});
  });
  const double bare_diff = time_git("git diff --raw --numstat -z && git diff -p -z --unified=3");
  // Built outside the timed step. The same paths and ids are sent in every apply round, which
  // relies on the working tree staying unchanged between rounds.
  json files_json = json::array();
  for (const auto& f : shown["files"]) files_json.push_back({{"path", f["path"]}, {"id", f["id"]}});
  const double apply = time_engine([&] {
    call("git.apply",
         {{"workspace_id", ws}, {"source", "unstaged"}, {"action", "stage"}, {"files", files_json}});
    // Unstages what the call has just staged, so the next round finds the same 1,000 unstaged
    // changes. It falls inside the timing, which is why the bare command below carries a reset
    // too.
    must("cd " + work + " && " + env + "git reset -q");
  });
  // Needs the index as the last engine round's reset left it, or the patch would lack the staged
  // changes. The patch lands beside the working tree, not in it, so it does not become an
  // untracked file.
  must("cd " + work + " && " + env + "git diff --binary > ../changes.patch");
  const double bare_apply = time_git("git apply --cached ../changes.patch && git reset -q");

  std::printf("files %d, changed 1000, best of %d (the apply rows include a git reset)\n", files, rounds);
  std::printf("git.info   %8.3f s   git status          %8.3f s   ratio %.2f\n", info, status, info / status);
  std::printf("git.diff   %8.3f s   git diff (2 runs)   %8.3f s   ratio %.2f\n", diff, bare_diff,
              diff / bare_diff);
  std::printf("git.apply  %8.3f s   git apply --cached  %8.3f s   ratio %.2f\n", apply, bare_apply,
              apply / bare_apply);
  // Must come before stdin is closed: once the core has exited, its /proc entry has no peak to
  // read.
  std::printf("tarn-core peak RSS %ld KiB\n", peak_rss_kib(core.pid()));
  core.close_stdin();
  return core.wait_exit() == 0 ? 0 : 1;
}
