// Connectors through the real tarn-core: the list of the catalog and the
// stored connectors with the broker key's state, adding custom connectors by
// URL with their refusals and limit, and approving tools or withdrawing the
// approval, all or none.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/connectors/catalog.hpp"
#include "tests/support/core_fixture.hpp"

namespace connectors_test {
namespace {

using nlohmann::json;

// The catalog's own table pins its order (unit test); the list follows it.
std::vector<std::string> catalog_keys() {
  // Built from the linked catalog table with its own server_key(), so the expected keys follow the
  // catalog instead of repeating its names here.
  std::vector<std::string> keys;
  for (const auto& e : tarn_engine::connectors::catalog::entries())
    keys.push_back(tarn_engine::connectors::catalog::server_key(e.name));
  return keys;
}

// gtest builds a new fixture object for each test, so each one starts its own core in SetUp and
// stops it in TearDown. State set up through the protocol or through sql() therefore has to be
// made inside the test that needs it.
class ConnectorsE2E : public tarn_test::CoreFixture {
 protected:
  ConnectorsE2E() : CoreFixture("tarn-e2e-connectors") {}
  // A scripted run keeps its credentials in memory; no model is called.
  void SetUp() override {
    core_ = std::make_unique<tarn_test::FrameClient>(std::vector<std::string>{
        "--data-dir", (tmp_ / "data").string(), "--scripted-provider", "http://127.0.0.1:9"});
    // The handshake comes before the first request of a test; the helpers below assume it is done.
    core_->handshake();
  }
  void TearDown() override { stop(); }

  // Sends a JSON null body, the form for a method without parameters, and returns the reply's
  // body.
  json list() { return ok("connectors.list", nullptr); }
  // Returns the whole reply, not just its body, so a test can look at "ok", "body" or "error" and
  // use the same helper for accepted and refused adds.
  json add(const std::string& name, const std::string& url) {
    return call("connectors.add_custom", {{"name", name}, {"url", url}});
  }
  // The complete error object. Tests compare it as a whole, so a changed code, message or
  // retry_class fails, and so does an extra field.
  static json refusal(std::string code, std::string message, std::string retry = "NEVER") {
    return {{"code", std::move(code)}, {"message", std::move(message)}, {"retry_class", std::move(retry)}};
  }
  // Writes a tool straight into the database, so no MCP server has to answer. The values are
  // pasted into the SQL text, so they must not contain a single quote. The digest is what a later
  // test changes to imitate a new tool definition.
  void tool_row(const std::string& key, const std::string& name, const std::string& digest) {
    sql("INSERT INTO connector_tools (connector, name, exposed, input_schema, read_only, schema_digest, "
        "seen_at_ms) VALUES ('" +
        key + "', '" + name + "', '" + name + "', '{}', 0, '" + digest + "', 1)");
  }
  // Reduces the tools array to a name-to-state object, so comparisons ignore the order of the
  // tools and their other fields.
  json tool_states(const json& info) {
    json out = json::object();
    for (const auto& t : info["tools"]) out[t["name"].get<std::string>()] = t["state"];
    return out;
  }
};

TEST_F(ConnectorsE2E, TheCatalogInOrderAndTheBrokerKeysState) {
  const json first = list();
  EXPECT_EQ(first["broker_key"], "missing");
  std::vector<std::string> keys;
  for (const auto& c : first["connectors"]) {
    keys.push_back(c["key"]);
    // Entries reached through the broker have no URL and wait for its key; the others carry a URL
    // and are available at once.
    const bool broker = c["via"] == "composio";
    EXPECT_EQ(c["state"], broker ? "needs_broker_key" : "available") << c.dump();
    EXPECT_EQ(c["url"].is_null(), broker) << c.dump();
  }
  // The comparison below would follow a catalog change, since both sides come from the catalog.
  // The literal count does not, and the fixed positions 21, 22 and 23 used in these tests depend
  // on it.
  EXPECT_EQ(keys.size(), 22u);
  EXPECT_EQ(keys, catalog_keys());
  // An entry without a broker toolkit is written without the key.
  EXPECT_EQ(first["connectors"][0],
            json({{"category", "Productivity"},
                  {"custom", false},
                  {"description", "Search and work with your Notion workspace"},
                  {"flow_id", nullptr},
                  {"key", "notion"},
                  {"logo", "connector-notion"},
                  {"mark", "N"},
                  {"name", "Notion"},
                  {"permissions",
                   {"Access the provider data you approve on its authorization page",
                    "The Agent uses only the tools you approve, in tasks you turn Plugins on for"}},
                  {"requires_auth", true},
                  {"state", "available"},
                  {"tools", json::array()},
                  {"url", "https://mcp.notion.com/mcp"},
                  {"via", "remote_mcp"},
                  {"website", "https://www.notion.so"}}));
  // Unlike Notion above, a broker entry does carry the "toolkit" field.
  const json& slack = first["connectors"][7];
  EXPECT_EQ(slack["toolkit"], "slack");
  EXPECT_EQ(slack["permissions"].size(), 6u);
  EXPECT_EQ(first["connectors"][21]["requires_auth"], false);

  // Storing the key takes effect on the same running core: the next list shows the broker entries
  // as available, with no restart.
  ok("credentials.set", {{"provider_id", "composio"}, {"secret", "ck-e2e"}});
  const json keyed = list();
  EXPECT_EQ(keyed["broker_key"], "stored");
  for (const auto& c : keyed["connectors"]) EXPECT_EQ(c["state"], "available") << c["key"];

  EXPECT_EQ(err("connectors.list", {{"x", 1}})["message"], "connectors.list takes no parameters");
}

TEST_F(ConnectorsE2E, AddingCustomConnectors) {
  // Name and URL are trimmed and the host is lower-cased. The display name keeps its case and "!",
  // while the key becomes "my-server": lower case, the space turned into a hyphen, and nothing
  // left of the trailing "!".
  const json added = add("  My Server! ", " https://MCP.Example.com/mcp ");
  ASSERT_EQ(added["ok"], true) << added.dump();
  EXPECT_EQ(added["body"],
            json({{"category", nullptr},
                  {"custom", true},
                  {"description", "Custom remote MCP server"},
                  {"flow_id", nullptr},
                  {"key", "my-server"},
                  {"logo", nullptr},
                  {"mark", "M"},
                  {"name", "My Server!"},
                  {"permissions", {"Access what the server's own sign-in page grants, if it asks for one"}},
                  {"requires_auth", true},
                  {"state", "available"},
                  {"tools", json::array()},
                  {"url", "https://mcp.example.com/mcp"},
                  {"via", "remote_mcp"},
                  {"website", nullptr}}));
  // The same again changes nothing, the stored name included.
  EXPECT_EQ(add("my server", "https://mcp.example.com/mcp")["body"]["name"], "My Server!");
  // The key identifies the connector, so the same name with another address is a conflict and does
  // not replace the stored URL.
  EXPECT_EQ(add("My Server", "https://other.example.com/mcp")["error"],
            refusal("COMMAND_CONFLICT", "a plugin named my-server already exists with another address"));
  // The accented letter is dropped from the key, giving "clair", but the mark is still taken from
  // the name and upper-cased.
  ASSERT_EQ(add("\u00e9clair", "https://mcp.example.org/mcp")["ok"], true);

  // Listed after the catalog, in key order.
  const json listed = list()["connectors"];
  // Two more than the catalog: the repeated add and the conflicting one left no extra entry.
  ASSERT_EQ(listed.size(), catalog_keys().size() + 2);
  // "clair" was added last but sorts before "my-server".
  EXPECT_EQ(listed[22]["key"], "clair");
  EXPECT_EQ(listed[22]["mark"], "\u00c9");
  EXPECT_EQ(listed[23], added["body"]);

  const std::string url_message =
      "the MCP URL must be a public https address without credentials, fragment or query parameters";
  struct Case {
    json body;
    std::string message;
  };
  // Each body breaks one rule. " Linear " shows that the name is trimmed before it is checked
  // against the catalog.
  const Case cases[] = {
      {{{"name", ""}, {"url", "https://mcp.example.com/mcp"}}, "enter a name (1-64 characters)"},
      {{{"name", "???"}, {"url", "https://mcp.example.com/mcp"}}, "the name needs 1-32 letters or digits"},
      {{{"name", " Linear "}, {"url", "https://mcp.example.com/mcp"}},
       "a marketplace plugin already uses this name"},
      {{{"name", "Mine"}, {"url", "https://192.168.1.4/mcp"}}, url_message},
      {{{"name", "Mine"}, {"url", "https://mcp.example.com/mcp?token=1"}}, url_message},
      {{{"name", "Mine"}, {"url", "https://localhost/mcp"}}, url_message},
      {{{"name", "Mine"}}, "invalid connectors.add_custom body: missing field `url`"},
      {{{"name", "Mine"}, {"url", "https://a.example.com"}, {"extra", 1}},
       "invalid connectors.add_custom body: unknown field `extra`, expected `name` or `url`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("connectors.add_custom", c.body)["error"], refusal("INVALID_REQUEST", c.message))
        << c.body.dump();
}

TEST_F(ConnectorsE2E, AtMostThirtyTwoCustomConnectors) {
  // Seeds one short of the limit directly, with keys c0 to c30. They share one URL, so only the
  // key has to differ.
  for (int i = 0; i < 31; ++i)
    sql("INSERT INTO connectors (key, name, via, url, custom, state, created_at_ms, updated_at_ms) VALUES "
        "('c" +
        std::to_string(i) + "', 'C', 'remote_mcp', 'https://c.example.com/mcp', 1, 'added', 1, 1)");
  // A broker connector does not count.
  sql("INSERT INTO connectors (key, name, via, custom, state, created_at_ms, updated_at_ms) VALUES "
      "('tk-kit', 'Kit', 'composio', 0, 'connected', 1, 1)");
  // This is the 32nd custom connector. If the broker row counted, 32 would already be stored and
  // this add would be refused.
  ASSERT_EQ(add("Last", "https://last.example.com/mcp")["ok"], true);
  EXPECT_EQ(add("One More", "https://more.example.com/mcp")["error"],
            refusal("LIMIT_EXCEEDED", "at most 32 custom plugins"));
  // At the limit an existing one is still taken again.
  EXPECT_EQ(add("Last", "https://last.example.com/mcp")["ok"], true);
  // 33 is the 32 custom connectors plus the broker row, whose key is not in the catalog; the
  // refused add stored nothing.
  EXPECT_EQ(list()["connectors"].size(), catalog_keys().size() + 33);
}

TEST_F(ConnectorsE2E, ApprovingToolsAllOrNone) {
  ASSERT_EQ(add("Docs", "https://docs.example.com/mcp")["ok"], true);
  tool_row("docs", "search", "d1");
  tool_row("docs", "fetch", "d2");
  const json approved =
      ok("connectors.approve", {{"key", "docs"}, {"tools", {"search", "fetch"}}, {"approved", true}});
  // Tools come back in name order, so the next check finds "fetch" at index 0 although "search"
  // was inserted first.
  EXPECT_EQ(tool_states(approved), json({{"fetch", "approved"}, {"search", "approved"}}));
  EXPECT_EQ(approved["tools"][0]["exposed_name"], "mcp__docs__fetch");

  // The definition changes: the approval no longer holds.
  sql("UPDATE connector_tools SET schema_digest = 'd3' WHERE name = 'fetch'");
  // Withdrawing an approval returns the tool to "new". "fetch" is not named in the request, yet
  // the reply lists it too, with its approval now "changed".
  EXPECT_EQ(
      tool_states(ok("connectors.approve", {{"key", "docs"}, {"tools", {"search"}}, {"approved", false}})),
      json({{"fetch", "changed"}, {"search", "new"}}));

  // One unknown name: nothing changes.
  EXPECT_EQ(call("connectors.approve",
                 {{"key", "docs"}, {"tools", {"search", "nope"}}, {"approved", true}})["error"],
            refusal("NOT_FOUND", "docs has no tool nope (refresh the plugin first)"));
  // Read back through a fresh list, because the refusal carries no tool states. "search" exists
  // and came first in the request, but is still "new".
  EXPECT_EQ(tool_states(list()["connectors"][22]), json({{"fetch", "changed"}, {"search", "new"}}));

  struct Case {
    json body;
    std::string message;
  };
  // One more than the 512 names accepted below.
  const std::vector<std::string> too_many(513, "t");
  const Case cases[] = {
      {{{"key", "Docs"}, {"tools", {"search"}}, {"approved", true}}, "invalid plugin key"},
      {{{"key", "docs"}, {"tools", json::array()}, {"approved", true}}, "name 1-256 tools"},
      {{{"key", "docs"}, {"tools", too_many}, {"approved", true}}, "name 1-256 tools"},
      {{{"key", "docs"}, {"tools", {""}}, {"approved", true}}, "name 1-256 tools"},
      {{{"key", "docs"}, {"tools", {std::string(257, 't')}}, {"approved", true}}, "name 1-256 tools"},
      {{{"key", "docs"}}, "invalid connectors.approve body: missing field `tools`"},
      {{{"key", "docs"}, {"tools", "search"}, {"approved", true}},
       "invalid connectors.approve body: invalid type: string \"search\", expected a sequence"},
      {{{"key", "docs"}, {"tools", {"search"}}, {"approved", "yes"}},
       "invalid connectors.approve body: invalid type: string \"yes\", expected a boolean"},
  };
  // The dump is cut to 100 characters because the 513-name body would flood a failure message.
  for (const auto& c : cases)
    EXPECT_EQ(call("connectors.approve", c.body)["error"], refusal("INVALID_REQUEST", c.message))
        << c.body.dump().substr(0, 100);
  // 512 names pass the count; a 256-byte name passes its length.
  const std::vector<std::string> most(512, "unknown");
  // NOT_FOUND, not INVALID_REQUEST, shows that the size checks passed and the lookup was reached.
  // The same name repeated 512 times is not refused as malformed either.
  EXPECT_EQ(
      call("connectors.approve", {{"key", "docs"}, {"tools", most}, {"approved", true}})["error"]["code"],
      "NOT_FOUND");
  // The other side of the 257-character case above.
  EXPECT_EQ(call("connectors.approve",
                 {{"key", "docs"}, {"tools", {std::string(256, 't')}}, {"approved", true}})["error"]["code"],
            "NOT_FOUND");
}

}  // namespace
}  // namespace connectors_test
