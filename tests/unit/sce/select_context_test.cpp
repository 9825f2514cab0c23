// Context selection for a run step: budgets per kind, the stored manifests
// and their seq, and what the task graph's answers add, over a real engine.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "domain/api/context.hpp"
#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/context/context.hpp"
#include "tarn-engine/src/agent/context/select.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/symbol_tools.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace select_context_test {
namespace {

namespace api = tarn_domain::api;
namespace fs = std::filesystem;
using nlohmann::json;
using tarn_engine::Engine;
using namespace tarn_engine::agent;

// The first argument tells whether the context length is known; if not, the length is ignored and
// the budget is 8000. The known lengths fit a tenth held between 4000 and 8000: 50,000 gives 5000,
// 30,000 would give 3000 and is raised, and 200,000 would give 20,000 and is lowered.
TEST(SceBudget, FromTheContextLength) {
  EXPECT_EQ(sce_budget(false, 0), 8000u);
  EXPECT_EQ(sce_budget(true, 200'000), 8000u);
  EXPECT_EQ(sce_budget(true, 50'000), 5000u);
  EXPECT_EQ(sce_budget(true, 30'000), 4000u);
  EXPECT_EQ(sce_budget(true, 0), 4000u);
}

// Runs select_context against a real engine and database in a temporary folder, then reads the
// stored manifests back with SQL. The run state in ctx_ and work_ lasts for the whole test, so
// calls to select within one test build on each other.
class SelectContext : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "ws");
    auto e = tarn_test::run_async(
        io_, Engine::open(tmp_ / "data", "0.4.0", tarn_engine::credentials::CredentialBackend::in_memory(),
                          std::nullopt, std::nullopt));
    // A fatal failure in SetUp also keeps the test body from running, so the tests can use engine_
    // without checking it.
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
    auto ws = tarn_test::run_async(io_, engine_->workspaces().open_workspace((tmp_ / "ws").string()));
    ASSERT_TRUE(ws) << ws.error().message;
    // A manifest is stored for a task, so a real one is created first and its id is used both by
    // select and by the query in rows.
    api::TaskCreateRequest create{ws->workspace_id, "build", "c1"};
    auto task = tarn_test::run_async(io_, engine_->tasks().create_task(create, json::object()));
    ASSERT_TRUE(task) << task.error().message;
    ctx_.task_id = task->task_id;
    // The files exist only in the task's tree; the workspace folder on disk stays empty.
    work_.tree.put("app/core.py", "def total(items):\n    return sum(items)\n", 0644);
    work_.tree.put("app/view.py", "def show(items):\n    return str(items)\n", 0644);
    // Two turns are done, so the selections below are stored under turn 3.
    work_.turns = 2;
  }
  // The hook is set through a free function and outlives the fixture. One test installs a lambda
  // that refers to a local variable, so it must be removed before a later test runs a selection.
  void TearDown() override { use_task_graph(nullptr); }

  // Runs one selection to its end on io_. An error is recorded as a failure and gives an empty
  // string, so the test goes on to its own checks.
  std::string select(std::string kind, std::optional<std::string> output = std::nullopt,
                     std::string request = "fix total()") {
    auto r = tarn_test::run_async(io_, select_context(*engine_, ctx_, work_, request, output, kind));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::string();
  }
  struct Row {
    std::int64_t seq, turn;
    std::string kind;
    api::ContextManifest manifest;
  };
  // Reads the stored manifests of this task, oldest first, so back() in the tests is the newest
  // one.
  std::vector<Row> rows() {
    auto run = [](tarn_engine::storage::Connection& c, auto& task) -> tarn_engine::Result<std::vector<Row>> {
      std::vector<Row> out;
      auto st = TRY(c.query(
          "SELECT seq, turn, kind, manifest FROM context_manifests WHERE task_id = ? ORDER BY seq", task));
      while (TRY(st.step())) {
        // The column numbers follow the order of the SELECT list. A manifest that does not parse
        // becomes a default one, so the row still counts and the checks on its values show the
        // problem.
        auto m = tarn_domain::json::from_text<api::ContextManifest>(st.row().text(3));
        out.push_back({st.row().i64(0), st.row().i64(1), st.row().text(2), m ? *m : api::ContextManifest{}});
      }
      return out;
    };
    auto r = tarn_test::run_async(io_, engine_->storage().read(run, ctx_.task_id));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<Row>{};
  }

  // Members are destroyed in reverse order, so the fixture lets go of the engine before the
  // io_context it ran on and before the folder that holds its data. Keep this order when adding
  // members.
  tarn_test::TempDir tmp_{"tarn-select-context"};
  boost::asio::io_context io_;
  std::shared_ptr<Engine> engine_;
  RunCtx ctx_;
  Work work_;
};

// Five selections in a row check how the kind and the context length set the budget, and that the
// sequence number grows by one with each selection of the task.
TEST_F(SelectContext, BudgetsPerKindAndSeqPerTask) {
  const std::string first = select("initial");
  EXPECT_NE(first.find("### app/core.py:1-2 \u2014 function total (named in the request)"),
            std::string::npos);
  // The first selection builds the index and leaves it in the work state.
  ASSERT_TRUE(work_.index.has_value());
  // manifest_seq holds the number of the last stored manifest, not the next free one: 0 after the
  // first selection and 4 after the fifth.
  EXPECT_EQ(work_.manifest_seq, 0);
  ctx_.binding.context_length = 50'000;
  select("repair", "boom");
  select("browser_repair");
  select("baseline");
  // Without a length the full budget is 8000 again, so the last baseline gets 4000.
  ctx_.binding.context_length.reset();
  select("baseline");
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 5u);
  std::vector<std::uint32_t> budgets;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].seq, static_cast<std::int64_t>(i));
    EXPECT_EQ(stored[i].turn, 3);
    budgets.push_back(stored[i].manifest.budget_tokens);
  }
  // "repair" and "baseline" get half of the full budget, "initial" and "browser_repair" all of it.
  // With no length, initial has 8000; at 50,000 the full budget is 5000, which gives 2500, 5000
  // and 2500; the last baseline is half of 8000.
  EXPECT_EQ(budgets, (std::vector<std::uint32_t>{8000, 2500, 5000, 2500, 4000}));
  EXPECT_EQ(stored[0].kind, "initial");
  EXPECT_EQ(stored[1].kind, "repair");
  // The estimate is a quarter of the returned text's bytes, rounded up.
  EXPECT_EQ(stored[0].manifest.estimated_tokens, (first.size() + 3) / 4);
  EXPECT_EQ(work_.manifest_seq, 4);
}

// Graph answers join the request and the provenance; a syntax fallback
// ("HEURISTIC") only joins the provenance, and not at all for a large index.
TEST_F(SelectContext, GraphAnswersAndTheirProvenance) {
  std::vector<std::string> asked;
  // The stub stands in for the task graph and notes each question. Captures live in the closure
  // and not in the coroutine frame, so the closure has to stay alive while a call runs, and
  // `asked` has to stay alive as long as the hook is set.
  use_task_graph([&asked](Engine&, const RunCtx&, Work&, std::optional<std::string> path,
                          std::string name) -> boost::asio::awaitable<tarn_engine::Result<std::string>> {
    asked.push_back(path.value_or("") + " " + name);
    // The answer is 14 + 10,000 = 10,014 bytes. The provenance keeps the first 6000, which leaves
    // the 4014 bytes named in the closing note checked below.
    if (name == "total") co_return std::string("callers: show\n") + std::string(10'000, 'g');
    co_return std::string("HEURISTIC nothing resolved");
  });
  const std::string text = select("initial");
  // The path of the symbol was found through the index. There is only one question: `show`, which
  // comes in through the answer, is not asked about in turn.
  EXPECT_EQ(asked, std::vector<std::string>{"app/core.py total"});
  // `show` reached the request through the graph's answer.
  EXPECT_NE(text.find("function show (named in the request)"), std::string::npos) << text.substr(0, 600);
  const auto at = text.find("\nGraph provenance (source bound to this task):\ncallers: show\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(text.ends_with("\n\u2026 [4014 more bytes not shown]")) << text.substr(text.size() - 80);
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].manifest.budget_tokens, 8000u);
  // The provenance is part of the text and counts in the estimate, though the budget above stays
  // at the plain 8000.
  EXPECT_EQ(stored[0].manifest.estimated_tokens, (text.size() + 3) / 4);

  // A large index: fallbacks stay out of the provenance, and the budget is capped.
  std::string big;
  // 3001 functions are enough to make the index count as large.
  for (int i = 0; i < 3001; ++i) big += fmt::format("def f{}():\n    pass\n", i);
  work_.tree.put("app/big.py", big, 0644);
  // The function gets a new name because the stub gives its real answer only for "total"; for
  // "totally" it returns the fallback.
  work_.tree.put("app/core.py", "def totally(items):\n    return sum(items)\n", 0644);
  asked.clear();
  const std::string large = select("initial", std::nullopt, "fix totally()");
  // The graph is still asked with a large index; only the use of a fallback answer differs.
  EXPECT_EQ(asked, std::vector<std::string>{"app/core.py totally"});
  EXPECT_EQ(large.find("HEURISTIC"), std::string::npos);
  // With nothing to report, the heading is left out as well.
  EXPECT_EQ(large.find("Graph provenance"), std::string::npos);
  // The context length is still unset, which would allow 8000, so 3000 comes from the size of the
  // index.
  EXPECT_EQ(rows().back().manifest.budget_tokens, 3000u);
}

// With no graph question the second selection is the first; what is stored
// and returned is what a selection of the tree as it is now gives, also
// after a file changed between two steps.
TEST_F(SelectContext, WithoutGraphQuestionsTheTextIsTheTreesSelectionNow) {
  // Compares the text and the stored manifest with a direct sce::select on the same tree and
  // index. 8000 is the budget of an "initial" selection with no known context length, so the two
  // calls have equal inputs.
  auto expect_direct = [this](const std::string& request) {
    const std::string text = select("initial", std::nullopt, request);
    ASSERT_TRUE(work_.index.has_value());
    const auto direct = sce::select(work_.tree, *work_.index, request, std::nullopt, 8000);
    EXPECT_EQ(text, direct.text);
    const auto stored = rows().back().manifest;
    // Compared as JSON text, so a difference in any serialised field of a segment shows up.
    EXPECT_EQ(tarn_domain::json::to_text(stored.segments),
              tarn_domain::json::to_text(direct.manifest.segments));
    EXPECT_EQ(stored.omitted, direct.manifest.omitted);
    EXPECT_EQ(stored.tree_digest, work_.tree.digest());
    EXPECT_EQ(stored.index_version, std::to_string(work_.index->version()));
  };
  // No word of the request is the name of a symbol in the tree, so a call of this hook is a
  // failure. It still returns an empty answer to let the selection finish.
  use_task_graph([](Engine&, const RunCtx&, Work&, std::optional<std::string>,
                    std::string) -> boost::asio::awaitable<tarn_engine::Result<std::string>> {
    ADD_FAILURE() << "no symbol is named";
    co_return std::string();
  });
  expect_direct("tidy up the items");
  const std::string before = rows().back().manifest.tree_digest;
  // Changes one function and adds another, so both a stale digest and a stale index would be
  // noticed below.
  work_.tree.put("app/view.py", "def show(items):\n    return repr(items)\n\ndef tidy_items():\n    pass\n",
                 0644);
  expect_direct("tidy up the items");
  EXPECT_NE(rows().back().manifest.tree_digest, before);
  // The new function can only be found by its name parts if the index was brought up to date from
  // the changed tree.
  EXPECT_NE(select("initial", std::nullopt, "tidy up the items").find("def tidy_items()"), std::string::npos);
}

}  // namespace
}  // namespace select_context_test
