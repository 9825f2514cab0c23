// The research page read's speed: `read` of a 1 MiB text page served over
// loopback HTTPS (the tests' pages server, a CA of our own, the name pinned
// to a checked public address routed to loopback), beside `curl -s` of the
// same page with the same CA and pin. Reported: ms per read of each and the
// ratio to curl.
//
//   bench_web_read [ROUNDS]   (default 20)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tarn-engine/src/web/research_sources.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace rs = tarn_engine::agent::research_sources;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  tarn_test::TempDir dir("tarn-bench-web");
  const std::string d = dir.path().string();
  // Makes a throwaway CA and a server certificate signed by it. The name goes into subjectAltName
  // because TLS clients match the host against that field. The steps are joined with && since each
  // needs the files of the one before, and a failure anywhere gives a non-zero status.
  const std::string certs = "cd " + d +
                            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                            "-keyout ca.key -out ca.pem "
                            "-days 2 -subj /CN=BenchCA 2>/dev/null && openssl req -newkey ec -pkeyopt "
                            "ec_paramgen_curve:prime256v1 -nodes "
                            "-keyout leaf.key -out leaf.csr -subj /CN=docs.example.com 2>/dev/null && printf "
                            "'subjectAltName=DNS:docs.example.com\\n' > ext && openssl x509 -req -in "
                            "leaf.csr -CA ca.pem -CAkey ca.key "
                            "-CAcreateserial -out leaf.pem -days 2 -extfile ext 2>/dev/null";
  if (std::system(certs.c_str()) != 0) return 1;

  // `in` feeds the server's stdin and `out` carries its stdout back; index 0 is the read end and 1
  // the write end.
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {"python3",
                                   (tarn_test::source_dir() / "tests/support/web/https_pages.py").string(),
                                   d + "/leaf.pem", d + "/leaf.key", d + "/pages.log"};
  // These pointers lead into the strings of `args`, so `args` must not be changed or destroyed
  // before the spawn. The closing null marks the end of the list.
  std::vector<char*> argv_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "python3", &actions, nullptr, argv_c.data(), environ) != 0) return 1;
  ::close(in[0]);
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  char line[32] = {0};
  // The server's first line is its port, and this read blocks until it arrives. The parent has
  // closed its own copy of the write end, so a server that exits without printing gives end of
  // file here instead of a hang.
  if (std::fgets(line, sizeof line, f) == nullptr) return 1;
  const int port = std::atoi(line);

  rs::WebProfile profile;
  profile.test = true;
  (void)rs::add_resolve(profile, "docs.example.com=93.184.216.34");
  (void)rs::add_route(profile, "93.184.216.34=127.0.0.1:" + std::to_string(port));
  profile.ca_files.push_back(d + "/ca.pem");

  boost::asio::io_context io;
  double engine_ms = 0;
  bool ok = true;
  // The coroutine captures locals by reference, which holds because io.run() below finishes it
  // before they leave scope.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // One read more than asked for: 20 rounds make 21 reads, of which the last 20 are summed,
        // so dividing by `rounds` gives the true mean.
        for (int i = 0; i < rounds + 1; ++i) {
          const auto t = Clock::now();
          auto read = co_await rs::read(profile, "https://docs.example.com/mib");
          if (i > 0) engine_ms += ms_since(t);  // the first read warms up
          // `read` is empty on a transport failure and then carries an error text; a page that
          // came with a status other than 200 has none, so the message just says "status".
          if (!read || read->status != 200) {
            std::fprintf(stderr, "read failed: %s\n", read ? "status" : read.error().c_str());
            ok = false;
            co_return;
          }
        }
      },
      boost::asio::detached);
  // Returns once the coroutine has ended and no work is left, so `ok` and `engine_ms` are final
  // after it.
  io.run();
  if (!ok) return 1;
  engine_ms /= rounds;

  // The URL names the port itself because --resolve matches on host and port together.
  const std::string curl = "curl -s -o /dev/null --cacert " + d +
                           "/ca.pem --resolve docs.example.com:" + std::to_string(port) +
                           ":127.0.0.1 https://docs.example.com:" + std::to_string(port) + "/mib";
  // An untimed run first, to match the engine's uncounted first read.
  if (std::system(curl.c_str()) != 0) return 1;
  const auto t = Clock::now();
  for (int i = 0; i < rounds; ++i)
    if (std::system(curl.c_str()) != 0) return 1;
  // Each round includes starting a shell and a new curl process, with a new connection and TLS
  // handshake, and the ratio below should be read with that in mind.
  const double curl_ms = ms_since(t) / rounds;

  ::kill(pid, SIGTERM);  // the server holds its own copy of the stdin pipe
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(in[1]);
  std::printf(
      "web_read of a 1 MiB loopback HTTPS page, %d rounds: engine %.2f ms, curl -s %.2f ms, ratio %.2f\n",
      rounds, engine_ms, curl_ms, engine_ms / curl_ms);
  return 0;
}
