// The Docker tests' shared setting: a DockerSandbox on the suite's test daemon
// under an owner id of this test's own, so tests sharing the daemon never see
// each other's resources; and a few direct daemon calls to check results.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/run_async.hpp"

namespace tarn_test {

class DockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      socket_ = test_docker_socket();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    owner_ = tarn_engine::util::new_id("inst");
    sandbox_ = connect(owner_);
    ASSERT_TRUE(sandbox_);
  }

  void TearDown() override {
    if (!sandbox_) return;
    // Whatever the test left, by its owner label.
    auto owned = run(sandbox_->owned_resources());
    if (owned) {
      for (const auto& c : owned->containers) (void)run(sandbox_->remove_container(c.id));
      for (const auto& v : owned->volumes) (void)run(sandbox_->remove_volume(v.name));
    }
    auto nets = run(sandbox_->owned_networks());
    if (nets) {
      for (const auto& n : *nets) (void)raw("DELETE", "/networks/" + n);
    }
  }

  std::shared_ptr<tarn_engine::sandbox::docker::DockerSandbox> connect(const std::string& owner) {
    auto r = run(tarn_engine::sandbox::docker::DockerSandbox::connect(socket_, owner));
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : nullptr;
  }

  template <class T>
  T run(boost::asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return run_async(io_, std::move(work), limit);
  }

  // A daemon call outside the operations under test: its status and JSON body.
  std::pair<int, nlohmann::json> raw(std::string method, std::string target, std::string body = {},
                                     std::string type = "application/json") {
    auto r =
        run(sandbox_->api().call(std::move(method), std::move(target), std::move(body), std::move(type)));
    if (!r) return {r.error().status == 0 ? -1 : r.error().status, nlohmann::json(r.error().text)};
    auto v = nlohmann::json::parse(r->body, nullptr, false);
    return {r->status, v.is_discarded() ? nlohmann::json(r->body) : v};
  }

  nlohmann::json inspect_json(const std::string& container) {
    return raw("GET", "/containers/" + container + "/json").second;
  }

  boost::asio::io_context io_;
  std::string socket_;
  std::string owner_;
  std::shared_ptr<tarn_engine::sandbox::docker::DockerSandbox> sandbox_;
};

}  // namespace tarn_test
