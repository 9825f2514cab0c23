// Two figures through the real tarn-core over pipes:
// - a cold "site.icon" (a new site each round, so nothing comes from the
//   cache) whose four candidates all answer from the tests' loopback HTTPS
//   site server, beside `curl --parallel` of the same four addresses with
//   the same CA and pin (its own start included, as a person would run it);
// - "queue.put" while a chat's queue fills to 50 and "queue.list" of those 50.
//   build/bin/bench_sites_queue [rounds]   (default 15)
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

// posix_spawnp takes the child's environment as an explicit argument, and passing this one lets
// python3 inherit the variables the bench was started with.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* PUBLIC = "93.184.216.34";

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Takes a copy, so sorting leaves the caller's samples in order. The index is cut down, not
// interpolated: with 15 samples and p = 0.9 it is 0.9 * 14 = 12.6, so element 12, the 13th
// smallest. v must hold at least one sample, because size() - 1 is unsigned.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

int shell(const std::string& command) { return std::system(command.c_str()); }

std::string site_name(int i) { return fmt::format("s{}.example.com", i); }

// The server's file for one request, as tests/support/web/site_files.py reads them.
void serve(const fs::path& root, const std::string& host, const std::string& path, const fs::path& from) {
  // path may itself contain folders, as in "ip3/s1.example.com.ico", so the parent folders are
  // made before the copy.
  const fs::path to = root / host / path;
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

std::string first_service(const std::string& domain) {
  return "faviconV2@client=SOCIAL&type=FAVICON&fallback_opts=TYPE,SIZE,URL&url=https:__" + domain +
         "&size=64";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  tarn_test::TempDir tmp("tarn-bench-sites");
  const fs::path d = tmp.path();
  // One leaf certificate serves all hosts, so it must name each of them: with 15 rounds that is 2
  // icon services and 16 sites. A host left out would fail verification in curl, which checks
  // against the same CA.
  std::string san = "DNS:t0.gstatic.com,DNS:icons.duckduckgo.com";
  for (int i = 0; i <= rounds; ++i) san += ",DNS:" + site_name(i);
  // Makes a CA, a leaf key and request, the leaf signed with the names above, and then the four
  // pictures. The && chain stops at the first step that fails and gives a nonzero status, which
  // also covers a machine without openssl or convert.
  const std::string certs =
      "cd " + d.string() +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
      "ca.pem "
      "-days 2 -subj /CN=BenchCA 2>/dev/null && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -keyout leaf.key -out leaf.csr -subj /CN=example.com 2>/dev/null && printf 'subjectAltName=" +
      san +
      "\\n' > ext && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem "
      "-days 2 -extfile ext 2>/dev/null"
      " && convert -size 16x16 xc:blue 16.ico && convert -size 32x32 xc:blue 32.ico"
      " && convert -size 32x32 xc:red 32.png && convert -size 180x180 xc:green 180.png";
  if (shell(certs) != 0) return 1;
  // Every site has all four candidates, none large enough to end the wait early.
  const fs::path root = d / "root";
  // The bound is inclusive because site 0 is the warm-up, so there are rounds + 1 sites.
  for (int i = 0; i <= rounds; ++i) {
    const std::string s = site_name(i);
    serve(root, s, "favicon.ico", d / "16.ico");
    serve(root, s, "apple-touch-icon.png", d / "180.png");
    serve(root, "t0.gstatic.com", first_service(s), d / "32.png");
    serve(root, "icons.duckduckgo.com", "ip3/" + s + ".ico", d / "32.ico");
  }

  // "in" becomes the server's stdin and "out" its stdout. In each pair, index 0 is the reading end
  // and index 1 the writing end.
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child must not keep the parent's ends. With its own copy of in[1] open, it could never see
  // end of file on stdin after the parent closes its copy.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {"python3",
                                   (tarn_test::source_dir() / "tests/support/web/site_files.py").string(),
                                   (d / "leaf.pem").string(),
                                   (d / "leaf.key").string(),
                                   root.string(),
                                   (d / "files.log").string()};
  // The spawn call wants a null-terminated array of mutable pointers. These point into the strings
  // of args, which must therefore stay unchanged until the call has returned.
  std::vector<char*> argv_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "python3", &actions, nullptr, argv_c.data(), environ) != 0) return 1;
  // The parent then drops the child's ends too. If out[1] stayed open here, the fgets below would
  // wait forever should the server die before printing anything.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  char line[32] = {0};
  // Blocks until the server prints its port, so this line also tells that it has got that far. End
  // of file without a line ends the bench.
  if (std::fgets(line, sizeof line, f) == nullptr) return 1;
  std::fclose(f);
  const int port = std::atoi(line);

  namespace ae = tarn_test::agent_e2e;
  ae::Provider provider;
  provider.server.on("/models/" + std::string(ae::MODEL) + "/endpoints", ae::endpoints());
  // The scripted model says one sentence and finishes, so the chat turn started later ends without
  // tool calls.
  provider.server.on("/chat/completions", ae::answer({ae::say("Done."), ae::finish(10, 1, 0)}));
  std::vector<std::string> core_args = {"--data-dir",          (d / "data").string(),
                                        "--scripted-provider", provider.server.base_url(),
                                        "--smoke-web-ca",      (d / "ca.pem").string(),
                                        "--smoke-web-connect", fmt::format("{}=127.0.0.1:{}", PUBLIC, port)};
  std::vector<std::string> names = {"t0.gstatic.com", "icons.duckduckgo.com"};
  for (int i = 0; i <= rounds; ++i) names.push_back(site_name(i));
  for (const auto& n : names) {
    core_args.push_back("--smoke-web-resolve");
    core_args.push_back(n + "=" + PUBLIC);
  }
  // TARN_TEST_PAUSE_AT is removed so that a value left in the caller's shell does not reach the
  // core being timed.
  tarn_test::FrameClient core(
      tarn_test::core_binary(),
      tarn_test::FrameClient::Options{.args = core_args, .unset_env = {"TARN_TEST_PAUSE_AT"}});
  core.handshake();
  int n = 0;
  // Sends one request and waits up to 60 seconds for its reply. The counter gives each request its
  // own id (b1, b2 and so on), and the whole reply comes back, so callers check "ok" themselves.
  auto call = [&](std::string_view method, json body) {
    return core.call("b" + std::to_string(++n), method, std::move(body), 60s);
  };

  // Site 0 warms up both sides (the TLS stacks, the server's threads).
  std::vector<double> icon, curl;
  for (int i = 0; i <= rounds; ++i) {
    const std::string s = site_name(i);
    auto t = Clock::now();
    const json r = call("site.icon", {{"domain", s}});
    const double engine = ms_since(t);
    // An ok reply is not enough: data_url must be a string, so a round without a picture ends the
    // bench instead of entering the figures.
    if (r["ok"] != true || !r["body"]["data_url"].is_string()) {
      std::fprintf(stderr, "site.icon %s: %s\n", s.c_str(), r.dump().c_str());
      return 1;
    }
    // The empty host and port in --connect-to match every URL, so all four go to the loopback
    // server while TLS still checks the real host names. The first service's URL is quoted because
    // the shell would otherwise act on its '?' and '&'.
    const std::string peer = fmt::format(
        "curl -s --no-progress-meter --parallel --parallel-immediate --cacert {0}/ca.pem --connect-to "
        "::127.0.0.1:{1} "
        "-o /dev/null https://{2}/favicon.ico -o /dev/null https://{2}/apple-touch-icon.png "
        "-o /dev/null "
        "'https://t0.gstatic.com/faviconV2?client=SOCIAL&type=FAVICON&fallback_opts=TYPE,SIZE,URL"
        "&url=https://{2}&size=64' -o /dev/null https://icons.duckduckgo.com/ip3/{2}.ico 2>/dev/null",
        d.string(), port, s);
    t = Clock::now();
    if (shell(peer) != 0) return 1;
    const double peer_ms = ms_since(t);
    if (i > 0) {
      icon.push_back(engine);
      curl.push_back(peer_ms);
    }
  }

  // A chat with one finished turn, then its queue filled to the limit.
  const fs::path ws = d / "ws";
  tarn_test::write_file(ws / "README.md", "bench\n");
  if (call("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-bench"}})["ok"] != true)
    return 1;
  if (call("sandbox.configure", {{"local_runtime", "macos"}})["ok"] != true) return 1;
  const std::string workspace = call("workspace.open", {{"root_path", ws.string()}})["body"]["workspace_id"];
  const json started =
      call("agent.start",
           {{"workspace_id", workspace}, {"user_request", "look"}, {"client_command_id", "bench-start"}});
  if (started["ok"] != true) {
    std::fprintf(stderr, "agent.start: %s\n", started.dump().c_str());
    return 1;
  }
  const std::string task = started["body"]["task_id"];
  std::string thread;
  // Polls every 20 ms for up to 60 seconds. Any state besides RUNNING and VERIFYING counts as the
  // end of the turn, a missing one included. On a timeout thread stays empty, which the check
  // after the loop turns into a failure.
  for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
    const json got = call("agent.get", {{"task_id", task}});
    const std::string state = got["body"].value("state", "");
    if (state != "RUNNING" && state != "VERIFYING") {
      thread = got["body"]["thread_id"];
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (thread.empty()) return 1;
  std::vector<double> puts, lists;
  for (int i = 0; i < 50; ++i) {
    // The request is built before the clock starts, so only the call itself is timed. Message and
    // command ids differ in each round, giving 50 separate entries.
    const json request = {{"thread_id", thread},
                          {"client_command_id", fmt::format("bench-{}", i)},
                          {"message", fmt::format("Then do step {} of the plan, and check it.", i)}};
    const auto t = Clock::now();
    const json r =
        call("queue.put", {{"id", fmt::format("m{}", i)}, {"request", request}, {"behavior", "queue"}});
    puts.push_back(ms_since(t));
    if (r["ok"] != true) {
      std::fprintf(stderr, "queue.put: %s\n", r.dump().c_str());
      return 1;
    }
  }
  for (int i = 0; i < 100; ++i) {
    const auto t = Clock::now();
    const json r = call("queue.list", {{"thread_id", thread}});
    lists.push_back(ms_since(t));
    // A count of exactly 50 shows that no put was merged or dropped and that nothing has been
    // taken from the queue while it is being measured.
    if (r["ok"] != true || r["body"]["messages"].size() != 50) return 1;
  }

  // The core leaves first, while its server is still up. Then the server is told to stop and is
  // reaped with waitpid.
  core.close_stdin();
  core.wait_exit();
  ::close(in[1]);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A ratio above 1 means the engine's median is slower than curl's.
  std::printf(
      "cold site.icon, four loopback candidates, %d sites: engine p50 %.1f ms p90 %.1f ms; "
      "curl --parallel p50 %.1f ms p90 %.1f ms; ratio of p50s %.2f\n",
      rounds, pct(icon, 0.5), pct(icon, 0.9), pct(curl, 0.5), pct(curl, 0.9),
      pct(icon, 0.5) / pct(curl, 0.5));
  std::printf("queue.put filling to 50: p50 %.2f ms p90 %.2f ms; queue.list of 50: p50 %.2f ms p90 %.2f ms\n",
              pct(puts, 0.5), pct(puts, 0.9), pct(lists, 0.5), pct(lists, 0.9));
  return 0;
}
