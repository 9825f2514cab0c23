// A run's outputs through the real binary: files kept as artifacts by the
// engine (registered in process on the same data directory, as the finish
// tool does), then listed, opened and read in chunks by "artifacts.*", and a
// run's deliverables with their default suggestions; deleted runs and hidden
// projects hide their outputs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/product/product.hpp"
#include "tests/support/core_fixture.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace artifacts_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarn_test::FrameClient;
using tarn_test::TempDir;

// The tests alternate between two ways in: requests through ok() and err() between start() and
// stop(), and direct changes through in_process() or sql() while stopped. Each test follows the
// order stop, change, start, query, so the two sides take turns on one data directory.
class ArtifactsE2E : public tarn_test::CoreFixture {
 protected:
  ArtifactsE2E() : CoreFixture("tarn-e2e-artifacts") {}
  // Leaves the core stopped, so a test can call keep() at once but must call start() before its
  // first request.
  void SetUp() override {
    fs::create_directories(tmp_ / "ws");
    start();
    ws_ = ok("workspace.open", {{"root_path", (tmp_ / "ws").string()}})["workspace_id"];
    for (const char* name : {"a", "b"}) {
      // The name doubles as client_command_id, so the two creations carry different command ids
      // and give two tasks.
      json t =
          ok("task.create", {{"workspace_id", ws_}, {"user_request", name}, {"client_command_id", name}});
      tasks_.push_back(t["task_id"]);
    }
    stop();
    // Writes a finished run for each task straight into the database, so no model is ever called.
    // The thread id is the task id behind "th_", which the listing is later checked against.
    for (const auto& id : tasks_)
      sql("INSERT INTO agent_runs (task_id, provider, endpoint, model_id, verified_at_ms, toolchain, "
          "allow_exec, "
          "state, created_at_ms, updated_at_ms, thread_id) VALUES ('" +
          id +
          "', 'openrouter', 'e', 'm', 1, 'node', "
          "1, 'SUCCEEDED', 1, 1, 'th_" +
          id + "');");
  }
  // Runs `body` against an engine opened in this process on the data directory.
  template <class F>
  void in_process(F body) {
    // Declared before the engine so that it is destroyed after it. The engine itself is gone when
    // this function returns, before any later start().
    boost::asio::io_context io;
    auto e = tarn_test::run_to_end(
        io, tarn_engine::Engine::open(tmp_ / "data", "0.4.0",
                                      tarn_engine::credentials::CredentialBackend::in_memory(), std::nullopt,
                                      std::nullopt));
    // A failed ASSERT returns only from this function. The body is skipped and the failure
    // recorded, but the calling test carries on with its next line.
    ASSERT_TRUE(e) << e.error().message;
    body(io, **e);
  }
  // Opens and closes an engine for every file, so consecutive calls also show that outputs persist
  // between openings.
  void keep(const std::string& task, const std::string& path, const std::string& bytes) {
    in_process([&](boost::asio::io_context& io, tarn_engine::Engine& engine) {
      auto r = tarn_test::run_to_end(io, engine.product().register_output(task, path, bytes));
      ASSERT_TRUE(r) << r.error().message;
    });
  }
  // Empty vectors are meaningful here: a task declared without suggestions still gets defaults
  // when queried.
  void declare(const std::string& task, std::vector<std::string> outputs,
               std::vector<std::string> suggestions) {
    in_process([&](boost::asio::io_context& io, tarn_engine::Engine& engine) {
      auto r = tarn_test::run_to_end(io, engine.product().set_deliverables(task, outputs, suggestions));
      ASSERT_TRUE(r) << r.error().message;
    });
  }

  std::string ws_;
  std::vector<std::string> tasks_;
};

TEST_F(ArtifactsE2E, KeepsListsOpensAndReads) {
  const std::string a = tasks_[0];
  keep(a, "docs/Guide.MD", "first");
  // Same task and path as the line above, so this replaces the listed entry: five keep() calls
  // give four artifacts.
  keep(a, "docs/Guide.MD", "second version");
  keep(a, "Makefile", "all:\n");
  keep(a, "archive.tar.gz", "gz");
  std::string big(600'000, 'x');
  // 524288 is 512 * 1024, the index of the first byte after the first chunk. The lone 'y' there
  // exposes a chunk boundary that is off by even one byte.
  big[524'288] = 'y';
  keep(tasks_[1], "out/report.txt", big);
  start();

  json all = ok("artifacts.list", json::object())["artifacts"];
  ASSERT_EQ(all.size(), 4u) << all.dump();
  // Found by path, since the test assumes no listing order. If nothing matches, guide stays null
  // and the is_object check stops the test.
  json guide;
  for (const auto& x : all)
    if (x["path"] == "docs/Guide.MD") guide = x;
  ASSERT_TRUE(guide.is_object());
  EXPECT_EQ(guide["name"], "Guide.MD");
  EXPECT_EQ(guide["media_type"], "text/markdown");
  // The length of "second version", not of "first" (5). Sizes, offsets and times travel as decimal
  // strings.
  EXPECT_EQ(guide["size"], "14");
  // Listing brings each output up to date with its run's state.
  EXPECT_EQ(guide["status"], "SUCCEEDED");
  EXPECT_EQ(guide["source"], "task");
  EXPECT_EQ(guide["thread_id"], "th_" + a);
  EXPECT_EQ(guide["workspace_id"], ws_);
  EXPECT_TRUE(guide["created_at_ms"].is_string());
  EXPECT_FALSE(guide.contains("digest"));
  EXPECT_EQ(ok("artifacts.get", {{"id", guide["id"]}}), guide);

  // Media types by the text after the last dot.
  for (const auto& x : all) {
    // "Makefile" has no dot and "archive.tar.gz" yields only "gz"; both fall back to the generic
    // type. "Guide.MD" above shows that the extension's case is ignored.
    if (x["path"] == "Makefile" || x["path"] == "archive.tar.gz") {
      EXPECT_EQ(x["media_type"], "application/octet-stream");
    }
  }
  // Matches out/report.txt despite the capitals; the next query spans a slash, so the search
  // covers the path and not just the file name.
  EXPECT_EQ(ok("artifacts.list", {{"query", "REPORT"}})["artifacts"].size(), 1u);
  EXPECT_EQ(ok("artifacts.list", {{"query", "docs/guide"}})["artifacts"].size(), 1u);
  EXPECT_EQ(ok("artifacts.list", {{"task_id", a}})["artifacts"].size(), 3u);
  // With four artifacts, offset 3 leaves one, and offset 4 gives an empty list rather than an
  // error.
  EXPECT_EQ(ok("artifacts.list", {{"limit", 1}, {"offset", 3}})["artifacts"].size(), 1u);
  EXPECT_EQ(ok("artifacts.list", {{"limit", 1}, {"offset", 4}})["artifacts"].size(), 0u);
  EXPECT_EQ(err("artifacts.list", {{"limit", -1}})["code"], "INVALID_REQUEST");

  // Chunks of 512 KiB; the first verifies the blob.
  json report = ok("artifacts.list", {{"query", "report"}})["artifacts"][0];
  json c1 = ok("artifacts.read", {{"id", report["id"]}});
  EXPECT_EQ(c1["next_offset"], "524288");
  EXPECT_EQ(c1["done"], false);
  EXPECT_EQ(c1["size"], "600000");
  EXPECT_EQ(c1["media_type"], "text/plain");
  // next_offset is passed back unchanged as the string it arrived in. The remaining 600000 -
  // 524288 = 75712 bytes fit in one chunk, so this read is the last.
  json c2 = ok("artifacts.read", {{"id", report["id"]}, {"offset", c1["next_offset"]}});
  EXPECT_EQ(c2["done"], true);
  EXPECT_EQ(c2["next_offset"], "600000");
  EXPECT_TRUE(
      c2["data_base64"].get<std::string>().starts_with("eXh4"));  // "yxx": the second chunk starts at the y
  // A leading plus sign is accepted. Index 5 of "second version" is the 'd'.
  json five = ok("artifacts.read", {{"id", guide["id"]}, {"offset", "+5"}});
  EXPECT_EQ(five["data_base64"], "ZCB2ZXJzaW9u");  // "d version"
  // An offset equal to the size is valid and gives an empty, finished chunk; 15, one further, is
  // rejected below.
  json end = ok("artifacts.read", {{"id", guide["id"]}, {"offset", "14"}});
  EXPECT_EQ(end["data_base64"], "");
  EXPECT_EQ(end["done"], true);
  // In turn: negative, trailing text, empty, past the end of 14 bytes, and 2^64, which is one more
  // than an unsigned 64-bit integer holds.
  for (const char* bad : {"-1", "5x", "", "15", "18446744073709551616"})
    EXPECT_EQ(err("artifacts.read", {{"id", guide["id"]}, {"offset", bad}})["message"], "Invalid offset")
        << bad;
  EXPECT_EQ(err("artifacts.get", {{"id", "nope"}})["message"], "This output is no longer available");

  // A deleted run and a hidden project hide their outputs, which stay stored.
  stop();
  sql("UPDATE agent_runs SET deleted_at_ms = 5 WHERE task_id = '" + tasks_[1] + "';");
  start();
  EXPECT_EQ(ok("artifacts.list", json::object())["artifacts"].size(), 3u);
  EXPECT_EQ(err("artifacts.read", {{"id", report["id"]}})["code"], "NOT_FOUND");
  stop();
  sql("UPDATE workspaces SET hidden = 1;");
  start();
  EXPECT_EQ(ok("artifacts.list", json::object())["artifacts"].size(), 0u);
  EXPECT_EQ(err("artifacts.get", {{"id", guide["id"]}})["message"], "This output is no longer available");
  stop();
  sql("UPDATE workspaces SET hidden = 0;");
  start();
  // The same id works again once the project is visible, so hiding removed nothing.
  EXPECT_EQ(ok("artifacts.get", {{"id", guide["id"]}})["id"], guide["id"]);
}

TEST_F(ArtifactsE2E, DeliverablesAndTheirDefaultSuggestions) {
  const std::string a = tasks_[0], b = tasks_[1];
  keep(a, "index.html", "<p>");
  keep(a, "style.css", "p{}");
  keep(b, "pic.png", "png");
  start();
  // Nothing has been declared yet, so the outputs are the two kept files and the suggestions are
  // chosen from them.
  json app = ok("agent.deliverables", {{"task_id", a}});
  EXPECT_EQ(app["outputs"].size(), 2u);
  EXPECT_EQ(app["suggestions"],
            json({"Add another feature to this app", "Review this app for usability and accessibility"}));
  EXPECT_EQ(ok("agent.deliverables", {{"task_id", b}})["suggestions"],
            json({"Create another variation of this result", "Describe how to improve this result"}));
  // An unknown task gives empty lists, not an error and not default suggestions.
  EXPECT_EQ(ok("agent.deliverables", {{"task_id", "task_none"}}),
            json({{"outputs", json::array()}, {"suggestions", json::array()}}));
  stop();

  // Five suggestions are declared, but only the first three come back.
  declare(a, {"index.html"}, {"one", "two", "three", "four", "five"});
  declare(b, {"pic.png"}, {});
  keep(b, "notes.md", "# n");
  start();
  EXPECT_EQ(ok("agent.deliverables", {{"task_id", a}})["suggestions"], json({"one", "two", "three"}));
  // An image among other outputs still asks for variations; no app path here.
  EXPECT_EQ(ok("agent.deliverables", {{"task_id", b}})["suggestions"],
            json({"Create another variation of this result", "Describe how to improve this result"}));
  stop();
  declare(a, {}, {"only"});
  // Stored suggestions that cannot be parsed count as none, so the defaults apply. With the image
  // row also deleted, notes.md is the output left, and the defaults switch from image to document
  // wording.
  sql("UPDATE run_deliverables SET suggestions = 'not json' WHERE task_id = '" + b + "';");
  sql("DELETE FROM artifacts WHERE path = 'pic.png';");
  start();
  // The second declaration replaced the first.
  EXPECT_EQ(ok("agent.deliverables", {{"task_id", a}})["suggestions"], json({"only"}));
  EXPECT_EQ(ok("agent.deliverables", {{"task_id", b}})["suggestions"],
            json({"Summarize the key points in this result", "Review and refine this document"}));
}

}  // namespace
}  // namespace artifacts_test
