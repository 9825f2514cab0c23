// Studio figures from the real tarn-core over frames: MiB/s of reading a
// completed 200 MiB video with "studio.asset" (1 MiB chunks, the first read
// hashing the whole blob), beside `base64` of the same file to /dev/null; and
// ms per "studio.project.save" of a 100-scene project.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.hpp"
#include "tests/support/agent_e2e.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/media_files.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/provider_thread.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;
using tarn_bench::Clock;
using tarn_test::Reply;
using namespace std::chrono_literals;

// Runs a real core against a scripted video provider until one 200 MiB job is completed, then
// times three full reads of that video, three runs of `base64` over the same bytes, and 200 saves
// of a project. The routes are set up before the core starts, and the job has to be completed
// before the first read. Requests pass through the `call` lambda in `main`, which hands any reply
// whose "ok" is not true to `tarn_bench::fail`. The job's progress is followed in the core's
// database, not through frames.
constexpr const char* VIDEO_MODEL = "google/veo-3.1";
constexpr std::uint64_t SIZE = 200ull << 20;

// Only the first eight hex digits vary, so uuid(1) begins 00000001 and uuid(1000) begins 000003e8.
// The text is 36 characters, and the buffer's 37th byte holds the terminating null.
std::string uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-aaaa-4bbb-8ccc-0d1e2f3a4b5c", n);
  return text;
}

// User and system time of a process so far, from /proc.
double cpu_seconds(int pid) {
  // The second field is the command name in parentheses, which may itself hold spaces or a ')'.
  // Cutting after the last ')' and the space behind it makes the first word read below field 3.
  const std::string stat = tarn_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks a second, a sum of 250
  // gives 2.5 s.
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main() {
  tarn_test::TempDir tmp("tarn-bench-studio");
  const auto data = tmp / "data";
  // The same bytes become the provider's download and the file that `base64` reads, so both sides
  // work on identical content.
  const std::string video = tarn_test::padded_mp4(SIZE);
  tarn_test::write_file(tmp / "video.mp4", video);

  tarn_test::ProviderThread provider;
  auto& router = provider.server;
  router.on("/images/models", Reply::json(200, "{\"data\":[]}"));
  router.on("/videos/models", Reply::json(200, json({{"data",
                                                      {{{"id", VIDEO_MODEL},
                                                        {"supported_aspect_ratios", {"16:9"}},
                                                        {"supported_durations", {4}}}}}})
                                                   .dump()));
  // The answers chain together: the submit names vid_1, its status is completed from the first
  // time it is asked for, and the content route sends the whole video.
  router.on("/videos", Reply::json(200, "{\"id\":\"vid_1\"}"));
  router.on("/videos/vid_1", Reply::json(200, "{\"status\":\"completed\"}"));
  Reply content;
  content.body = {tarn_test::Step::send(video)};
  router.on("/videos/vid_1/content", content);

  tarn_test::FrameClient core(tarn_test::core_binary(), {.args = {"--data-dir", data.string(),
                                                                  "--scripted-provider", router.base_url()}});
  core.handshake();
  int n = 0;
  // The counter gives each request its own id (b1, b2 and so on). An error reply is cut to 400
  // characters before it goes into the failure message.
  auto call = [&](std::string_view method, json body) {
    json r = core.call("b" + std::to_string(++n), method, std::move(body), 120s);
    if (r["ok"] != true) tarn_bench::fail(std::string(method) + ": " + r.dump().substr(0, 400));
    return r["body"];
  };
  auto column = [&](const std::string& q) { return tarn_test::agent_e2e::column_of(data, q); };
  call("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-bench"}});
  const std::string id = uuid(1);
  call("studio.submit", {{"id", id},
                         {"kind", "video"},
                         {"model", VIDEO_MODEL},
                         {"prompt", "green"},
                         {"aspect", "16:9"},
                         {"duration", 4},
                         {"audio", false}});
  // Polls every 20 ms and gives up after 120 s. It compares for equality, so the job must rest in
  // the awaited state long enough for one poll to see it.
  auto wait_state = [&](const std::string& state) {
    const auto t0 = Clock::now();
    while (column("SELECT state FROM studio_jobs") != state) {
      if (Clock::now() - t0 > 120s) tarn_bench::fail("the generation never reached " + state);
      std::this_thread::sleep_for(20ms);
    }
  };
  wait_state("generating");
  const std::string db = (data / "tarn.db").string();
  // Puts the end of the job's lease far in the past while the core is running. The 10 s timeout
  // lets sqlite3 wait for a lock on the database instead of failing at once.
  if (std::system(
          ("sqlite3 " + db + " '.timeout 10000' 'UPDATE studio_jobs SET lease_until_ms = 0'").c_str()) != 0)
    tarn_bench::fail("sqlite3");
  wait_state("completed");

  // Taken after the job has completed, so that the download is left out of the CPU figure for the
  // reads.
  const double cpu_before = cpu_seconds(core.pid());
  // The first pass of this engine run hashes the whole blob at its first chunk; later passes do not.
  std::vector<double> passes;
  double first_chunk_ms = 0;
  const int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    const auto t0 = Clock::now();
    std::uint64_t got = 0;
    for (std::uint64_t at = 0; at < SIZE;) {
      // The offset travels as a decimal string and moves on by what was really decoded, so the
      // loop does not depend on the chunk size the core picks.
      json chunk = call("studio.asset", {{"id", id}, {"offset", std::to_string(at)}});
      const std::string& text = chunk["data_base64"].get_ref<const std::string&>();
      // Four characters carry three bytes, less one for each '='. A 1 MiB chunk is 1,398,104
      // characters ending in "==", so 1,048,578 - 2 = 1,048,576 bytes.
      const std::uint64_t len = text.size() / 4 * 3 - (text.ends_with("==")  ? 2
                                                       : text.ends_with('=') ? 1
                                                                             : 0);
      if (round == 0 && at == 0) first_chunk_ms = tarn_bench::ms_since(t0);
      at += len;
      got += len;
    }
    if (got != SIZE) tarn_bench::fail("short read");
    passes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double mib = static_cast<double>(SIZE) / (1 << 20);
  // Both numbers cover all three passes, the hashing one included.
  std::printf("core CPU during the reads: %.1f s of %.1f s\n", cpu_seconds(core.pid()) - cpu_before,
              passes[0] + passes[1] + passes[2]);
  std::printf(
      "studio.asset of a 200 MiB video over frames: %.1f MiB/s on the first pass (first chunk with the hash "
      "%.0f ms), %.1f MiB/s on the next two\n",
      mib / passes[0], first_chunk_ms, 2 * mib / (passes[1] + passes[2]));

  // Times are summed and the rate is total MiB over total seconds, so a slow round weighs by its
  // length. The reads' last two passes are joined in the same way.
  double theirs = 0;
  const std::string cli = "base64 " + (tmp / "video.mp4").string() + " > /dev/null";
  for (int round = 0; round < rounds; ++round) {
    const auto t0 = Clock::now();
    if (std::system(cli.c_str()) != 0) tarn_bench::fail("base64");
    theirs += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  std::printf("base64 of the same file to /dev/null: %.1f MiB/s\n", rounds * mib / theirs);

  // A 100-scene project saved again and again on its last revision.
  json project = {{"id", uuid(2)},   {"name", "Bench"},         {"revision", 0},
                  {"job_ids", {id}}, {"scenes", json::array()}, {"updated_at_ms", "0"}};
  // Scene ids run from uuid(1000) to uuid(1099), clear of the job's uuid(1) and the project's
  // uuid(2). The prompts alone make up 40,000 bytes of each save.
  for (int i = 0; i < 100; ++i)
    project["scenes"].push_back({{"id", uuid(1000 + i)},
                                 {"name", "Scene " + std::to_string(i)},
                                 {"job_id", id},
                                 {"prompt", std::string(400, 'p')},
                                 {"duration", 8},
                                 {"trim_in", 0.5},
                                 {"trim_out", 7.5}});
  std::vector<double> saves;
  for (int i = 0; i < 200; ++i) {
    // The time covers copying the project into the request, as well as the round trip.
    const auto t0 = Clock::now();
    json saved = call("studio.project.save", project);
    saves.push_back(tarn_bench::ms_since(t0));
    // The next save must name the revision this one returned; the first starts from 0.
    project["revision"] = saved["revision"];
  }
  const auto [p50, p95] = tarn_bench::p50_p95(saves);
  std::printf("studio.project.save of a 100-scene project: p50 %.2f ms, p95 %.2f ms (200 saves)\n", p50, p95);
  core.close_stdin();
  // The benchmark succeeds only if the core also exits with 0 once its input is closed.
  return core.wait_exit(60s) == 0 ? 0 : 1;
}
