// A real tarn-core beside the connectors' test services on loopback, reached
// under public test names: an MCP endpoint (optionally protected by a test
// authorization server) and a broker, with sign-ins kept in a private Secret
// Service (read back with `secret-tool`), and the database read directly.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/core_fixture.hpp"
#include "tests/support/frame_client.hpp"
#include "tests/support/mcp/connector_server.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/session_keyring.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/web/broker_service.hpp"
#include "tests/support/web/oauth_service.hpp"

namespace tarn_test {

using nlohmann::json;
using namespace std::chrono_literals;

// A host name here reaches its loopback service in two steps: start() resolves the name to the
// public-looking address beside it, then connects that address to a port on 127.0.0.1. Two
// services on one address would share a route, so the addresses must differ.
inline constexpr const char* BROKER_HOST = "broker.example.com";
inline constexpr const char* BROKER_ADDRESS = "93.184.216.35";
inline constexpr const char* AUTH_HOST = "auth.example.com";
inline constexpr const char* AUTH_ADDRESS = "93.184.216.36";
inline constexpr const char* LOGO_HOST = "logos.example.com";
inline constexpr const char* OTHER_HOST = "other.example.com";
inline constexpr const char* FILES_ADDRESS = "93.184.216.37";
inline constexpr const char* SMOKE_SERVICE = "app.tarn.desktop.smoke";
// Used as the connector's URL, the OAuth resource and the endpoint in the stored record, which
// have to agree. signed_in_record() also spells it out percent-encoded in its authorize request,
// so a change here must be made there too.
inline constexpr const char* ENDPOINT = "https://mcp.example.com/mcp";

// Built at the first call and shared by the tests of the process. SetUp() calls it before the
// first secret-tool command, and start() hands its bus address to the core.
inline tarn_test::SessionKeyring& keyring() {
  static std::unique_ptr<tarn_test::SessionKeyring> k = std::make_unique<tarn_test::SessionKeyring>();
  return *k;
}

inline std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}
inline std::string stored_sign_in(const std::string& key) {
  return trimmed(tarn_test::shell_output(std::string("secret-tool lookup service ") + SMOKE_SERVICE +
                                         " account connector." + key + " 2>/dev/null"));
}
// The record goes through the shell inside single quotes, so it must contain none itself. printf
// '%s' adds no newline, which leaves the secret equal to the record byte for byte.
inline void store_sign_in(const std::string& key, const std::string& record) {
  // Under the engine's own item schema, which its lookups match.
  tarn_test::shell_output("printf '%s' '" + record +
                          "' | secret-tool store --label=t xdg:schema app.tarn.desktop.Credential service " +
                          SMOKE_SERVICE + " account connector." + key);
}

// A protected endpoint needs start_oauth() before start(), because start() reads the authorization
// server's port once, when it builds the arguments. Rows are written straight into the core's
// database, so a core has to have created it first; stop() then leaves the core's error output in
// stderr_ for the test to read.
class ConnectorEndpoints : public tarn_test::CoreFixture {
 protected:
  static void SetUpTestSuite() {
    certs_ = new tarn_test::TempDir("tarn-e2e-refresh-certs");
    ASSERT_TRUE(
        tarn_test::make_loopback_certs(certs_->path(), {BROKER_HOST, AUTH_HOST, LOGO_HOST, OTHER_HOST}));
    // The core trusts one CA file: both test CAs in it.
    tarn_test::shell_output("cat " + (tarn_test::connector_certs().path() / "ca.pem").string() + " " +
                            (certs_->path() / "ca.pem").string() + " > " +
                            (certs_->path() / "both.pem").string());
  }
  // certs_ is one pointer for the suites derived from this fixture, so it is set back to null once
  // deleted and the next suite makes its own directory.
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  explicit ConnectorEndpoints(std::string_view prefix) : CoreFixture(prefix) {}
  void SetUp() override {
    // The keyring outlives each test: no key or sign-in of an earlier one stays.
    keyring();
    tarn_test::shell_output(std::string("secret-tool clear service ") + SMOKE_SERVICE + " 2>&1");
    broker_ = std::make_unique<tarn_test::BrokerService>(certs_->path(), tmp_.path());
    ASSERT_GT(broker_->port(), 0);
  }
  // A test may have called stop() already: it returns at once when no core is left. Otherwise this
  // is where the exit code gets checked.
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
    args.insert(args.end(), more_args_.begin(), more_args_.end());
    if (oauth_) {
      args.insert(args.end(),
                  {"--smoke-web-resolve", std::string(AUTH_HOST) + "=" + AUTH_ADDRESS, "--smoke-web-connect",
                   std::string(AUTH_ADDRESS) + "=127.0.0.1:" + std::to_string(oauth_->port())});
    }
    // TARN_TEST_PAUSE_AT is removed so that a value set in the test runner's own environment
    // cannot reach the core.
    core_ = std::make_unique<tarn_test::FrameClient>(
        tarn_test::core_binary(),
        tarn_test::FrameClient::Options{
            .args = args,
            .env = {{"DBUS_SESSION_BUS_ADDRESS", keyring().address()},
                    {"TARN_TEST_BROKER_URL", std::string("https://") + BROKER_HOST + "/api/v3.1"}},
            .unset_env = {"TARN_TEST_PAUSE_AT"}});
    core_->handshake();
  }
  // Closing the input is what asks the core to exit. Its error output is read after the exit, when
  // it is complete, and before reset() discards the client that holds it.
  void stop() {
    if (!core_) return;
    core_->close_stdin();
    EXPECT_EQ(core_->wait_exit(), 0) << core_->stderr_text();
    stderr_ = core_->stderr_text();
    core_.reset();
  }
  // The first column of every row, as text ("NULL" for null).
  std::vector<std::string> query(const std::string& statement) {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open((tmp_ / "data" / "tarn.db").c_str(), &h), SQLITE_OK);
    // The core may be writing while a test reads, so a locked database is waited for, up to 5
    // seconds, instead of failing at once.
    sqlite3_busy_timeout(h, 5000);
    // sqlite3_exec takes a plain C function, so the lambda captures nothing and gets the vector
    // through its void pointer. Returning 0 keeps the rows coming; another value would abort the
    // statement.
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
  // signed_in only sets the column; the token itself lives in the keyring and has to be put there
  // with plant() or store_sign_in().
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
  // A missing row gives "(no row)" and a null state gives "NULL", so the two stay distinct in a
  // failed comparison.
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
    // set() takes JSON text, so strings pass through dump() to gain their quotes.
    oauth_ = std::make_unique<tarn_test::OAuthService>(certs_->path(), tmp_.path());
    oauth_->set("base", json(std::string("https://") + AUTH_HOST).dump());
    oauth_->set("resource", json(ENDPOINT).dump());
    oauth_->set("tokens_file", json(tokens_file()).dump());
  }
  std::string tokens_file() const { return (tmp_ / "tokens").string(); }
  json protected_config() const {
    return {{"oauth", {{"server", std::string("https://") + AUTH_HOST}, {"tokens", tokens_file()}}}};
  }
  // curl reaching AUTH_HOST at the authorization server, trusting its CA.
  std::string auth_curl() const {
    // --connect-to changes only where the connection goes, so the certificate is still checked
    // against AUTH_HOST. The text ends in a space because callers append their own options, and
    // start_oauth() must have run.
    return "curl -s --cacert " + (certs_->path() / "ca.pem").string() + " --connect-to " + AUTH_HOST +
           ":443:127.0.0.1:" + std::to_string(oauth_->port()) + " ";
  }
  // The browser: opens the authorization URL and follows its redirect to the
  // loopback listener; the page shown there.
  std::string browse(const std::string& authorization_url) {
    // curl is not told to follow the redirect, only to print its target, so that it can be checked
    // as loopback before the second request fetches it. The quotes keep the & signs in the URL
    // from the shell.
    const std::string back = tarn_test::shell_output(auth_curl() + "-o /dev/null -w '%{redirect_url}' '" +
                                                     authorization_url + "'");
    EXPECT_TRUE(back.starts_with("http://127.0.0.1:")) << back;
    return tarn_test::shell_output("curl -s '" + back + "'");
  }
  // A sign-in done by hand at the authorization server (registration, the
  // authorization with PKCE, the code exchange): its stored record.
  nlohmann::ordered_json signed_in_record() {
    const std::string curl = auth_curl();
    const std::string origin = std::string("https://") + AUTH_HOST;
    // Nothing has to listen here: the code is cut out of the redirect's URL, which is never
    // opened.
    const std::string redirect = "http://127.0.0.1:9/callback";
    const json registered = json::parse(
        tarn_test::shell_output(curl + "-X POST -H 'Content-Type: application/json' -d '" +
                                json({{"redirect_uris", {redirect}}}).dump() + "' " + origin + "/register"));
    const std::string client = registered["client_id"];
    const std::string verifier(43, 'v');
    // S256 is the unpadded base64url form of the raw SHA-256 digest: -binary avoids hex, tr swaps
    // the two characters that differ, and printf %s keeps a newline out of the hash. The 32 bytes
    // become 43 characters once the = is gone.
    const std::string challenge = trimmed(tarn_test::shell_output(
        "printf %s " + verifier + " | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '='"));
    const std::string location = tarn_test::shell_output(
        curl + "-o /dev/null -w '%{redirect_url}' '" + origin + "/authorize?response_type=code&client_id=" +
        client + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&code_challenge=" + challenge +
        "&code_challenge_method=S256&state=s1&resource=https%3A%2F%2Fmcp.example.com%2Fmcp'");
    const auto at = location.find("code=");
    EXPECT_NE(at, std::string::npos) << location;
    // In "?code=abc&state=s1", at is 1 and the & is at 9, so 9 - 1 - 5 = 3 characters are taken.
    // With no & after the code, the length is huge and substr stops at the end of the string.
    const std::string code = location.substr(at + 5, location.find('&', at) - at - 5);
    nlohmann::ordered_json tokens = nlohmann::ordered_json::parse(tarn_test::shell_output(
        curl + "-X POST -d grant_type=authorization_code -d code=" + code + " -d code_verifier=" + verifier +
        " -d client_id=" + client + " -d redirect_uri=" + redirect + " -d resource=" + ENDPOINT + " " +
        origin + "/token"));
    nlohmann::ordered_json record;
    record["client_id"] = client;
    record["token_response"] = tokens;
    record["granted_scopes"] = json::array({"tools.read"});
    // Left at 0 for plant() to replace.
    record["token_received_at"] = 0;
    record["issuer"] = origin;
    record["endpoint"] = ENDPOINT;
    record["token_endpoint"] = origin + "/token";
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
  // Requests without a bearer are skipped, so this may come from an earlier request than the last
  // one; it is empty if none carried a bearer.
  static std::string last_bearer(const tarn_test::ConnectorServer& server) {
    std::string last;
    for (const auto& r : server.requests())
      if (r["auth"].is_string()) last = r["auth"];
    return last;
  }

  inline static tarn_test::TempDir* certs_ = nullptr;
  std::unique_ptr<tarn_test::OAuthService> oauth_;
  std::unique_ptr<tarn_test::BrokerService> broker_;
  std::string stderr_;                  // all the last stopped core wrote there
  std::vector<std::string> more_args_;  // for the next start
};

}  // namespace tarn_test
