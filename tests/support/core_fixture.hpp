// A test over one core on a data directory in a temporary folder: start and
// stop it, call it expecting an answer or an error, and run SQL on its
// database (WAL, with a busy wait: the core may be running).
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/frame_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarn_test {

class CoreFixture : public ::testing::Test {
 protected:
  explicit CoreFixture(std::string_view prefix) : tmp_(prefix) {}

  void start() {
    core_ = std::make_unique<FrameClient>(std::vector<std::string>{"--data-dir", (tmp_ / "data").string()});
    core_->handshake();
  }
  void stop() {
    core_->close_stdin();
    EXPECT_EQ(core_->wait_exit(), 0);
  }
  nlohmann::json call(std::string_view method, nlohmann::json body) {
    return core_->call("r" + std::to_string(++n_), method, std::move(body));
  }
  nlohmann::json ok(std::string_view method, nlohmann::json body) {
    nlohmann::json r = call(method, body);
    EXPECT_EQ(r["ok"], true) << method << " " << body.dump() << " -> " << r.dump();
    return r["body"];
  }
  nlohmann::json err(std::string_view method, nlohmann::json body) {
    nlohmann::json r = call(method, body);
    EXPECT_EQ(r["ok"], false) << method << " " << body.dump() << " -> " << r.dump();
    return r["error"];
  }
  void sql(const std::string& statement) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(h, statement.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(h);
  }

  TempDir tmp_;
  std::unique_ptr<FrameClient> core_;
  int n_ = 0;
};

}  // namespace tarn_test
