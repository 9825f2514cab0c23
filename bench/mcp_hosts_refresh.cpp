// Configured server figures: "mcp_hosts.refresh" of the reference
// server-filesystem (a fresh process on its pinned Node.js, the handshake,
// the listing, the stored tools, the process ended) through the real
// tarn-core, beside the same steps spoken raw over the server's pipes (spawn,
// initialize, tools/list, end of input, exit) and beside the reference
// inspector CLI listing its tools (its own bin, --cli --method tools/list, on
// the same Node.js), p50 and p95 and the ratios.
//   build/bin/bench_mcp_hosts_refresh [refreshes, default 30]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/figures.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/mcp/piped.hpp"
#include "tests/support/mcp/reference_servers.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarn_bench;
using nlohmann::json;
using namespace std::chrono_literals;

// Everything the program writes until it closes its output.
std::string read_all(int fd) {
  std::string text;
  char chunk[65536];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

// One raw refresh: the server started, shaken hands with, its tools listed,
// its input closed and its exit awaited. Returns the number of tools.
std::size_t raw_refresh(const std::vector<std::string>& argv) {
  tarn_test::Piped server = tarn_test::spawn_piped(argv, true);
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
  if (!tarn_test::write_all(server.in, request)) fail("write failed");
  std::string held;
  std::size_t tools = 0;
  for (bool listed = false; !listed;) {
    const auto line = tarn_test::read_line(server.out, held);
    if (!line) fail("the raw server ended");
    const json m = json::parse(*line, nullptr, false);
    if (m.is_object() && m.value("id", 0) == 2) {
      tools = m["result"]["tools"].size();
      listed = true;
    }
  }
  tarn_test::end_piped(server);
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
  tarn_test::Piped client = tarn_test::spawn_piped(argv, false, cli.parent_path().string());
  const std::string text = read_all(client.out);
  const int status = tarn_test::end_piped(client);
  const json listed = json::parse(text, nullptr, false);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !listed.is_object() || !listed.contains("tools"))
    fail("the inspector CLI failed: " + text);
  return listed["tools"].size();
}

// `runs` timings of `step`, which answers a number of tools into `tools`.
std::vector<double> timed(int runs, std::size_t& tools, const std::function<std::size_t()>& step) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    tools = step();
    out.push_back(ms_since(t0));
  }
  return out;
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
  const std::vector<double> ours = timed(runs, ours_tools, [&] {
    return call("mcp_hosts.refresh", {{"name", "files"}})["tools"].size();
  });
  const std::vector<double> raw = timed(runs, raw_tools, [&] { return raw_refresh(command); });
  const std::vector<double> inspector = timed(runs, inspector_tools, [&] { return inspector_list(command); });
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
