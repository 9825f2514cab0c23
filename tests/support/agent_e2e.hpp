// What the binary's agent tests share: the scripted provider on a thread of
// its own (so a test may block on frames), stream payloads of the
// chat-completions form, and a core over frames with a stored key.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarn-engine/src/storage/sqlite.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/provider_thread.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace tarn_test::agent_e2e {

inline constexpr const char* MODEL = "anthropic/claude-sonnet-5.5";

using Provider = ProviderThread;

inline std::string say(const std::string& t) {
  return nlohmann::json({{"model", MODEL},
                         {"choices", nlohmann::json::array({{{"index", 0}, {"delta", {{"content", t}}}}})}})
      .dump();
}
inline std::string call(const std::string& id, const std::string& name, const nlohmann::json& args,
                        int index = 0) {
  nlohmann::json tc = {{"index", index},
                       {"id", id},
                       {"type", "function"},
                       {"function", {{"name", name}, {"arguments", args.dump()}}}};
  return nlohmann::json(
             {{"choices", nlohmann::json::array(
                              {{{"index", 0}, {"delta", {{"tool_calls", nlohmann::json::array({tc})}}}}})}})
      .dump();
}
inline std::string finish(const std::string& reason, std::int64_t prompt, std::int64_t completion,
                          double cost) {
  return nlohmann::json(
             {{"choices",
               nlohmann::json::array(
                   {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", reason}}})},
              {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"cost", cost}}}})
      .dump();
}
// The end of a plain answer, with its usage.
inline std::string finish(std::int64_t prompt, std::int64_t completion, double cost) {
  return finish("stop", prompt, completion, cost);
}
inline Reply answer(std::vector<std::string> payloads) {
  payloads.push_back("[DONE]");
  return Reply::sse(payloads);
}
inline Reply endpoints() {
  return Reply::json(
      200, nlohmann::json({{"data",
                            {{"endpoints", nlohmann::json::array({{{"supported_parameters", {"tools"}},
                                                                   {"context_length", 200000}}})}}}})
               .dump());
}

inline nlohmann::json endpoint(nlohmann::json params, std::optional<std::int64_t> context) {
  nlohmann::json e = {{"supported_parameters", std::move(params)}};
  if (context) e["context_length"] = *context;
  return e;
}
inline Reply endpoints(std::vector<nlohmann::json> list) {
  return Reply::json(200, nlohmann::json({{"data", {{"endpoints", list}}}}).dump());
}

// One column of a query on a data directory's database, rows joined by "|";
// "" when it cannot be read.
inline std::string column_of(const std::filesystem::path& data, const std::string& query) {
  auto c = tarn_engine::storage::Connection::open(data / "tarn.db", tarn_engine::storage::OpenMode::ReadOnly);
  if (!c) return "";
  auto st = c->query(query);
  if (!st) return "";
  std::string out;
  for (;;) {
    auto has = st->step();
    if (!has || !*has) break;
    if (!out.empty()) out += "|";
    out += st->row().is_null(0) ? "NULL" : st->row().text(0);
  }
  return out;
}

// A core over frames on `data`, talking to `provider`, with the Docker socket
// given (empty: none named) and any further environment.
using Env = std::vector<std::pair<std::string, std::string>>;
inline Env with_docker(const std::string& docker_socket, Env env) {
  if (!docker_socket.empty()) env.emplace_back("DOCKER_HOST", "unix://" + docker_socket);
  return env;
}
// The product worker of a core here ticks only when its test says so
// (Core::tick): queued messages and due automations stay as a test planted
// them until then. Each core has its own gate files, beside its data.
// The worker's start-up recovery waits for the gate's file 0: written at
// once unless the test names a gate of its own in `env`.
inline std::string tick_gate_of(const std::filesystem::path& data, Env& env) {
  for (const auto& [k, v] : env)
    if (k == "TARN_TEST_TICK_GATE") return v;
  static int cores = 0;
  std::string gate = (data.parent_path() / ("tick-" + std::to_string(++cores) + "-")).string();
  write_file(gate + "0", "");
  env.emplace_back("TARN_TEST_TICK_GATE", gate);
  return gate;
}
// Opens the gate of tick n of the core behind `client` and returns once that
// tick ended: "" or ": " and the failure that ended it.
inline std::string tick_through(FrameClient& client, const std::string& gate, int n) {
  write_file(gate + std::to_string(n), "");
  const std::string done = "product tick " + std::to_string(n) + " ended";
  std::string rest;
  const bool ended = wait_until([&] {
    const std::string text = client.stderr_text();
    const auto at = text.find(done);
    if (at == std::string::npos) return false;
    rest = text.substr(at + done.size(), text.find('\n', at) - at - done.size());
    return true;
  });
  EXPECT_TRUE(ended) << done;
  return rest;
}

inline std::vector<std::string> with_args(std::vector<std::string> first, std::vector<std::string> more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}
struct Core {
  using Env = agent_e2e::Env;
  // `args` go after the data directory and the provider.
  Core(const std::filesystem::path& data, const std::string& provider, const std::string& docker_socket,
       Env env = {}, std::vector<std::string> args = {})
      : data_dir(data),
        env_(with_docker(docker_socket, std::move(env))),
        tick_gate(tick_gate_of(data, env_)),
        client(core_binary(), FrameClient::Options{.args = with_args({"--data-dir", data.string(),
                                                                      "--scripted-provider", provider},
                                                                     std::move(args)),
                                                   .env = env_,
                                                   .unset_env = {"TARN_TEST_PAUSE_AT"}}) {
    nlohmann::json ack = client.handshake();
    EXPECT_EQ(ack["control"]["storage_ready"], true) << ack.dump();
  }
  ~Core() {
    client.close_stdin();
    const int code = client.wait_exit();
    if (!killed) {
      EXPECT_EQ(code, 0) << client.stderr_text();
    }
  }
  // Returns once the process is gone: a core started next must find the
  // data directory's lock free.
  void kill9() {
    killed = true;
    ::kill(client.pid(), SIGKILL);
    EXPECT_EQ(client.wait_exit(), 128 + SIGKILL);
  }
  nlohmann::json call(std::string_view method, nlohmann::json body) {
    return client.call("r" + std::to_string(++n), method, std::move(body), std::chrono::seconds(30));
  }
  nlohmann::json ok(std::string_view method, nlohmann::json body) {
    nlohmann::json r = call(method, std::move(body));
    EXPECT_EQ(r["ok"], true) << method << ": " << r.dump();
    return r["body"];
  }
  // The run's state once it is no longer working (RUNNING or VERIFYING), or after ~20 s.
  nlohmann::json settled_run(const std::string& task) {
    nlohmann::json run;
    for (int i = 0; i < 400; ++i) {
      run = ok("agent.get", {{"task_id", task}});
      if (run["state"] != "RUNNING" && run["state"] != "VERIFYING") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return run;
  }
  std::string column(const std::string& query) const { return column_of(data_dir, query); }
  // Lets the product worker run its next tick and returns once it ended:
  // "" or ": " and the failure that ended it.
  std::string tick() { return tick_through(client, tick_gate, ++ticks); }
  // A statement run on the database beside the running core; its lock waits.
  void sql(const std::string& statement) const {
    auto c = tarn_engine::storage::Connection::open(data_dir / "tarn.db",
                                                    tarn_engine::storage::OpenMode::ReadWrite);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("PRAGMA busy_timeout = 10000"));
    auto done = c->execute(statement);
    ASSERT_TRUE(done) << statement;
  }

  std::filesystem::path data_dir;
  Env env_;
  std::string tick_gate;
  int ticks = 0;
  FrameClient client;
  bool killed = false;
  int n = 0;
};

// A core on a fresh data directory in `name`, a one-file Python project in
// ws/, a stand-in Docker daemon for the start's sandbox check, and a key.
class AgentE2e : public ::testing::Test {
 protected:
  explicit AgentE2e(const char* name) : tmp_(name) {}
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "ws");
    write_file(tmp_ / "ws" / "main.py", "print('hi')\n");
    docker_ = std::make_unique<FakeDocker>((tmp_ / "d.sock").string(), FakeDocker::Mode::Answers);
    core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path());
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  }
  void TearDown() override { core_.reset(); }
  std::string column(const std::string& query) { return column_of(tmp_ / "data", query); }

  TempDir tmp_;
  Provider provider_;
  std::unique_ptr<FakeDocker> docker_;
  std::unique_ptr<Core> core_;
};

}  // namespace tarn_test::agent_e2e
