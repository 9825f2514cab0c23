// Refreshing, disconnecting and browsing connectors through the real
// tarn-core: a test MCP endpoint and a test broker on loopback, reached
// under public test names, and the sign-ins kept in a private Secret Service
// (read back with `secret-tool`).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/connectors/catalog.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/mcp/connector_server.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/session_keyring.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web/broker_service.hpp"
#include "tests/support/web/oauth_service.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* BROKER_HOST = "broker.example.com";
constexpr const char* BROKER_ADDRESS = "93.184.216.35";
constexpr const char* AUTH_HOST = "auth.example.com";
constexpr const char* AUTH_ADDRESS = "93.184.216.36";
constexpr const char* SMOKE_SERVICE = "app.tarn.desktop.smoke";
constexpr const char* ENDPOINT = "https://mcp.example.com/mcp";

tarn_test::SessionKeyring& keyring() {
  static std::unique_ptr<tarn_test::SessionKeyring> k = std::make_unique<tarn_test::SessionKeyring>();
  return *k;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}
std::string stored_sign_in(const std::string& key) {
  return trimmed(tarn_test::shell_output(std::string("secret-tool lookup service ") + SMOKE_SERVICE +
                                         " account connector." + key + " 2>/dev/null"));
}
void store_sign_in(const std::string& key, const std::string& record) {
  // Under the engine's own item schema, which its lookups match.
  tarn_test::shell_output("printf '%s' '" + record +
                          "' | secret-tool store --label=t xdg:schema app.tarn.desktop.Credential service " +
                          SMOKE_SERVICE + " account connector." + key);
}

class ConnectorsRefreshE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new tarn_test::TempDir("tarn-e2e-refresh-certs");
    ASSERT_TRUE(tarn_test::make_loopback_certs(certs_->path(), {BROKER_HOST, AUTH_HOST}));
    // The core trusts one CA file: both test CAs in it.
    tarn_test::shell_output("cat " + (tarn_test::connector_certs().path() / "ca.pem").string() + " " +
                            (certs_->path() / "ca.pem").string() + " > " +
                            (certs_->path() / "both.pem").string());
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  ConnectorsRefreshE2E() : tmp_("tarn-e2e-refresh") {}
  void SetUp() override {
    // The keyring outlives each test: no key or sign-in of an earlier one stays.
    keyring();
    tarn_test::shell_output(std::string("secret-tool clear service ") + SMOKE_SERVICE + " 2>&1");
    broker_ = std::make_unique<tarn_test::BrokerService>(certs_->path(), tmp_.path());
    ASSERT_GT(broker_->port(), 0);
  }
  void TearDown() override { stop(); }

  // The core, its endpoint routed to `server`.
  void start(const tarn_test::ConnectorServer& server) {
    std::vector<std::string> args = {
        "--data-dir",
        (tmp_ / "data").string(),
        "--scripted-provider",
        "http://127.0.0.1:9",
        "--smoke-keychain",
        "--smoke-web-ca",
        (certs_->path() / "both.pem").string(),
        "--smoke-web-resolve",
        std::string(tarn_test::CONNECTOR_HOST) + "=" + tarn_test::CONNECTOR_ADDRESS,
        "--smoke-web-connect",
        std::string(tarn_test::CONNECTOR_ADDRESS) + "=127.0.0.1:" + std::to_string(server.port()),
        "--smoke-web-resolve",
        std::string(BROKER_HOST) + "=" + BROKER_ADDRESS,
        "--smoke-web-connect",
        std::string(BROKER_ADDRESS) + "=127.0.0.1:" + std::to_string(broker_->port())};
    if (oauth_) {
      args.insert(args.end(),
                  {"--smoke-web-resolve", std::string(AUTH_HOST) + "=" + AUTH_ADDRESS, "--smoke-web-connect",
                   std::string(AUTH_ADDRESS) + "=127.0.0.1:" + std::to_string(oauth_->port())});
    }
    core_ = std::make_unique<tarn_test::FrameClient>(
        tarn_test::core_binary(),
        tarn_test::FrameClient::Options{
            .args = args,
            .env = {{"DBUS_SESSION_BUS_ADDRESS", keyring().address()},
                    {"TARN_TEST_BROKER_URL", std::string("https://") + BROKER_HOST + "/api/v3.1"}},
            .unset_env = {"TARN_TEST_PAUSE_AT"}});
    core_->handshake();
  }
  void stop() {
    if (!core_) return;
    core_->close_stdin();
    EXPECT_EQ(core_->wait_exit(), 0) << core_->stderr_text();
    core_.reset();
  }
  json call(std::string_view method, json body) {
    return core_->call("r" + std::to_string(++n_), method, std::move(body), 60s);
  }
  json ok(std::string_view method, json body) {
    json r = call(method, body);
    EXPECT_EQ(r["ok"], true) << method << " " << body.dump() << " -> " << r.dump();
    return r["body"];
  }
  json err(std::string_view method, json body) {
    json r = call(method, body);
    EXPECT_EQ(r["ok"], false) << method << " " << body.dump() << " -> " << r.dump();
    return r["error"];
  }
  // The first column of every row, as text ("NULL" for null).
  std::vector<std::string> query(const std::string& statement) {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    auto each = [](void* to, int, char** values, char**) {
      static_cast<std::vector<std::string>*>(to)->push_back(values[0] ? values[0] : "NULL");
      return 0;
    };
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(h, statement.c_str(), each, &out, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(h);
    return out;
  }
  void remote_row(const std::string& key, const std::string& state, bool signed_in = false) {
    query(
        "INSERT INTO connectors (key, name, via, url, custom, signed_in, state, created_at_ms, "
        "updated_at_ms) "
        "VALUES ('" +
        key + "', 'Team', 'remote_mcp', '" + ENDPOINT + "', 1, " + (signed_in ? "1" : "0") + ", '" + state +
        "', 1, 1)");
  }
  void broker_row(const std::string& key, const std::string& toolkit, const std::string& account) {
    query(
        "INSERT INTO connectors (key, name, via, custom, broker_toolkit, broker_account, state, "
        "created_at_ms, updated_at_ms) VALUES ('" +
        key + "', 'Broker', 'composio', 0, '" + toolkit + "', '" + account + "', 'connected', 1, 1)");
  }
  std::string state_of(const std::string& key) {
    auto s = query("SELECT state FROM connectors WHERE key = '" + key + "'");
    return s.empty() ? "(no row)" : s[0];
  }
  std::vector<std::string> tools_of(const std::string& key) {
    return query("SELECT name FROM connector_tools WHERE connector = '" + key + "' ORDER BY name");
  }
  static json tool_states(const json& info) {
    json out = json::object();
    for (const auto& t : info["tools"]) out[t["name"].get<std::string>()] = t["state"];
    return out;
  }
  static json one_tool(const std::string& description) {
    return {{"tool_list",
             {{{"name", "search"},
               {"description", description},
               {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}}}}};
  }

  // The authorization server of a protected endpoint: its documents name
  // AUTH_HOST, the tokens it issues are what `server_config` accepts.
  void start_oauth() {
    oauth_ = std::make_unique<tarn_test::OAuthService>(certs_->path(), tmp_.path());
    oauth_->set("base", json(std::string("https://") + AUTH_HOST).dump());
    oauth_->set("resource", json(ENDPOINT).dump());
    oauth_->set("tokens_file", json(tokens_file()).dump());
  }
  std::string tokens_file() const { return (tmp_ / "tokens").string(); }
  json protected_config() const {
    return {{"oauth", {{"server", std::string("https://") + AUTH_HOST}, {"tokens", tokens_file()}}}};
  }
  // A sign-in done by hand at the authorization server (registration, the
  // authorization with PKCE, the code exchange): its stored record.
  nlohmann::ordered_json signed_in_record() {
    const std::string curl = "curl -s --cacert " + (certs_->path() / "ca.pem").string() + " --connect-to " +
                             AUTH_HOST + ":443:127.0.0.1:" + std::to_string(oauth_->port()) + " ";
    const std::string origin = std::string("https://") + AUTH_HOST;
    const std::string redirect = "http://127.0.0.1:9/callback";
    const json registered = json::parse(
        tarn_test::shell_output(curl + "-X POST -H 'Content-Type: application/json' -d '" +
                                json({{"redirect_uris", {redirect}}}).dump() + "' " + origin + "/register"));
    const std::string client = registered["client_id"];
    const std::string verifier(43, 'v');
    const std::string challenge = trimmed(tarn_test::shell_output(
        "printf %s " + verifier + " | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '='"));
    const std::string location = tarn_test::shell_output(
        curl + "-o /dev/null -w '%{redirect_url}' '" + origin + "/authorize?response_type=code&client_id=" +
        client + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&code_challenge=" + challenge +
        "&code_challenge_method=S256&state=s1&resource=https%3A%2F%2Fmcp.example.com%2Fmcp'");
    const auto at = location.find("code=");
    EXPECT_NE(at, std::string::npos) << location;
    const std::string code = location.substr(at + 5, location.find('&', at) - at - 5);
    nlohmann::ordered_json tokens = nlohmann::ordered_json::parse(tarn_test::shell_output(
        curl + "-X POST -d grant_type=authorization_code -d code=" + code + " -d code_verifier=" + verifier +
        " -d client_id=" + client + " -d redirect_uri=" + redirect + " -d resource=" + ENDPOINT + " " +
        origin + "/token"));
    nlohmann::ordered_json record;
    record["client_id"] = client;
    record["token_response"] = tokens;
    record["granted_scopes"] = json::array({"tools.read"});
    record["token_received_at"] = 0;
    record["issuer"] = origin;
    return record;
  }
  // The record stored for the key with its token received `age` seconds ago.
  void plant(const std::string& key, nlohmann::ordered_json record, std::int64_t age) {
    record["token_received_at"] = now_s() - age;
    store_sign_in(key, record.dump());
  }
  static std::int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  static std::string access_of(const std::string& record) {
    return json::parse(record)["token_response"]["access_token"];
  }
  static std::string last_bearer(const tarn_test::ConnectorServer& server) {
    std::string last;
    for (const auto& r : server.requests())
      if (r["auth"].is_string()) last = r["auth"];
    return last;
  }

  static tarn_test::TempDir* certs_;
  tarn_test::TempDir tmp_;
  std::unique_ptr<tarn_test::OAuthService> oauth_;
  std::unique_ptr<tarn_test::BrokerService> broker_;
  std::unique_ptr<tarn_test::FrameClient> core_;
  int n_ = 0;
};
tarn_test::TempDir* ConnectorsRefreshE2E::certs_ = nullptr;

TEST_F(ConnectorsRefreshE2E, RefusedBeforeAnyWork) {
  tarn_test::ConnectorServer server;
  start(server);
  ok("connectors.add_custom", {{"name", "Team Tools"}, {"url", ENDPOINT}});
  struct Case {
    const char* method;
    const char* key;
    json error;
  };
  const Case cases[] = {
      {"connectors.refresh",
       "Bad--key",
       {{"code", "INVALID_REQUEST"}, {"message", "invalid plugin key"}, {"retry_class", "NEVER"}}},
      {"connectors.refresh",
       "notion",
       {{"code", "INVALID_TRANSITION"},
        {"message", "connect the plugin first"},
        {"retry_class", "USER_ACTION"}}},
      {"connectors.refresh",
       "team-tools",
       {{"code", "INVALID_TRANSITION"},
        {"message", "connect the plugin first"},
        {"retry_class", "USER_ACTION"}}},
      {"connectors.disconnect",
       "-x",
       {{"code", "INVALID_REQUEST"}, {"message", "invalid plugin key"}, {"retry_class", "NEVER"}}},
      {"connectors.disconnect",
       "nobody",
       {{"code", "NOT_FOUND"}, {"message", "no plugin named nobody"}, {"retry_class", "NEVER"}}},
      {"connectors.logo",
       "Slack",
       {{"code", "INVALID_REQUEST"}, {"message", "not a plugin"}, {"retry_class", "NEVER"}}},
  };
  for (const auto& c : cases) {
    const json body =
        std::string_view(c.method) == "connectors.logo" ? json{{"toolkit", c.key}} : json{{"key", c.key}};
    EXPECT_EQ(err(c.method, body), c.error) << c.method << " " << c.key;
  }
  EXPECT_EQ(state_of("team-tools"), "added");
  EXPECT_TRUE(server.methods().empty());
}

TEST_F(ConnectorsRefreshE2E, RemoteRefreshFollowsTheDefinitionsAndTheSignInState) {
  // Each phase routes the endpoint to another server; the core starts again for it.
  auto phase = [&](const json& config) {
    stop();
    auto server = std::make_unique<tarn_test::ConnectorServer>(config);
    start(*server);
    return server;
  };
  auto server = phase(one_tool("Finds things"));
  remote_row("team", "connected");
  EXPECT_EQ(tool_states(ok("connectors.refresh", {{"key", "team"}})), json({{"search", "new"}}));
  ok("connectors.approve", {{"key", "team"}, {"tools", {"search"}}, {"approved", true}});
  EXPECT_EQ(tool_states(ok("connectors.refresh", {{"key", "team"}})), json({{"search", "approved"}}));
  for (const auto& r : server->requests()) EXPECT_TRUE(r["auth"].is_null()) << r.dump();

  server = phase(one_tool("Finds things, and deletes them"));
  EXPECT_EQ(tool_states(ok("connectors.refresh", {{"key", "team"}})), json({{"search", "changed"}}));
  server = phase(one_tool("Finds things"));
  EXPECT_EQ(tool_states(ok("connectors.refresh", {{"key", "team"}})), json({{"search", "approved"}}));

  // Asked for sign-in: the row says so and the tools stay as they were.
  server = phase({{"fail", {{"rpc", "initialize"}, {"status", 401}}}});
  EXPECT_EQ(err("connectors.refresh", {{"key", "team"}}),
            json({{"code", "UNAUTHORIZED"},
                  {"message", "the MCP server asks for sign-in (connect the plugin again)"},
                  {"retry_class", "USER_ACTION"}}));
  EXPECT_EQ(state_of("team"), "needs_sign_in");
  EXPECT_EQ(tools_of("team"), std::vector<std::string>{"search"});

  // An endpoint that fails otherwise leaves the state alone.
  server = phase({{"fail", {{"rpc", "tools/list"}, {"status", 500}}}});
  EXPECT_EQ(err("connectors.refresh", {{"key", "team"}})["code"], "PROVIDER_FAILED");
  EXPECT_EQ(state_of("team"), "needs_sign_in");

  // Listing fine again: connected.
  server = phase(one_tool("Finds things"));
  const json info = ok("connectors.refresh", {{"key", "team"}});
  EXPECT_EQ(tool_states(info), json({{"search", "approved"}}));
  EXPECT_EQ(state_of("team"), "connected");
}

TEST_F(ConnectorsRefreshE2E, BrokerRefreshRecordsTheToolkitsToolsInSlugOrder) {
  tarn_test::ConnectorServer server;
  start(server);
  ok("credentials.set", {{"provider_id", "composio"}, {"secret", tarn_test::BrokerService::KEY}});
  broker_row("tk-github", "github", "ca_1");
  // Both slugs expose "list": the smaller slug is kept, whatever the broker's order.
  const json tools = {{{"slug", "GITHUB_LIST"},
                       {"name", "List"},
                       {"description", "second"},
                       {"input_parameters", {{"type", "object"}}}},
                      {{"slug", "GH_LIST"},
                       {"name", "List"},
                       {"description", "first"},
                       {"input_parameters", {{"type", "object"}}}},
                      {{"slug", "GITHUB_OPEN"},
                       {"name", "Open"},
                       {"description", "opens"},
                       {"input_parameters", {{"type", "object"}}}}};
  broker_->command("tools github " + tools.dump());
  ok("connectors.refresh", {{"key", "tk-github"}});
  EXPECT_EQ(tools_of("tk-github"), (std::vector<std::string>{"GH_LIST", "GITHUB_OPEN"}));
  EXPECT_EQ(query("SELECT exposed FROM connector_tools WHERE name = 'GH_LIST'"),
            std::vector<std::string>{"list"});

  broker_->command("tools github []");
  ok("connectors.refresh", {{"key", "tk-github"}});
  EXPECT_TRUE(tools_of("tk-github").empty());
  EXPECT_EQ(state_of("tk-github"), "connected");
}

TEST_F(ConnectorsRefreshE2E, CatalogAndLogosWithoutAndWithTheBroker) {
  tarn_test::ConnectorServer server;
  start(server);
  EXPECT_EQ(ok("connectors.catalog", nullptr), json({{"live", false}, {"plugins", json::array()}}));
  // No list to find it in: null, and kept so.
  EXPECT_EQ(ok("connectors.logo", {{"toolkit", "github"}}), json({{"data_url", nullptr}}));

  ok("credentials.set", {{"provider_id", "composio"}, {"secret", tarn_test::BrokerService::KEY}});
  const json catalog = ok("connectors.catalog", nullptr);
  EXPECT_EQ(catalog["live"], true);
  std::string github_key;
  for (const auto& e : tarn_engine::connectors::catalog::entries())
    if (e.toolkit && *e.toolkit == std::string_view("github"))
      github_key = tarn_engine::connectors::catalog::server_key(e.name);
  ASSERT_FALSE(github_key.empty());
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& p : catalog["plugins"]) listed.emplace_back(p["toolkit"], p["key"]);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0], (std::pair<std::string, std::string>{"github", github_key}));
  EXPECT_EQ(listed[1].first, "gmail");
  EXPECT_EQ(listed.size(), 2u);  // the local-only toolkit is left out

  const auto before = broker_->requests().size();
  EXPECT_EQ(ok("connectors.logo", {{"toolkit", "github"}}), json({{"data_url", nullptr}}));
  EXPECT_EQ(broker_->requests().size(), before);
}

TEST_F(ConnectorsRefreshE2E, DisconnectRemovesTheSignInThenTheBrokerAccountThenTheRow) {
  tarn_test::ConnectorServer server;
  start(server);
  ok("credentials.set", {{"provider_id", "composio"}, {"secret", tarn_test::BrokerService::KEY}});
  broker_row("tk-github", "github", "ca_7");
  broker_->command("status ca_7 ACTIVE");
  broker_->command("tools github " + json::array({{{"slug", "GITHUB_OPEN"},
                                                   {"name", "Open"},
                                                   {"description", "opens"},
                                                   {"input_parameters", {{"type", "object"}}}}})
                                         .dump());
  ok("connectors.refresh", {{"key", "tk-github"}});
  const std::string record =
      R"({"client_id":"c1","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":null})";
  store_sign_in("tk-github", record);
  ASSERT_EQ(stored_sign_in("tk-github"), record);

  // The store out of reach: nothing is removed, the broker account included.
  keyring().stop_keyring();
  const json failed = err("connectors.disconnect", {{"key", "tk-github"}});
  keyring().start_keyring();
  EXPECT_EQ(failed["code"], "CREDENTIAL_STORE_UNAVAILABLE") << failed.dump();
  EXPECT_EQ(json::parse(broker_->command("accounts")), json({{"ca_7", "ACTIVE"}}));
  EXPECT_EQ(state_of("tk-github"), "connected");
  EXPECT_EQ(stored_sign_in("tk-github"), record);

  const json list = ok("connectors.disconnect", {{"key", "tk-github"}});
  for (const auto& c : list["connectors"]) EXPECT_NE(c["key"], "tk-github");
  EXPECT_EQ(stored_sign_in("tk-github"), "");
  EXPECT_EQ(json::parse(broker_->command("accounts")), json::object());
  EXPECT_EQ(state_of("tk-github"), "(no row)");
  EXPECT_TRUE(tools_of("tk-github").empty());

  // A catalog connector never connected: only its (absent) sign-in to remove.
  EXPECT_TRUE(ok("connectors.disconnect", {{"key", "notion"}})["connectors"].is_array());
}

TEST_F(ConnectorsRefreshE2E, SignedInRefreshUsesRefreshesOrGivesUpTheToken) {
  start_oauth();
  tarn_test::ConnectorServer server(protected_config());
  start(server);
  remote_row("team", "connected", true);
  const auto first = signed_in_record();
  ASSERT_EQ(oauth_->grants(), 1);

  // Plenty of time left: the stored token as it is, no grant.
  plant("team", first, 10);
  ok("connectors.refresh", {{"key", "team"}});
  EXPECT_EQ(last_bearer(server), "Bearer " + first["token_response"]["access_token"].get<std::string>());
  EXPECT_EQ(oauth_->grants(), 1);

  // Due (100 s left): refreshed once, the new token stored and sent.
  plant("team", first, 3500);
  const json info = ok("connectors.refresh", {{"key", "team"}});
  EXPECT_EQ(info["state"], "connected");
  EXPECT_EQ(oauth_->grants(), 2);
  const std::string refreshed = stored_sign_in("team");
  EXPECT_NE(access_of(refreshed), first["token_response"]["access_token"]);
  EXPECT_EQ(last_bearer(server), "Bearer " + access_of(refreshed));
  EXPECT_EQ(tools_of("team"), (std::vector<std::string>{"tool_1", "tool_2", "tool_3"}));

  // Two refreshes of a due connector at once: one grant, both answered.
  plant("team", nlohmann::ordered_json::parse(refreshed), 3500);
  ASSERT_TRUE(core_->send(tarn_test::request("a", "connectors.refresh", {{"key", "team"}})));
  ASSERT_TRUE(core_->send(tarn_test::request("b", "connectors.refresh", {{"key", "team"}})));
  std::map<std::string, json> answers;
  while (answers.size() < 2) {
    auto frame = core_->read(60s);
    ASSERT_TRUE(frame);
    if ((*frame)["kind"] == "response") answers[(*frame)["request_id"]] = *frame;
  }
  EXPECT_EQ(answers["a"]["ok"], true) << answers["a"].dump();
  EXPECT_EQ(answers["b"]["ok"], true) << answers["b"].dump();
  EXPECT_EQ(oauth_->grants(), 3);

  // The token endpoint out of reach: the stored token while it lasts...
  const std::string current = stored_sign_in("team");
  oauth_->set("token_unreachable", "true");
  plant("team", nlohmann::ordered_json::parse(current), 3500);
  ok("connectors.refresh", {{"key", "team"}});
  EXPECT_EQ(last_bearer(server), "Bearer " + access_of(current));
  // ...and after it expired a failure that changes nothing.
  plant("team", nlohmann::ordered_json::parse(current), 3700);
  // (The endpoint is asked where its authorization server is, never for its tools.)
  auto listings = [&] {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r["rpc"] == "tools/list";
    return n;
  };
  const auto before = listings();
  EXPECT_EQ(err("connectors.refresh", {{"key", "team"}}),
            json({{"code", "PROVIDER_FAILED"},
                  {"message", "the provider could not be reached"},
                  {"retry_class", "AFTER_BACKOFF"}}));
  EXPECT_EQ(listings(), before);
  EXPECT_EQ(state_of("team"), "connected");
  EXPECT_EQ(tools_of("team"), (std::vector<std::string>{"tool_1", "tool_2", "tool_3"}));

  // A refresh token already spent is refused: sign in again.
  oauth_->set("token_unreachable", "false");
  plant("team", first, 3500);
  EXPECT_EQ(err("connectors.refresh", {{"key", "team"}}),
            json({{"code", "UNAUTHORIZED"},
                  {"message", "this connection needs you to sign in again"},
                  {"retry_class", "USER_ACTION"}}));
  EXPECT_EQ(state_of("team"), "needs_sign_in");

  // No token in what the core wrote.
  const std::string log = core_->stderr_text();
  for (const auto& token : {first["token_response"]["access_token"].get<std::string>(), access_of(current)})
    EXPECT_EQ(log.find(token), std::string::npos);
}

}  // namespace
