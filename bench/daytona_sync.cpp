// The cloud sandbox's file sync in-process against the tests' loopback HTTPS
// fake of the Daytona service (which unpacks and lists with real tar, find and
// sha256sum), on a project of many files:
// - the first sync up (everything travels) beside `tar c | curl -F` of the
//   same folder to the same upload path;
// - a second sync up with nothing changed (two digests per file, no upload)
//   beside a sha256sum listing of the sandbox's copy by hand;
// - one file changed in the sandbox and brought back by sync down.
// Each with its time and its number of requests to the service.
//   build/bin/bench_daytona_sync [files] [bytes per file]   (default 10000 x 20480: 200 MiB)
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tarn-engine/src/cloud/sync.hpp"
#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web/daytona_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace dt = tarn_engine::sandbox::daytona;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const std::size_t size = argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 20'480;
  tarn_test::TempDir tmp("tarn-bench-daytona");
  if (!tarn_test::make_loopback_certs(tmp.path())) {
    fmt::print(stderr, "cannot make certificates\n");
    return 1;
  }
  tarn_engine::http::trust_test_ca((tmp / "ca.pem").string());
  const auto root = tmp / "project";
  for (int i = 0; i < files; ++i) {
    const auto p = root / fmt::format("d{:03}", i % 100) / fmt::format("f{:05}.txt", i);
    std::filesystem::create_directories(p.parent_path());
    std::string bytes(size, static_cast<char>('a' + i % 26));
    bytes.replace(0, 8, fmt::format("{:08}", i));
    std::ofstream(p, std::ios::binary) << bytes;
  }
  tarn_test::DaytonaService service(tmp.path(), tmp.path());
  boost::asio::io_context io;
  auto client = dt::Client::create(io.get_executor(), service.url(), tarn_test::DaytonaService::KEY);
  auto ws = tarn_engine::workspace::Workspace::open("ws", "project", root);
  if (!client || !ws) {
    fmt::print(stderr, "cannot open the client or the project\n");
    return 1;
  }
  auto sandbox = tarn_test::run_async(io, client->ensure("ws", false), std::chrono::seconds(60));
  if (!sandbox) {
    fmt::print(stderr, "ensure: {}\n", sandbox.error().message);
    return 1;
  }
  const auto requests = [&] { return service.requests().size(); };
  const auto report = [&](const char* what, Clock::time_point t, std::size_t before) {
    fmt::print("{:<44} {:>9.1f} ms  {:>3} requests\n", what, ms_since(t), requests() - before);
  };

  // The same folder by hand: one archive to the upload path, one listing.
  const std::string auth = fmt::format("-H 'Authorization: Bearer {}'", tarn_test::DaytonaService::KEY);
  const std::string ca = (tmp / "ca.pem").string();
  auto before = requests();
  auto t = Clock::now();
  tarn_test::shell_output(
      fmt::format("tar c -C {} . | curl -s --cacert {} {} -F file=@- '{}?path=%2Ftmp%2Fhand.tar' >/dev/null",
                  root.string(), ca, auth, dt::Client::toolbox_url(*sandbox, "files/upload-v2")));
  report("tar c | curl -F (upload only)", t, before);

  before = requests();
  t = Clock::now();
  auto first = tarn_test::run_async(io, tarn_engine::cloud::sync_up("b1", *client, *sandbox, *ws),
                                    std::chrono::seconds(600));
  if (!first) {
    fmt::print(stderr, "sync up: {}\n", first.error().message);
    return 1;
  }
  report(fmt::format("sync up, first ({} files)", first->size()).c_str(), t, before);
  before = requests();
  t = Clock::now();
  auto second = tarn_test::run_async(io, tarn_engine::cloud::sync_up("b2", *client, *sandbox, *ws),
                                     std::chrono::seconds(600));
  report("sync up, nothing changed", t, before);
  before = requests();
  t = Clock::now();
  tarn_test::shell_output(fmt::format(
      "curl -s --cacert {} {} -H 'Content-Type: application/json' --data-binary {} '{}' >/dev/null", ca, auth,
      dt::quote(nlohmann::json{
          {"command", "cd " + dt::quote(sandbox->root) + " && find . -type f -print0 | xargs -0 sha256sum"},
          {"timeout",
           300}}.dump()),
      dt::Client::toolbox_url(*sandbox, "process/execute")));
  report("sha256sum listing by hand", t, before);
  auto changed = tarn_test::run_async(
      io,
      client->exec(*sandbox, "cd " + dt::quote(sandbox->root) + " && echo changed > d000/f00000.txt", 30));
  before = requests();
  t = Clock::now();
  auto down = tarn_test::run_async(io, tarn_engine::cloud::sync_down("b3", *client, *sandbox, *ws, *second),
                                   std::chrono::seconds(600));
  report("sync down, one file changed", t, before);
  if (!changed || !down) {
    fmt::print(stderr, "sync down failed\n");
    return 1;
  }
  return 0;
}
