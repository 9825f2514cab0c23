// How the game benchmarks start: the built tarn-core over its frames with
// its data in one folder, a workspace opened and a game saved at revision 1.
#pragma once
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bench/figures.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/game_worker.hpp"

namespace tarn_bench {

class GameCore {
 public:
  GameCore(const std::filesystem::path& data, const std::filesystem::path& workspace,
           const nlohmann::json& document = tarn_test::gdevelop_document())
      : core_({"--data-dir", data.string()}) {
    std::filesystem::create_directories(workspace);
    core_.handshake();
    nlohmann::json ws = call("workspace.open", {{"root_path", workspace.string()}});
    if (ws["ok"] != true) fail("failed: workspace.open");
    project_ = tarn_test::saved_game(caller(), ws["body"]["workspace_id"], "Bench", "bench", document);
    if (project_.empty()) fail("failed: first revision");
  }

  // The whole response envelope.
  nlohmann::json call(std::string_view method, nlohmann::json params) {
    return core_.call("b" + std::to_string(++calls_), method, std::move(params), std::chrono::seconds(120));
  }
  // call, as the test workers take it.
  tarn_test::GameWorker::Call caller() {
    return [this](std::string_view method, nlohmann::json params) { return call(method, std::move(params)); };
  }
  const std::string& project() const { return project_; }
  tarn_test::FrameClient& client() { return core_; }

 private:
  tarn_test::FrameClient core_;
  int calls_ = 0;
  std::string project_;
};

}  // namespace tarn_bench
