// A game build job through the real tarn-core: a worker claims it, uploads
// 1,000 files of 64 KiB under its lease ("game.asset.put", base64 over the
// frames) and completes it ("game.complete", which checks the manifest and
// keeps the files under content paths), beside `git add -A && git commit` of
// the same files in a fresh repository (which compresses and syncs nothing),
// and beside a plain copy of the same files, each written with fdatasync and
// the folder synced after. Reported: the upload rate in MiB/s of content, the
// completion's time, the whole job's time, git's and the copy's.
//   build/bin/bench_game_build [files] [rounds]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/figures.hpp"
#include "bench/game_core.hpp"
#include "tests/support/game_worker.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;
using tarn_bench::Clock;

double seconds_of(Clock::time_point since) { return tarn_bench::ms_since(since) / 1000; }

void must(bool ok, const std::string& what) {
  if (!ok) tarn_bench::fail("failed: " + what);
}

double median(const std::vector<double>& v) { return tarn_bench::p50_p95(v).first; }

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  constexpr std::size_t SIZE = 65536;
  tarn_test::TempDir tmp("tarn-bench-games");
  std::mt19937_64 random(7);
  // Distinct contents per round, so that nothing is stored already.
  const auto content = [&] {
    std::string bytes(SIZE, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
  };

  tarn_bench::GameCore game(tmp / "data", tmp / "ws");
  const auto call = game.caller();
  const std::string& project = game.project();
  tarn_test::GameWorker worker(call);

  std::vector<double> upload_s, complete_ms, job_s, git_s, copy_s;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> bytes;
    for (int i = 0; i < files; ++i) bytes.push_back(content());
    json submitted = call(
        "game.submit",
        tarn_test::game_params(
            {{"project_id", project}, {"base_revision", 1}, {"command_id", "build-" + std::to_string(round)}},
            {{"kind", "build"}}));
    must(submitted["ok"] == true, "game.submit");

    const auto job_start = Clock::now();
    must(!worker.claim().is_null(), "game.claim");
    const auto uploads = Clock::now();
    must(worker.upload("index.html", "<!doctype html><script src=\"f0.js\"></script>", "text/html")["ok"] ==
             true,
         "index.html");
    for (int i = 0; i < files - 1; ++i)
      must(worker.upload("f" + std::to_string(i) + ".js", bytes[i], "text/javascript")["ok"] == true,
           "upload");
    upload_s.push_back(seconds_of(uploads));
    const auto completing = Clock::now();
    json done = worker.complete_build();
    complete_ms.push_back(seconds_of(completing) * 1000);
    must(done["body"]["value"]["state"] == "SUCCEEDED", "game.complete: " + done.dump().substr(0, 200));
    job_s.push_back(seconds_of(job_start));

    // The same files committed by git into a fresh repository.
    const auto repo = tmp / ("repo" + std::to_string(round));
    std::filesystem::create_directories(repo);
    std::ofstream(repo / "index.html") << "<!doctype html><script src=\"f0.js\"></script>";
    for (int i = 0; i < files - 1; ++i)
      std::ofstream(repo / ("f" + std::to_string(i) + ".js"), std::ios::binary) << bytes[i];
    const std::string git = "cd " + repo.string() +
                            " && git init -q && git -c user.name=b -c user.email=b@example.com add -A && git "
                            "-c user.name=b -c user.email=b@example.com commit -qm build";
    const auto committing = Clock::now();
    must(std::system(git.c_str()) == 0, "git commit");
    git_s.push_back(seconds_of(committing));

    const auto copy = tmp / ("copy" + std::to_string(round));
    std::filesystem::create_directories(copy);
    const auto copying = Clock::now();
    tarn_bench::write_synced(copy / "index.html", "<!doctype html><script src=\"f0.js\"></script>");
    for (int i = 0; i < files - 1; ++i)
      tarn_bench::write_synced(copy / ("f" + std::to_string(i) + ".js"), bytes[i]);
    tarn_bench::sync_folder(copy);
    copy_s.push_back(seconds_of(copying));
  }
  game.client().close_stdin();
  game.client().wait_exit();

  const double mib = static_cast<double>(files) * SIZE / (1024.0 * 1024.0);
  std::printf("game build of %d files of 64 KiB (%.1f MiB), median of %d rounds\n", files, mib, rounds);
  std::printf("  upload through game.asset.put   %8.2f s  %8.1f MiB/s  %6.2f ms per file\n", median(upload_s),
              mib / median(upload_s), median(upload_s) * 1000 / files);
  std::printf("  game.complete                   %8.1f ms\n", median(complete_ms));
  std::printf("  whole job (claim to complete)   %8.2f s\n", median(job_s));
  std::printf("  git add -A && git commit        %8.2f s  %8.1f MiB/s\n", median(git_s), mib / median(git_s));
  std::printf("  copy, fdatasync each file       %8.2f s  %8.1f MiB/s\n", median(copy_s),
              mib / median(copy_s));
  std::printf("  ratio job / git                 %8.2f\n", median(job_s) / median(git_s));
  std::printf("  ratio job / synced copy         %8.2f\n", median(job_s) / median(copy_s));
  return 0;
}
