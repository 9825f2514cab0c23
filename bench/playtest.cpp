// A browser playtest through the real tarn-core: a 20-action script with 4
// screenshots submitted with "game.submit", claimed, played in headless
// Chromium (own network namespace, DevTools pipe), its screenshots uploaded
// and the job completed with the receipt, until SUCCEEDED; beside the same
// script played straight on the browser with no engine in between. Then the
// receipt check of "game.complete" on a build of 1,000 files against one of
// three (the same receipt replayed, so only the check differs).
//   build/bin/bench_playtest [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/figures.hpp"
#include "bench/game_core.hpp"
#include "tests/support/browser_game.hpp"
#include "tests/support/chromium_worker.hpp"
#include "tests/support/game_worker.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;
using tarn_bench::Clock;
using tarn_bench::ms_since;
namespace game = tarn_test::browser_game;

// A failed check goes to tarn_bench::fail with the name of the step. The code after each check
// uses the reply without testing it again, so it counts on fail not returning.
void must(bool ok, const std::string& what) {
  if (!ok) tarn_bench::fail("failed: " + what);
}

double median(const std::vector<double>& v) { return tarn_bench::p50_p95(v).first; }

// The order of the actions matters: "Score 23" is asserted after three keys and two clicks, and
// "Saved bench" after the text "bench" was typed and the page reloaded. Adding or dropping an
// input before an assertion can change what the page shows there. The figures printed by main
// speak of 20 actions and 4 screenshots, so the list has to keep those counts.
json script(const std::string& build) {
  // The one-element list {"Space"} becomes a JSON array, so "keys" is sent as a list and not as a
  // bare string.
  const json key = {{"type", "key"}, {"keys", {"Space"}}, {"duration_ms", 10}};
  const json click = {{"type", "pointer"}, {"phase", "click"}, {"x", 600}, {"y", 700}};
  // nlohmann reads a list of string-keyed pairs as an object, so {{"type", "observe"}} is an
  // object with one field, while the outer list, whose elements are not such pairs, becomes an
  // array.
  json actions = {game::shot("s0"),
                  key,
                  key,
                  key,
                  click,
                  click,
                  game::shot("s1"),
                  {{"type", "observe"}},
                  game::assert_text("Score 23"),
                  {{"type", "text"}, {"text", "bench"}},
                  key,
                  click,
                  game::shot("s2"),
                  {{"type", "wait"}, {"duration_ms", 20}},
                  {{"type", "reload"}},
                  game::assert_text("Saved bench"),
                  click,
                  key,
                  {{"type", "observe"}},
                  game::shot("s3")};
  return {{"build_id", build},
          {"viewport", {{"width", 1280}, {"height", 800}}},
          {"timeout_ms", 30000},
          {"actions", actions}};
}

}  // namespace

// Makes both builds first, then times whole playtests on the small one, and last replays the final
// recording against each build.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  // Declared before the core, so destroyed after it: the data and workspace folders are still
  // there while the core shuts down.
  tarn_test::TempDir tmp("tarn-bench-playtest");
  tarn_bench::GameCore game(tmp / "data", tmp / "ws");
  const auto call = game.caller();
  const std::string& project = game.project();
  tarn_test::GameWorker worker(call);
  // A build of the game's three files, and one with 997 more small scripts.
  const auto build = [&](const std::string& command, int extra) {
    // Each submit carries its own command_id, "build-small" or "build-large", so the two builds
    // are separate commands on the same base revision.
    must(call("game.submit",
              tarn_test::game_params({{"project_id", project}, {"base_revision", 1}, {"command_id", command}},
                                     {{"kind", "build"}}))["ok"] == true,
         "build submit");
    worker.claim();
    // Matched to the files by position through i++, so game_files() has to yield the page, the
    // script and the image in this order, and no more than these three.
    const char* media[] = {"text/html", "text/javascript", "image/png"};
    int i = 0;
    for (const auto& f : game::game_files())
      must(worker.upload(f.path, f.contents, media[i++])["ok"] == true, "upload");
    // Every extra file has its own path and its own contents: k = 0 gives lib/m0.js with "export
    // const v = 0;". With extra = 997 the build has 3 + 997 = 1,000 files.
    for (int k = 0; k < extra; ++k)
      must(worker.upload("lib/m" + std::to_string(k) + ".js", "export const v = " + std::to_string(k) + ";\n",
                         "text/javascript")["ok"] == true,
           "upload");
    // The build id exists only in the reply to the completion, so the state is checked before it
    // is read. A failure shows the first 200 characters of that reply.
    json done = worker.complete_build();
    must(done["body"]["value"]["state"] == "SUCCEEDED", "build: " + done.dump().substr(0, 200));
    return done["body"]["value"]["result"]["build_id"].get<std::string>();
  };
  const std::string small = build("build-small", 0);
  const std::string large = build("build-large", 997);

  int submitted = 0;
  // Queues one playtest of the given build. The counter gives each submission a new command_id,
  // pt-1, pt-2 and so on; at 5 rounds the first loop uses 5 and the second 10, ending at pt-15.
  const auto submit = [&](const std::string& build_id) {
    must(call("game.submit", tarn_test::game_params({{"project_id", project},
                                                     {"base_revision", 1},
                                                     {"command_id", "pt-" + std::to_string(++submitted)}},
                                                    {{"kind", "playtest"},
                                                     {"task_id", "bench"},
                                                     {"playtest", script(build_id)}}))["ok"] == true,
         "playtest submit");
  };
  std::vector<double> job_ms, direct_ms, small_check_ms, large_check_ms;
  // Outlives the first loop: each round overwrites it, and the second loop replays what the last
  // round recorded.
  tarn_test::Played played;
  for (int round = 0; round < rounds; ++round) {
    // The clock covers submit, claim, play, uploads and completion, so job_ms holds the whole path
    // a playtest takes through the core.
    const auto start = Clock::now();
    submit(small);
    tarn_test::PlaytestWorker w(call);
    w.claim_and_play();
    json done = w.complete();
    must(done["body"]["value"]["state"] == "SUCCEEDED", "playtest: " + done.dump().substr(0, 400));
    job_ms.push_back(ms_since(start));
    played = w.played();

    // The same three files for the run without the core, given their media types by name. They are
    // prepared before the second clock starts, so this setup is not counted in direct_ms.
    tarn_test::BuildFiles files;
    for (const auto& f : game::game_files()) files[f.path] = {"", f.contents};
    files["index.html"].media_type = "text/html";
    files["game.js"].media_type = "text/javascript";
    files["sprite.png"].media_type = "image/png";
    const auto direct = Clock::now();
    tarn_test::Played straight = tarn_test::play_in_chromium(files, script(small));
    direct_ms.push_back(ms_since(direct));
    // A direct run that lost screenshots would have done less work than the job it is compared
    // with.
    must(straight.shots.size() == 4, "direct screenshots");
  }
  for (int round = 0; round < rounds; ++round) {
    // Each round visits both builds, so a slow spell of the machine touches both series. The
    // pointer picks the vector that takes the time.
    for (const auto& [build_id, out] :
         {std::pair{small, &small_check_ms}, std::pair{large, &large_check_ms}}) {
      submit(build_id);
      tarn_test::PlaytestWorker w(call);
      w.claim_and_replay(played);
      // Submitting, claiming and replaying are done by now, so only the completion call is timed.
      const auto completing = Clock::now();
      json done = w.complete();
      out->push_back(ms_since(completing));
      must(done["body"]["value"]["state"] == "SUCCEEDED", "replayed: " + done.dump().substr(0, 400));
    }
  }
  std::printf("playtest, 20 actions and 4 screenshots, game.submit to SUCCEEDED: %.0f ms (median of %d)\n",
              median(job_ms), rounds);
  std::printf("the same script straight on Chromium over the DevTools pipe: %.0f ms\n", median(direct_ms));
  std::printf("game.complete with the receipt check, 3-file build: %.1f ms; 1,000-file build: %.1f ms\n",
              median(small_check_ms), median(large_check_ms));
  return 0;
}
