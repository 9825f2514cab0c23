// A scripted run's symbol tools against the scripted language server on the
// suite's Docker daemon: the task's own view sees the run's unsaved edit, so
// read_symbol carries resolved references into code only the task tree
// holds, and the task's view is gone once the run ends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/docker/core_client.hpp"
#include "tests/support/agent_e2e.hpp"

namespace agent_task_graph_test {
namespace {

using namespace tarn_e2e;
namespace ae = tarn_test::agent_e2e;

// Adds to the shared Docker fixture a look at the daemon that does not go through the core, so the
// end of the view is checked on the containers themselves and not on what the core reports.
class AgentTaskGraph : public DockerE2e {
 protected:
  // Lists the resources recorded under this test's owner id and keeps the containers whose
  // tarn.kind label is lsp. The label is looked up with contains first because at() throws on a
  // missing key.
  std::vector<tarn_engine::sandbox::docker::OwnedContainer> lsp_containers() {
    tarn_engine::sandbox::docker::DockerSandbox c(direct_->api(), owner_id(), socket_);
    auto owned = run(c.owned_resources());
    std::vector<tarn_engine::sandbox::docker::OwnedContainer> out;
    if (owned)
      for (const auto& x : owned->containers)
        if (x.labels.contains("tarn.kind") && x.labels.at("tarn.kind") == "lsp") out.push_back(x);
    return out;
  }
};

TEST_F(AgentTaskGraph, ReadSymbolSeesTheRunsUnsavedEditAndTheViewEndsWithTheRun) {
  const fs::path ws = tmp_ / "proj";
  tarn_test::write_file(ws / "src/main.rs",
                        "fn helper() -> u32 {\n    1\n}\n\nfn main() {\n    let x = helper();\n}\n");
  ae::Provider provider;
  provider.server.on("/models/" + std::string(ae::MODEL) + "/endpoints", ae::endpoints());
  // One reply per model request, in this order: the edit has to land before read_symbol asks about
  // helper, otherwise extra would not be there to find.
  provider.server.on(
      "/chat/completions",
      std::vector<tarn_test::Reply>{
          ae::answer({ae::call("c1", "edit_file",
                               {{"path", "src/main.rs"},
                                {"old_string", "fn main() {"},
                                {"new_string", "fn extra() -> u32 {\n    helper()\n}\n\nfn main() {"}},
                               0),
                      ae::finish("tool_calls", 10, 1, 0)}),
          ae::answer(
              {ae::call("c2", "read_symbol", {{"name", "helper"}}, 0), ae::finish("tool_calls", 10, 1, 0)}),
          ae::answer(
              {ae::call("c3", "finish", {{"summary", "Looked."}}, 0), ae::finish("tool_calls", 10, 1, 0)}),
          ae::answer({ae::say("Done."), ae::finish("stop", 10, 1, 0)}),
      });
  ae::Core core(data(), provider.server.base_url(), socket_);
  core.ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-e2e"}});
  // The runtime is set to macos while the core still holds the daemon's socket: the language
  // server's containers are looked for on that daemon at the end of the test.
  core.ok("sandbox.configure", {{"local_runtime", "macos"}});
  const std::string workspace = core.ok("workspace.open", {{"root_path", ws.string()}})["workspace_id"];
  json started = core.ok(
      "agent.start",
      {{"workspace_id", workspace}, {"user_request", "look at the helper"}, {"client_command_id", "g1"}});
  const std::string task = started["task_id"];
  json settled = core.settled_run(task);
  ASSERT_NE(settled["state"], "RUNNING") << settled.dump();

  const std::string read = core.column(
      "SELECT json_extract(item, '$.content') FROM conversation_items WHERE json_extract(item, '$.call_id') "
      "= 'c2'");
  // The tool's answer is text with a JSON object in it. The slice runs from the object's opening
  // to the last closing brace, both included, so text after the object must not contain a closing
  // brace.
  const auto at = read.find("{\"graph\":");
  ASSERT_NE(at, std::string::npos) << read;
  const json graph = json::parse(read.substr(at, read.rfind('}') - at + 1));
  EXPECT_EQ(graph["source"], "task-isolated LSP");
  EXPECT_EQ(graph["task_id"], task);
  ASSERT_EQ(graph["graph"].size(), 1u) << graph.dump();
  const json& entry = graph["graph"][0];
  EXPECT_EQ(entry["definition"], (json{{"line", 1}, {"name", "helper"}, {"path", "src/main.rs"}}));
  EXPECT_EQ(entry["references_class"], "RESOLVED");
  // The call in the edited-in function exists only in the task's tree.
  std::vector<std::string> refs;
  for (const auto& e : entry["edges"])
    if (e["kind"] == "ref")
      refs.push_back(e["location"]["enclosing"].get<std::string>() + ":" +
                     std::to_string(e["location"]["line"].get<int>()));
  EXPECT_EQ(refs, (std::vector<std::string>{"extra:6", "main:10"})) << graph.dump();
  // DISTINCT folds repeated events into one row. A second kind beginning with graph_ would add a
  // row and fail the comparison.
  EXPECT_EQ(core.column("SELECT DISTINCT kind FROM agent_efficiency_events WHERE task_id = '" + task +
                        "' AND kind LIKE 'graph_%'"),
            "graph_resolved");

  // The run's end stops the task's view.
  const auto until = Clock::now() + 30s;
  while (!lsp_containers().empty() && Clock::now() < until) std::this_thread::sleep_for(50ms);
  // The wait stops at the first empty listing or after 30 seconds. Asking once more turns a
  // timeout into a failure.
  EXPECT_TRUE(lsp_containers().empty());
}

}  // namespace
}  // namespace agent_task_graph_test
