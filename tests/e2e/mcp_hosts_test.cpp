// Configured MCP servers through the real tarn-core: the stored document and
// the management methods' checks, refresh of a local command (the scripted
// server of tests/support/mcp) with its standard error in the logs, and the
// damaged document that survives the next save, and the reference servers
// (everything, filesystem) refreshed as real stdio commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_e2e.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/mcp/reference_servers.hpp"

namespace mcp_hosts_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace tarn_test::agent_e2e;

std::string scripted_path() {
  return (tarn_test::source_dir() / "tests/support/mcp/scripted_mcp.py").string();
}

class McpHostsE2e : public AgentE2e {
 protected:
  McpHostsE2e() : AgentE2e("mcp-hosts-e2e") {}
  json save(json body) { return core_->ok("mcp_hosts.save", std::move(body)); }
  json err(std::string_view method, json body) {
    json r = core_->call(method, std::move(body));
    EXPECT_EQ(r["ok"], false) << r.dump();
    return r["error"];
  }
  // A stdio server running the scripted server in `mode`.
  json scripted(const std::string& name, const std::string& mode, json extra = json::object()) {
    json body = {
        {"name", name}, {"transport", "stdio"}, {"command", "python3"}, {"args", {scripted_path(), mode}}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return save(body);
  }
  std::string stored() { return column("SELECT value FROM meta WHERE key = 'mcp.hosts.v1'"); }
};

TEST_F(McpHostsE2e, SaveChecksAndTheStoredForm) {
  EXPECT_EQ(core_->ok("mcp_hosts.list", nullptr), json({{"servers", json::array()}}));
  json saved = save({{"name", "files"},
                     {"transport", "stdio"},
                     {"command", "  npx  "},
                     {"args", {"-y"}},
                     {"startup_timeout_ms", 500},
                     {"cwd", "  "}});
  EXPECT_EQ(saved["command"], "npx");
  EXPECT_EQ(saved["startup_timeout_ms"], 1000);
  EXPECT_EQ(saved["tool_timeout_ms"], 600000);
  EXPECT_EQ(saved["cwd"], nullptr);
  EXPECT_EQ(saved["status"], "stopped");
  EXPECT_EQ(saved["status_detail"], nullptr);
  EXPECT_EQ(saved["tools"], json::array());
  EXPECT_EQ(stored(),
            R"({"servers":[{"name":"files","transport":"stdio","enabled":true,"command":"npx","args":["-y"],)"
            R"("env":[],"env_passthrough":[],"cwd":null,"url":null,"headers":[],"bearer_token_env_var":null,)"
            R"("startup_timeout_ms":1000,"tool_timeout_ms":600000,"tools":[],"always":[]}]})");

  struct Case {
    json body;
    std::string code, message;
  } cases[] = {
      {{{"name", "Files"}, {"transport", "stdio"}, {"command", "x"}},
       "INVALID_REQUEST",
       "server name must be 1-32 characters of a-z, 0-9 and single dashes"},
      {{{"name", "a"}, {"transport", "stdio"}, {"command", "   "}},
       "INVALID_REQUEST",
       "enter a command to launch"},
      {{{"name", "a"}, {"transport", "stdio"}, {"command", std::string(8193, 'x')}},
       "INVALID_REQUEST",
       "enter a command to launch"},
      {{{"name", "a"}, {"transport", "http"}, {"url", "ftp://x"}},
       "INVALID_REQUEST",
       "the URL must start with http:// or https://"},
      {{{"name", "a"}, {"transport", "http"}, {"url", "  "}}, "INVALID_REQUEST", "enter the server URL"},
      {{{"name", "a"},
        {"transport", "stdio"},
        {"command", "x"},
        {"args", json(std::vector<std::string>(65, "a"))}},
       "INVALID_REQUEST",
       "too many or too long arguments"},
      {{{"name", "a"}, {"transport", "stdio"}, {"command", "x"}, {"env", {{{"key", "  "}, {"value", "v"}}}}},
       "INVALID_REQUEST",
       "an environment variable needs a key"},
      {{{"name", "files"}, {"transport", "stdio"}, {"command", "x"}},
       "COMMAND_CONFLICT",
       "a server named files already exists"},
      {{{"name", "b"}, {"transport", "stdio"}, {"command", "x"}, {"original_name", "nope"}},
       "NOT_FOUND",
       "no MCP server named nope"},
      {{{"name", "files"}, {"transport", "http"}, {"url", "http://x"}, {"original_name", "files"}},
       "INVALID_REQUEST",
       "the transport cannot be changed; remove the server and add it again"},
  };
  for (const auto& c : cases) {
    json e = err("mcp_hosts.save", c.body);
    EXPECT_EQ(e["code"], c.code) << c.body.dump();
    EXPECT_EQ(e["message"], c.message) << c.body.dump();
  }
  // A stdio server keeps an address it was given; a header with an empty key is saved.
  json kept = save({{"name", "kept"},
                    {"transport", "stdio"},
                    {"command", "x"},
                    {"url", " ftp://x "},
                    {"headers", json::array({json::array({"", "v"})})}});
  EXPECT_EQ(kept["url"], "ftp://x");
  EXPECT_EQ(kept["headers"], json({{{"key", ""}, {"value", "v"}}}));

  // 32 servers: a new one is refused, an edit is not.
  for (int i = 0; i < 30; ++i)
    save({{"name", "s" + std::to_string(i)}, {"transport", "stdio"}, {"command", "x"}});
  json full = err("mcp_hosts.save", {{"name", "one-more"}, {"transport", "stdio"}, {"command", "x"}});
  EXPECT_EQ(full["message"], "too many MCP servers");
  save({{"name", "s0"}, {"transport", "stdio"}, {"command", "y"}, {"original_name", "s0"}});

  // Removal: a name not stored is NOT_FOUND; a stored one goes, the token store that cannot open ignored.
  EXPECT_EQ(err("mcp_hosts.remove", {{"name", "nope"}})["code"], "NOT_FOUND");
  EXPECT_EQ(core_->ok("mcp_hosts.remove", {{"name", "s0"}}), nullptr);
  EXPECT_EQ(core_->ok("mcp_hosts.list", nullptr)["servers"].size(), 31u);
}

TEST_F(McpHostsE2e, RefreshListsToolsAndRenameKeepsThem) {
  scripted("notes", "host");
  json info = core_->ok("mcp_hosts.refresh", {{"name", "notes"}});
  EXPECT_EQ(info["status"], "connected") << info.dump();
  std::set<std::string> names;
  for (const auto& t : info["tools"]) {
    EXPECT_EQ(t["state"], "new");
    EXPECT_EQ(t["enabled"], true);
    names.insert(t["name"]);
  }
  // The tool named with "__" is not recorded.
  EXPECT_TRUE(names.contains("echo") && names.contains("env") && names.contains("ask")) << info.dump();
  EXPECT_FALSE(names.contains("read__file"));
  EXPECT_NE(stored().find(R"("name":"echo","description":"Echoes the message back")"), std::string::npos);
  EXPECT_NE(stored().find(R"("read_only":true)"), std::string::npos);
  // The server's standard error reached its log ring.
  json logs = core_->ok("mcp_hosts.logs", {{"name", "notes"}});
  EXPECT_EQ(logs["lines"].at(0), "scripted MCP server starting in mode host") << logs.dump();
  EXPECT_EQ(core_->ok("mcp_hosts.logs", {{"name", "never"}}), json({{"lines", json::array()}}));

  // Approve, switch off and on, rename: approvals and tools stay.
  core_->ok("mcp_hosts.approve", {{"name", "notes"}, {"tool", "echo"}});
  EXPECT_EQ(err("mcp_hosts.approve", {{"name", "notes"}, {"tool", "nope"}})["message"],
            "notes has no tool nope (read its tools first)");
  json off = core_->ok("mcp_hosts.set_enabled", {{"name", "notes"}, {"enabled", false}});
  EXPECT_EQ(off["status"], "stopped");
  json on = core_->ok("mcp_hosts.set_enabled", {{"name", "notes"}, {"enabled", true}});
  EXPECT_EQ(on["status"], "connected");
  json tool_off =
      core_->ok("mcp_hosts.set_tool_enabled", {{"name", "notes"}, {"tool", "env"}, {"enabled", false}});
  json renamed = scripted("memo", "host", {{"original_name", "notes"}});
  EXPECT_EQ(renamed["tools"], tool_off["tools"]);
  EXPECT_EQ(renamed["status"], "stopped");
  for (const auto& t : renamed["tools"])
    if (t["name"] == "echo") {
      EXPECT_EQ(t["state"], "approved");
    }

  // A switched-off server starts nothing; a missing command is the start's error.
  core_->ok("mcp_hosts.set_enabled", {{"name", "memo"}, {"enabled", false}});
  EXPECT_EQ(err("mcp_hosts.refresh", {{"name", "memo"}})["message"], "memo is turned off");
  save({{"name", "gone"}, {"transport", "stdio"}, {"command", "no-such-program-here"}});
  json missing = err("mcp_hosts.refresh", {{"name", "gone"}});
  EXPECT_EQ(missing["code"], "SANDBOX_UNAVAILABLE");
  EXPECT_EQ(missing["message"],
            "command not found: no-such-program-here (is it installed and on your PATH?)");
  json failed = core_->ok("mcp_hosts.list", nullptr)["servers"].back();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["status_detail"], missing["message"]);
}

// A Streamable HTTP server on loopback: "/mcp" answers the handshake as JSON
// with a session id and the tool listing as an event stream; "/locked" asks
// for sign-in.
tarn_test::HttpReply http_host(const tarn_test::HttpRequest& r) {
  if (r.target == "/locked") return {.status = 401, .headers = {{"WWW-Authenticate", "Bearer"}}};
  if (r.method == "DELETE") return {.status = 200};
  const json m = json::parse(r.body, nullptr, false);
  const std::string method = m.is_object() ? m.value("method", "") : "";
  auto answer = [&](json result) {
    return json({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}).dump();
  };
  if (method == "initialize")
    return {.headers = {{"Content-Type", "application/json"}, {"mcp-session-id", "e2e-session"}},
            .body = answer({{"protocolVersion", "2025-11-25"},
                            {"capabilities", {{"tools", json::object()}}},
                            {"serverInfo", {{"name", "e2e"}, {"version", "1"}}}})};
  if (method == "tools/list") {
    json tools = json::array({{{"name", "echo"},
                               {"description", "Echoes the message back"},
                               {"inputSchema", {{"type", "object"}}},
                               {"annotations", {{"readOnlyHint", true}}}}});
    return {.headers = {{"Content-Type", "text/event-stream"}},
            .chunks = {"data: " + answer({{"tools", tools}}) + "\n\n"}};
  }
  return {.status = 202};
}

TEST_F(McpHostsE2e, StreamableHttpServersConnectOrAskForSignIn) {
  tarn_test::HttpServer server{http_host};
  save({{"name", "web"},
        {"transport", "http"},
        {"url", server.url("/mcp")},
        {"headers", {{{"key", "X-Team"}, {"value", "blue"}}}}});
  json info = core_->ok("mcp_hosts.refresh", {{"name", "web"}});
  EXPECT_EQ(info["status"], "connected") << info.dump();
  ASSERT_EQ(info["tools"].size(), 1u) << info.dump();
  EXPECT_EQ(info["tools"][0]["name"], "echo");
  EXPECT_EQ(info["tools"][0]["state"], "new");
  EXPECT_NE(stored().find(R"("read_only":true)"), std::string::npos);
  bool listed_in_session = false;
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.headers.at("x-team"), "blue");
    if (r.body.find("tools/list") != std::string::npos)
      listed_in_session =
          r.headers.contains("mcp-session-id") && r.headers.at("mcp-session-id") == "e2e-session";
  }
  EXPECT_TRUE(listed_in_session);

  save({{"name", "locked"}, {"transport", "http"}, {"url", server.url("/locked")}});
  json e = err("mcp_hosts.refresh", {{"name", "locked"}});
  EXPECT_EQ(e["code"], "UNAUTHORIZED") << e.dump();
  EXPECT_EQ(e["message"], "This server needs sign-in.");
  json locked = core_->ok("mcp_hosts.list", nullptr)["servers"].back();
  EXPECT_EQ(locked["status"], "needs_sign_in");
  EXPECT_EQ(locked["status_detail"], "This server needs sign-in.");
  json logs = core_->ok("mcp_hosts.logs", {{"name", "locked"}});
  EXPECT_EQ(logs["lines"].back(), "the server answered 401: it needs a sign-in") << logs.dump();
}

// The reference servers' tools as they list them: each new and enabled, its
// read-only hint stored as the server gave it; their standard error logged.
TEST_F(McpHostsE2e, ReferenceServersListTheirToolsAndLogTheirStandardError) {
  std::filesystem::create_directories(tmp_ / "shared");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, bool> read_only;  // some of its tools
    std::string log_line;
  } cases[] = {
      {"everything",
       {tarn_test::reference_mcp_server("everything"), "stdio"},
       {{"echo", true},
        {"get-env", true},
        {"get-sum", true},
        {"gzip-file-as-resource", false},
        {"toggle-simulated-logging", false},
        {"trigger-elicitation-request", false}},
       "Starting default (STDIO) server..."},
      {"filesystem",
       {tarn_test::reference_mcp_server("filesystem"), (tmp_ / "shared").string()},
       {{"read_text_file", true},
        {"list_directory", true},
        {"search_files", true},
        {"write_file", false},
        {"edit_file", false},
        {"move_file", false}},
       "Secure MCP Filesystem Server running on stdio"},
  };
  for (const auto& c : cases) {
    save({{"name", c.name},
          {"transport", "stdio"},
          {"command", tarn_test::reference_node()},
          {"args", c.args}});
    json info = core_->ok("mcp_hosts.refresh", {{"name", c.name}});
    EXPECT_EQ(info["status"], "connected") << info.dump();
    std::set<std::string> listed;
    for (const auto& t : info["tools"]) {
      EXPECT_EQ(t["state"], "new") << t.dump();
      EXPECT_EQ(t["enabled"], true) << t.dump();
      listed.insert(t["name"]);
    }
    std::map<std::string, bool> hints;
    const json document = json::parse(stored());
    for (const auto& s : document["servers"])
      if (s["name"] == c.name)
        for (const auto& t : s["tools"])
          if (c.read_only.contains(t["name"])) hints[t["name"]] = t.value("read_only", false);
    EXPECT_EQ(hints, c.read_only) << c.name << " " << info.dump();
    EXPECT_GE(listed.size(), 12u) << c.name;
    // The reader copies standard error on its own; the line comes soon after.
    json lines;
    for (int i = 0; i < 400; ++i) {
      lines = core_->ok("mcp_hosts.logs", {{"name", c.name}})["lines"];
      if (std::find(lines.begin(), lines.end(), c.log_line) != lines.end()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.log_line), lines.end())
        << c.name << " " << lines.dump();
  }
}

TEST_F(McpHostsE2e, HostileServersFailTheRefreshAlone) {
  struct Case {
    std::string mode;
    json env;
    std::string message_start;
  } cases[] = {
      {"garbage", json::array(), "the MCP handshake failed: "},
      {"silent", json::array(), "no MCP handshake within 1000 ms"},
      {"flood", json::array(), "flood: listing tools failed: "},
      {"host", {{{"key", "SCRIPTED_MANY"}, {"value", "1"}}}, "host: listing tools failed: "},
  };
  for (const auto& c : cases) {
    scripted(c.mode, c.mode, {{"startup_timeout_ms", 1000}, {"env", c.env}});
    json e = err("mcp_hosts.refresh", {{"name", c.mode}});
    EXPECT_EQ(e["message"].get<std::string>().rfind(c.message_start, 0), 0u) << c.mode << " " << e.dump();
  }
  // The engine is well after all of them.
  EXPECT_EQ(core_->ok("mcp_hosts.list", nullptr)["servers"].size(), 4u);
}

TEST_F(McpHostsE2e, AnUnreadableDocumentSurvivesTheNextSave) {
  const std::string damaged = R"({"servers":[{"name":"a"}]})";
  core_->sql("INSERT INTO meta (key, value) VALUES ('mcp.hosts.v1', '" + damaged + "')");
  EXPECT_EQ(core_->ok("mcp_hosts.list", nullptr)["servers"], json::array());
  save({{"name", "b"}, {"transport", "stdio"}, {"command", "x"}});
  save({{"name", "c"}, {"transport", "stdio"}, {"command", "x"}});
  EXPECT_EQ(column("SELECT value FROM meta WHERE key = 'mcp.hosts.v1.unreadable'"), damaged);
  EXPECT_EQ(core_->ok("mcp_hosts.list", nullptr)["servers"].size(), 2u);
  // Damaged again, differently, and again the same way: each text kept once, the first unchanged.
  const std::string again = R"({"servers":[{"name":"d"}]})";
  for (int i = 0; i < 2; ++i) {
    core_->sql("UPDATE meta SET value = '" + again + "' WHERE key = 'mcp.hosts.v1'");
    save({{"name", "e" + std::to_string(i)}, {"transport", "stdio"}, {"command", "x"}});
  }
  EXPECT_EQ(column("SELECT value FROM meta WHERE key = 'mcp.hosts.v1.unreadable'"), damaged);
  EXPECT_EQ(column("SELECT group_concat(value, '|') FROM meta WHERE key LIKE 'mcp.hosts.v1.unreadable.%'"),
            again);
  EXPECT_EQ(core_->ok("mcp_hosts.list", nullptr)["servers"].size(), 1u);
}

// Every writer holds the store from load to save: overlapping saves,
// switches and approvals each land.
TEST_F(McpHostsE2e, OverlappingChangesLoseNothing) {
  scripted("notes", "host");
  core_->ok("mcp_hosts.refresh", {{"name", "notes"}});
  auto& client = core_->client;
  int sent = 0;
  for (int i = 0; i < 30; ++i) {
    client.send(
        tarn_test::request("s" + std::to_string(i), "mcp_hosts.save",
                           {{"name", "s" + std::to_string(i)}, {"transport", "stdio"}, {"command", "x"}}));
    ++sent;
  }
  for (const char* tool : {"echo", "image", "big", "secret", "oops", "broken", "slow", "env", "ask"}) {
    client.send(tarn_test::request(std::string("a-") + tool, "mcp_hosts.approve",
                                   {{"name", "notes"}, {"tool", tool}}));
    client.send(tarn_test::request(std::string("t-") + tool, "mcp_hosts.set_tool_enabled",
                                   {{"name", "notes"}, {"tool", tool}, {"enabled", false}}));
    sent += 2;
  }
  for (int got = 0; got < sent; ++got) {
    auto frame = client.read(std::chrono::seconds(30));
    ASSERT_TRUE(frame) << got;
    EXPECT_EQ((*frame)["ok"], true) << frame->dump();
  }
  const json servers = core_->ok("mcp_hosts.list", nullptr)["servers"];
  ASSERT_EQ(servers.size(), 31u);
  for (const auto& t : servers[0]["tools"]) {
    EXPECT_EQ(t["state"], "approved") << t.dump();
    EXPECT_EQ(t["enabled"], false) << t.dump();
  }
}

// A Streamable HTTP server whose handshake answer is `answer` (with the
// request's id in place of "{id}"), sent as JSON or as one event; the tool
// listing is empty and anything else accepted.
tarn_test::HttpServer::Handler answering(std::string answer, bool as_event) {
  return [answer = std::move(answer), as_event](const tarn_test::HttpRequest& r) -> tarn_test::HttpReply {
    if (r.method == "DELETE") return {.status = 200};
    const json m = json::parse(r.body, nullptr, false);
    const std::string method = m.is_object() ? m.value("method", "") : "";
    if (method == "tools/list")
      return {
          .headers = {{"Content-Type", "application/json"}},
          .body = json({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"tools", json::array()}}}}).dump()};
    if (method != "initialize") return {.status = 202};
    std::string text = answer;
    if (const auto at = text.find("{id}"); at != std::string::npos) text.replace(at, 4, m["id"].dump());
    if (!as_event) return {.headers = {{"Content-Type", "application/json"}}, .body = std::move(text)};
    return {.headers = {{"Content-Type", "text/event-stream"}}, .chunks = {"data: " + text + "\n\n"}};
  };
}

// A handshake answer with `member` among its result's members.
std::string initialize_with(const std::string& member) {
  return R"({"jsonrpc":"2.0","id":{id},"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},)"
         R"("serverInfo":{"name":"e2e","version":"1"},)" +
         member + "}}";
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The longest stall of the engine thread in a session that asked for it,
// read from the line it writes as it ends; the core is ended here.
long longest_stall_ms(Core& core, std::string& line) {
  core.client.close_stdin();
  EXPECT_EQ(core.client.wait_exit(), 0);
  const std::string err = core.client.stderr_text();
  const auto at = err.find("[tarn-core] longest stall: ");
  if (at == std::string::npos) {
    ADD_FAILURE() << err;
    return -1;
  }
  line = err.substr(at, err.find('\n', at) - at);
  return std::stol(line.substr(std::string_view("[tarn-core] longest stall: ").size()));
}

// Answers nested deeper than the reader takes, as JSON or as an event (up to
// a million levels, as a whole message or cut short): the refresh fails as a
// protocol fault of that server and the engine serves on.
TEST_F(McpHostsE2e, DeeplyNestedAnswersFailTheRefreshAlone) {
  struct Case {
    std::string name;
    std::string answer;
    bool as_event;
  } cases[] = {
      {"json", initialize_with(R"("deep":)" + nested(1'000'000)), false},
      {"unclosed", std::string(1'000'000, '['), false},
      {"event", initialize_with(R"("deep":)" + nested(100'000)), true},
      {"unclosed-event", std::string(100'000, '['), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::HttpServer server{answering(c.answer, c.as_event)};
    save({{"name", c.name}, {"transport", "http"}, {"url", server.url("/mcp")}});
    json e = err("mcp_hosts.refresh", {{"name", c.name}});
    EXPECT_EQ(e["message"], "the server's answer was not valid MCP over Streamable HTTP") << e.dump();
    EXPECT_EQ(core_->ok("core.ping", {{"nonce", c.name}})["nonce"], c.name);
  }
  EXPECT_EQ(core_->ok("mcp_hosts.list", nullptr)["servers"].size(), std::size(cases));
}

// Large handshake answers (3.8 MB of small objects, as JSON and as one event)
// connect without holding the engine thread: they are read and written on
// the blocking pool.
TEST_F(McpHostsE2e, LargeAnswersDoNotStallTheEngine) {
  core_.reset();
  core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(),
                                 Core::Env{{"TARN_TEST_STALL_REPORT", "1"}});
  std::string pad = R"("pad":[)";
  while (pad.size() < 3'800'000) pad += R"({"a":1,"b":[2]},)";
  pad.back() = ']';
  for (const bool as_event : {false, true}) {
    const std::string name = as_event ? "event" : "json";
    tarn_test::HttpServer server{answering(initialize_with(pad), as_event)};
    save({{"name", name}, {"transport", "http"}, {"url", server.url("/mcp")}});
    json info = core_->ok("mcp_hosts.refresh", {{"name", name}});
    EXPECT_EQ(info["status"], "connected") << name << " " << info.dump().substr(0, 2000);
  }
  std::string line;
  const long stall = longest_stall_ms(*core_, line);
  EXPECT_LT(stall, 50) << line;
  RecordProperty("longest_stall_ms", static_cast<int>(stall));
}

// A server that never reads its input while it sends request after request:
// the answers waiting for it are bounded, and past that its session ends as
// its fault, without stalling the engine.
TEST_F(McpHostsE2e, AServerThatReadsNothingEndsItsSession) {
  core_.reset();
  core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(),
                                 Core::Env{{"TARN_TEST_STALL_REPORT", "1"}});
  scripted("deaf", "pings", {{"startup_timeout_ms", 60'000}});
  json e = err("mcp_hosts.refresh", {{"name", "deaf"}});
  EXPECT_EQ(e["message"], "the MCP handshake failed: the server left over 4 MiB of messages unread")
      << e.dump();
  EXPECT_EQ(core_->ok("core.ping", {{"nonce", "alive"}})["nonce"], "alive");
  std::string line;
  const long stall = longest_stall_ms(*core_, line);
  EXPECT_LT(stall, 50) << line;
  RecordProperty("longest_stall_ms", static_cast<int>(stall));
}

// Finding a server's program on PATH and starting it (the wait for its exec
// report) are blocking work, done off the engine's thread.
TEST_F(McpHostsE2e, AServerIsLookedUpAndStartedOffTheEngineThread) {
  core_.reset();
  core_ = std::make_unique<Core>(tmp_ / "data", provider_.server.base_url(), docker_->path(),
                                 Core::Env{{"LD_PRELOAD", tarn_test::thread_probe_library()}});
  const fs::path bin = tmp_ / "probe-bin";
  fs::create_directories(bin);
  const fs::path program = bin / "tarn-probe-server";
  tarn_test::write_file(program, "#!/bin/sh\nexec python3 '" + scripted_path() + "' host\n");
  fs::permissions(program, fs::perms::owner_all);
  const char* host_path = std::getenv("PATH");
  save({{"name", "probe"},
        {"transport", "stdio"},
        {"command", "tarn-probe-server"},
        {"env",
         {{{"key", "PATH"}, {"value", bin.string() + ":" + (host_path ? host_path : "/usr/bin:/bin")}}}}});
  json info = core_->ok("mcp_hosts.refresh", {{"name", "probe"}});
  EXPECT_EQ(info["status"], "connected") << info.dump();
  // The lookup tells on the engine's standard error; the started child tells
  // before its exec, on the server's standard error, which is its log.
  const std::string told = core_->client.stderr_text();
  EXPECT_NE(told.find("program looked up on another thread"), std::string::npos) << told;
  EXPECT_EQ(told.find("program looked up on the main thread"), std::string::npos) << told;
  const json logs = core_->ok("mcp_hosts.logs", {{"name", "probe"}});
  const std::string lines = logs["lines"].dump();
  EXPECT_NE(lines.find("program started on another thread"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("program started on the main thread"), std::string::npos) << lines;
}

}  // namespace
}  // namespace mcp_hosts_test
