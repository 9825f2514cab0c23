// The code context of a run through the real binary: an "sce" run's first
// model request carries the selected block and its manifest records the
// budget and both prompt estimates; only such runs get the symbol tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/support/agent_e2e.hpp"

namespace agent_context_test {
namespace {

using nlohmann::json;
using namespace tarn_test::agent_e2e;

// Drives one agent run per test against a scripted provider and then compares two views of it: the
// request body the provider received and the rows stored in context_manifests. SetUp lays down a
// small workspace and the canned replies, run_once starts a run and leaves its id in task_, and
// manifests reads the rows of that task, so it has to come after run_once.
class AgentContext : public AgentE2e {
 protected:
  AgentContext() : AgentE2e("tarn-e2e-context") {}
  void SetUp() override {
    AgentE2e::SetUp();
    std::filesystem::create_directories(tmp_ / "ws" / "shop");
    tarn_test::write_file(tmp_ / "ws" / "shop" / "cart.py",
                          "def cart_total(items):\n    return sum(i.price for i in items)\n\n\n"
                          "def cart_label(items):\n    return f'{len(items)} items'\n");
    tarn_test::write_file(tmp_ / "ws" / "shop" / "store.py",
                          "class Store:\n    def open(self):\n        return True\n");
    // A context length of 50,000 gives the selection a budget of 5,000 tokens.
    provider_.server.on("/models/" + std::string(MODEL) + "/endpoints",
                        endpoints({endpoint({"tools"}, 50'000)}));
    // A plain text answer with no tool call lets the run end after one turn; the 321 here comes
    // back as actual_prompt_tokens in the manifest.
    provider_.server.on("/chat/completions", answer({say("Looked at it."), finish(321, 7, 0.01)}));
    core_->ok("sandbox.configure", {{"local_runtime", "macos"}});
    ws_ = core_->ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
  }
  // The run's one model request, after it settled.
  json run_once(const std::string& mode, const std::string& id) {
    // Requests made before the run are skipped by index, and later ones are filtered by target
    // because the same server also answers the endpoints lookup.
    const std::size_t before = provider_.server.requests().size();
    json start = {{"workspace_id", ws_},
                  {"user_request", "cart_total() ignores the quantity of each item"},
                  {"client_command_id", id},
                  {"context_mode", mode}};
    task_ = core_->ok("agent.start", start)["task_id"];
    json run = core_->settled_run(task_);
    EXPECT_EQ(run["turns"], 1) << run.dump();
    json body;
    int calls = 0;
    auto all = provider_.server.requests();
    for (std::size_t i = before; i < all.size(); ++i)
      if (all[i].target.find("/chat/completions") != std::string::npos) {
        body = json::parse(all[i].body);
        ++calls;
      }
    EXPECT_EQ(calls, 1);
    return body;
  }
  static std::set<std::string> tools_of(const json& body) {
    std::set<std::string> names;
    for (const auto& t : body["tools"]) names.insert(t["function"]["name"].get<std::string>());
    return names;
  }
  // The argument is spliced into the SELECT as raw SQL, so it can be a column or a whole
  // expression such as json_extract.
  std::string manifests(const std::string& what) {
    return column("SELECT " + what + " FROM context_manifests WHERE task_id = '" + task_ + "' ORDER BY seq");
  }

  std::string ws_, task_;
};

TEST_F(AgentContext, AnSceRunCarriesItsBlockAndRecordsItsManifest) {
  const json body = run_once("sce", "c1");
  const std::string sent = body["messages"].dump();
  EXPECT_NE(sent.find("### shop/cart.py:1-2 \u2014 function cart_total (named in the request)"),
            std::string::npos)
      << sent;
  EXPECT_EQ(manifests("seq || '/' || turn || '/' || kind"), "0/1/initial");
  EXPECT_EQ(manifests("json_extract(manifest, '$.budget_tokens')"), "5000");
  EXPECT_EQ(manifests("json_extract(manifest, '$.segments[0].label')"), "function cart_total");
  EXPECT_EQ(manifests("actual_prompt_tokens"), "321");
  // The estimate is the size of what was sent, messages and tools, a quarter.
  const std::string estimated = manifests("estimated_prompt_tokens");
  ASSERT_NE(estimated, "NULL");
  const auto sent_bytes = body["messages"].dump().size() + body["tools"].dump().size();
  // Adding 3 before dividing rounds up: 4,001 bytes give 4,004 / 4 = 1,001 tokens.
  EXPECT_EQ(estimated, std::to_string((sent_bytes + 3) / 4));
  const auto tools = tools_of(body);
  EXPECT_TRUE(tools.contains("read_symbol") && tools.contains("find_references"));
}

TEST_F(AgentContext, ABaselineRunHasNoBlockManifestOrSymbolTools) {
  const json body = run_once("baseline", "c2");
  // The heading is matched without its line range, so a block for any part of cart.py would fail
  // this.
  EXPECT_EQ(body["messages"].dump().find("### shop/cart.py"), std::string::npos);
  EXPECT_EQ(manifests("seq"), "");
  const auto tools = tools_of(body);
  EXPECT_FALSE(tools.contains("read_symbol"));
  EXPECT_FALSE(tools.contains("find_references"));
  // Finding read_file shows that the tool list was really sent, so the two absences above don't
  // pass merely on an empty list.
  EXPECT_TRUE(tools.contains("read_file"));
}

}  // namespace
}  // namespace agent_context_test
