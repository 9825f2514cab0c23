// Drains 200 queued image generations through the studio worker's passes
// against the scripted router on loopback (its own thread), and posts the same
// 200 bodies with one curl process beside it; prints jobs per second, ms per
// job and the ratio of the two.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/figures.hpp"
#include "domain/api/credentials.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/studio/studio.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using json = nlohmann::json;

namespace {

// The model list, the endpoints route and the request bodies all use this one string, so they
// cannot drift apart.
constexpr const char* MODEL = "google/gemini-3-pro-image";

// Builds a UUID-shaped id whose first eight hex digits are n, so each job gets its own: n = 255
// gives "000000ff-1c2d-...". The buffer holds those 36 characters and the terminating zero.
api::StudioRequest request(int n) {
  char id[37];
  std::snprintf(id, sizeof id, "%08x-1c2d-4e5f-8a9b-0c1d2e3f4a5b", n);
  return {id, api::StudioKind::image, MODEL, "a small red square on white"};
}

// Returns the number of passes that reported work and writes the elapsed time through ms, which
// must outlive the coroutine. The caller expects one pass per job.
asio::awaitable<int> drain(std::shared_ptr<tarn_engine::Engine> engine, int jobs, double* ms) {
  for (int i = 0; i < jobs; ++i) {
    auto submitted = co_await engine->studio().studio_submit(request(i));
    if (!submitted) tarn_bench::fail(submitted.error().message);
  }
  // The clock starts after all jobs are queued, so submitting them is not part of the figure.
  const auto t0 = tarn_bench::Clock::now();
  int passes = 0;
  for (;;) {
    auto passed = co_await engine->studio().studio_pass("studio_bench");
    if (!passed) tarn_bench::fail(passed.error().message);
    // A pass that yields false means nothing was left to do. This last empty pass is inside the
    // timed span but is not counted.
    if (!*passed) break;
    ++passes;
  }
  *ms = tarn_bench::ms_since(t0);
  co_return passes;
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string png = tarn_test::shell_output("convert -size 64x64 xc:red png:-");
  // A PNG signature alone takes 8 bytes, so shorter output means convert produced no picture.
  if (png.size() < 8) tarn_bench::fail("ImageMagick's convert is needed");

  asio::io_context server_io;
  // Without this guard run() would return as soon as the server had no pending work, and the
  // thread would end early.
  auto guard = asio::make_work_guard(server_io);
  tarn_test::ScriptedProvider server(server_io.get_executor());
  server.on("/images/models", tarn_test::Reply::json(200, json({{"data", {{{"id", MODEL}}}}}).dump()));
  server.on("/videos/models", tarn_test::Reply::json(200, "{\"data\":[]}"));
  server.on(std::string("/images/models/") + MODEL + "/endpoints",
            tarn_test::Reply::json(200, json({{"endpoints", {{{"provider_tag", "p"}}}}}).dump()));
  const std::string answer = json({{"data", {{{"b64_json", tarn_engine::util::encode_base64(png)}}}}}).dump();
  server.on("/images", tarn_test::Reply::json(200, answer));
  // The main thread is busy inside io.run() while draining, so the server needs a thread of its
  // own. The routes are all registered before it starts.
  std::thread server_thread([&] { server_io.run(); });

  tarn_test::TempDir tmp("tarn-bench-studio");
  asio::io_context io;
  std::shared_ptr<tarn_engine::Engine> engine;
  asio::co_spawn(io,
                 tarn_engine::Engine::open(tmp / "data", "0.4.0",
                                           tarn_engine::credentials::CredentialBackend::in_memory(),
                                           std::nullopt, server.base_url()),
                 [&](std::exception_ptr, auto opened) {
                   if (!opened) tarn_bench::fail(opened.error().message);
                   engine = *opened;
                 });
  io.run();
  // A context that has run out of work stays stopped, and the next run() would return at once
  // without this.
  io.restart();
  asio::co_spawn(io, engine->credentials().set_credential("openrouter", "sk-bench"),
                 [](std::exception_ptr, auto) {});
  io.run();
  io.restart();
  double studio_ms = 0;
  int drained = 0;
  // An exception from the drain is rethrown here and so leaves io.run(), instead of being lost in
  // the handler.
  asio::co_spawn(io, drain(engine, jobs, &studio_ms), [&](std::exception_ptr e, int n) {
    if (e) std::rethrow_exception(e);
    drained = n;
  });
  io.run();
  if (drained != jobs) tarn_bench::fail("drained " + std::to_string(drained) + " of " + std::to_string(jobs));
  // Read before curl starts, because curl posts to the same route and would raise the count.
  const std::size_t posts = server.count("/images");

  // The peer: one curl process posting the same bodies one after another on one connection.
  const auto config = tmp / "curl.cfg";
  std::string lines;
  for (int i = 0; i < jobs; ++i) {
    json body = {{"model", MODEL},
                 {"prompt", request(i).prompt},
                 {"provider", {{"allow_fallbacks", false}, {"only", {"p"}}, {"require_parameters", true}}}};
    // "next" starts a new request with fresh options, which is why each section repeats its
    // headers and output. 200 jobs need 199 of them.
    if (i) lines += "next\n";
    lines += "url = \"" + server.base_url() +
             "/images\"\nrequest = POST\nheader = \"Authorization: Bearer sk-bench\"\n"
             "header = \"content-type: application/json\"\noutput = /dev/null\ndata = \"" +
             [&] {
               // The body sits inside a quoted value in curl's config, so {"model" has to be
               // written as {\"model\". Escaping the quotes is enough because these bodies contain
               // no backslashes.
               std::string s = body.dump(), out;
               for (char c : s) out += c == '"' ? std::string("\\\"") : std::string(1, c);
               return out;
             }() +
             "\"\n";
  }
  tarn_test::write_file(config, lines);
  // The time includes starting the curl process, but not writing its config.
  const auto c0 = tarn_bench::Clock::now();
  tarn_test::shell_output("curl -s -K " + config.string());
  const double curl_ms = tarn_bench::ms_since(c0);

  std::printf("studio worker: %d image jobs in %.0f ms: %.1f jobs/s, %.2f ms per job (%zu POSTs)\n", jobs,
              studio_ms, jobs * 1000.0 / studio_ms, studio_ms / jobs, posts);
  std::printf("curl, same bodies: %d POSTs in %.0f ms: %.1f requests/s, %.2f ms per request\n", jobs, curl_ms,
              jobs * 1000.0 / curl_ms, curl_ms / jobs);
  // Both totals cover the same number of jobs, so dividing them gives the ratio per job.
  std::printf("ratio (studio ms per job / curl ms per request): %.1f\n", studio_ms / curl_ms);
  // The engine goes first, while its server still runs. stop() then makes run() return, and the
  // thread must be joined before its object is destroyed, or the program would terminate.
  engine.reset();
  guard.reset();
  server_io.stop();
  server_thread.join();
}
