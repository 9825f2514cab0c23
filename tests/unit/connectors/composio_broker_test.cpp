// The broker requests against the test broker over loopback HTTPS: a whole
// connection (auth config, link, account state, tools, execute, delete),
// toolkit paging and its ends, tool listing bounds, refused link answers,
// and hostile answers ending as typed failures.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "tarn-engine/src/connectors/composio/client.hpp"
#include "tarn-engine/src/web/research_sources.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web/broker_service.hpp"

namespace composio_broker_test {
namespace {

namespace asio = boost::asio;
namespace composio = tarn_engine::connectors::composio;
using composio::BrokerError;
using nlohmann::json;

// The certificates are shared by the suite, while each test starts its own broker with its own
// directory, so request logs and broker settings do not carry over between tests.
class ComposioBrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new tarn_test::TempDir("tarn-broker-certs");
    // The extra host name is needed by the guarded test, which connects as broker.example.com and
    // must find that name in the certificate.
    ASSERT_TRUE(tarn_test::make_loopback_certs(certs_->path(), {"broker.example.com"}));
  }
  void SetUp() override {
    broker_ = std::make_unique<tarn_test::BrokerService>(certs_->path(), tmp_.path());
    ASSERT_NE(broker_->port(), 0);
  }

  // Makes a client over the given HTTP client, without the address guard, since the broker listens
  // on loopback. The base is passed with a trailing slash, which must not end up doubled in the
  // request paths.
  composio::Client client(std::string key = tarn_test::BrokerService::KEY) {
    tarn_engine::http::Settings settings;
    // The broker's certificate comes from the test's own authority; without this file the TLS
    // handshake would fail.
    settings.extra_ca_file = (certs_->path() / "ca.pem").string();
    auto http = tarn_engine::http::Client::create(io_.get_executor(), settings);
    auto c = composio::Client::over(std::move(key), broker_->base() + "/", std::move(*http));
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return tarn_test::run_to_end(io_, std::move(aw));
  }
  // A failed ASSERT leaves only this helper, not the calling test, so the command's text is
  // printed to explain later failures.
  void command(const std::string& text) { ASSERT_EQ(broker_->command(text), "ok") << text; }
  // The log grows for as long as the broker lives, so tests read it by index or subtract an
  // earlier count.
  std::vector<json> requests(const std::string& rest) const { return broker_->requests("/api/v3.1" + rest); }

  static inline tarn_test::TempDir* certs_ = nullptr;
  // Members are destroyed in reverse order, so the broker goes before the directory it was given.
  asio::io_context io_;
  tarn_test::TempDir tmp_{"tarn-broker"};
  std::unique_ptr<tarn_test::BrokerService> broker_;
};

TEST_F(ComposioBrokerTest, AConnectionRunsFromAuthConfigToDeletedAccount) {
  const auto c = client();
  const auto config = run(c.auth_config("github"));
  ASSERT_TRUE(config);
  EXPECT_EQ(requests("/auth_configs").size(), 2u);  // found none, created one
  EXPECT_EQ(
      requests("/auth_configs")[1]["body"],
      (json{{"toolkit", {{"slug", "github"}}}, {"auth_config", {{"type", "use_composio_managed_auth"}}}}));
  // Finding the existing config takes a single request, so the total goes from two to three and
  // the id is the same as before.
  EXPECT_EQ(run(c.auth_config("github")), *config);
  EXPECT_EQ(requests("/auth_configs").size(), 3u);  // the second one is found

  const auto link = run(c.link(*config, "tarn_0123456789abcdef", std::nullopt));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->redirect_url, "https://connect.example.com/link/" + link->account_id);
  // Compared as a whole body, so without an app name callback_app must be left out, not sent as
  // null.
  EXPECT_EQ(requests("/connected_accounts/link")[0]["body"],
            (json{{"auth_config_id", *config}, {"user_id", "tarn_0123456789abcdef"}}));
  ASSERT_TRUE(run(c.link(*config, "tarn_0123456789abcdef", "GitHub")));
  EXPECT_EQ(requests("/connected_accounts/link")[1]["body"]["callback_app"], "GitHub");

  // Flattens the nested result into one string: the state, "(none)" if the broker gave none, or
  // the number of the failure kind. It asks the broker anew on each call, so it follows the status
  // commands below.
  const auto state = [&] {
    const auto s = run(c.account_status(link->account_id));
    return s ? s->value_or("(none)") : "kind " + std::to_string(static_cast<int>(s.error()));
  };
  EXPECT_EQ(state(), "INITIATED");
  command("status " + link->account_id + " ACTIVE");
  EXPECT_EQ(state(), "ACTIVE");
  command("status " + link->account_id + " EXPIRED");
  EXPECT_EQ(state(), "EXPIRED");

  const auto tools = run(c.list_tools("github"));
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].slug, "GITHUB_CREATE_ISSUE");
  EXPECT_FALSE((*tools)[0].read_only);
  EXPECT_EQ((*tools)[1].slug, "GITHUB_LIST_REPOS");
  EXPECT_TRUE((*tools)[1].read_only);
  // The query is compared as text, so the order of its parameters is fixed too.
  EXPECT_EQ(requests("/tools")[0]["query"], "toolkit_slug=github&limit=1000");

  const auto done =
      run(c.execute("GITHUB_LIST_REPOS", link->account_id, "tarn_0123456789abcdef", {{"owner", "o"}}));
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->error);
  // The test broker answers an execute with the slug and arguments it received, so this shows that
  // both arrived unchanged.
  EXPECT_EQ(json::parse(done->text), (json{{"slug", "GITHUB_LIST_REPOS"}, {"arguments", {{"owner", "o"}}}}));
  const auto executed = requests("/tools/execute/GITHUB_LIST_REPOS");
  ASSERT_EQ(executed.size(), 1u);
  // The key travels in a header of its own; account and user go in the body and the tool's slug in
  // the path.
  EXPECT_EQ(executed[0]["headers"]["x-api-key"], tarn_test::BrokerService::KEY);
  EXPECT_EQ(executed[0]["body"], (json{{"arguments", {{"owner", "o"}}},
                                       {"connected_account_id", link->account_id},
                                       {"user_id", "tarn_0123456789abcdef"}}));

  EXPECT_TRUE(run(c.delete_account(link->account_id)));
  EXPECT_TRUE(run(c.delete_account(link->account_id)));  // already gone: done
  // After the deletion a status query is a failure, not a success without a state.
  EXPECT_EQ(state(), "kind 2");
}

// Tool slugs may not contain a dash, toolkit slugs neither a dash nor capitals, and account ids
// may not be empty or hold spaces or path parts. A broker's 404 yields NotOffered as well, so the
// empty request log is what proves the client refused on its own.
TEST_F(ComposioBrokerTest, RefusedIdsAndSlugsSendNothing) {
  const auto c = client();
  EXPECT_EQ(run(c.execute("GITHUB-LIST", "ca_1", "u", json::object())),
            std::unexpected(BrokerError::NotOffered));
  EXPECT_EQ(run(c.execute("GITHUB_LIST", "", "u", json::object())), std::unexpected(BrokerError::NotOffered));
  EXPECT_EQ(run(c.account_status("../toolkits")).error(), BrokerError::NotOffered);
  EXPECT_EQ(run(c.delete_account("ca 1")), std::unexpected(BrokerError::NotOffered));
  EXPECT_EQ(run(c.list_tools("GitHub")), std::unexpected(BrokerError::NotOffered));
  EXPECT_EQ(run(c.auth_config("git-hub")), std::unexpected(BrokerError::NotOffered));
  EXPECT_TRUE(broker_->requests().empty());
}

TEST_F(ComposioBrokerTest, ToolkitPagesFollowCursorsToASaneEnd) {
  json many = json::array();
  for (int i = 0; i < 12; ++i)
    many.push_back({{"slug", "kit_" + std::to_string(i)}, {"composio_managed_auth_schemes", {"oauth2"}}});
  command("toolkits " + many.dump());
  // One toolkit to a page, so the twelve would need twelve pages. The client stops after eight,
  // also when the cursors are in order.
  command("page 1");
  struct Case {
    std::string mode;
    std::size_t pages;
  };
  // A repeated cursor ends the list after the page that repeated it.
  const std::vector<Case> cases = {{"normal", 8}, {"repeat", 2}, {"endless", 8}, {"number", 1}, {"empty", 1}};
  // The log is not cleared between modes, so each pass counts from where the last one ended.
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    command("cursor " + c.mode);
    const auto kits = run(client().toolkits());
    ASSERT_TRUE(kits);
    const auto pages = requests("/toolkits");
    EXPECT_EQ(pages.size() - before, c.pages);
    EXPECT_EQ(pages[before]["query"], "limit=200&managed_by=composio&sort_by=usage");
    // The first request has no cursor; the second repeats the same parameters and appends the one
    // the broker returned.
    if (c.pages > 1) {
      EXPECT_EQ(pages[before + 1]["query"], "limit=200&managed_by=composio&sort_by=usage&cursor=c1");
    }
    before = pages.size();
  }
  // Each page's items, in order.
  command("cursor normal");
  // Twelve toolkits in pages of five come as 5, 5 and 2, well within the page limit, so the
  // complete list must arrive.
  command("page 5");
  const auto kits = run(client().toolkits());
  ASSERT_TRUE(kits);
  ASSERT_EQ(kits->size(), 12u);
  EXPECT_EQ(kits->front().slug, "kit_0");
  EXPECT_EQ(kits->back().slug, "kit_11");

  // An items member that is not an array fails the listing instead of passing for an empty one.
  command("fail /toolkits 200 {\"items\": {}}");
  EXPECT_EQ(run(client().toolkits()), std::unexpected(BrokerError::Unexpected));
}

TEST_F(ComposioBrokerTest, ToolListingsAreBoundedAndChecked) {
  json items = json::array();
  items.push_back({{"slug", "KIT_OLD"}, {"is_deprecated", true}});
  items.push_back({{"slug", "KIT-DASH"}});
  items.push_back({{"slug", "KIT_BARE"}});
  // Together with the three above there are 1003 items, of which the first 1000 are looked at:
  // those three and KIT_N1000 to KIT_N1996. The deprecated tool and the one with a dash in its
  // slug are dropped, leaving 1000 - 2 = 998.
  for (int i = 0; i < 1000; ++i) items.push_back({{"slug", "KIT_N" + std::to_string(1000 + i)}});
  command("tools kit " + items.dump());
  const auto tools = run(client().list_tools("kit"));
  ASSERT_TRUE(tools);
  // 1000 examined: three taken away, so the last three numbered tools are not read.
  ASSERT_EQ(tools->size(), 998u);
  EXPECT_EQ(tools->front().slug, "KIT_BARE");
  // A tool that comes with nothing but a slug is kept: the slug serves as its name, and its schema
  // becomes an object without properties.
  EXPECT_EQ(tools->front().name, "KIT_BARE");
  EXPECT_EQ(tools->front().input_schema, (json{{"type", "object"}, {"properties", json::object()}}));
  EXPECT_EQ(tools->back().slug, "KIT_N1996");
}

TEST_F(ComposioBrokerTest, LinksAndAuthConfigsWithoutUsableMembersAreUnexpected) {
  const auto c = client();
  // In turn: not https, credentials in the URL, a URL that is too long, a space in the account id,
  // no account id, and a URL that is not a string. One bad member is enough to refuse the link.
  const std::vector<json> links = {
      {{"redirect_url", "http://connect.example.com/x"}, {"connected_account_id", "ca_1"}},
      {{"redirect_url", "https://user@connect.example.com/x"}, {"connected_account_id", "ca_1"}},
      {{"redirect_url", "https://connect.example.com/" + std::string(4096, 'a')},
       {"connected_account_id", "ca_1"}},
      {{"redirect_url", "https://connect.example.com/x"}, {"connected_account_id", "ca 1"}},
      {{"redirect_url", "https://connect.example.com/x"}},
      {{"redirect_url", 5}, {"connected_account_id", "ca_1"}},
  };
  for (const auto& l : links) {
    // Cut short because one of the links is over 4096 characters long.
    SCOPED_TRACE(l.dump().substr(0, 100));
    command("link " + l.dump());
    EXPECT_EQ(run(c.link("ac_1", "u", std::nullopt)), std::unexpected(BrokerError::Unexpected));
  }
  // The accepted URL is returned in normal form: scheme and host in lower case, and an empty path
  // written as "/".
  command("link {\"redirect_url\": \"HTTPS://Connect.Example.COM\", \"connected_account_id\": \"ca_1\"}");
  const auto normal = run(c.link("ac_1", "u", std::nullopt));
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->redirect_url, "https://connect.example.com/");

  // The same body answers both requests. The lookup finds an item without an id and moves on to
  // creating, and the empty auth_config then gives no id either, which ends the call.
  command("fail /auth_configs 200 {\"items\": [{\"name\": \"no id\"}], \"auth_config\": {}}");
  EXPECT_EQ(run(c.auth_config("github")), std::unexpected(BrokerError::Unexpected));
  EXPECT_EQ(requests("/auth_configs").size(), 2u);  // the find without an id led to a create
}

TEST_F(ComposioBrokerTest, HostileAnswersEndAsTypedFailures) {
  struct Case {
    std::string knob;
    BrokerError kind;
  };
  // Statuses decide first: 401 and 403 blame the key, 404 and 422 the request, 500 the service.
  // With status 200 it is the body that fails, by not being JSON, by never ending, or by size.
  // 2097153 is 2 MiB plus one byte, once sent and once merely declared.
  const std::vector<Case> cases = {
      {"fail /execute 401", BrokerError::KeyRefused},
      {"fail /execute 403 {\"error\": \"forbidden\"}", BrokerError::KeyRefused},
      {"fail /execute 404", BrokerError::NotOffered},
      {"fail /execute 422 {\"error\": \"bad arguments\"}", BrokerError::NotOffered},
      {"fail /execute 500 <html>oops</html>", BrokerError::Unreachable},
      {"fail /execute 200 garbage", BrokerError::Unexpected},
      {"endless /execute", BrokerError::Unexpected},
      {"huge /execute 2097153", BrokerError::Unexpected},
      {"declare /execute 2097153", BrokerError::Unexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    // Drops the previous row's setting, which would otherwise still apply to the same path.
    command("clear");
    command(c.knob);
    EXPECT_EQ(run(client().execute("KIT_DO", "ca_1", "u", json::object())), std::unexpected(c.kind));
  }
  command("clear");
  // Exactly 2 MiB is still read and parsed. The call then succeeds as a request while its error
  // flag marks the tool's result as failed, so callers have to look at both.
  command("huge /execute 2097152");
  const auto exact = run(client().execute("KIT_DO", "ca_1", "u", json::object()));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->text, "null");  // a JSON string, not an object: no "successful"
  EXPECT_TRUE(exact->error);

  command("clear");
  EXPECT_EQ(run(client("ak_wrong").toolkits()), std::unexpected(BrokerError::KeyRefused));
}

// Made through the guard, the client reaches the broker only at a checked
// public address, which the test profile routes to the broker's port; a base
// that resolves to loopback gets no client, so nothing is sent.
TEST_F(ComposioBrokerTest, TheGuardedClientReachesOnlyCheckedAddresses) {
  namespace web = tarn_engine::agent::research_sources;
  // The profile is shared by the process, so it is put back at the end for later tests. No fatal
  // assertion stands between installing the new one and restoring this one, so the restore is
  // reached even when an expectation fails.
  const web::WebProfile saved = web::profile();
  web::WebProfile p;
  p.test = true;
  // The broker's name resolves to a public address, which passes the check, and the route then
  // leads the connection to the local port. The second name resolves straight to loopback and
  // fails the check, before any route could matter.
  ASSERT_TRUE(web::add_resolve(p, "broker.example.com=93.184.216.34"));
  ASSERT_TRUE(web::add_resolve(p, "loop.example.com=127.0.0.1"));
  ASSERT_TRUE(web::add_route(p, "93.184.216.34=127.0.0.1:" + std::to_string(broker_->port())));
  p.ca_files.push_back((certs_->path() / "ca.pem").string());
  web::use_profile(std::move(p));
  // The number of toolkits listed, or the failure's kind.
  const auto list = [this](std::string base) {
    // The base is a parameter, not a capture, so it is kept in the coroutine's own frame across
    // the awaits.
    return run([](std::string base) -> asio::awaitable<std::string> {
      auto making = composio::Client::create(tarn_test::BrokerService::KEY, std::move(base));
      auto made = co_await std::move(making);
      // Refusal of the base happens while the client is being made, so no listing is attempted for
      // it.
      if (!made) co_return "kind " + std::to_string(static_cast<int>(made.error()));
      auto listing = made->toolkits();
      auto kits = co_await std::move(listing);
      co_return kits ? std::to_string(kits->size())
                     : "kind " + std::to_string(static_cast<int>(kits.error()));
    }(std::move(base)));
  };
  EXPECT_EQ(list("https://broker.example.com/api/v3.1"), "2");
  EXPECT_EQ(list("https://loop.example.com/api/v3.1"), "kind 7");
  EXPECT_EQ(list(broker_->base()), "kind 7");
  // The one request belongs to the first call; the two refused bases added none.
  EXPECT_EQ(broker_->requests().size(), 1u);
  web::use_profile(saved);
}

}  // namespace

namespace {

// The cloud gateway's "/composio" serves the same broker to the access tokens it issued.
TEST(ComposioGateway, TheGatewayServesTheBrokerToIssuedTokens) {
  tarn_test::TempDir certs("tarn-gateway-certs"), dir("tarn-gateway");
  ASSERT_TRUE(tarn_test::make_loopback_certs(certs.path()));
  tarn_test::CloudService cloud(certs.path(), dir.path());
  // The service answers this command with JSON, and the access token in it is then used in place
  // of a broker key.
  const auto session = nlohmann::json::parse(cloud.command("session person@example.com 3600"));
  asio::io_context io;
  auto client = [&](std::string key) {
    tarn_engine::http::Settings settings;
    settings.extra_ca_file = (certs.path() / "ca.pem").string();
    auto http = tarn_engine::http::Client::create(io.get_executor(), settings);
    return std::move(*composio::Client::over(std::move(key), cloud.url() + "/composio", std::move(*http)));
  };
  // The temporary client lives until the end of this full expression, and so until run_to_end has
  // finished the listing.
  const auto kits = tarn_test::run_to_end(io, client(session["access_token"]).toolkits());
  ASSERT_TRUE(kits);
  EXPECT_EQ(kits->size(), 2u);
  EXPECT_EQ(tarn_test::run_to_end(io, client("not-issued").toolkits()),
            std::unexpected(BrokerError::KeyRefused));
  // Both listings reached the gateway, so the unknown token was turned down by the service and not
  // by the client.
  EXPECT_EQ(cloud.requests("/composio/toolkits").size(), 2u);
}

}  // namespace
}  // namespace composio_broker_test
