// The symbol-graph context of a run: cache hits, invalidation by a file
// change, the "off" setting, names with and without a path, and fallbacks
// answered from the current index.
#include "tarn-engine/src/agent/context/graph_context.hpp"

#include <cstdlib>

#include "tests/unit/agent/turn_fixture.hpp"

namespace turn_test {
namespace graph_context_test {
namespace {

using tarn_engine::agent::graph_context;

// Runs graph_context against a stub symbol graph, so a test controls the graph's answer and can
// count how often it is really asked. SetUp lets one scripted run end to get a task id for the
// context, then puts app.py in the work tree. The stub is reached only when there is no cached
// answer and the graph is not switched off. Results are read from the returned text, from asked_
// and from the rows of agent_efficiency_events.
class GraphContextTest : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    provider_.on("/chat/completions", answer({say("done"), finish("stop", 1, 1, 0)}));
    id_ = start("g1", "look");
    until([&] { return !engine_->agent_runs().is_running(id_); });
    // Whatever the setup run logged goes, so that kinds() can be compared with a complete list.
    sql("DELETE FROM agent_efficiency_events");
    ctx_.task_id = id_;
    work_.tree.put("app.py", "def greet():\n    return 1\n\nprint(greet())\n", 0644);
    // The path follows a colon, so "greet:" is a request without a path. The coroutine reaches the
    // fixture through the closure held in graph_, which must therefore stay in place until run()
    // returns.
    graph_ = [this](Engine&, const RunCtx&, std::string name,
                    std::optional<std::string> path) -> asio::awaitable<std::expected<json, std::string>> {
      asked_.push_back(name + ":" + path.value_or(""));
      if (fail_) co_return std::unexpected(std::string("graph view too large"));
      co_return json({{"symbol", name}});
    };
  }
  // The environment belongs to the whole process: a value left set would reach later tests.
  void TearDown() override {
    ::unsetenv("TARN_TASK_GRAPH");
    TurnTest::TearDown();
  }
  // A fallback counts as success here; only a real error fails the expectation, and then the text
  // is empty.
  std::string ask(std::string name, std::optional<std::string> path = std::nullopt) {
    auto got = run(graph_context(*engine_, ctx_, work_, std::move(name), std::move(path), graph_));
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    return got.value_or("");
  }
  std::vector<std::string> kinds() {
    return column("SELECT kind || ' ' || detail FROM agent_efficiency_events ORDER BY id");
  }

  std::string id_;
  RunCtx ctx_;
  Work work_;
  tarn_engine::agent::SymbolGraph graph_;
  std::vector<std::string> asked_;
  bool fail_ = false;
};

TEST_F(GraphContextTest, CachedUntilAFileChangesAndKeyedByPath) {
  EXPECT_EQ(ask("greet"), R"({"symbol":"greet"})");
  EXPECT_EQ(ask("greet"), R"({"symbol":"greet"})");
  EXPECT_EQ(ask("greet", "app.py"), R"({"symbol":"greet"})");
  EXPECT_EQ(asked_, (std::vector<std::string>{"greet:", "greet:app.py"}));
  // The new file has nothing to do with greet, yet the cached answer is dropped: any change of the
  // tree's content counts, not just one to the file that was asked about.
  work_.tree.put("other.py", "x = 1\n", 0644);
  ask("greet");
  EXPECT_EQ(asked_.size(), 3u);
  EXPECT_EQ(kinds(),
            (std::vector<std::string>{R"(graph_resolved {"name":"greet","path":null,"reason":null})",
                                      R"(graph_cache_hit {"name":"greet","path":null})",
                                      R"(graph_resolved {"name":"greet","path":"app.py","reason":null})",
                                      R"(graph_resolved {"name":"greet","path":null,"reason":null})"}));
}

TEST_F(GraphContextTest, FallbacksAndTheOffSetting) {
  ::setenv("TARN_TASK_GRAPH", "OFF", 1);
  // "OFF" in capitals does not switch the graph off, so the stub is asked, fails, and its error
  // becomes the reason in the text.
  fail_ = true;
  const auto first = ask("greet");
  EXPECT_TRUE(
      first.starts_with("HEURISTIC syntax fallback, not resolved references/calls: graph view too large.\n"))
      << first;
  EXPECT_EQ(asked_.size(), 1u);
  // The exact "off" switches the graph off for an uncached request.
  ::setenv("TARN_TASK_GRAPH", "off", 1);
  const auto off = ask("greet", "app.py");
  EXPECT_TRUE(
      off.starts_with("HEURISTIC syntax fallback, not resolved references/calls: paired graph ablation: "
                      "disabled.\n"))
      << off;
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_EQ(kinds().back(),
            R"(graph_fallback {"name":"greet","path":"app.py","reason":"paired graph ablation: disabled"})");
  // The fallback was cached too: with the setting still "off", the text names the earlier reason
  // and not the ablation, so the cache is consulted before the setting.
  EXPECT_EQ(ask("greet"), first);
  EXPECT_TRUE(tarn_engine::agent::task_graph_off("off"));
  EXPECT_FALSE(tarn_engine::agent::task_graph_off("0"));
  // Null is what getenv gives for a variable that is not set.
  EXPECT_FALSE(tarn_engine::agent::task_graph_off(nullptr));
}

}  // namespace
}  // namespace graph_context_test
}  // namespace turn_test
