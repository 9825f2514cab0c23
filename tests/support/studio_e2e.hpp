// What the binary's studio tests share: a core over frames on a data
// directory in a temporary folder, talking to a scripted model router on a
// thread of its own, with the router's key stored unless told otherwise.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/provider_thread.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarn_test {

class StudioE2eFixture : public ::testing::Test {
 protected:
  // `call_timeout`: how long one call may take to be answered.
  StudioE2eFixture(std::string_view prefix, std::chrono::milliseconds call_timeout)
      : tmp_(prefix), call_timeout_(call_timeout) {}
  void TearDown() override { stop(); }

  void start(bool with_key = true) {
    core_ = std::make_unique<FrameClient>(
        core_binary(), FrameClient::Options{.args = {"--data-dir", data().string(), "--scripted-provider",
                                                     router().base_url()}});
    core_->handshake();
    if (with_key) ok("credentials.set", {{"provider_id", "openrouter"}, {"secret", "sk-or-studio"}});
  }
  void stop() {
    if (!core_) return;
    core_->close_stdin();
    EXPECT_EQ(core_->wait_exit(), 0) << core_->stderr_text();
    core_.reset();
  }
  std::filesystem::path data() const { return tmp_ / "data"; }
  ScriptedProvider& router() { return provider_.server; }

  nlohmann::json call(std::string_view method, nlohmann::json body) {
    return core_->call("r" + std::to_string(++n_), method, std::move(body), call_timeout_);
  }
  nlohmann::json ok(std::string_view method, nlohmann::json body) {
    nlohmann::json r = call(method, body);
    EXPECT_EQ(r["ok"], true) << method << " " << body.dump().substr(0, 400) << " -> " << r.dump();
    return r["body"];
  }
  nlohmann::json err(std::string_view method, nlohmann::json body) {
    nlohmann::json r = call(method, body);
    EXPECT_EQ(r["ok"], false) << method << " " << body.dump().substr(0, 400) << " -> " << r.dump();
    return r["error"];
  }
  std::string column(const std::string& query) const { return agent_e2e::column_of(data(), query); }

  TempDir tmp_;
  ProviderThread provider_;
  std::unique_ptr<FrameClient> core_;

 private:
  std::chrono::milliseconds call_timeout_;
  int n_ = 0;
};

}  // namespace tarn_test
