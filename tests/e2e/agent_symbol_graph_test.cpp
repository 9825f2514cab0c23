// The symbol tools of a run with code context through the real binary: their
// answers carry the task graph's context (a syntax fallback while no
// language server serves the task's language), asked once per symbol until a file of the
// task changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/temp_dir.hpp"

namespace agent_symbol_graph_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::Reply;
using namespace tarn_test::agent_e2e;

class AgentSymbolGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "ws" / "src");
    tarn_test::write_file(tmp_ / "ws" / "src" / "app.py", "def greet():\n    return 'hi'\n");
    docker_ = std::make_unique<tarn_test::FakeDocker>((tmp_ / "d.sock").string(),
                                                      tarn_test::FakeDocker::Mode::Answers);
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints", endpoints());
    core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path());
    core_->ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  }
  void TearDown() override {
    if (HasFailure() && core_)
      std::cerr << core_->column("SELECT item FROM conversation_items ORDER BY seq") << "\n";
    core_.reset();
  }

  tarn_test::TempDir tmp_{"tarn-e2e-symbol-graph"};
  Provider provider_;
  std::unique_ptr<tarn_test::FakeDocker> docker_;
  std::unique_ptr<Core> core_;
  std::string ws_;
};

TEST_F(AgentSymbolGraph, ToolAnswersCarryTheGraphContextCachedUntilAFileChanges) {
  provider_.server.on(
      "/chat/completions",
      std::vector<Reply>{
          answer({call("c1", "find_references", {{"name", "greet"}}, 0),
                  call("c2", "read_symbol", {{"name", "greet"}}, 1), finish("tool_calls", 10, 1, 0)}),
          answer({call("c3", "edit_file",
                       {{"path", "src/app.py"}, {"old_string", "'hi'"}, {"new_string", "'hey'"}}, 0),
                  finish("tool_calls", 10, 1, 0)}),
          answer({call("c4", "find_references", {{"name", "greet"}}, 0), finish("tool_calls", 10, 1, 0)}),
          answer({call("c5", "finish", {{"summary", "Looked."}}, 0), finish("tool_calls", 10, 1, 0)}),
          answer({say("Done."), finish("stop", 10, 1, 0)}),
      });
  // The run's context mode is left at its default, which offers the symbol tools.
  json started = core_->ok(
      "agent.start",
      {{"workspace_id", ws_}, {"user_request", "look at the greeting"}, {"client_command_id", "g1"}});
  const std::string task = started["task_id"];
  json run = core_->settled_run(task);
  ASSERT_NE(run["state"], "RUNNING") << run.dump();
  EXPECT_NE(run["state"], "FAILED") << run.dump();

  auto result_of = [&](const std::string& id) {
    return core_->column(
        "SELECT json_extract(item, '$.content') FROM conversation_items WHERE "
        "json_extract(item, '$.call_id') = '" +
        id + "'");
  };
  const std::string graph =
      "HEURISTIC syntax fallback, not resolved references/calls: no semantic server for task language.\n"
      "1 occurrences of \"greet\" (by name, not type-checked):\nsrc/app.py in function greet: lines 1\n";
  EXPECT_EQ(result_of("c1"), graph);
  EXPECT_EQ(result_of("c2"), "src/app.py:1-2 function greet\ndef greet():\n    return 'hi'\n\n\n" + graph);
  EXPECT_EQ(result_of("c4"), graph);
  // The second ask over the same files was a cache hit; the edit dropped it.
  EXPECT_EQ(core_->column("SELECT kind FROM agent_efficiency_events WHERE task_id = '" + task +
                          "' AND kind LIKE 'graph_%' AND json_extract(detail, '$.path') IS NULL ORDER BY id"),
            "graph_fallback|graph_cache_hit|graph_fallback");
}

}  // namespace
}  // namespace agent_symbol_graph_test
