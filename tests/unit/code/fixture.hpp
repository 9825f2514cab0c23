// An engine opened in-process on a temporary data directory with one
// registered workspace, for the snapshot, candidate and document tests.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "domain/api/candidates.hpp"
#include "domain/api/documents.hpp"
#include "domain/api/events.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/candidates/candidates.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/documents/documents.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/snapshots/snapshots.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/run.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace code_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using tarn_engine::Engine;
using tarn_engine::Result;

// Gives each test its own engine, database and workspace under one temporary directory, and turns
// the engine's coroutines into blocking calls. Set-up creates the workspace folder, opens the
// engine and registers the folder, and the id from that registration feeds later snapshots. A test
// then usually chains the helpers: a snapshot id is the base of a candidate, whose id goes to
// apply and undo. The SQL helpers go through the engine's own storage to inspect or alter what
// those steps left.
class CodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    reopen();
    auto info = run(engine_->workspaces().open_workspace(root().string()));
    ASSERT_TRUE(info) << info.error().message;
    ws_ = info->workspace_id;
  }
  // Also callable mid-test to simulate a restart: the data directory and ws_ carry over, while the
  // in-memory credential backend is created anew.
  void reopen() {
    // Drops the fixture's reference first, so that it does not hold the old engine while the same
    // data directory is opened again.
    engine_.reset();
    auto e = tarn_test::run_async(
        io_,
        Engine::open(data(), "0.4.0", tarn_engine::credentials::CredentialBackend::in_memory(), std::nullopt,
                     std::nullopt),
        std::chrono::seconds(300));
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
  }
  // A sibling of the workspace folder, so the engine's own files never appear among the
  // workspace's files.
  fs::path data() const { return tmp_ / "data"; }
  fs::path root() const { return tmp_ / "ws"; }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return tarn_test::run_async(io_, std::move(aw), std::chrono::seconds(300));
  }
  std::int64_t count(const std::string& query) {
    // The query travels as an argument of read, so the lambda captures nothing.
    auto select = [](tarn_engine::storage::Connection& c, auto& query) {
      return c.query_one<std::int64_t>(query);
    };
    return run(engine_->storage().read(select, query)).value();
  }
  std::string text(const std::string& query) {
    auto select = [](tarn_engine::storage::Connection& c, auto& query) {
      return c.query_one<std::string>(query);
    };
    return run(engine_->storage().read(select, query)).value();
  }
  void sql(const std::string& statement) {
    auto exec = [](tarn_engine::storage::Connection& c, auto& statement) { return c.exec_script(statement); };
    ASSERT_TRUE(run(engine_->storage().read(exec, statement)));
  }
  std::string snapshot() {
    auto s = run(engine_->snapshots().create_snapshot(ws_));
    EXPECT_TRUE(s) << s.error().message;
    // A failure is recorded but the test goes on with an empty id, since gtest's fatal assertions
    // need a void function.
    return s ? s->snapshot_id : "";
  }
  Result<tarn_domain::api::CandidateInfo> candidate(const std::string& base,
                                                    std::vector<tarn_engine::candidates::Change> changes) {
    return run(engine_->candidates().create_candidate_bytes(base, "s", std::move(changes)));
  }
  static tarn_engine::candidates::Change put(std::string path, std::string_view content) {
    return {std::move(path), std::vector<std::uint8_t>(content.begin(), content.end())};
  }
  // No content means deletion, whereas put(path, "") carries an empty byte vector and so writes an
  // empty file.
  static tarn_engine::candidates::Change del(std::string path) { return {std::move(path), std::nullopt}; }
  Result<tarn_domain::api::CandidateApplyResponse> apply(const std::string& id, const std::string& command) {
    tarn_domain::api::CandidateApplyRequest r{id, command};
    // The typed request and its JSON form come from the same object, so they cannot disagree.
    return run(engine_->candidates().apply_candidate(r, tarn_domain::json::to_value(r)));
  }
  Result<tarn_domain::api::CandidateUndoResponse> undo(const std::string& id, const std::string& command) {
    tarn_domain::api::CandidateUndoRequest r{id, command};
    return run(engine_->candidates().undo_candidate(r, tarn_domain::json::to_value(r)));
  }
  // Event types in the log, oldest first.
  std::vector<std::string> event_types() {
    auto select = [](tarn_engine::storage::Connection& c) {
      return c.query_column<std::string>("SELECT json_extract(payload, '$.type') FROM events ORDER BY seq");
    };
    return run(engine_->storage().read(std::move(select))).value();
  }

  // Members are destroyed in reverse order, so the engine reference goes before the directory and
  // the io_context it was opened with.
  asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-code"};
  std::shared_ptr<Engine> engine_;
  std::string ws_;
};

}  // namespace code_test
