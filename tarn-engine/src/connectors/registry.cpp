// The registry: the catalog joined with the `connectors` rows, the tools each
// connector last reported with the approvals pinned to their digests, and the
// record the person sees of each connector; a connector's state is derived on
// every read.

#include "tarn-engine/src/connectors/registry.hpp"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <set>

#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/connectors/notes.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/credentials/secrets.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp/names.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"

namespace tarn_engine::connectors {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::ConnectorInfo;
using tarn_domain::api::ConnectorListResponse;
using tarn_domain::api::ConnectorState;
using tarn_domain::api::ConnectorToolInfo;
using tarn_domain::api::ConnectorVia;
using tarn_domain::api::CredentialState;
using tarn_domain::api::McpToolState;

namespace {

constexpr std::string_view BROKER_PROVIDER = "composio";
constexpr std::string_view CUSTOM_PERMISSION =
    "Access what the server's own sign-in page grants, if it asks for one";

struct StoredRow {
  std::string key;
  std::string name;
  std::string via;
  std::optional<std::string> url;
  bool custom = false;
  bool signed_in = false;
  std::optional<std::string> broker_toolkit;
  std::optional<std::string> broker_account;
  std::string state;
};
TARN_ROW(StoredRow, key, name, via, url, custom, signed_in, broker_toolkit, broker_account, state);

struct ToolRow {
  std::string name;
  std::string exposed;
  std::optional<std::string> title;
  std::optional<std::string> description;
  bool read_only = false;
  std::string schema_digest;
  std::optional<std::string> approved_digest;
};
TARN_ROW(ToolRow, name, exposed, title, description, read_only, schema_digest, approved_digest);

Result<std::vector<ConnectorRow>> read_rows(Connection& c) {
  auto stored = TRY(c.rows<StoredRow>(
      "SELECT key, name, via, url, custom, signed_in, broker_toolkit, broker_account, state FROM connectors "
      "ORDER BY key"));
  std::vector<ConnectorRow> out;
  out.reserve(stored.size());
  for (auto& s : stored)
    out.push_back(ConnectorRow{.key = std::move(s.key),
                               .name = std::move(s.name),
                               .state = std::move(s.state),
                               .url = std::move(s.url),
                               .broker_toolkit = std::move(s.broker_toolkit),
                               .broker_account = std::move(s.broker_account),
                               .via_broker = s.via == BROKER_PROVIDER,
                               .custom = s.custom,
                               .signed_in = s.signed_in});
  return out;
}

Result<void> write_tools(Connection& c, const std::string& key, const std::vector<ToolRecord>& records,
                         std::int64_t now) {
  std::set<std::string_view> exposed_taken, names_taken;
  for (const auto& r : records) {
    if (exposed_taken.contains(r.exposed) || names_taken.contains(r.name)) continue;
    exposed_taken.insert(r.exposed);
    names_taken.insert(r.name);
    TRY(c.execute("DELETE FROM connector_tools WHERE connector = ? AND exposed = ? AND name != ?", key,
                  r.exposed, r.name));
    TRY(c.execute(
        "INSERT INTO connector_tools (connector, name, exposed, title, description, input_schema, read_only, "
        "schema_digest, seen_at_ms)\n"
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
        "ON CONFLICT(connector, name) DO UPDATE SET exposed = excluded.exposed, title = excluded.title,\n"
        "description = excluded.description, input_schema = excluded.input_schema, read_only = "
        "excluded.read_only,\n"
        "schema_digest = excluded.schema_digest, seen_at_ms = excluded.seen_at_ms",
        key, r.name, r.exposed, r.title, r.description, r.input_schema, std::int64_t{r.read_only},
        r.schema_digest, now));
  }
  const auto stored =
      TRY(c.query_column<std::string>("SELECT name FROM connector_tools WHERE connector = ?", key));
  for (const auto& name : stored)
    if (!names_taken.contains(name))
      TRY(c.execute("DELETE FROM connector_tools WHERE connector = ? AND name = ?", key, name));
  return ok();
}

// The upper-case form of the name's first character; "M" for an empty name.
std::string mark_of(std::string_view name) {
  if (name.empty()) return "M";
  std::size_t end = 1;
  while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) ++end;
  auto first = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(end)));
  std::string out;
  first.toUpper().toUTF8String(out);
  return out;
}

EngineError invalid_key() { return EngineError::invalid("invalid plugin key"); }

}  // namespace

Connectors::Connectors(Engine& engine)
    : engine_(engine),
      broker_(engine, [](composio::BrokerError e) { return broker_error(static_cast<unsigned>(e)); }) {
  // The tests' own broker; honoured only under the smoke and scripted profiles.
  if (auto base = util::test_knob("TARN_TEST_BROKER_URL")) broker_.set_base_url(*base);
}

asio::awaitable<Result<void>> Connectors::connector_connected(Connected row, std::vector<ToolRecord> tools) {
  auto begun = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(begun));
  auto upsert = [](Connection& c, const Connected& r, std::int64_t now) -> Result<void> {
    std::optional<std::string> toolkit, account;
    if (r.broker) {
      toolkit = r.broker->first;
      account = r.broker->second;
    }
    TRY(c.execute(
        "INSERT INTO connectors (key, name, via, url, custom, signed_in, broker_toolkit, broker_account, "
        "state, created_at_ms, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'connected', ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET name = excluded.name, via = excluded.via, url = excluded.url, "
        "signed_in = excluded.signed_in, broker_toolkit = excluded.broker_toolkit, "
        "broker_account = excluded.broker_account, state = 'connected', "
        "updated_at_ms = excluded.updated_at_ms",
        r.key, r.name, std::string(r.via_broker ? "composio" : "remote_mcp"), r.url, std::int64_t{r.custom},
        std::int64_t{r.signed_in}, toolkit, account, now, now));
    return ok();
  };
  auto upserting = tx.run(upsert, row, util::now_ms());
  auto upserted = co_await std::move(upserting);
  CO_TRY(std::move(upserted));
  auto writing = record_tools(tx, row.key, std::move(tools));
  auto written = co_await std::move(writing);
  CO_TRY(std::move(written));
  auto committing = tx.commit();
  co_return co_await std::move(committing);
}

asio::awaitable<std::optional<std::string>> Connectors::plugin_notes(std::string key,
                                                                     std::optional<std::string> url) {
  auto reading = runtime::run_blocking(
      [](const std::filesystem::path& dir, const std::string& key, const std::optional<std::string>& url) {
        return connectors::plugin_notes(dir, key, url ? std::optional<std::string_view>(*url) : std::nullopt);
      },
      engine_.storage().data_dir(), std::move(key), std::move(url));
  co_return co_await std::move(reading);
}

asio::awaitable<void> Connectors::keep_plugin_notes(std::string key, std::string url) {
  auto writing = runtime::run_blocking(
      [](const std::filesystem::path& dir, const std::string& key, const std::string& url) {
        connectors::keep_plugin_notes(dir, key, url);
        return true;
      },
      engine_.storage().data_dir(), std::move(key), std::move(url));
  co_await std::move(writing);
}

asio::awaitable<Result<std::vector<ConnectorRow>>> Connectors::connector_rows() {
  co_return co_await engine_.storage().read(read_rows);
}

asio::awaitable<Result<std::optional<ConnectorRow>>> Connectors::connector_row(std::string key) {
  auto rows_r = co_await connector_rows();
  auto rows = CO_TRY(std::move(rows_r));
  for (auto& row : rows)
    if (row.key == key) co_return std::move(row);
  co_return std::nullopt;
}

asio::awaitable<Result<void>> Connectors::set_connector_state(std::string key, std::string state) {
  auto update = [](Connection& c, const std::string& key, const std::string& state,
                   std::int64_t now) -> Result<void> {
    TRY(c.execute("UPDATE connectors SET state = ?, updated_at_ms = ? WHERE key = ?", state, now, key));
    return ok();
  };
  co_return co_await engine_.storage().read(update, std::move(key), std::move(state), util::now_ms());
}

asio::awaitable<Result<void>> Connectors::record_tools(storage::Transaction& tx, std::string key,
                                                       std::vector<ToolRecord> records) {
  co_return co_await tx.run(write_tools, std::move(key), std::move(records), util::now_ms());
}

asio::awaitable<CredentialState> Connectors::broker_state() {
  auto signing = engine_.cloud().cloud_signed_in();
  auto signed_in = co_await std::move(signing);
  if (signed_in && *signed_in) co_return CredentialState::stored;
  auto probing = engine_.credentials().probe(std::string(BROKER_PROVIDER), false);
  const auto probe = co_await std::move(probing);
  co_return probe.state_value().value_or(CredentialState::stored);
}

asio::awaitable<Result<ConnectorInfo>> Connectors::connector_info(const catalog::MarketplaceEntry* entry,
                                                                  std::optional<ConnectorRow> row,
                                                                  CredentialState broker) {
  ConnectorInfo out;
  out.key = entry ? catalog::server_key(entry->name) : row->key;
  out.name = entry ? std::string(entry->name) : row->name;
  // A connector not yet connected goes the way its catalog entry prefers.
  const bool via_broker =
      (!row || row->state == "added") ? entry && catalog::prefers_broker(*entry) : row->via_broker;
  out.via = via_broker ? ConnectorVia::composio : ConnectorVia::remote_mcp;
  out.flow_id = pending_flow(out.key);
  if (out.flow_id)
    out.state = ConnectorState::connecting;
  else if (row && row->state == "needs_sign_in")
    out.state = ConnectorState::needs_sign_in;
  else if (row && row->state == "connected")
    out.state = ConnectorState::connected;
  else if (via_broker && broker != CredentialState::stored)
    out.state = ConnectorState::needs_broker_key;
  else
    out.state = ConnectorState::available;
  if (!via_broker) {
    if (row && row->url)
      out.url = row->url;
    else if (entry && entry->url)
      out.url = std::string(*entry->url);
  }

  auto tools_read = [](Connection& c, const std::string& key) {
    return c.rows<ToolRow>(
        "SELECT name, exposed, title, description, read_only, schema_digest, approved_digest FROM "
        "connector_tools\n"
        "WHERE connector = ? ORDER BY exposed",
        key);
  };
  auto tools_r = co_await engine_.storage().read(tools_read, out.key);
  auto tools = CO_TRY(std::move(tools_r));
  for (auto& t : tools) {
    const McpToolState state = !t.approved_digest                      ? McpToolState::new_
                               : *t.approved_digest == t.schema_digest ? McpToolState::approved
                                                                       : McpToolState::changed;
    out.tools.push_back(ConnectorToolInfo{.name = std::move(t.name),
                                          .exposed_name = mcp::exposed_name(out.key, t.exposed),
                                          .title = std::move(t.title),
                                          .description = std::move(t.description),
                                          .read_only = t.read_only,
                                          .state = state});
  }

  if (entry) {
    out.category = std::string(entry->category);
    out.description = std::string(entry->description);
    out.mark = std::string(entry->mark);
    out.logo = std::string(entry->logo);
    out.website = std::string(entry->website);
    out.requires_auth = entry->requires_auth;
    out.permissions = catalog::permissions(*entry);
    if (row && row->broker_toolkit)
      out.toolkit = row->broker_toolkit;
    else if (entry->toolkit)
      out.toolkit = std::string(*entry->toolkit);
  } else {
    out.custom = row->custom;
    out.description = row->custom ? "Custom remote MCP server" : "Connected through Composio";
    out.mark = mark_of(row->name);
    out.requires_auth = true;
    out.permissions = {std::string(CUSTOM_PERMISSION)};
    out.toolkit = row->broker_toolkit;
  }
  co_return out;
}

asio::awaitable<Result<ConnectorInfo>> Connectors::connector_get(std::string key) {
  if (!valid_key(key)) co_return std::unexpected(invalid_key());
  const auto broker = co_await broker_state();
  auto row_r = co_await connector_row(key);
  auto row = CO_TRY(std::move(row_r));
  const auto* entry = catalog::entry(key);
  if (!entry && !row)
    co_return std::unexpected(EngineError::not_found(fmt::format("no plugin named {}", key)));
  co_return co_await connector_info(entry, std::move(row), broker);
}

asio::awaitable<Result<ConnectorListResponse>> Connectors::connectors_list() {
  prune_flows();
  ConnectorListResponse out{.broker_key = co_await broker_state()};
  auto rows_r = co_await connector_rows();
  auto rows = CO_TRY(std::move(rows_r));
  for (const auto& e : catalog::entries()) {
    const std::string key = catalog::server_key(e.name);
    std::optional<ConnectorRow> row;
    for (const auto& r : rows)
      if (r.key == key) row = r;
    auto info = co_await connector_info(&e, std::move(row), out.broker_key);
    out.connectors.push_back(CO_TRY(std::move(info)));
  }
  for (auto& r : rows) {
    if (!r.custom && catalog::entry(r.key)) continue;
    auto info = co_await connector_info(nullptr, std::move(r), out.broker_key);
    out.connectors.push_back(CO_TRY(std::move(info)));
  }
  co_return out;
}

// --- sign-in flows

std::pair<std::string, CancellationToken> Connectors::new_flow(std::string key,
                                                               std::optional<std::string> authorization_url) {
  return flows_.new_flow(std::move(key), std::move(authorization_url), FlowClock::now());
}

Result<tarn_domain::api::ConnectorFlowInfo> Connectors::flow_info(std::string_view id) const {
  return flows_.flow_info(id);
}

void Connectors::end_flow(std::string_view id, const Result<void>& outcome) {
  flows_.end_flow(id, outcome, FlowClock::now());
}

void Connectors::prune_flows() { flows_.prune_flows(FlowClock::now()); }

std::optional<std::string> Connectors::pending_flow(std::string_view key) const {
  return flows_.pending_flow(key);
}

void Connectors::cancel_flows_of(std::string_view key) { flows_.cancel_flows_of(key, FlowClock::now()); }

void Connectors::connectors_shutdown() { flows_.cancel_all(); }

}  // namespace tarn_engine::connectors
