// The engine the agent tools' tests run against in process: no Docker socket
// at all, whatever the machine has (a task's language servers fail to start
// the same way everywhere), the folder "ws" open as a workspace with one task,
// SQL straight through the engine's storage, and the game methods as the
// frames would answer them.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/games.hpp"
#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/games/games.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/game_store_call.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarn_test {

class ToolEngine : public ::testing::Test {
 protected:
  explicit ToolEngine(std::string_view prefix) : tmp_(prefix) {}

  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "ws");
    std::optional<std::vector<std::string>> no_docker = std::vector<std::string>{};
    auto e =
        run_async(io_, tarn_engine::Engine::open(tmp_ / "data", "0.4.0",
                                                 tarn_engine::credentials::CredentialBackend::in_memory(),
                                                 std::move(no_docker), std::nullopt));
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
    auto ws = run_async(io_, engine_->workspaces().open_workspace((tmp_ / "ws").string()));
    ASSERT_TRUE(ws) << ws.error().message;
    workspace_id_ = ws->workspace_id;
    tarn_domain::api::TaskCreateRequest create{workspace_id_, "build", "c1"};
    auto task = run_async(io_, engine_->tasks().create_task(create, nlohmann::json::object()));
    ASSERT_TRUE(task) << task.error().message;
    task_id_ = task->task_id;
  }

  void sql(const std::string& statement) {
    auto run = [](tarn_engine::storage::Connection& c, const std::string& s) -> tarn_engine::Result<void> {
      TRY(c.exec_script(s));
      return tarn_engine::ok();
    };
    auto r = run_async(io_, engine_->storage().read(run, statement));
    ASSERT_TRUE(r) << r.error().message;
  }
  std::vector<std::string> column(const std::string& query) {
    auto run = [](tarn_engine::storage::Connection& c, const std::string& q) {
      return c.query_column<std::string>(q);
    };
    auto r = run_async(io_, engine_->storage().read(run, query));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<std::string>{};
  }

  // The whole response of one game method, as the frames would carry it.
  nlohmann::json game(std::string_view method, nlohmann::json params) {
    nlohmann::json answer = game_store_call(io_, *engine_, method, params);
    EXPECT_FALSE(answer["ok"] == false && answer["error"]["message"] == "bad params") << params.dump();
    return answer;
  }

  TempDir tmp_;
  boost::asio::io_context io_;
  std::shared_ptr<tarn_engine::Engine> engine_;
  std::string workspace_id_, task_id_;
};

}  // namespace tarn_test
