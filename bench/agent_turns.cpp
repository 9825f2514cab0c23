// Turn loop figures on a project of 20,000 files: the engine's time per turn
// when each turn changes one file (a model call to the scripted provider on
// loopback, the tool call through the test seam, the flush to the copy folder
// and the checkpoint), beside the scripted provider's own round trip for the
// same answer (a plain client on loopback sending the turn's request bytes
// on one kept connection, as the engine's calls of a run share one), and
// TaskTree::digest of the project beside b3sum of the same files. The turn's
// own work is the turn less its syncs (counted, each at the price of one
// small append's fdatasync in the data folder, timed in the same run) and
// less the provider's round trip.
//   build/bin/bench_agent_turns [turns, default 30]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/sync_count.hpp"
#include "domain/api/agent_requests.hpp"
#include "domain/api/credentials.hpp"
#include "domain/api/index.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/turns/tree.hpp"
#include "tarn-engine/src/agent/turns/turns.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/index/index.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/sandbox/docker/tar.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using nlohmann::json;
using tarn_engine::Engine;

namespace {

constexpr int FILES = 20'000;
constexpr const char* MODEL = "anthropic/claude-sonnet-5.5";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

template <class T>
T must(tarn_engine::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message.c_str());
    std::exit(1);
  }
  return std::move(*r);
}

std::string tool_answer(int turn) {
  json call = {{"index", 0},
               {"id", "c" + std::to_string(turn)},
               {"type", "function"},
               {"function",
                {{"name", "write_file"},
                 {"arguments",
                  json({{"path", "src" + std::to_string(turn % 100) + "/f" + std::to_string(turn) + ".js"},
                        {"content", "export const changed = " + std::to_string(turn) + ";\n"}})
                      .dump()}}}};
  return "data: " +
         json({{"choices", json::array({{{"index", 0}, {"delta", {{"tool_calls", json::array({call})}}}}})}})
             .dump() +
         "\n\ndata: " +
         json({{"choices",
                json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}})},
               {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 1}, {"cost", 0}}}})
             .dump() +
         "\n\ndata: [DONE]\n\n";
}

// The turns' answers as streamed replies, one a turn.
std::vector<tarn_test::Reply> tool_replies(int turns) {
  std::vector<tarn_test::Reply> out;
  for (int t = 0; t < turns; ++t) {
    tarn_test::Reply r;
    r.headers = {{"content-type", "text/event-stream"}};
    r.body.push_back(tarn_test::Step::send(tool_answer(t)));
    out.push_back(std::move(r));
  }
  return out;
}

// A loopback connection to the scripted provider; -1 when it failed.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One POST of `body` to the scripted provider and its whole answer, on the
// kept connection `fd`, as the engine's calls of a run share theirs; false
// when it failed.
bool round_trip(int fd, const std::string& path, const std::string& body) {
  const std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return false;
  // The answer is chunked: it ends with the empty chunk after the last event.
  std::string answer;
  char buf[16384];
  while (!(answer.find("[DONE]") != std::string::npos && answer.ends_with("\r\n0\r\n\r\n"))) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::atoi(argv[1]) : 30;
  tarn_test::TempDir tmp("tarn-bench-turns");
  const fs::path ws = tmp / "ws";
  std::vector<tarn_engine::sandbox::docker::FileEntry> entries;
  for (int i = 0; i < FILES; ++i) {
    const std::string dir = "src" + std::to_string(i % 100);
    const std::string rel = dir + "/f" + std::to_string(i) + ".js";
    std::string body = "export const v" + std::to_string(i) + " = " + std::to_string(i) + ";\n" +
                       std::string(400, '/') + "\n";
    fs::create_directories(ws / dir);
    std::ofstream(ws / rel) << body;
    entries.push_back({rel, std::move(body), 0644});
  }

  // The digest beside b3sum of the same files.
  auto tree = tarn_engine::agent::tree::TaskTree::from_entries(entries);
  const int rounds = 5;
  auto t0 = Clock::now();
  std::string digest;
  for (int i = 0; i < rounds; ++i) digest = tree.digest();
  const double digest_s = seconds_since(t0) / rounds;
  const std::string b3 = "cd " + ws.string() + " && find . -type f -print0 | xargs -0 b3sum > /dev/null";
  t0 = Clock::now();
  for (int i = 0; i < rounds; ++i)
    if (std::system(b3.c_str()) != 0) std::fprintf(stderr, "b3sum failed\n");
  const double b3_s = seconds_since(t0) / rounds;
  // What a turn that changed one file pays for the digest it records.
  std::vector<double> after_one;
  for (int i = 0; i < rounds; ++i) {
    (void)tree.write("src0/f0.js", "export const v0 = " + std::to_string(-i) + ";\n");
    t0 = Clock::now();
    (void)tree.digest();
    after_one.push_back(seconds_since(t0));
  }
  std::sort(after_one.begin(), after_one.end());

  // Turns through the real loop.
  boost::asio::io_context io;
  tarn_test::FakeDocker docker((tmp / "d.sock").string(), tarn_test::FakeDocker::Mode::Answers);
  tarn_test::ScriptedProvider provider(io.get_executor());
  provider.on(std::string("/models/") + MODEL + "/endpoints",
              tarn_test::Reply::json(200, R"({"data":{"endpoints":[{"supported_parameters":["tools"]}]}})"));
  std::vector<tarn_test::Reply> replies = tool_replies(turns);
  // Then the empty answers that end the run at its fifth.
  tarn_test::Reply empty;
  empty.headers = {{"content-type", "text/event-stream"}};
  empty.body.push_back(tarn_test::Step::send(
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"));
  replies.push_back(empty);
  provider.on("/chat/completions", replies);
  auto engine =
      must(tarn_test::run_async(
               io,
               Engine::open(tmp / "data", "0.4.0", tarn_engine::credentials::CredentialBackend::in_memory(),
                            std::vector<std::string>{docker.path()}, provider.base_url()),
               std::chrono::seconds(600)),
           "open");
  must(tarn_test::run_async(io, engine->credentials().set_credential("openrouter", "sk-bench")), "key");
  // The local runtime's copy folder: no Docker image to prepare.
  if (auto local = tarn_test::run_async(
          io, engine->local_sandbox().configure_sandbox(tarn_domain::api::LocalRuntime::macos));
      !local) {
    std::fprintf(stderr, "local runtime: %s\n", local.error().message.c_str());
    return 1;
  }
  auto info = must(
      tarn_test::run_async(io, engine->workspaces().open_workspace(ws.string()), std::chrono::seconds(600)),
      "workspace");
  // The workspace's first index scan settles before the run: parsing every
  // file of the project is the workspace's work, and a turn measured beside
  // it would count the scan's share of the cores as its own.
  for (;;) {
    auto status =
        must(tarn_test::run_async(
                 io, engine->index().index_status(tarn_domain::api::IndexStatusRequest{info.workspace_id})),
             "index");
    if (!status.pending && status.files > 0) break;
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  std::vector<Clock::time_point> marks;
  engine->agent_turns().use_execute(
      [&marks](Engine&, const tarn_engine::agent::RunCtx&, tarn_engine::agent::Work& work,
               const tarn_domain::api::AgentToolCallItem& c)
          -> boost::asio::awaitable<tarn_engine::Result<tarn_engine::agent::ToolOutcome>> {
        marks.push_back(Clock::now());
        auto args = json::parse(c.arguments);
        auto done = work.tree.write(args["path"].get<std::string>(), args["content"].get<std::string>());
        work.mark_dirty(args["path"].get<std::string>());
        co_return tarn_engine::agent::ToolOutcome{done ? *done : done.error(), bool(done), false};
      });
  tarn_domain::api::AgentStartRequest r;
  r.workspace_id = info.workspace_id;
  r.user_request = "change one file a turn";
  r.client_command_id = "bench";
  const auto started = Clock::now();
  auto run =
      must(tarn_test::run_async(io, engine->agent_runs().start_agent(r, tarn_domain::json::to_value(r)),
                                std::chrono::seconds(600)),
           "start");
  while (engine->agent_runs().is_running(run.task_id)) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  const double total = seconds_since(started);
  // The peer: the provider's own round trip for a turn's answer, on this
  // thread's loop as the turns were, with the bytes of the middle turn's
  // request on one kept connection.
  provider.on("/peer", tool_replies(turns));
  std::vector<std::string> bodies;
  for (const auto& req : provider.requests())
    if (req.target == "/chat/completions") bodies.push_back(req.body);
  const std::string body = bodies.empty() ? std::string("{}") : bodies[bodies.size() / 2];
  std::vector<double> peer;
  bool peer_ok = true;
  std::atomic<bool> peer_done = false;
  std::thread client([&, port = provider.port()] {
    const int fd = connect_to(port);
    peer_ok = fd >= 0;
    for (int t = 0; t < std::max(turns, 5) && peer_ok; ++t) {
      const auto t0 = Clock::now();
      peer_ok = round_trip(fd, "/peer", body);
      peer.push_back(seconds_since(t0));
    }
    if (fd >= 0) ::close(fd);
    peer_done = true;
  });
  while (!peer_done) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  client.join();
  std::sort(peer.begin(), peer.end());
  const double sync_ms = tarn_bench::syncs::small_append_ms(tmp / "data");
  std::vector<double> per_turn;
  std::vector<std::size_t> turn_syncs;
  for (std::size_t i = 1; i < marks.size(); ++i) {
    per_turn.push_back(std::chrono::duration<double>(marks[i] - marks[i - 1]).count());
    turn_syncs.push_back(tarn_bench::syncs::between(marks[i - 1], marks[i]));
  }
  std::vector<double> own;
  if (!peer.empty())
    for (std::size_t i = 0; i < per_turn.size(); ++i)
      own.push_back(per_turn[i] * 1e3 - static_cast<double>(turn_syncs[i]) * sync_ms -
                    peer[peer.size() / 2] * 1e3);
  std::sort(per_turn.begin(), per_turn.end());
  std::sort(own.begin(), own.end());
  std::sort(turn_syncs.begin(), turn_syncs.end());
  const double first = marks.empty() ? 0 : std::chrono::duration<double>(marks.front() - started).count();
  std::printf("files: %d\n", FILES);
  std::printf("TaskTree::digest: %.1f ms   b3sum of the same files: %.1f ms   (digest %s)\n", digest_s * 1e3,
              b3_s * 1e3, digest.substr(0, 16).c_str());
  std::printf("TaskTree::digest after one file changed: median %.2f ms\n",
              after_one[after_one.size() / 2] * 1e3);
  std::printf("start to first tool call (prepare copy, capture, first model call): %.0f ms\n", first * 1e3);
  if (!per_turn.empty())
    std::printf("per turn, one file changed (%zu turns): median %.1f ms, p90 %.1f ms, max %.1f ms\n",
                per_turn.size(), per_turn[per_turn.size() / 2] * 1e3,
                per_turn[per_turn.size() * 9 / 10] * 1e3, per_turn.back() * 1e3);
  if (!peer_ok) std::fprintf(stderr, "the provider's round trip failed\n");
  if (!peer.empty())
    std::printf("peer, the scripted provider's round trip (%zu): median %.2f ms\n", peer.size(),
                peer[peer.size() / 2] * 1e3);
  if (!per_turn.empty() && !peer.empty())
    std::printf("ratio, turn median / provider round trip median: %.1f\n",
                per_turn[per_turn.size() / 2] / peer[peer.size() / 2]);
  if (!own.empty()) {
    std::printf("syncs a turn: median %zu (min %zu, max %zu); one small append's fdatasync here: %.3f ms\n",
                turn_syncs[turn_syncs.size() / 2], turn_syncs.front(), turn_syncs.back(), sync_ms);
    std::printf("own work (turn - syncs - provider): min %.2f median %.2f max %.2f ms\n", own.front(),
                own[own.size() / 2], own.back());
  }
  std::printf("whole run: %.2f s\n", total);
  return 0;
}
