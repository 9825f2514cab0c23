// CoreProcess: one real tarn-core on a data directory, started with extra
// arguments and environment, its handshake done; calls that expect an answer
// or an error, and a stop that checks the clean exit and keeps stderr.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/frame_client.hpp"

namespace tarn_test {

struct CoreProcess {
  CoreProcess(const std::filesystem::path& data, std::vector<std::string> extra,
              std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> unset = {})
      : data(data),
        client(core_binary(), FrameClient::Options{.args = args(data, std::move(extra)),
                                                   .env = std::move(env),
                                                   .unset_env = std::move(unset)}) {
    nlohmann::json ack = client.handshake();
    EXPECT_EQ(ack["control"]["storage_ready"], true) << ack.dump();
  }
  static std::vector<std::string> args(const std::filesystem::path& data, std::vector<std::string> extra) {
    std::vector<std::string> a{"--data-dir", data.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;
  ~CoreProcess() { stop(); }
  // Ends input and expects exit 0; `err` then holds all of stderr.
  void stop() {
    if (stopped) return;
    stopped = true;
    client.close_stdin();
    EXPECT_EQ(client.wait_exit(), 0) << client.stderr_text();
    err = client.stderr_text();
  }

  nlohmann::json call(std::string_view method, nlohmann::json body = nullptr) {
    return client.call("r" + std::to_string(++n), method, std::move(body), std::chrono::seconds(40));
  }
  nlohmann::json ok(std::string_view method, nlohmann::json body = nullptr) {
    nlohmann::json r = call(method, std::move(body));
    EXPECT_EQ(r["ok"], true) << method << ": " << r.dump();
    return r["body"];
  }
  nlohmann::json error(std::string_view method, nlohmann::json body = nullptr) {
    nlohmann::json r = call(method, std::move(body));
    EXPECT_EQ(r["ok"], false) << method << ": " << r.dump();
    return r["error"];
  }

  std::filesystem::path data;
  FrameClient client;
  int n = 0;
  bool stopped = false;
  std::string err;
};

// True when `needle` occurs in some file under `dir`: a secret that leaked to disk.
inline bool any_file_holds(const std::filesystem::path& dir, const std::string& needle) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tarn_test
