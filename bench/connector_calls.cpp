// Connector figures against the test MCP endpoint (TLS Streamable HTTP on
// loopback): one tool call through Connectors::connector_call (the checks,
// the ledger row, a fresh session on an operation thread that lists and
// calls, the stored result) and one listing of 512 tools through the
// connectors' transport, each beside the @modelcontextprotocol/sdk client
// doing the same over a fresh session (bench/connector_sdk_client.mjs on the
// same Node.js), p50 and p95 and the ratios.
//   build/bin/bench_connector_calls [runs, default 30]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/figures.hpp"
#include "tarn-engine/src/connectors/records.hpp"
#include "tarn-engine/src/connectors/registry.hpp"
#include "tarn-engine/src/connectors/transport/runner.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/mcp/connector_server.hpp"
#include "tests/support/mcp/reference_servers.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarn_bench;
using nlohmann::json;

// Takes one sample per call of the step, with no warm-up, and the step's own result checks fall
// inside the measured time. Main uses it in two independent blocks, each with its own server: the
// first seeds the connector tables and calls a tool through an engine, the second lists tools
// through the transport without one. In both, the engine side finishes before the SDK client
// starts on the same server, so the two don't compete. The code relies on fail not returning,
// because results are dereferenced right after it.
std::vector<double> timed(int runs, const std::function<void()>& step) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    step();
    out.push_back(ms_since(t0));
  }
  return out;
}

// The SDK client's timings of `mode` against the server.
std::vector<double> sdk(const tarn_test::ConnectorServer& server, const char* mode, int runs) {
  // The script gets the SDK folder, the server's address, the mode and the run count, in that
  // order. Its error output is dropped so that only the JSON on standard output is parsed.
  const std::string text =
      tarn_test::shell_output("NODE_TLS_REJECT_UNAUTHORIZED=0 " + tarn_test::reference_node() + " " +
                              (tarn_test::source_dir() / "bench/connector_sdk_client.mjs").string() + " " +
                              (tarn_test::source_dir() / "third_party/connector-mcp-sdk").string() +
                              " https://127.0.0.1:" + std::to_string(server.port()) + "/mcp " + mode + " " +
                              std::to_string(runs) + " 2>/dev/null");
  // With exceptions off, unreadable text gives a discarded value, which is not an array. The next
  // check then reports the raw text. It also insists on one timing per run, so 30 runs need
  // exactly 30 entries.
  const json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_array() || parsed.size() != static_cast<std::size_t>(runs))
    fail("the SDK client failed: " + text);
  return parsed.get<std::vector<double>>();
}

// Ratios are engine over SDK client, percentile by percentile: 12 ms against 48 ms prints 0.25x,
// and a value below 1 means the engine was faster.
void report(const char* what, const std::vector<double>& ours, const std::vector<double>& theirs) {
  const auto [o50, o95] = p50_p95(ours);
  const auto [t50, t95] = p50_p95(theirs);
  std::printf(
      "%s: engine p50 %.1f ms, p95 %.1f ms; SDK client p50 %.1f ms, p95 %.1f ms; ratio p50 %.2fx, p95 "
      "%.2fx\n",
      what, o50, o95, t50, t95, o50 / t50, o95 / t95);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so such an argument, like 0 or 1, ends up as 2
  // runs.
  const int runs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;
  tarn_test::TempDir tmp("tarn-bench-connectors");
  boost::asio::io_context io;
  {
    // Declared before the engine, so it is destroyed after the engine handles in this block.
    tarn_test::ConnectorServer server;
    auto opened = tarn_test::open_engine(io, tmp / "data");
    if (!opened) fail(opened.error().message);
    auto engine = *opened;
    const json tool = {{"name", "tool_1"},
                       {"description", "Tool number 1"},
                       {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}};
    // Derives the exposed name, schema text and digest from the tool's JSON, so the rows below
    // hold computed values instead of copies typed by hand.
    const auto record = tarn_engine::connectors::remote_record("docs", tool);
    if (!record) fail("no record");
    tarn_test::sql(
        tmp / "data",
        "INSERT INTO connectors (key, name, via, url, custom, state, created_at_ms, updated_at_ms) "
        "VALUES ('docs', 'Docs', 'remote_mcp', '" +
            server.url() + "', 1, 'connected', 1, 1)");
    // The same digest goes in as current and as approved, so the stored schema counts as the
    // approved one. The connector value must match the key inserted above.
    tarn_test::sql(
        tmp / "data",
        "INSERT INTO connector_tools (connector, name, exposed, description, input_schema, read_only, "
        "schema_digest, approved_digest, seen_at_ms) VALUES ('docs', 'tool_1', '" +
            record->exposed + "', 'Tool number 1', '" + record->input_schema + "', 0, '" +
            record->schema_digest + "', '" + record->schema_digest + "', 1)");
    const std::vector<double> ours = timed(runs, [&] {
      auto called = tarn_test::run_to_end(
          io, engine->connectors().connector_call("task", "docs", record->exposed, {{"q", "x"}}, {}));
      // A call can come back and still not have succeeded, so the status is checked too. The note,
      // if there is one, explains the failure.
      if (!called || called->status != tarn_domain::api::McpCallStatus::SUCCEEDED)
        fail(called ? called->note.value_or("failed") : called.error().message);
    });
    report("one call (a session that lists 3 tools and calls one)", ours, sdk(server, "call", runs));
  }
  {
    // 512 tools at 100 a page take six pages, the last holding 12.
    tarn_test::ConnectorServer server({{"tools", 512}, {"page_size", 100}});
    const std::vector<double> ours = timed(runs, [&] {
      auto listed = tarn_test::run_to_end(
          io, tarn_engine::connectors::transport::list_tools(server.url(), std::nullopt, {}));
      // The exact count shows that the listing followed the pages to the end; stopping after the
      // first would give 100.
      if (!listed || listed->size() != 512) fail("the listing failed");
    });
    report("512 tools in pages of 100", ours, sdk(server, "list", runs));
  }
  return 0;
}
