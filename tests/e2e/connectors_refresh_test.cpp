// Refreshing, disconnecting and browsing connectors through the real
// tarn-core, against the test endpoint, broker and authorization server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/connectors/catalog.hpp"
#include "tarn-engine/src/util/data_url.hpp"
#include "tests/e2e/connector_endpoints.hpp"
#include "tests/support/web/log_server.hpp"

namespace connectors_refresh_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace tarn_test;

// Adds only the string passed to the base constructor. The members the tests use, such as broker_,
// oauth_, core_, certs_, tmp_ and more_args_, are inherited from ConnectorEndpoints.
class ConnectorsRefreshE2E : public ConnectorEndpoints {
 protected:
  ConnectorsRefreshE2E() : ConnectorEndpoints("tarn-e2e-refresh") {}
};

// Compares the whole error object for each case, so a changed message or retry class fails as
// surely as a changed code.
TEST_F(ConnectorsRefreshE2E, RefusedBeforeAnyWork) {
  tarn_test::ConnectorServer server;
  start(server);
  ok("connectors.add_custom", {{"name", "Team Tools"}, {"url", ENDPOINT}});
  struct Case {
    const char* method;
    const char* key;
    json error;
  };
  // "notion" is refused without having been added here, while "team-tools" has a row in state
  // "added", its key made from the name "Team Tools". Both get the same error, so having a row is
  // not enough to refresh.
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
    // The logo call names its subject "toolkit", the other two "key". The string_view makes this a
    // comparison of characters, not of pointers.
    const json body =
        std::string_view(c.method) == "connectors.logo" ? json{{"toolkit", c.key}} : json{{"key", c.key}};
    EXPECT_EQ(err(c.method, body), c.error) << c.method << " " << c.key;
  }
  // The row has kept its state and the endpoint has seen no call, so each refusal came before any
  // traffic to it.
  EXPECT_EQ(state_of("team-tools"), "added");
  EXPECT_TRUE(server.methods().empty());
}

// One row lives through all the phases. remote_row runs once, so tool approvals and the sign-in
// state have to survive each restart of the core.
TEST_F(ConnectorsRefreshE2E, RemoteRefreshFollowsTheDefinitionsAndTheSignInState) {
  // Each phase routes the endpoint to another server; the core starts again for it.
  auto phase = [&](const json& config) {
    // The core stops before its endpoint is swapped. The caller's old server is destroyed only
    // when the returned pointer is assigned, after the new core has started. On the first call
    // nothing has been started yet, so stop() must cope with that.
    stop();
    auto server = std::make_unique<tarn_test::ConnectorServer>(config);
    start(*server);
    return server;
  };
  auto server = phase(one_tool("Finds things"));
  remote_row("team", "connected");
  // A tool seen for the first time is "new". After connectors.approve, a refresh that finds the
  // same definition must keep "approved" and not reset it.
  EXPECT_EQ(tool_states(ok("connectors.refresh", {{"key", "team"}})), json({{"search", "new"}}));
  ok("connectors.approve", {{"key", "team"}, {"tools", {"search"}}, {"approved", true}});
  EXPECT_EQ(tool_states(ok("connectors.refresh", {{"key", "team"}})), json({{"search", "approved"}}));
  for (const auto& r : server->requests()) EXPECT_TRUE(r["auth"].is_null()) << r.dump();

  // The tool is still called "search" and only its text differs. That alone must take it out of
  // "approved", since the approval was given for the earlier wording.
  server = phase(one_tool("Finds things, and deletes them"));
  EXPECT_EQ(tool_states(ok("connectors.refresh", {{"key", "team"}})), json({{"search", "changed"}}));
  // With the first wording back, the tool is approved again without another connectors.approve.
  // The approved definition must therefore be remembered while the tool is "changed", not
  // overwritten by the newer one.
  server = phase(one_tool("Finds things"));
  EXPECT_EQ(tool_states(ok("connectors.refresh", {{"key", "team"}})), json({{"search", "approved"}}));

  // Asked for sign-in: the row says so and the tools stay as they were.
  server = phase({{"fail", {{"rpc", "initialize"}, {"status", 401}}}});
  EXPECT_EQ(err("connectors.refresh", {{"key", "team"}}),
            json({{"code", "UNAUTHORIZED"},
                  {"message", "the MCP server asks for sign-in (connect the plugin again)"},
                  {"retry_class", "USER_ACTION"}}));
  EXPECT_EQ(state_of("team"), "needs_sign_in");
  // A failed refresh is not an empty listing: the recorded tool stays. Compare the broker test,
  // where a successful but empty listing clears the tools.
  EXPECT_EQ(tools_of("team"), std::vector<std::string>{"search"});

  // An endpoint that fails otherwise leaves the state alone.
  server = phase({{"fail", {{"rpc", "tools/list"}, {"status", 500}}}});
  EXPECT_EQ(err("connectors.refresh", {{"key", "team"}})["code"], "PROVIDER_FAILED");
  // The previous phase left "needs_sign_in", so this shows that a 500 does not clear the state,
  // even though initialize was not the call that failed.
  EXPECT_EQ(state_of("team"), "needs_sign_in");

  // Listing fine again: connected.
  server = phase(one_tool("Finds things"));
  // A complete listing is what lifts "needs_sign_in". The approval given in the first phase has
  // also outlasted both failures.
  const json info = ok("connectors.refresh", {{"key", "team"}});
  EXPECT_EQ(tool_states(info), json({{"search", "approved"}}));
  EXPECT_EQ(state_of("team"), "connected");
}

TEST_F(ConnectorsRefreshE2E, BrokerRefreshRecordsTheToolkitsToolsInSlugOrder) {
  tarn_test::ConnectorServer server;
  start(server);
  ok("credentials.set", {{"provider_id", "composio"}, {"secret", tarn_test::BrokerService::KEY}});
  // The row key "tk-github" and the toolkit "github" are different names: calls to the core use
  // the first, commands to the broker the second.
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
  // An empty listing that succeeds is taken at its word: the two recorded tools go, and the
  // connector still counts as connected.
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

  // The credential is set while the core runs, and the next catalog call must already be live,
  // without a restart.
  ok("credentials.set", {{"provider_id", "composio"}, {"secret", tarn_test::BrokerService::KEY}});
  const json catalog = ok("connectors.catalog", nullptr);
  EXPECT_EQ(catalog["live"], true);
  std::string github_key;
  // The expected key is worked out from the built-in catalog entry's name, not from the toolkit
  // slug, so the test does not hard-code it. Entries without a toolkit are skipped before the
  // dereference.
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

  // Counted after the catalog call, so that call's own traffic is left out. The null logo answered
  // before the credential existed must be given again without asking the broker, although the
  // broker now lists the toolkit.
  const auto before = broker_->requests().size();
  EXPECT_EQ(ok("connectors.logo", {{"toolkit", "github"}}), json({{"data_url", nullptr}}));
  EXPECT_EQ(broker_->requests().size(), before);
}

// The order matters when a step fails. Were the broker account deleted first, an unreachable
// credential store would leave a row whose account is gone; with the sign-in first, the failed
// call changes nothing and can be repeated.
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
  // Kept as text because the later checks compare the stored record character by character. It
  // carries no token; it only has to be there to be removed.
  const std::string record =
      R"({"client_id":"c1","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":null})";
  store_sign_in("tk-github", record);
  // Proves the record was really stored, as otherwise the later check that it is gone would pass
  // for nothing.
  ASSERT_EQ(stored_sign_in("tk-github"), record);

  // The store out of reach: nothing is removed, the broker account included.
  keyring().stop_keyring();
  // The error is held in a variable so that the store can be started again before the checks, one
  // of which reads the record back from it.
  const json failed = err("connectors.disconnect", {{"key", "tk-github"}});
  keyring().start_keyring();
  EXPECT_EQ(failed["code"], "CREDENTIAL_STORE_UNAVAILABLE") << failed.dump();
  EXPECT_EQ(json::parse(broker_->command("accounts")), json({{"ca_7", "ACTIVE"}}));
  EXPECT_EQ(state_of("tk-github"), "connected");
  EXPECT_EQ(stored_sign_in("tk-github"), record);

  // The same request now succeeds, so the failed attempt left nothing that blocks a second one.
  // The answer is the list of remaining connectors.
  const json list = ok("connectors.disconnect", {{"key", "tk-github"}});
  for (const auto& c : list["connectors"]) EXPECT_NE(c["key"], "tk-github");
  EXPECT_EQ(stored_sign_in("tk-github"), "");
  EXPECT_EQ(json::parse(broker_->command("accounts")), json::object());
  EXPECT_EQ(state_of("tk-github"), "(no row)");
  EXPECT_TRUE(tools_of("tk-github").empty());

  // A catalog connector never connected: only its (absent) sign-in to remove.
  EXPECT_TRUE(ok("connectors.disconnect", {{"key", "notion"}})["connectors"].is_array());
}

// The last argument of plant is the token's age in seconds, against a lifetime of 3600: 10 leaves
// 3590, 3500 leaves 100 and is due for refresh, 3700 is 100 past expiry.
TEST_F(ConnectorsRefreshE2E, SignedInRefreshUsesRefreshesOrGivesUpTheToken) {
  start_oauth();
  tarn_test::ConnectorServer server(protected_config());
  start(server);
  remote_row("team", "connected", true);
  const auto first = signed_in_record();
  // The sign-in itself used one grant. The counts below are running totals: still 1 after the
  // fresh token, 2 after the due one, 3 after the simultaneous pair.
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
  // The token stored and the token sent must be the same new one; sending the old one or failing
  // to store the new one would both show here.
  EXPECT_EQ(last_bearer(server), "Bearer " + access_of(refreshed));
  EXPECT_EQ(tools_of("team"), (std::vector<std::string>{"tool_1", "tool_2", "tool_3"}));

  // Two refreshes of a due connector at once: one grant, both answered.
  plant("team", nlohmann::ordered_json::parse(refreshed), 3500);
  // Both requests are sent before any answer is read, so that they can overlap. If each did its
  // own refresh, the second would add a grant or present a refresh token the first had already
  // spent.
  ASSERT_TRUE(core_->send(tarn_test::request("a", "connectors.refresh", {{"key", "team"}})));
  ASSERT_TRUE(core_->send(tarn_test::request("b", "connectors.refresh", {{"key", "team"}})));
  std::map<std::string, json> answers;
  // Answers may come in either order and between other frames, so they are filed by request id and
  // anything but a response is passed over. A read that yields no frame ends the test.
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
  // Earlier refreshes have already listed tools, so the count is compared with this starting value
  // and not with zero.
  const auto before = listings();
  EXPECT_EQ(err("connectors.refresh", {{"key", "team"}}),
            json({{"code", "PROVIDER_FAILED"},
                  {"message", "the provider could not be reached"},
                  {"retry_class", "AFTER_BACKOFF"}}));
  EXPECT_EQ(listings(), before);
  // An unreachable token endpoint says nothing about whether the sign-in is still good, so the
  // state stays "connected" and the error asks for a later retry, not for the user.
  EXPECT_EQ(state_of("team"), "connected");
  EXPECT_EQ(tools_of("team"), (std::vector<std::string>{"tool_1", "tool_2", "tool_3"}));

  // A refresh token already spent is refused: sign in again.
  oauth_->set("token_unreachable", "false");
  // The refresh token in "first" was spent by the second grant. The age is 3500 as in the outage
  // case, yet the outcome differs: a refusal by the server ends the connection even with 100
  // seconds left on the access token.
  plant("team", first, 3500);
  EXPECT_EQ(err("connectors.refresh", {{"key", "team"}}),
            json({{"code", "UNAUTHORIZED"},
                  {"message", "this connection needs you to sign in again"},
                  {"retry_class", "USER_ACTION"}}));
  EXPECT_EQ(state_of("team"), "needs_sign_in");

  // No token in what the core wrote.
  const std::string log = core_->stderr_text();
  // Checked at the end so that the log covers the refreshes, the outage and the refusal above.
  for (const auto& token : {first["token_response"]["access_token"].get<std::string>(), access_of(current)})
    EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(ConnectorsRefreshE2E, DisconnectCancelsTheKeysSignInFlow) {
  start_oauth();
  ConnectorServer server(protected_config());
  start(server);
  ok("connectors.add_custom", {{"name", "Team"}, {"url", ENDPOINT}});
  const json flow = ok("connectors.connect", {{"key", "team"}});
  // The flow must still be open here; one already finished would leave nothing for the disconnect
  // to cancel.
  ASSERT_EQ(flow["state"], "pending") << flow.dump();
  ok("connectors.disconnect", {{"key", "team"}});
  // The flow can still be looked up by its id after the disconnect, even though the connector's
  // row is gone.
  const json after = ok("connectors.flow", {{"flow_id", flow["flow_id"]}});
  EXPECT_EQ(after["state"], "canceled");
  EXPECT_EQ(after["message"], "replaced by a newer sign-in");
  EXPECT_EQ(state_of("team"), "(no row)");
}

// Logos of listed toolkits, served by site_files.py under LOGO_HOST.
TEST_F(ConnectorsRefreshE2E, LogosAreCheckedBoundedAndKept) {
  // Files lie under root/host/path. A companion file with a suffix added to the name changes how
  // the file is served: ".type" sets the content type, ".location" redirects, ".nolength" leaves
  // out the length.
  const auto root = tmp_ / "sites";
  auto file = [&](const std::string& host, const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories((root / host / path).parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before
    // resize_file or the server touches it.
    std::ofstream(root / host / path, std::ios::binary) << bytes;
  };
  // The 8-byte PNG signature and 24 zero bytes, 32 in all. This is no decodable picture, yet it is
  // expected to be accepted, so the check on logos is not a full decode.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');
  file(LOGO_HOST, "logo.png", png);
  file(LOGO_HOST, "logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  // The charset parameter is there on purpose: the expected data URL carries plain
  // "image/svg+xml".
  file(LOGO_HOST, "logo.svg.type", "image/svg+xml; charset=utf-8");
  file(LOGO_HOST, "page.html", "<html>not an image</html>");
  file(LOGO_HOST, "away.png", png);
  file(LOGO_HOST, "away.png.location", std::string("https://") + OTHER_HOST + "/logo.png");
  // A valid image waits at the redirect's target, so a null for "away_kit" cannot be blamed on a
  // missing file.
  file(OTHER_HOST, "logo.png", png);
  // 50 MB without a length: only a bounded read ends it.
  file(LOGO_HOST, "huge.png", "");
  // Growing the empty file gives it 50,000,000 zero bytes without writing them from the test.
  std::filesystem::resize_file(root / LOGO_HOST / "huge.png", 50'000'000);
  file(LOGO_HOST, "huge.png.nolength", "");
  tarn_test::LogServer files("site_files.py",
                             {(certs_->path() / "leaf.pem").string(), (certs_->path() / "leaf.key").string(),
                              root.string(), (tmp_ / "files.log").string()},
                             tmp_ / "files.log", true);
  // Set before start(), which launches the core with them, and after the file server exists, since
  // its port is needed. Both host names resolve to FILES_ADDRESS, and connections to that address
  // go to the local port.
  more_args_ = {
      "--smoke-web-resolve", std::string(LOGO_HOST) + "=" + FILES_ADDRESS,
      "--smoke-web-resolve", std::string(OTHER_HOST) + "=" + FILES_ADDRESS,
      "--smoke-web-connect", std::string(FILES_ADDRESS) + "=127.0.0.1:" + std::to_string(files.port())};
  ConnectorServer server;
  start(server);
  ok("credentials.set", {{"provider_id", "composio"}, {"secret", BrokerService::KEY}});
  json toolkits = json::array();
  // Each name becomes the slug "<name>_kit". The first three have their own file names; "away" and
  // "huge" fall through to "away.png" and "huge.png".
  for (const char* name : {"png", "svg", "html", "away", "huge"}) {
    const std::string path = std::string(name) == "png"    ? "logo.png"
                             : std::string(name) == "svg"  ? "logo.svg"
                             : std::string(name) == "html" ? "page.html"
                                                           : std::string(name) + ".png";
    toolkits.push_back(
        {{"slug", std::string(name) + "_kit"},
         {"name", name},
         {"composio_managed_auth_schemes", {"OAUTH2"}},
         {"meta", {{"description", "d"}, {"logo", std::string("https://") + LOGO_HOST + "/" + path}}}});
  }
  broker_->command("toolkits " + toolkits.dump());

  struct Case {
    const char* slug;
    json data_url;
  };
  const Case cases[] = {
      {"png_kit", tarn_engine::util::data_url("image/png", png)},
      {"svg_kit",
       tarn_engine::util::data_url("image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>")},
      {"html_kit", nullptr},
      {"away_kit", nullptr},
      {"huge_kit", nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ok("connectors.logo", {{"toolkit", c.slug}}), json({{"data_url", c.data_url}})) << c.slug;
  // One request a logo: the redirect is not followed to the other domain.
  EXPECT_EQ(files.requests().size(), 5u);
  // A followed redirect would appear here as a request for OTHER_HOST, besides raising the count
  // above five.
  for (const auto& r : files.requests()) EXPECT_EQ(r["host"], LOGO_HOST) << r.dump();

  // Kept: asked again, nothing is fetched.
  const auto broker_asked = broker_->requests().size();
  // The three null answers are kept just like the two images: a logo that was rejected is not
  // fetched again, and the broker is not asked again either.
  for (const auto& c : cases)
    EXPECT_EQ(ok("connectors.logo", {{"toolkit", c.slug}}), json({{"data_url", c.data_url}})) << c.slug;
  EXPECT_EQ(files.requests().size(), 5u);
  EXPECT_EQ(broker_->requests().size(), broker_asked);
}

}  // namespace
}  // namespace connectors_refresh_test
