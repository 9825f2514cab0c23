// The registry: servers the person added, the tools each last reported with
// their schema digests, and the digest the person approved of each; a tool's
// state is derived on every read.

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "domain/json/value.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp/internal.hpp"
#include "tarn-engine/src/mcp/mcp.hpp"
#include "tarn-engine/src/mcp/names.hpp"
#include "tarn-engine/src/sandbox/docker/connection.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::mcp {

namespace asio = boost::asio;
using error::EngineError;
using nlohmann::json;
using storage::Connection;
using tarn_domain::api::McpAddRequest;
using tarn_domain::api::McpListResponse;
using tarn_domain::api::McpServerInfo;
using tarn_domain::api::McpToolInfo;
using tarn_domain::api::McpToolState;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

// Docker, handshake and listing failures go through here, so callers see one code and may retry
// them after a pause.
EngineError unavailable(std::string message) {
  return EngineError(ErrorCode::SandboxUnavailable, RetryClass::AFTER_BACKOFF, std::move(message));
}

namespace {

// One tool as mcp_server_info reads it. approved_digest is empty until the tool is approved, and
// the state is worked out by comparing the two digests.
struct ToolRow {
  std::string name;
  std::optional<std::string> description;
  std::string schema_digest;
  std::optional<std::string> approved_digest;
};
TARN_ROW(ToolRow, name, description, schema_digest, approved_digest);

// True when a blank stands anywhere in the text, not only when the text is all blanks.
bool is_space(std::string_view image) {
  // ASCII blanks, then the Unicode white-space characters in UTF-8.
  for (unsigned char c : image)
    if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') return true;
  // A plain byte search is enough: each sequence begins with a UTF-8 lead byte, so in valid text
  // it can't match from the middle of another character.
  static constexpr std::string_view UNICODE_SPACES[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto s : UNICODE_SPACES)
    if (image.find(s) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// A stored command that does not read as an array of strings is no command.
std::vector<std::string> parse_command(std::string_view text) {
  auto value = tarn_domain::json::read_value(text);
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& e : *value) {
    // One element that is no string discards the words already collected: ["a", 1] gives an empty
    // command, not "a".
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Checks the request before it opens a write transaction, so a bad one never takes the writer.
// Adding the same definition twice succeeds, while the same name with another image or command is
// a conflict. An existing server is never overwritten here.
asio::awaitable<Result<McpServerInfo>> Mcp::mcp_add(McpAddRequest request) {
  if (!valid_server_name(request.name))
    co_return std::unexpected(
        EngineError::invalid("server name must be 1-32 characters of a-z, 0-9 and single dashes"));
  if (request.image.empty() || request.image.size() > 200 || is_space(request.image))
    co_return std::unexpected(EngineError::invalid("invalid image name"));
  // Limits the number of words to 1-16 and each word to 8192 bytes. An empty word passes; an empty
  // list doesn't.
  bool command_ok = !request.command.empty() && request.command.size() <= 16;
  for (const auto& word : request.command) command_ok = command_ok && word.size() <= 8192;
  if (!command_ok)
    co_return std::unexpected(EngineError::invalid("the command needs 1-16 arguments of at most 8 KiB"));
  // The command is kept as compact JSON text, so equal word lists give equal text and the
  // comparison with the stored row below can be a plain string comparison.
  std::string command = compact_text(json(request.command));

  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  // The look-up and the insert run in the same write transaction, so the answer of the first still
  // holds when the second runs.
  auto add = [](Connection& c, const std::string& name, const std::string& image, const std::string& command,
                std::int64_t now) -> Result<void> {
    auto row = TRY(c.row<ServerRow>("SELECT image, command FROM mcp_servers WHERE name = ?", name));
    if (row) {
      // A repeat changes nothing: the row keeps its first creation time, and the tools and
      // approvals stored for the server stay as they are.
      if (row->image == image && row->command == command) return ok();
      return std::unexpected(
          EngineError(ErrorCode::CommandConflict, RetryClass::NEVER,
                      fmt::format("a server named {} already exists with another definition", name)));
    }
    TRY(c.execute("INSERT INTO mcp_servers (name, image, command, created_at_ms) VALUES (?, ?, ?, ?)", name,
                  image, command, now));
    return ok();
  };
  auto added = co_await tx.run(add, request.name, request.image, command, util::now_ms());
  CO_TRY(std::move(added));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  // The answer is read back after the commit, so for a repeated add it also lists the tools
  // recorded earlier.
  co_return co_await mcp_server_info(std::move(request.name));
}

// Makes sure the reference image exists, then registers it through mcp_add like any other server.
// Calling it again is harmless while the stored definition is the same, because mcp_add accepts an
// identical repeat.
asio::awaitable<Result<McpServerInfo>> Mcp::mcp_install_reference() {
  auto docker_r = co_await engine_.docker().sandbox();
  auto docker = CO_TRY(std::move(docker_r));
  auto looking = docker->local_image(std::string(REFERENCE_IMAGE));
  // The build is skipped when the image is found locally. A failed build returns before anything
  // is registered, so no server row points to an image that could not be made.
  if (!co_await std::move(looking)) {
    auto building = docker->build_image(std::string(REFERENCE_IMAGE), std::string(REFERENCE_DOCKERFILE));
    auto built = co_await std::move(building);
    if (!built) co_return std::unexpected(unavailable(std::move(built.error())));
  }
  McpAddRequest reference{.name = std::string(REFERENCE_NAME),
                          .image = std::string(REFERENCE_IMAGE),
                          .command = {"mcp-server-everything", "stdio"}};
  co_return co_await mcp_add(std::move(reference));
}

// Reads the names first and then each server by itself through mcp_server_info, in name order. The
// first error ends the whole call; no partial list is returned.
asio::awaitable<Result<McpListResponse>> Mcp::mcp_list() {
  auto names_read = [](Connection& c) {
    return c.query_column<std::string>("SELECT name FROM mcp_servers ORDER BY name");
  };
  auto names_r = co_await engine_.storage().read(names_read);
  auto names = CO_TRY(std::move(names_r));
  McpListResponse out;
  for (auto& name : names) {
    auto info = co_await mcp_server_info(std::move(name));
    out.servers.push_back(CO_TRY(std::move(info)));
  }
  co_return out;
}

asio::awaitable<Result<McpServerInfo>> Mcp::mcp_approve(std::string name, std::string tool) {
  auto approve = [](Connection& c, const std::string& name, const std::string& tool) {
    return c.execute("UPDATE mcp_tools SET approved_digest = schema_digest WHERE server = ? AND name = ?",
                     name, tool);
  };
  auto changed_r = co_await engine_.storage().read(approve, name, tool);
  const auto changed = CO_TRY(std::move(changed_r));
  // No row matched, which covers an unknown server as well as a tool that the server's last
  // recorded listing didn't have.
  if (changed == 0)
    co_return std::unexpected(
        EngineError::not_found(fmt::format("{} has no tool {} (refresh the server first)", name, tool)));
  co_return co_await mcp_server_info(std::move(name));
}

// The common answer of add, approve, refresh and list. It reads the server row first, so an
// unknown server gives a not-found error, while a known one without recorded tools gives an empty
// tool list.
asio::awaitable<Result<McpServerInfo>> Mcp::mcp_server_info(std::string name) {
  auto server_read = [](Connection& c, const std::string& name) {
    return c.row<ServerRow>("SELECT image, command FROM mcp_servers WHERE name = ?", name);
  };
  auto server_r = co_await engine_.storage().read(server_read, name);
  auto server = CO_TRY(std::move(server_r));
  if (!server) co_return std::unexpected(EngineError::not_found(fmt::format("no MCP server named {}", name)));
  auto tools_read = [](Connection& c, const std::string& name) {
    return c.rows<ToolRow>(
        "SELECT name, description, schema_digest, approved_digest FROM mcp_tools WHERE server = ? ORDER BY "
        "name",
        name);
  };
  auto tools_r = co_await engine_.storage().read(tools_read, name);
  auto tools = CO_TRY(std::move(tools_r));
  McpServerInfo out{
      .name = std::move(name), .image = std::move(server->image), .command = parse_command(server->command)};
  for (auto& t : tools) {
    // Without an approved digest the tool is new. With d1 approved and d1 recorded it is approved;
    // once a refresh records d2 it reads as changed, and if a later one records d1 again it is
    // approved again without a further step.
    const McpToolState state = !t.approved_digest                      ? McpToolState::new_
                               : *t.approved_digest == t.schema_digest ? McpToolState::approved
                                                                       : McpToolState::changed;
    out.tools.push_back(McpToolInfo{.name = std::move(t.name),
                                    .description = std::move(t.description),
                                    .state = state,
                                    .schema_digest = std::move(t.schema_digest)});
  }
  co_return out;
}

namespace {

// A listed tool as it is stored: its description clipped, its schema as
// compact text, and the digest of both with its name.
struct StoredTool {
  std::string name;
  std::optional<std::string> description;
  std::string input_schema;
  std::string digest;
};

// None for a tool whose name breaks the naming rule. Runs on the pool: a
// listing can be megabytes.
std::optional<StoredTool> stored_tool(const json& tool) {
  if (!tool.is_object()) return std::nullopt;
  const auto name = tool.find("name");
  // The same rule that keeps the separator out of tool names, so whatever is stored can be exposed
  // and parsed back.
  if (name == tool.end() || !name->is_string() || !valid_tool_name(name->get_ref<const std::string&>()))
    return std::nullopt;
  StoredTool out{.name = name->get<std::string>()};
  const auto description = tool.find("description");
  // Clipping comes before the digest, so the digest covers exactly the description that is stored.
  // A description that is no string counts as absent.
  if (description != tool.end() && description->is_string())
    out.description = clip(description->get_ref<const std::string&>(), DESCRIPTION_LIMIT).text;
  const auto schema = tool.find("inputSchema");
  // A missing schema is stored as "{}", so the column always holds JSON text and the digest always
  // has a schema part.
  out.input_schema = compact_text(schema != tool.end() ? *schema : json::object());
  out.digest = schema_digest(out.name, out.description, out.input_schema);
  return out;
}

}  // namespace

// Computes the digest of a tool straight from a live listing, for comparison with a recorded one.
// It must clip, default and serialise exactly as stored_tool does: if only one of them changed, an
// unchanged tool would give two different digests.
std::optional<std::string> live_digest(const std::vector<json>& tools, std::string_view name) {
  for (const auto& tool : tools) {
    if (!tool.is_object()) continue;
    const auto n = tool.find("name");
    // Names are compared byte for byte and not checked against the naming rule; entries without a
    // string name are passed over.
    if (n == tool.end() || !n->is_string() || n->get_ref<const std::string&>() != name) continue;
    std::optional<std::string> description;
    const auto d = tool.find("description");
    if (d != tool.end() && d->is_string())
      description = clip(d->get_ref<const std::string&>(), DESCRIPTION_LIMIT).text;
    const auto schema = tool.find("inputSchema");
    return schema_digest(name, description, compact_text(schema != tool.end() ? *schema : json::object()));
  }
  // An empty result means the listing has no such tool, which differs from a tool whose digest has
  // changed.
  return std::nullopt;
}

// Makes the stored tools of a server match one listing: listed tools are inserted or updated, then
// stored ones that are no longer listed are deleted. Both steps share one write transaction, so
// they are committed together.
asio::awaitable<Result<void>> Mcp::mcp_record_tools(std::string server, std::vector<json> tools) {
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto record = [](Connection& c, const std::string& server, const std::vector<json>& tools,
                   std::int64_t now) -> Result<void> {
    std::set<std::string> seen;
    for (const auto& tool : tools) {
      auto t = stored_tool(tool);
      // A tool with an unusable name is skipped and doesn't fail the listing; the others are still
      // recorded.
      if (!t) continue;
      // The update leaves approved_digest alone. An unchanged tool therefore stays approved, and
      // one with a new digest keeps the old approval beside it and reads as changed. A new row
      // gets no approval here.
      TRY(c.execute(
          "INSERT INTO mcp_tools (server, name, description, input_schema, schema_digest, seen_at_ms) "
          "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (server, name) DO UPDATE SET description = "
          "excluded.description, "
          "input_schema = excluded.input_schema, schema_digest = excluded.schema_digest, "
          "seen_at_ms = excluded.seen_at_ms",
          server, t->name, t->description, t->input_schema, t->digest, now));
      seen.insert(t->name);
    }
    // Read after the upserts, so it holds the new names and the leftovers; whatever isn't in seen
    // goes. An empty listing removes all the server's tools. The approval goes with its row, so a
    // tool that returns later is new again.
    auto stored = TRY(c.query_column<std::string>("SELECT name FROM mcp_tools WHERE server = ?", server));
    for (const auto& name : stored)
      if (!seen.contains(name))
        TRY(c.execute("DELETE FROM mcp_tools WHERE server = ? AND name = ?", server, name));
    return ok();
  };
  auto recorded = co_await tx.run(record, server, std::move(tools), util::now_ms());
  CO_TRY(std::move(recorded));
  co_return co_await tx.commit();
}

namespace {

// What a tool definition for the model needs; the digests stay in the query, which does the
// comparison itself.
struct DefinitionRow {
  std::string name;
  std::optional<std::string> description;
  std::string input_schema;
};
TARN_ROW(DefinitionRow, name, description, input_schema);

}  // namespace

// Builds the definitions offered to the model for the given servers, in the order of the names
// passed and by tool name within each server. A name passed twice yields its tools twice. One
// unknown server fails the whole call.
asio::awaitable<Result<std::vector<json>>> Mcp::mcp_tool_definitions(std::vector<std::string> names) {
  auto read = [](Connection& c, const std::vector<std::string>& names) -> Result<std::vector<json>> {
    std::vector<json> out;
    for (const auto& name : names) {
      // Checked apart from the tools, so that an unknown server is an error while a known one
      // without approved tools simply adds nothing.
      auto known = TRY(c.query_optional<std::string>("SELECT name FROM mcp_servers WHERE name = ?", name));
      if (!known) return std::unexpected(EngineError::not_found(fmt::format("no MCP server named {}", name)));
      // In SQL a comparison with NULL is not true, so this one condition leaves out both tools
      // never approved and tools changed since their approval.
      auto rows = TRY(c.rows<DefinitionRow>(
          "SELECT name, description, input_schema FROM mcp_tools WHERE server = ? AND approved_digest = "
          "schema_digest ORDER BY name",
          name));
      for (auto& row : rows) {
        // The portable form is made only here, on the way to the model. The stored text stays as
        // the server gave it, and that is the text the digest covers.
        auto schema = tarn_domain::json::read_value(row.input_schema);
        // The exposed name carries the server with the tool, so parse_exposed_name can find both
        // again from a call. The description always begins with a note on where the tool comes
        // from, even if the server gave none.
        out.push_back(
            {{"type", "function"},
             {"function",
              {{"name", exposed_name(name, row.name)},
               {"description",
                fmt::format(
                    "[External tool from MCP server `{}`; it sees the task's files read-only and has no "
                    "network.] {}",
                    name, row.description.value_or(""))},
               {"parameters", schema ? portable_schema(std::move(*schema)) : json(nullptr)}}}});
      }
    }
    return out;
  };
  co_return co_await engine_.storage().read(read, std::move(names));
}

}  // namespace tarn_engine::mcp
