// An engine opened in-process on a temporary data directory whose Docker
// connection is the suite's test daemon (or a relay in front of it), with
// tasks made ready to run operations.
#pragma once
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/operations.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tests/support/docker/fake_docker.hpp"
#include "tests/support/docker/socket_relay.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarn_test {

// Gives each test an engine whose one way to Docker is a relay, beside a direct connection to the
// same daemon. A test can thus cut the engine off through the relay and still look at, or remove,
// its containers. Coroutines are driven on one io_context by run(), which blocks the test body
// until the work ends. The data directory outlives the engine, so reopen() acts as a restart on
// the rows left behind. Teardown removes whatever the engine still owns on the shared daemon.
class OperationTest : public ::testing::Test {
 protected:
  using OperationInfo = tarn_domain::api::OperationInfo;
  using OperationStatus = tarn_domain::api::OperationStatus;

  void SetUp() override {
    try {
      socket_ = test_docker_socket();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    auto d = run(tarn_engine::sandbox::docker::DockerSandbox::connect(socket_, "inst_test_direct"));
    ASSERT_TRUE(d) << d.error();
    direct_ = *d;
    // Has to exist before open(), which hands the relay's path to the engine.
    relay_ = std::make_unique<SocketRelay>((tmp_ / "relay.sock").string(), socket_);
    open();
    write_file(tmp_ / "ws" / "a.txt", "a\n");
    auto ws = run(engine_->workspaces().open_workspace((tmp_ / "ws").string()));
    ASSERT_TRUE(ws) << ws.error().message;
    workspace_id_ = ws->workspace_id;
  }

  void TearDown() override {
    // Copied and the engine dropped first, so that clean-up does not work against a live engine.
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so the connection or the
    // owner may still be unset here.
    const std::string owner = owner_;
    engine_.reset();
    if (!direct_ || owner.empty()) return;
    // direct_ carries an owner name of its own; listing the engine's resources takes a second
    // connection object under the engine's install id.
    auto c = tarn_engine::sandbox::docker::DockerSandbox(direct_->api(), owner, socket_);
    auto owned = run(c.owned_resources());
    if (owned) {
      // Containers go before volumes, because Docker refuses to remove a volume that a container
      // still uses.
      for (const auto& x : owned->containers) (void)run(c.remove_container(x.id));
      for (const auto& v : owned->volumes) (void)run(c.remove_volume(v.name));
    }
  }

  // Opens (again) on the same data directory, through the relay.
  void open() {
    auto e = run_async(io_,
                       tarn_engine::Engine::open(tmp_ / "data", "0.4.0",
                                                 tarn_engine::credentials::CredentialBackend::in_memory(),
                                                 std::vector<std::string>{relay_->path()}, std::nullopt),
                       std::chrono::seconds(120));
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
    owner_ = engine_->install_id();
  }
  void reopen() {
    // Dropped before the open: open() assigns engine_ only once the new engine is up, and until
    // then the old one would sit on the same directory.
    engine_.reset();
    open();
  }

  template <class T>
  T run(boost::asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return run_async(io_, std::move(work), limit);
  }

  tarn_engine::operations::Operations& ops() { return engine_->operations(); }

  // A RUNNING task with a ready Docker volume for its attempt, made by task
  // preparation.
  std::string ready_task() {
    tarn_domain::api::TaskCreateRequest r{workspace_id_, "work", tarn_engine::util::new_id("cc")};
    auto info = run(engine_->tasks().create_task(r, tarn_domain::json::to_value(r)));
    EXPECT_TRUE(info) << info.error().message;
    // ASSERT_* cannot be used in a function that returns a value, so a failure leaves by hand with
    // an empty id.
    if (!info) return "";
    auto prepared = run(engine_->tasks().prepare_task(info->task_id));
    EXPECT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(prepared->state, tarn_domain::api::TaskState::RUNNING);
    return info->task_id;
  }

  tarn_domain::api::OperationRunRequest request(const std::string& task, const std::string& command,
                                                std::optional<std::uint32_t> timeout = std::nullopt) {
    // Each call draws a new client command id, so equal commands are still separate operations. To
    // send a repeat, keep the request object and pass it again.
    return {task, command, timeout, tarn_engine::util::new_id("cc")};
  }
  tarn_engine::Result<OperationInfo> run_op(tarn_domain::api::OperationRunRequest r,
                                            tarn_engine::CancellationToken token = {}) {
    return run(ops().run_operation(std::move(r), token));
  }
  std::string output_of(const std::string& id) {
    auto page = run(ops().operation_output(id, "0", 262'144));
    EXPECT_TRUE(page) << page.error().message;
    return page ? page->text : "";
  }
  std::int64_t count(const std::string& query) {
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
  // The payloads of the stored events of one type, oldest first.
  std::vector<nlohmann::json> events(const std::string& type) {
    auto select = [](tarn_engine::storage::Connection& c) {
      return c.query_column<std::string>("SELECT payload FROM events ORDER BY seq");
    };
    auto rows = run(engine_->storage().read(std::move(select)));
    std::vector<nlohmann::json> out;
    if (!rows) return out;
    for (const auto& p : *rows) {
      // Parsed without exceptions: bad JSON gives a discarded value, which is not an object and is
      // skipped.
      auto v = nlohmann::json::parse(p, nullptr, false);
      if (v.is_object() && v.value("type", "") == type) out.push_back(v);
    }
    return out;
  }
  // The daemon's container-create events since `since` (Unix milliseconds).
  int containers_created_since(std::int64_t since) {
    // An end time makes the daemon close the event stream instead of following it. Rounded down
    // plus one it lies just ahead: at 5400 ms it is second 6, so events of the current second are
    // included.
    const std::int64_t until = tarn_engine::util::now_ms() / 1000 + 1;
    // Only this engine's: other tests share the daemon.
    const std::string filters =
        R"({"type":["container"],"event":["create"],"label":["tarn.owner=)" + owner_ + R"("]})";
    std::string encoded;
    // Every byte is escaped, so "{" becomes %7B. The unsigned cast keeps bytes above 127 from
    // turning negative.
    for (char ch : filters) encoded += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
    // Seconds with nine decimals: a remainder of 45 ms is written as .045000000, and without the
    // padding it would read as .45.
    auto r = run(direct_->api().call("GET", fmt::format("/events?since={}.{:03}000000&until={}&filters={}",
                                                        since / 1000, since % 1000, until, encoded)));
    EXPECT_TRUE(r) << r.error().text;
    int n = 0;
    // -1 can never pass for "no containers created".
    if (!r) return -1;
    for (std::size_t at = 0; (at = r->body.find("\"Action\":\"create\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  nlohmann::json inspect(const std::string& container) {
    auto r = run(direct_->api().call("GET", "/containers/" + container + "/json"));
    // A failed call puts the HTTP status at the top level, so a test can compare ["status"] with
    // 404; a found container has its state under "State".
    if (!r) return nlohmann::json{{"status", r.error().status}};
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  // Members are destroyed in reverse order, so the io_context and the temporary directory outlive
  // the relay and the engine that use them.
  boost::asio::io_context io_;
  TempDir tmp_{"tarn-ops"};
  std::string socket_;
  std::shared_ptr<tarn_engine::sandbox::docker::DockerSandbox> direct_;
  std::unique_ptr<SocketRelay> relay_;
  std::shared_ptr<tarn_engine::Engine> engine_;
  std::string owner_;
  std::string workspace_id_;
  // Number of the next row a test inserts by hand.
  int row_n_ = 1;
};

}  // namespace tarn_test
