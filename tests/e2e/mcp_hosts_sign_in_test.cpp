// Signing in to a configured Streamable HTTP server through the real
// tarn-core: the test is the browser, the server a protected test endpoint
// of a test authorization server; the tokens land in the Secret Service under
// "host--{name}" and the next refresh sends them.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/connector_endpoints.hpp"
#include "tests/support/wait.hpp"

namespace mcp_hosts_sign_in_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace tarn_test;

class McpHostsSignInE2E : public ConnectorEndpoints {
 protected:
  McpHostsSignInE2E() : ConnectorEndpoints("tarn-e2e-host-sign-in") {}
  void save(const json& body) { ok("mcp_hosts.save", body); }
  json host(const std::string& name) {
    const json listed = ok("mcp_hosts.list", nullptr);
    for (const auto& s : listed["servers"])
      if (s["name"] == name) return s;
    return nullptr;
  }
  std::vector<std::string> issued() {
    std::vector<std::string> out;
    std::ifstream f(tokens_file());
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
};

TEST_F(McpHostsSignInE2E, RefusedWithoutAFlow) {
  ConnectorServer server;
  start(server);
  save({{"name", "local"}, {"transport", "stdio"}, {"command", "/bin/true"}});
  save({{"name", "plain"}, {"transport", "http"}, {"url", "http://mcp.example.com/mcp"}});
  save({{"name", "open"}, {"transport", "http"}, {"url", ENDPOINT}});
  struct Case {
    const char* name;
    json error;
  };
  const Case cases[] = {
      {"nope", {{"code", "NOT_FOUND"}, {"message", "no MCP server named nope"}, {"retry_class", "NEVER"}}},
      {"local",
       {{"code", "INVALID_REQUEST"},
        {"message", "only a Streamable HTTP server signs in"},
        {"retry_class", "NEVER"}}},
      {"plain",
       {{"code", "UNAUTHORIZED"},
        {"message",
         "Sign-in works with public https servers. For this one, set a bearer token variable or a header."},
        {"retry_class", "USER_ACTION"}}},
      // An endpoint that asks for no sign-in advertises none.
      {"open",
       {{"code", "UNAUTHORIZED"},
        {"message", "This server needs sign-in; add it from Plugins."},
        {"retry_class", "USER_ACTION"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(err("mcp_hosts.sign_in", {{"name", c.name}}), c.error) << c.name;
  EXPECT_EQ(host("open")["status"], "needs_sign_in");
  EXPECT_EQ(host("open")["status_detail"], "This server needs sign-in; add it from Plugins.");
  EXPECT_EQ(host("plain")["status"], "stopped");
}

TEST_F(McpHostsSignInE2E, TheBrowsersRedirectConnectsTheServerWithItsToken) {
  start_oauth();
  ConnectorServer server(protected_config());
  start(server);
  save({{"name", "team"}, {"transport", "http"}, {"url", ENDPOINT}});
  std::vector<std::string> answers;
  auto keep = [&](json j) {
    answers.push_back(j.dump());
    return j;
  };
  EXPECT_EQ(keep(err("mcp_hosts.refresh", {{"name", "team"}}))["message"], "This server needs sign-in.");

  // A second sign-in replaces the first; only the second is followed.
  const json first = keep(ok("mcp_hosts.sign_in", {{"name", "team"}}));
  const json flow = keep(ok("mcp_hosts.sign_in", {{"name", "team"}}));
  EXPECT_EQ(flow["state"], "pending");
  EXPECT_EQ(flow["key"], "host--team");
  EXPECT_NE(flow["flow_id"], first["flow_id"]);
  const std::string url = flow["authorization_url"];
  EXPECT_TRUE(url.starts_with(std::string("https://") + AUTH_HOST + "/authorize?")) << url;
  for (const char* part : {"client_id=", "code_challenge_method=S256", "state=", "resource="})
    EXPECT_NE(url.find(part), std::string::npos) << part;
  EXPECT_EQ(stored_sign_in("host--team"), "");

  const std::string page = browse(url);
  EXPECT_NE(page.find("<h2>Connected</h2>"), std::string::npos) << page;
  // The completion task refreshes the server with the new token, then ends the flow.
  auto flow_of = [&](const json& f) { return keep(ok("connectors.flow", {{"flow_id", f["flow_id"]}})); };
  ASSERT_TRUE(wait_until([&] { return flow_of(flow)["state"] != "pending"; }));
  EXPECT_EQ(flow_of(flow)["state"], "connected");
  EXPECT_EQ(flow_of(first)["state"], "canceled");
  EXPECT_EQ(flow_of(first)["message"], "replaced by a newer sign-in");
  ASSERT_TRUE(wait_until([&] { return host("team")["status"] == "connected"; }))
      << host("team").dump() << ok("mcp_hosts.logs", {{"name", "team"}}).dump();
  ASSERT_EQ(issued().size(), 1u);
  const std::string token = issued()[0];
  EXPECT_EQ(access_of(stored_sign_in("host--team")), token);

  const json refreshed = keep(ok("mcp_hosts.refresh", {{"name", "team"}}));
  EXPECT_EQ(refreshed["status"], "connected");
  EXPECT_EQ(refreshed["tools"].size(), 3u);
  EXPECT_EQ(server.requests().back()["auth"], "Bearer " + token);

  // A sign-in given up from the desktop.
  const json again = keep(ok("mcp_hosts.sign_in", {{"name", "team"}}));
  const json canceled = keep(ok("connectors.cancel", {{"flow_id", again["flow_id"]}}));
  EXPECT_EQ(canceled["state"], "canceled");
  EXPECT_EQ(canceled["message"], "sign-in was canceled");
  EXPECT_EQ(access_of(stored_sign_in("host--team")), token);

  stop();
  for (const auto& a : answers) EXPECT_EQ(a.find(token), std::string::npos) << a;
  EXPECT_EQ(stderr_.find(token), std::string::npos);
}

TEST_F(McpHostsSignInE2E, ASignInStaysWithTheServerItWasMadeFor) {
  start_oauth();
  ConnectorServer server(protected_config());
  start(server);
  save({{"name", "team"}, {"transport", "http"}, {"url", ENDPOINT}});
  const json flow = ok("mcp_hosts.sign_in", {{"name", "team"}});
  EXPECT_NE(browse(flow["authorization_url"]).find("<h2>Connected</h2>"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return host("team")["status"] == "connected"; }));
  ASSERT_EQ(issued().size(), 1u);
  const std::string bearer = "Bearer " + issued()[0];
  EXPECT_EQ(last_bearer(server), bearer);
  const std::string record = stored_sign_in("host--team");
  ASSERT_NE(record, "");

  // Every bearer the endpoint saw from request `from` on.
  auto bearers_since = [&](std::size_t from) {
    std::vector<std::string> out;
    const auto seen = server.requests();
    for (std::size_t i = from; i < seen.size(); ++i)
      if (seen[i]["auth"].is_string()) out.push_back(seen[i]["auth"]);
    return out;
  };
  auto refresh_without_token = [&](const std::string& name) {
    const auto from = server.requests().size();
    EXPECT_EQ(err("mcp_hosts.refresh", {{"name", name}})["message"], "This server needs sign-in.") << name;
    EXPECT_EQ(bearers_since(from), std::vector<std::string>{}) << name;
  };
  const std::string other = std::string("https://") + tarn_test::CONNECTOR_HOST + "/other";
  const auto planted = nlohmann::ordered_json::parse(record);

  // Another address for the server: its sign-in is gone, and a sign-in
  // stored for the old address is not sent to the new one.
  save({{"name", "team"}, {"transport", "http"}, {"url", other}, {"original_name", "team"}});
  EXPECT_EQ(stored_sign_in("host--team"), "");
  refresh_without_token("team");
  plant("host--team", planted, 10);
  refresh_without_token("team");

  // A record as stored before it named its endpoint is not sent anywhere.
  save({{"name", "team"}, {"transport", "http"}, {"url", ENDPOINT}, {"original_name", "team"}});
  auto unbound = planted;
  unbound.erase("endpoint");
  unbound.erase("token_endpoint");
  plant("host--team", unbound, 10);
  refresh_without_token("team");

  // A due token is refreshed only at the token endpoint stored with it.
  auto elsewhere = planted;
  elsewhere["token_endpoint"] = std::string("https://") + AUTH_HOST + "/elsewhere";
  plant("host--team", elsewhere, 3500);
  const auto grants = oauth_->grants();
  EXPECT_EQ(ok("mcp_hosts.refresh", {{"name", "team"}})["status"], "connected");
  EXPECT_EQ(oauth_->grants(), grants);
  EXPECT_EQ(oauth_->requests("/elsewhere").size(), 1u);
  EXPECT_EQ(last_bearer(server), bearer);

  // A rename takes no sign-in along and leaves none for a later "team".
  plant("host--team", planted, 10);
  save({{"name", "crew"}, {"transport", "http"}, {"url", ENDPOINT}, {"original_name", "team"}});
  save({{"name", "team"}, {"transport", "http"}, {"url", ENDPOINT}});
  EXPECT_EQ(stored_sign_in("host--team"), "");
  EXPECT_EQ(stored_sign_in("host--crew"), "");
  refresh_without_token("team");
  refresh_without_token("crew");

  // Saving a server unchanged keeps its sign-in.
  plant("host--team", planted, 10);
  save({{"name", "team"}, {"transport", "http"}, {"url", ENDPOINT}, {"original_name", "team"}});
  EXPECT_EQ(ok("mcp_hosts.refresh", {{"name", "team"}})["status"], "connected");
  EXPECT_EQ(last_bearer(server), bearer);
}

}  // namespace
}  // namespace mcp_hosts_sign_in_test
