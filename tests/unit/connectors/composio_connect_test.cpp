// Connecting a toolkit through the test broker on an engine: the auth config
// made once and reused, the link's flow, and the wait task's ends (active,
// expired, a retried 503, a 404, cancelled, out of time), with the connector
// recorded only when the account is active.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "domain/api/connectors.hpp"
#include "domain/api/credentials.hpp"
#include "tarn-engine/src/connectors/composio/broker.hpp"
#include "tarn-engine/src/connectors/composio/connect.hpp"
#include "tarn-engine/src/connectors/registry.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/web/research_sources.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/web/broker_service.hpp"

namespace composio_connect_test {
namespace {

namespace asio = boost::asio;
namespace composio = tarn_engine::connectors::composio;
namespace web = tarn_engine::agent::research_sources;
using tarn_domain::api::ConnectorFlowInfo;
using tarn_domain::api::ConnectorFlowState;

// The engine and its wait task share `io_` with the test, so they move only inside `run`. Between
// two calls the test can change the broker's answers without the wait seeing a half-made setup.
class ComposioConnectTest : public ::testing::Test {
 protected:
  // The certificates are made once for the suite and used by each test's service. They name
  // `broker.example.com`, the host the client connects to.
  static void SetUpTestSuite() {
    certs_ = new tarn_test::TempDir("tarn-connect-certs");
    ASSERT_TRUE(tarn_test::make_loopback_certs(certs_->path(), {"broker.example.com"}));
  }
  // The service comes first because the route needs its port, and the profile is in place before
  // any client is made.
  void SetUp() override {
    service_ = std::make_unique<tarn_test::BrokerService>(certs_->path(), tmp_.path());
    saved_ = web::profile();
    web::WebProfile p;
    p.test = true;
    // The name resolves to a public address, so the check on the base's host passes; the route
    // below then carries the connection to the loopback service.
    ASSERT_TRUE(web::add_resolve(p, "broker.example.com=93.184.216.34"));
    ASSERT_TRUE(web::add_route(p, "93.184.216.34=127.0.0.1:" + std::to_string(service_->port())));
    // Without this authority the service's certificate would not verify.
    p.ca_files.push_back((certs_->path() / "ca.pem").string());
    web::use_profile(std::move(p));
    auto e = tarn_test::open_engine(io_, tmp_ / "data");
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
    broker_ = std::make_unique<composio::Broker>(*engine_, [](composio::BrokerError k) {
      return tarn_engine::connectors::broker_error(static_cast<unsigned>(k));
    });
    broker_->set_base_url("https://broker.example.com/api/v3.1");
    // The broker takes its key from the stored credentials, so connecting needs this entry.
    auto stored = run(engine_->credentials().set_credential("composio", tarn_test::BrokerService::KEY));
    ASSERT_TRUE(stored) << stored.error().message;
  }
  // A test may leave a flow pending, as the second connection in the first test does, so the
  // connectors are shut down before the profile is put back.
  void TearDown() override {
    engine_->connectors().connectors_shutdown();
    web::use_profile(saved_);
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    // A context that ran out of work stays stopped, and without the restart the next run would
    // return at once.
    io_.restart();
    return tarn_test::run_async(io_, std::move(aw));
  }
  // Only the tick is shortened, to 20 ms, so the wait asks often; the deadline keeps its default
  // unless a test passes its own limits.
  tarn_engine::Result<ConnectorFlowInfo> connect(composio::WaitLimits limits = {
                                                     .tick = std::chrono::milliseconds(20)}) {
    return run(composio::connect_broker_to(engine_, *broker_, "github", "GitHub", "github", limits));
  }
  // Runs the engine (and the wait task with it) until `done` holds.
  void run_until(std::function<bool()> done) {
    // The predicate is a parameter, not a capture, so the coroutine's own frame keeps it alive
    // across each suspension.
    run([](std::function<bool()> done) -> asio::awaitable<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!done()) {
        // Waiting on a timer hands the context back to the wait task between checks; a plain loop
        // would never let it run.
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return true;
    }(std::move(done)));
  }
  // The flow once it is no longer pending.
  ConnectorFlowInfo ended(const std::string& flow) {
    std::optional<ConnectorFlowInfo> out;
    run_until([&] {
      // A flow that is no longer known also ends the loop, with an empty info, so the caller's
      // expectation fails instead of the test hanging.
      auto info = engine_->connectors().flow_info(flow);
      if (info && info->state == ConnectorFlowState::pending) return false;
      out = info.value_or(ConnectorFlowInfo{});
      return true;
    });
    return *out;
  }
  std::string account_of(const ConnectorFlowInfo& info) {
    const std::string prefix = "https://connect.example.com/link/";
    EXPECT_TRUE(info.authorization_url && info.authorization_url->starts_with(prefix));
    return info.authorization_url ? info.authorization_url->substr(prefix.size()) : "";
  }

  static inline tarn_test::TempDir* certs_ = nullptr;
  // Declared before the engine and the broker, so it is destroyed after both.
  asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-connect"};
  std::unique_ptr<tarn_test::BrokerService> service_;
  web::WebProfile saved_;
  std::shared_ptr<tarn_engine::Engine> engine_;
  // Built on `*engine_`, hence declared after it and destroyed first.
  std::unique_ptr<composio::Broker> broker_;
};

TEST_F(ComposioConnectTest, AnActiveAccountRecordsTheConnectorWithItsTools) {
  const auto flow = connect();
  ASSERT_TRUE(flow) << flow.error().message;
  EXPECT_EQ(flow->state, ConnectorFlowState::pending);
  const std::string account = account_of(*flow);
  // Nothing is recorded while the account is not active.
  auto none = run(engine_->connectors().connector_row("github"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The service now reports the account as active, which the wait learns the next time it asks.
  ASSERT_EQ(service_->command("status " + account + " ACTIVE"), "ok");
  EXPECT_EQ(ended(flow->flow_id).state, ConnectorFlowState::connected);
  auto row = run(engine_->connectors().connector_row("github"));
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->via_broker);
  EXPECT_EQ((*row)->state, "connected");
  EXPECT_EQ((*row)->broker_toolkit, "github");
  EXPECT_EQ((*row)->broker_account, account);
  auto user = run(composio::broker_user(*engine_));
  ASSERT_TRUE(user);
  // The link must be asked for under the same user id the engine gives as its broker user.
  EXPECT_EQ(service_->requests("/api/v3.1/connected_accounts/link")[0]["body"]["user_id"], *user);
  EXPECT_FALSE(service_->requests("/api/v3.1/connected_accounts/link")[0]["body"].contains("callback_app"));

  // The second connection reuses the stored auth config.
  const auto auth_requests = service_->requests("/api/v3.1/auth_configs").size();
  // The first connection took two requests here; the second must add none.
  EXPECT_EQ(auth_requests, 2u);
  ASSERT_TRUE(connect());
  EXPECT_EQ(service_->requests("/api/v3.1/auth_configs").size(), auth_requests);
}

TEST_F(ComposioConnectTest, TheWaitEndsOnTheAccountsStateOrTheBrokersAnswer) {
  struct Case {
    std::string knob;  // sent once the flow exists; "{}" is the account
    std::string then;  // sent after the wait has asked once
    ConnectorFlowState state;
    std::string message;
  };
  // The first three cases end the flow at once. A 503 and a status the wait does not know leave it
  // pending, so the account can still become active afterwards.
  const std::vector<Case> cases = {
      {"status {} EXPIRED", "", ConnectorFlowState::failed,
       "the app was not connected; start again when you are ready to sign in"},
      {"status {} FAILED", "", ConnectorFlowState::failed,
       "the app was not connected; start again when you are ready to sign in"},
      {"fail /connected_accounts/{} 404", "", ConnectorFlowState::failed,
       "Composio does not offer this for your project"},
      {"fail /connected_accounts/{} 503", "status {} ACTIVE", ConnectorFlowState::connected, ""},
      {"status {} PENDING_REVIEW", "status {} ACTIVE", ConnectorFlowState::connected, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    // A bare `fail` clears the failure set by the case before, which would otherwise leak into
    // this one.
    ASSERT_EQ(service_->command("fail"), "ok");
    const auto flow = connect();
    ASSERT_TRUE(flow) << flow.error().message;
    const std::string account = account_of(*flow);
    // Replaces the first `{}` only, and the text must hold one: `find` would give npos and
    // `replace` would throw.
    const auto fill = [&](std::string text) { return text.replace(text.find("{}"), 2, account); };
    ASSERT_EQ(service_->command(fill(c.knob)), "ok");
    if (!c.then.empty()) {
      // Once the wait has met the first answer it goes on asking.
      run_until([&] { return !service_->requests("/api/v3.1/connected_accounts/" + account).empty(); });
      // The 503 has to be lifted first, or the new status would never be read.
      ASSERT_EQ(service_->command("fail"), "ok");
      ASSERT_EQ(service_->command(fill(c.then)), "ok");
    }
    const auto info = ended(flow->flow_id);
    EXPECT_EQ(info.state, c.state);
    // A connected flow may carry no message, which counts as empty here.
    EXPECT_EQ(info.message.value_or(""), c.message);
  }
}

TEST_F(ComposioConnectTest, ACancelledOrOverdueWaitEndsTheFlowWithoutARow) {
  const auto cancelled = connect();
  ASSERT_TRUE(cancelled);
  // Cancels by connector key, not by flow id.
  engine_->connectors().cancel_flows_of("github");
  EXPECT_EQ(ended(cancelled->flow_id).state, ConnectorFlowState::canceled);

  // No status is ever set for this account, so only the deadline can end the wait: 200 ms at a 20
  // ms tick leaves room for about ten asks.
  const auto overdue =
      connect({.deadline = std::chrono::milliseconds(200), .tick = std::chrono::milliseconds(20)});
  ASSERT_TRUE(overdue);
  const auto info = ended(overdue->flow_id);
  EXPECT_EQ(info.state, ConnectorFlowState::failed);
  EXPECT_EQ(info.message, "sign-in timed out; start again when you are ready");
  // Neither ending may record the connector.
  auto row = run(engine_->connectors().connector_row("github"));
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

TEST_F(ComposioConnectTest, FailuresBeforeTheFlowAreTheRequestsError) {
  // The link's address is plain `http`, and the connection is refused before a flow exists, so
  // nothing is left pending.
  ASSERT_EQ(service_->command(
                R"(link {"redirect_url": "http://connect.example.com/x", "connected_account_id": "ca_1"})"),
            "ok");
  auto bad_link = connect();
  ASSERT_FALSE(bad_link);
  EXPECT_EQ(bad_link.error().message, "Composio returned an unexpected response");
  EXPECT_EQ(engine_->connectors().pending_flow("github"), std::nullopt);

  // The bad link is still set in the service, so getting the message about the key shows that the
  // key is looked up first.
  auto deleted = run(engine_->credentials().delete_credential("composio"));
  ASSERT_TRUE(deleted);
  auto no_key = connect();
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message, "add your Composio API key in Settings to connect this app");
}

}  // namespace
}  // namespace composio_connect_test
