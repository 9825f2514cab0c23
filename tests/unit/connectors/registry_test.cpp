// The registry on a real database: tool recording inside the caller's
// transaction with its approval states, the rows as read, state changes, and
// the record of a connector as the person sees it.
#include "tarn-engine/src/connectors/registry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarn-engine/src/credentials/credentials.hpp"
#include "tests/support/engine_fixture.hpp"

namespace registry_test {
namespace {

using nlohmann::json;
using tarn_domain::api::ConnectorApproveRequest;
using tarn_domain::api::ConnectorInfo;
using tarn_domain::api::ConnectorState;
using tarn_domain::api::ConnectorVia;
using tarn_domain::api::McpToolState;
using tarn_domain::protocol::ErrorCode;
using tarn_engine::connectors::ConnectorRow;
using tarn_engine::connectors::ToolRecord;

// Rows are written straight into the database with SQL, so a test can start from any state, while
// tools and approvals go through the registry under test. Each read asks the registry again, so
// the checks see what was stored.
class ConnectorRegistry : public tarn_test::EngineTest {
 protected:
  tarn_engine::connectors::Connectors& connectors() { return engine_->connectors(); }

  // The digest is derived from the description, so passing another description stands for a
  // changed definition. Braced initializers are evaluated in order, so schema_digest reads
  // description before the last line moves it away; swapping the two would digest a moved-from
  // string.
  static ToolRecord tool(std::string name, std::string exposed, std::string description = "d") {
    return ToolRecord{.name = std::move(name),
                      .exposed = std::move(exposed),
                      .input_schema = "{}",
                      .schema_digest = "digest-of-" + description,
                      .description = std::move(description)};
  }
  void add_row(const std::string& key, const std::string& via = "remote_mcp",
               const std::string& state = "connected") {
    // Sets custom, signed_in and a toolkit for every row, which is what the full row comparison
    // further down expects. via and state go in as given, so a test can store values the registry
    // has no special case for.
    tarn_test::sql(data(),
                   "INSERT INTO connectors (key, name, via, url, custom, signed_in, broker_toolkit, state, "
                   "created_at_ms, updated_at_ms) VALUES ('" +
                       key + "', 'Row " + key + "', '" + via + "', 'https://mcp.example.com/" + key +
                       "', 1, 1, 'kit', '" + state + "', 1, 1)");
  }
  // Records the tools in a transaction of its own, committed when `commit`.
  void record(const std::string& key, std::vector<ToolRecord> tools, bool commit = true) {
    // Captures nothing and takes key and tools by value, so both live in the coroutine's own frame
    // across each suspension.
    auto work = [](tarn_engine::connectors::Connectors& c, const tarn_engine::storage::Storage& storage,
                   std::string key, std::vector<ToolRecord> tools,
                   bool commit) -> boost::asio::awaitable<bool> {
      auto tx_r = co_await storage.write_tx();
      if (!tx_r) co_return false;
      auto recorded = co_await c.record_tools(*tx_r, std::move(key), std::move(tools));
      if (!recorded) co_return false;
      // Returning here destroys the open transaction with the frame, and what was recorded in it
      // is rolled back.
      if (!commit) co_return true;
      auto committed = co_await tx_r->commit();
      co_return committed.has_value();
    };
    // ASSERT leaves this helper only, not the test that called it; the failure is still counted.
    ASSERT_TRUE(run(work(connectors(), engine_->storage(), key, std::move(tools), commit)));
  }
  // EXPECT is used because ASSERT needs a function returning void. After a failure the test goes
  // on with an empty record.
  ConnectorInfo get(const std::string& key) {
    auto info = run(connectors().connector_get(key));
    EXPECT_TRUE(info) << info.error().message;
    return info.value_or(ConnectorInfo{});
  }
  // Keyed by the tool's own name, not its exposed one. Indexing the result with a missing name
  // would insert a default state, so absence has to be checked with count.
  std::map<std::string, McpToolState> states(const std::string& key) {
    std::map<std::string, McpToolState> out;
    for (const auto& t : get(key).tools) out[t.name] = t.state;
    return out;
  }
  // With approved false the same call withdraws approvals.
  void approve(const std::string& key, std::vector<std::string> tools, bool approved = true) {
    auto r = run(connectors().connectors_approve(ConnectorApproveRequest{key, std::move(tools), approved}));
    ASSERT_TRUE(r) << r.error().message;
  }
};

TEST_F(ConnectorRegistry, RecordingKeepsApprovalsPinnedToTheDefinition) {
  add_row("docs");
  record("docs", {tool("search", "search"), tool("fetch", "fetch")});
  approve("docs", {"search", "fetch"});
  EXPECT_EQ(states("docs"), (std::map<std::string, McpToolState>{{"fetch", McpToolState::approved},
                                                                 {"search", McpToolState::approved}}));
  // A changed definition shows as changed; the earlier one restored is approved again.
  record("docs", {tool("search", "search", "changed"), tool("fetch", "fetch")});
  // The approval was given to "digest-of-d" and the tool now has "digest-of-changed". The approval
  // is kept beside the new definition rather than deleted, which is why the next recording can
  // restore it.
  EXPECT_EQ(states("docs")["search"], McpToolState::changed);
  record("docs", {tool("search", "search"), tool("fetch", "fetch")});
  EXPECT_EQ(states("docs")["search"], McpToolState::approved);
  // A tool no longer listed goes with its approval and comes back new.
  record("docs", {tool("search", "search")});
  // Each recording is the connector's full list, so leaving a tool out removes it.
  EXPECT_EQ(states("docs").count("fetch"), 0u);
  record("docs", {tool("search", "search"), tool("fetch", "fetch")});
  // The definition is the one approved earlier, but the approval went with the row, so the person
  // has to approve again.
  EXPECT_EQ(states("docs")["fetch"], McpToolState::new_);
  // Withdrawing takes the approval back.
  approve("docs", {"search"}, false);
  // A withdrawn tool reads as new, not as changed: no approved digest is left to compare with.
  EXPECT_EQ(states("docs")["search"], McpToolState::new_);
}

TEST_F(ConnectorRegistry, TheFirstRecordOfANameWinsAndAnExposedNameMovesToItsNewTool) {
  add_row("docs");
  // The first record takes both "a" and "same". The second is dropped because its exposed name is
  // taken, the third because "a" was already recorded, so one row remains.
  record("docs", {tool("a", "same"), tool("b", "same"), tool("a", "other")});
  auto tools = get("docs").tools;
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "a");
  EXPECT_EQ(tools[0].exposed_name, "mcp__docs__same");
  // Another tool taking the exposed name replaces the row that had it.
  record("docs", {tool("c", "same")});
  tools = get("docs").tools;
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "c");
  // Another connector's tools are not touched.
  add_row("mail");
  record("mail", {tool("x", "x")});
  // Recording replaces the tools of its own key only.
  EXPECT_EQ(get("docs").tools.size(), 1u);
}

// record_tools writes through the transaction it is handed and leaves the commit to the caller, so
// the tools can be stored or dropped together with the caller's other writes.
TEST_F(ConnectorRegistry, RecordingJoinsTheCallersTransaction) {
  add_row("docs");
  record("docs", {tool("search", "search")});
  // This list would have added fetch and removed search. Finding search alone afterwards shows
  // that both the insert and the removal were undone.
  record("docs", {tool("fetch", "fetch")}, false);  // rolled back
  const auto tools = get("docs").tools;
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "search");
}

TEST_F(ConnectorRegistry, RowsAreReadInKeyOrderAndStateChangesOnlyTheirRow) {
  // Added out of order on purpose, so that key order can't come from insertion order.
  add_row("zeta", "composio", "needs_sign_in");
  add_row("alpha", "remote_mcp", "connected");
  add_row("mid", "something-else", "added");
  auto rows = run(connectors().connector_rows());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].key, "alpha");
  // Compares the whole row, so a column read into the wrong field shows up.
  EXPECT_EQ((*rows)[2], (ConnectorRow{.key = "zeta",
                                      .name = "Row zeta",
                                      .state = "needs_sign_in",
                                      .url = "https://mcp.example.com/zeta",
                                      .broker_toolkit = "kit",
                                      .via_broker = true,
                                      .custom = true,
                                      .signed_in = true}));
  EXPECT_FALSE((*rows)[1].via_broker);  // anything but "composio" is the endpoint
  ASSERT_TRUE(run(connectors().set_connector_state("alpha", "needs_sign_in")));
  // A key with no row is no error and creates none: the count below is still 3.
  ASSERT_TRUE(run(connectors().set_connector_state("missing", "connected")));
  auto alpha = run(connectors().connector_row("alpha"));
  ASSERT_TRUE(alpha && *alpha);
  EXPECT_EQ((*alpha)->state, "needs_sign_in");
  EXPECT_EQ(count("SELECT COUNT(*) FROM connectors"), 3);
  // The read itself succeeds, and the optional inside it is empty. The outer result is for
  // failures, the inner one for a missing row.
  EXPECT_FALSE(*run(connectors().connector_row("missing")));
}

// Catalog connectors can be read before any row exists for them. The state is worked out on each
// read from the stored credential, the pending flow and the row, so the steps below change one of
// these at a time.
TEST_F(ConnectorRegistry, StatesOfACatalogConnector) {
  // Gmail goes through the broker: it needs the broker key until one is stored.
  EXPECT_EQ(get("gmail").state, ConnectorState::needs_broker_key);
  EXPECT_EQ(get("gmail").via, ConnectorVia::composio);
  // A broker connector shows no endpoint of its own.
  EXPECT_EQ(get("gmail").url, std::nullopt);
  EXPECT_EQ(get("notion").state, ConnectorState::available);
  EXPECT_EQ(get("notion").url, "https://mcp.notion.com/mcp");
  // Storing the key is enough: no row is written for gmail, yet its next read says available.
  ASSERT_TRUE(run(engine_->credentials().set_credential("composio", "ck-test")));
  EXPECT_EQ(get("gmail").state, ConnectorState::available);

  // A pending flow shows first, then the row's state.
  tarn_test::sql(data(),
                 "INSERT INTO connectors (key, name, via, state, created_at_ms, updated_at_ms) VALUES "
                 "('notion', 'Notion', 'remote_mcp', 'needs_sign_in', 1, 1)");
  EXPECT_EQ(get("notion").state, ConnectorState::needs_sign_in);
  // The row is left as it was while the flow is pending; the connecting state and flow_id come
  // from the flow.
  auto [id, token] = connectors().new_flow("notion", std::nullopt);
  EXPECT_EQ(get("notion").state, ConnectorState::connecting);
  EXPECT_EQ(get("notion").flow_id, id);
  connectors().end_flow(id, {});
  EXPECT_EQ(get("notion").flow_id, std::nullopt);
  // With the flow gone the row's own state shows again, unchanged by the flow.
  EXPECT_EQ(get("notion").state, ConnectorState::needs_sign_in);

  // A well-formed key found nowhere is NotFound, while "Bad Key" fails the key rule and gets a
  // message of its own.
  const auto missing = run(connectors().connector_get("nothing-here"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().message, "no plugin named nothing-here");
  EXPECT_EQ(run(connectors().connector_get("Bad Key")).error().message, "invalid plugin key");
}

TEST_F(ConnectorRegistry, ApproveChangesNothingWhenANameIsUnknown) {
  add_row("docs");
  record("docs", {tool("search", "search")});
  // The known name comes first, so approving one by one would have stored it before reaching
  // "nope".
  auto r = run(connectors().connectors_approve(ConnectorApproveRequest{"docs", {"search", "nope"}, true}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::NotFound);
  EXPECT_EQ(r.error().message, "docs has no tool nope (refresh the plugin first)");
  // Still new: one unknown name leaves the whole request without effect.
  EXPECT_EQ(states("docs")["search"], McpToolState::new_);
}

}  // namespace
}  // namespace registry_test
