// Configured server figures: "mcp_hosts.refresh" of the reference
// server-filesystem (a fresh process on its pinned Node.js, the handshake,
// the listing, the stored tools, the process ended) through the real
// tarn-core, beside the same steps spoken raw over the server's pipes (spawn,
// initialize, tools/list, end of input, exit) and beside the reference
// inspector CLI listing its tools (its own bin, --cli --method tools/list, on
// the same Node.js), p50 and p95 and the ratios.
//   build/bin/bench_mcp_hosts_refresh [refreshes, default 30]
#include <fcntl.h>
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
#include <vector>

#include "tests/support/frame_client.hpp"
#include "tests/support/mcp/reference_servers.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::pair<double, double> p50_p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 95 / 100]};
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// One raw refresh: the server started, shaken hands with, its tools listed,
// its input closed and its exit awaited. Returns the number of tools.
std::size_t raw_refresh(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) fail("spawn failed");
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  const std::string request =
      json({{"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "initialize"},
            {"params",
             {{"protocolVersion", "2025-06-18"},
              {"capabilities", json::object()},
              {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}})
          .dump() +
      "\n" + json({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}).dump() + "\n" +
      json({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}).dump() + "\n";
  if (write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    fail("write failed");
  std::string buf;
  std::size_t tools = 0;
  for (bool listed = false; !listed;) {
    const auto nl = buf.find('\n');
    if (nl == std::string::npos) {
      char chunk[65536];
      const ssize_t n = read(out[0], chunk, sizeof chunk);
      if (n <= 0) fail("the raw server ended");
      buf.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const json m = json::parse(buf.substr(0, nl), nullptr, false);
    buf.erase(0, nl + 1);
    if (m.is_object() && m.value("id", 0) == 2) {
      tools = m["result"]["tools"].size();
      listed = true;
    }
  }
  close(in[1]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return tools;
}

// The inspector CLI's bin listing the server's tools; returns the number of
// tools. It runs from its build folder, where it finds its package.json.
std::size_t inspector_list(const std::vector<std::string>& command) {
  const std::filesystem::path cli = tarn_test::source_dir() /
                                    "third_party/mcp-inspector/node_modules/@modelcontextprotocol/"
                                    "inspector-cli/build/cli.js";
  std::vector<std::string> argv = {tarn_test::reference_node(), cli.string(), "--cli"};
  argv.insert(argv.end(), command.begin(), command.end());
  for (const char* a : {"--method", "tools/list"}) argv.emplace_back(a);
  int out[2];
  if (pipe(out) != 0) fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawn_file_actions_addchdir_np(&actions, cli.parent_path().c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) fail("spawn failed");
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char chunk[65536];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const json listed = json::parse(text, nullptr, false);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !listed.is_object() || !listed.contains("tools"))
    fail("the inspector CLI failed: " + text);
  return listed["tools"].size();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;
  tarn_test::TempDir tmp("tarn-bench-mcp-hosts");
  std::filesystem::create_directories(tmp / "shared");
  const std::vector<std::string> command = {
      tarn_test::reference_node(), tarn_test::reference_mcp_server("filesystem"), (tmp / "shared").string()};
  tarn_test::FrameClient core(tarn_test::core_binary(), {.args = {"--data-dir", (tmp / "data").string()}});
  core.handshake();
  int n = 0;
  auto call = [&](std::string_view method, json body) {
    json r = core.call("b" + std::to_string(++n), method, std::move(body), 120s);
    if (r["ok"] != true) fail(std::string(method) + ": " + r.dump());
    return r["body"];
  };
  call("mcp_hosts.save", {{"name", "files"},
                          {"transport", "stdio"},
                          {"command", command[0]},
                          {"args", std::vector<std::string>(command.begin() + 1, command.end())}});
  std::size_t ours_tools = 0, raw_tools = 0, inspector_tools = 0;
  std::vector<double> ours, raw, inspector;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    ours_tools = call("mcp_hosts.refresh", {{"name", "files"}})["tools"].size();
    ours.push_back(ms_since(t0));
  }
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    raw_tools = raw_refresh(command);
    raw.push_back(ms_since(t0));
  }
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    inspector_tools = inspector_list(command);
    inspector.push_back(ms_since(t0));
  }
  if (ours_tools != raw_tools || ours_tools != inspector_tools)
    fail("the listings differ: " + std::to_string(ours_tools) + " tools beside " + std::to_string(raw_tools) +
         " raw and " + std::to_string(inspector_tools) + " from the inspector");
  const auto [ours50, ours95] = p50_p95(ours);
  const auto [raw50, raw95] = p50_p95(raw);
  const auto [insp50, insp95] = p50_p95(inspector);
  std::printf("mcp_hosts.refresh server-filesystem (%d, %zu tools): p50 %.1f ms, p95 %.1f ms\n", runs,
              ours_tools, ours50, ours95);
  std::printf("raw spawn, initialize, tools/list, exit (%d): p50 %.1f ms, p95 %.1f ms\n", runs, raw50, raw95);
  std::printf("inspector CLI --method tools/list (%d): p50 %.1f ms, p95 %.1f ms\n", runs, insp50, insp95);
  std::printf("ratio refresh / raw: p50 %.2fx, p95 %.2fx\n", ours50 / raw50, ours95 / raw95);
  std::printf("ratio refresh / inspector CLI: p50 %.2fx, p95 %.2fx\n", ours50 / insp50, ours95 / insp95);
  return 0;
}
