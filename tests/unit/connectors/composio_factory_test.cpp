// Which key and base a broker client gets (the cloud gateway while signed in
// to the cloud, else the stored broker key at the base URL setting), and the
// toolkit cache: fetched whole, kept six hours, untouched by a failed fetch.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "domain/api/connectors.hpp"
#include "domain/api/credentials.hpp"
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/cloud/session.hpp"
#include "tarn-engine/src/connectors/composio/broker.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tests/support/engine_fixture.hpp"
#include "tests/support/web/broker_service.hpp"

namespace composio_factory_test {
namespace {

namespace asio = boost::asio;
namespace composio = tarn_engine::connectors::composio;
using composio::BrokerError;
using tarn_engine::error::EngineError;
using tarn_engine::error::ErrorCode;
using tarn_engine::error::RetryClass;

// Stands in for the connectors' wording: the kind in the message.
EngineError kind_error(BrokerError kind) {
  return {ErrorCode::Unauthorized, RetryClass::USER_ACTION,
          "broker kind " + std::to_string(static_cast<int>(kind))};
}

constexpr std::int64_t NOW_MS = 1'800'000'000'000;

class ComposioFactoryTest : public ::testing::Test {
 protected:
  void open(bool cloud) {
    // The gateway's address is public but never contacted: making a client
    // sends nothing. A renewal goes to a loopback port where nothing listens.
    const std::pair<const char*, const char*> cloud_env[] = {{"TARN_CLOUD_GATEWAY", "https://93.184.216.34/"},
                                                             {"TARN_SUPABASE_URL", "https://127.0.0.1:9"},
                                                             {"TARN_SUPABASE_ANON_KEY", "anon"}};
    for (const auto& [name, value] : cloud_env)
      if (cloud) ::setenv(name, value, 1);
    auto e = tarn_test::open_engine(io_, tmp_ / "data");
    for (const auto& [name, value] : cloud_env) ::unsetenv(name);
    ASSERT_TRUE(e) << e.error().message;
    engine_ = *e;
    broker_ = std::make_unique<composio::Broker>(*engine_, kind_error);
    broker_->use_clock([this] { return now_ms_; });
    engine_->cloud().use_clock([this] { return now_ms_; });
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    io_.restart();
    return tarn_test::run_async(io_, std::move(aw));
  }
  void set(const std::string& id, const std::string& secret) {
    auto stored = run(engine_->credentials().set_credential(id, secret));
    ASSERT_TRUE(stored) << stored.error().message;
  }
  // The client's key and base, or the failure's message.
  std::string failure() {
    auto describe = [](composio::Broker& broker) -> asio::awaitable<std::string> {
      auto making = broker.broker_client();
      auto made = co_await std::move(making);
      co_return made ? "made " + made->key() + " " + made->base() : made.error().message;
    };
    return run(describe(*broker_));
  }

  asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-composio"};
  std::shared_ptr<tarn_engine::Engine> engine_;
  std::unique_ptr<composio::Broker> broker_;
  std::int64_t now_ms_ = NOW_MS;
};

TEST_F(ComposioFactoryTest, TheOwnKeyGoesToTheBaseUrlSetting) {
  open(false);
  EXPECT_EQ(broker_->base_url(), "https://backend.composio.dev/api/v3.1");
  EXPECT_EQ(failure(), "broker kind 0");
  set("composio", "ak_own");
  broker_->set_base_url("https://93.184.216.34/api/v3.1/");
  EXPECT_EQ(failure(), "made ak_own https://93.184.216.34/api/v3.1");
  for (const char* refused :
       {"http://93.184.216.34/api/v3.1", "https://93.184.216.34:8443/api", "not a url"}) {
    broker_->set_base_url(refused);
    EXPECT_EQ(failure(), "broker kind 7") << refused;
  }
}

TEST_F(ComposioFactoryTest, ACloudSignInGoesThroughTheGatewayWithItsToken) {
  open(true);
  set("composio", "ak_own");
  auto session = tarn_engine::cloud::session_json(
      {.access_token = "cloud-tok", .refresh_token = "ref", .expires_at = NOW_MS / 1000 + 3600});
  set("tarn-cloud", session);
  EXPECT_EQ(failure(), "made cloud-tok https://93.184.216.34/composio");
  // A token that cannot be had is the answer: the own key is not tried instead.
  set("tarn-cloud", tarn_engine::cloud::session_json(
                        {.access_token = "old", .refresh_token = "ref", .expires_at = NOW_MS / 1000}));
  EXPECT_TRUE(failure().starts_with("could not renew your sign-in: ")) << failure();
}

TEST_F(ComposioFactoryTest, TheToolkitCacheIsReplacedWholeAndKeptSixHours) {
  open(false);
  tarn_test::TempDir certs("tarn-composio-certs");
  ASSERT_TRUE(tarn_test::make_loopback_certs(certs.path()));
  tarn_test::BrokerService service(certs.path(), tmp_.path());
  tarn_engine::http::Settings settings;
  settings.extra_ca_file = (certs.path() / "ca.pem").string();
  auto http = tarn_engine::http::Client::create(io_.get_executor(), settings);
  auto client = composio::Client::over(tarn_test::BrokerService::KEY, service.base(), std::move(*http));
  ASSERT_TRUE(client);

  EXPECT_EQ(broker_->catalog_toolkit_by_slug("github"), std::nullopt);
  auto first = run(broker_->fetch_toolkits(*client));
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)->size(), 2u);  // the local-only toolkit is left out
  const auto github = broker_->catalog_toolkit_by_slug("github");
  ASSERT_TRUE(github);
  EXPECT_EQ(github->name, "GitHub");
  EXPECT_EQ(github->logo, "https://logos.example.com/github.png");
  EXPECT_EQ(broker_->catalog_toolkit_by_slug("GitHub"), std::nullopt);

  // Fresh: answered from the cache, so no key is needed.
  now_ms_ += composio::Broker::CATALOG_MAX_AGE_MS - 1;
  auto cached = run(broker_->toolkits());
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(cached->get(), first->get());
  now_ms_ += 1;
  auto stale = run(broker_->toolkits());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "broker kind 0");

  // A failed fetch leaves the old list; a good one replaces it whole.
  ASSERT_EQ(service.command("fail /toolkits 500"), "ok");
  auto failed = run(broker_->fetch_toolkits(*client));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "broker kind 7");
  EXPECT_TRUE(broker_->catalog_toolkit_by_slug("github"));
  ASSERT_EQ(service.command("fail"), "ok");
  ASSERT_EQ(service.command(R"(toolkits [{"slug": "slack", "composio_managed_auth_schemes": ["oauth2"]}])"),
            "ok");
  auto second = run(broker_->fetch_toolkits(*client));
  ASSERT_TRUE(second);
  EXPECT_EQ(broker_->catalog_toolkit_by_slug("github"), std::nullopt);
  EXPECT_EQ(broker_->catalog_toolkit_by_slug("slack")->name, "slack");
  EXPECT_EQ(broker_->cached()->first, now_ms_);
  EXPECT_EQ((*first)->size(), 2u);  // a reader's list never changes
}

TEST(ComposioCatalog, ToolkitsBecomeCatalogEntriesInOrder) {
  const std::vector<composio::Toolkit> kits = {
      {.slug = "some_app",
       .name = "Some App",
       .description = "d",
       .categories = {"a", "b"},
       .logo = "https://logos.example.com/s.png"},
      {.slug = "github", .name = "GitHub on the broker"},
  };
  const auto plugins = composio::catalog_plugins(kits);
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0], (tarn_domain::api::CatalogPlugin{.key = "tk-some-app",
                                                         .toolkit = "some_app",
                                                         .name = "Some App",
                                                         .description = "d",
                                                         .categories = {"a", "b"}}));
  // A toolkit that a catalog entry names takes that entry's key.
  EXPECT_EQ(plugins[1].key, "github");
  EXPECT_EQ(plugins[1].name, "GitHub on the broker");
}

}  // namespace
}  // namespace composio_factory_test
