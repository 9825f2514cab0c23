// Sandbox MCP figures on the reference server: "mcp.refresh" (a fresh
// container, the handshake, the listing, the removal) and warm "mcp.call"
// of its echo tool through the real tarn-core (p50/p95 of 200), beside a raw
// JSON-RPC round trip of the same tools/call over `docker run -i --rm` of the
// same image, with the ratios. Runs against the socket in TARN_DOCKER_SOCKET
// or the test suite's daemon.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int CALLS = 200;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Sorts a copy and picks by index, rounding down: 200 samples give v[100] and v[190], while the 5
// refreshes give v[2] and v[4], so their p95 is simply the slowest one. At least one sample is
// needed.
std::pair<double, double> p50_p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 95 / 100]};
}

// The server over `docker run -i --rm`, spoken to line by line.
class Raw {
 public:
  // Two one-way pipes: "in" carries requests to the child's stdin, "out" brings its stdout back.
  // Stderr is left shared with the benchmark, so docker's own messages still show.
  explicit Raw(const std::string& socket) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const std::string host = "unix://" + socket;
      execlp("docker", "docker", "-H", host.c_str(), "run", "-i", "--rm", "--network", "none",
             "tarn-mcp-everything:1", "mcp-server-everything", "stdio", nullptr);
      // Reached only when execlp fails. _exit skips the exit handlers and stdio buffers copied by
      // fork; the parent then sees the end of the pipe in next().
      _exit(127);
    }
    // The parent drops the child's ends. If it kept out[1] open, read() would never report the end
    // of the stream after the child is gone, and next() would block forever.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the pipes comes first, giving the child end of input, then SIGTERM; waitpid blocks
  // until the docker client has gone and leaves no zombie.
  ~Raw() {
    close(to_);
    close(from_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // Sends one message as one line. With an "id" it blocks until the matching answer; without one
  // it is a notification, which gets no answer, so it returns null at once.
  json ask(json msg) {
    const std::string line = msg.dump() + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
    if (!msg.contains("id")) return nullptr;
    for (;;) {
      json m = next();
      // Other messages are dropped. The "method" test matters because the server numbers its own
      // requests, and one of those could carry the same id as ours.
      if (m.contains("id") && m["id"] == msg["id"] && !m.contains("method")) return m;
    }
  }

 private:
  // Returns the next non-empty line as JSON. A read may end mid-line or hold several lines, so the
  // remainder stays in buf_ for the next call: after reading a full line and half of another, the
  // first is returned and the half waits for more bytes.
  json next() {
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty()) return json::parse(line);
        continue;
      }
      char chunk[65536];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) {
        std::fprintf(stderr, "the raw server ended\n");
        std::exit(1);
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

}  // namespace

int main() {
  const std::string socket = tarn_test::bench_docker_socket();
  tarn_test::TempDir tmp("tarn-bench-mcp");
  tarn_test::write_file(tmp / "ws" / "a.txt", "a\n");
  // The core gets the same daemon socket that the raw server uses later, so both series run
  // against one Docker.
  tarn_test::FrameClient core(tarn_test::core_binary(), {.args = {"--data-dir", (tmp / "data").string()},
                                                         .env = {{"DOCKER_HOST", "unix://" + socket}}});
  core.handshake();
  int n = 0;
  // Each request gets a fresh id ("b1", "b2", ...). Any answer that is not ok ends the benchmark,
  // so failed calls never become samples.
  auto call = [&](std::string_view method, json body) {
    json r = core.call("b" + std::to_string(++n), method, std::move(body), 600s);
    if (r["ok"] != true) {
      std::fprintf(stderr, "%s: %s\n", std::string(method).c_str(), r.dump().c_str());
      std::exit(1);
    }
    return r["body"];
  };
  call("mcp.install_reference", nullptr);
  std::vector<double> refreshes;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    call("mcp.refresh", {{"name", "everything"}});
    refreshes.push_back(ms_since(t0));
  }
  call("mcp.approve", {{"name", "everything"}, {"tool", "echo"}});
  const std::string ws = call("workspace.open", {{"root_path", (tmp / "ws").string()}})["workspace_id"];
  const std::string task =
      call("task.create",
           {{"workspace_id", ws}, {"user_request", "bench"}, {"client_command_id", "cc-b"}})["task_id"];
  call("task.prepare", {{"task_id", task}});
  const json echo = {
      {"task_id", task}, {"server", "everything"}, {"tool", "echo"}, {"arguments", {{"message", "hi"}}}};
  call("mcp.call", echo);  // the session starts
  std::vector<double> ours;
  for (int i = 0; i < CALLS; ++i) {
    const auto t0 = Clock::now();
    call("mcp.call", echo);
    ours.push_back(ms_since(t0));
  }

  std::vector<double> raw;
  {
    // Started only after the last mcp.call sample, so the two series do not overlap; the end of
    // the block stops it before the figures are printed.
    Raw server(socket);
    // Waiting for this answer keeps the container's start out of the timed calls. It uses id 0,
    // which is why the loop below counts from 1.
    server.ask({{"jsonrpc", "2.0"},
                {"id", 0},
                {"method", "initialize"},
                {"params",
                 {{"protocolVersion", "2025-11-25"},
                  {"capabilities", json::object()},
                  {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}});
    server.ask({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    for (int i = 1; i <= CALLS; ++i) {
      const auto t0 = Clock::now();
      server.ask({{"jsonrpc", "2.0"},
                  {"id", i},
                  {"method", "tools/call"},
                  {"params", {{"name", "echo"}, {"arguments", {{"message", "hi"}}}}}});
      raw.push_back(ms_since(t0));
    }
  }
  const auto [refresh50, refresh95] = p50_p95(refreshes);
  const auto [ours50, ours95] = p50_p95(ours);
  const auto [raw50, raw95] = p50_p95(raw);
  std::printf("mcp.refresh (reference server, 5 runs): p50 %.1f ms, p95 %.1f ms\n", refresh50, refresh95);
  std::printf("warm mcp.call echo (%d): p50 %.2f ms, p95 %.2f ms\n", CALLS, ours50, ours95);
  std::printf("raw tools/call round trip (%d): p50 %.2f ms, p95 %.2f ms\n", CALLS, raw50, raw95);
  // Ratios of the two series' percentiles, not of paired calls: 3.00 ms against 1.50 ms prints as
  // 2.0x.
  std::printf("ratio mcp.call / raw: p50 %.1fx, p95 %.1fx\n", ours50 / raw50, ours95 / raw95);
  return 0;
}
