// A desktop operator call's cost: "computer_status" through the whole tool
// path (the frame's two work-log events, the argument check, a client of
// its own, one POST to a loopback endpoint, the answer read and written
// back), no model involved, beside the request alone (the same POST through
// the same client, the honest floor), and beside `curl -s` posting the same
// body with the same header, whose own process start dominates. Reported:
// median ms of each and the ratios of the tool path to both.
//
//   bench_host_operator [ROUNDS]   (default 50)
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/figures.hpp"
#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/execute.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/host_operator/request.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tarn_bench::Clock;
using tarn_bench::fail;
using tarn_bench::ms_since;

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  return tarn_test::run_async(io, std::move(aw), std::chrono::seconds(120));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  const std::string token(64, 'c');
  tarn_test::HttpServer endpoint([](const tarn_test::HttpRequest&) {
    return tarn_test::HttpReply{200, {}, R"({"browser":"enabled","computer":"enabled","os":"macOS 15"})"};
  });
  ::setenv("TARN_HOST_OPERATOR_URL", endpoint.url("/").c_str(), 1);
  ::setenv("TARN_HOST_OPERATOR_TOKEN", token.c_str(), 1);

  tarn_test::TempDir tmp("tarn-bench-operator");
  tarn_test::write_file(tmp / "ws" / "a.txt", "a\n");
  boost::asio::io_context io;
  auto opened = run(io, tarn_engine::Engine::open(tmp / "data", "0.4.0",
                                                  tarn_engine::credentials::CredentialBackend::in_memory(),
                                                  std::vector<std::string>{}, std::nullopt));
  if (!opened) fail(opened.error().message);
  auto engine = *opened;
  auto ws = run(io, engine->workspaces().open_workspace((tmp / "ws").string()));
  if (!ws) fail(ws.error().message);
  tarn_domain::api::TaskCreateRequest req{ws->workspace_id, "bench", "c1"};
  auto task = run(io, engine->tasks().create_task(req, nlohmann::json::object()));
  if (!task) fail(task.error().message);

  tarn_engine::agent::RunCtx ctx;
  ctx.task_id = task->task_id;
  tarn_engine::agent::Work work;
  work.sent_tools = {"computer_status"};
  std::vector<double> tool, bare, curl;
  for (int i = 0; i <= rounds; ++i) {
    const tarn_domain::api::AgentToolCallItem call{"s" + std::to_string(i), "computer_status", "{}"};
    auto t0 = Clock::now();
    auto out = run(io, tarn_engine::agent::execute(*engine, ctx, work, call));
    const double tool_ms = ms_since(t0);
    if (!out || !out->ok) fail(out ? out->text : out.error().message);

    t0 = Clock::now();
    auto answer = run(io, tarn_engine::host_operator::request("/status", {{"task", ctx.task_id}}));
    const double bare_ms = ms_since(t0);
    if (!answer) fail(answer.error());

    const std::string command = fmt::format(
        "curl -s -o /dev/null -X POST -H 'Authorization: Bearer {}' -H 'Content-Type: application/json' "
        "--data '{}' {}",
        token, nlohmann::json({{"task", ctx.task_id}}).dump(), endpoint.url("/status"));
    t0 = Clock::now();
    if (std::system(command.c_str()) != 0) fail("curl failed");
    const double curl_ms = ms_since(t0);
    if (i == 0) continue;  // the first round warms up
    tool.push_back(tool_ms);
    bare.push_back(bare_ms);
    curl.push_back(curl_ms);
  }
  const double t = median(tool), b = median(bare), c = median(curl);
  std::printf("computer_status through the tool path (median of %d): %.2f ms per call\n", rounds, t);
  std::printf("  the request alone: %.2f ms\n", b);
  std::printf("curl -s posting the same body: %.2f ms per call\n", c);
  std::printf("ratio tool path / the request alone: %.2f\n", t / b);
  std::printf("ratio tool path / curl: %.2f\n", t / c);
  engine.reset();
  return 0;
}
