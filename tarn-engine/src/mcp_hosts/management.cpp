// The management methods: list, save, remove, approve and the two switches,
// each one load, change and save under the store lock; the tools a refresh
// lists merged into the stored server; and the record shown for a server.

#include <fmt/format.h>

#include "tarn-engine/src/connectors/connectors.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/mcp/names.hpp"
#include "tarn-engine/src/mcp_hosts/internal.hpp"
#include "tarn-engine/src/mcp_hosts/mcp_hosts.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/runtime/log.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::mcp_hosts {

namespace asio = boost::asio;
using error::EngineError;
using nlohmann::json;
using tarn_domain::api::McpHostApproveRequest;
using tarn_domain::api::McpHostEnableRequest;
using tarn_domain::api::McpHostInfo;
using tarn_domain::api::McpHostListResponse;
using tarn_domain::api::McpHostLogsResponse;
using tarn_domain::api::McpHostRef;
using tarn_domain::api::McpHostSaveRequest;
using tarn_domain::api::McpHostStatus;
using tarn_domain::api::McpHostToolEnableRequest;
using tarn_domain::api::McpHostToolInfo;
using tarn_domain::api::McpHostTransport;
using tarn_domain::api::McpKeyValue;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

// Declared outside the unnamed namespace because the call path uses it too: callable() in
// calls.cpp answers with the same error when the stored configuration lacks the server.
EngineError not_found(std::string_view name) {
  return EngineError::not_found(fmt::format("no MCP server named {}", name));
}

// Marked AFTER_BACKOFF, so the caller is told that a later retry may work, unlike the name
// conflicts of a save, which are marked NEVER.
EngineError unavailable(std::string message) {
  return EngineError(ErrorCode::SandboxUnavailable, RetryClass::AFTER_BACKOFF, std::move(message));
}

namespace {

// Returns a string of its own rather than a view, so a field can be assigned its own trimmed text,
// as check_request does with the command.
std::string trimmed(std::string_view s) { return std::string(util::trim_unicode(s)); }

bool is_blank(const std::string& s) { return trimmed(s).empty(); }

EngineError no_tool(std::string_view server, std::string_view tool) {
  return EngineError::not_found(fmt::format("{} has no tool {} (read its tools first)", server, tool));
}

// Takes the entries by value and moves each key and value out. mcp_hosts_save passes an lvalue, so
// the request is copied first and stays whole.
std::vector<Kv> to_kv(std::vector<McpKeyValue> entries) {
  std::vector<Kv> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back({std::move(e.key), std::move(e.value)});
  return out;
}

std::vector<McpKeyValue> from_kv(const std::vector<Kv>& entries) {
  std::vector<McpKeyValue> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back({e.key, e.value});
  return out;
}

// Turns a blank text into no value, so the stored server has one form of "not set". A text that is
// not blank comes back as it was given, outer spaces included.
std::optional<std::string> unless_blank(std::optional<std::string> v) {
  if (!v || is_blank(*v)) return std::nullopt;
  return v;
}

// Steps 1 to 7 of a save: the checks that need no stored document.
Result<void> check_request(McpHostSaveRequest& r, std::optional<std::string>& url) {
  auto refused = [](std::string_view why) { return std::unexpected(EngineError::invalid(std::string(why))); };
  if (!mcp::valid_server_name(r.name))
    return refused("server name must be 1-32 characters of a-z, 0-9 and single dashes");
  r.command = trimmed(r.command);
  const bool http = r.transport == McpHostTransport::http;
  if (r.url && !is_blank(*r.url)) {
    url = trimmed(*r.url);
    if (http && !url->starts_with("http://") && !url->starts_with("https://"))
      return refused("the URL must start with http:// or https://");
  } else if (http) {
    return refused("enter the server URL");
  }
  if (!http && (r.command.empty() || r.command.size() > MAX_TEXT))
    return refused("enter a command to launch");
  // The limits are inclusive: exactly MAX_LIST arguments of exactly MAX_TEXT each pass. Lengths
  // are bytes, not characters, so text outside ASCII reaches the limit sooner.
  if (r.args.size() > MAX_LIST) return refused("too many or too long arguments");
  for (const auto& a : r.args)
    if (a.size() > MAX_TEXT) return refused("too many or too long arguments");
  if (r.env.size() > MAX_LIST || r.headers.size() > MAX_LIST || r.env_passthrough.size() > MAX_LIST)
    return refused("too many environment variables or headers");
  for (const auto& e : r.env)
    if (is_blank(e.key) || e.key.size() > MAX_TEXT || e.value.size() > MAX_TEXT)
      return refused("an environment variable needs a key");
  return ok();
}

// Deletes the server's stored sign-in; a store that cannot open, or a failed
// removal, is ignored.
asio::awaitable<void> forget_sign_in(Engine& engine, std::string name) {
  if (auto store = engine.connector_store(host_credential_key(name)); store) (void)co_await store->remove();
}

using Parsed = std::shared_ptr<const std::pair<std::string, StoredConfig>>;

// The stored document as one pool job reads it: its own copy of the
// configuration, the text with what it parsed to (the cache's `seen` while
// the text is still that one; none when there is no text or it did not
// read), and the text that did not read.
struct Loaded {
  StoredConfig config;
  Parsed parsed;
  // Set only when there is a text that read_config rejected; `config` is then empty and `parsed`
  // null. save_locked needs it to put the old text aside before another takes its place.
  std::optional<std::string> unreadable;
};

// Three outcomes besides a database error: no row gives an empty configuration, a readable text
// gives its configuration, and an unreadable one gives an empty configuration with the text beside
// it. The last is not an error here, so callers that only read see no servers.
Result<Loaded> load_document(storage::Connection& c, const Parsed& seen) {
  auto raw =
      TRY(c.query_optional<std::string>("SELECT value FROM meta WHERE key = ?", std::string(HOSTS_KEY)));
  Loaded out;
  if (!raw) return out;
  // The text itself is compared, not a version or a time, so a cached parse that has gone stale is
  // never used; it only costs a new parse.
  if (seen && seen->first == *raw) {
    out.parsed = seen;
  } else if (auto read = read_config(*raw)) {
    out.parsed =
        std::make_shared<const std::pair<std::string, StoredConfig>>(std::move(*raw), std::move(*read));
  } else {
    out.unreadable = std::move(raw);
    return out;
  }
  // A copy, since `parsed` is shared with the cache and with calls in progress and must stay as it
  // is, while modify lets its change edit this one.
  out.config = out.parsed->second;
  return out;
}

// Empties the caller's `config`. The text is made before the move, and the returned pair joins
// that text to the configuration it came from, which is the form the cache holds.
Result<Parsed> save_document(storage::Connection& c, StoredConfig& config) {
  std::string text = write_config(config);
  TRY(c.execute(
      "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      std::string(HOSTS_KEY), text));
  return std::make_shared<const std::pair<std::string, StoredConfig>>(std::move(text), std::move(config));
}

}  // namespace

McpHosts::McpHosts(Engine& engine) : engine_(engine) {}
McpHosts::~McpHosts() = default;

// Does not take the store lock, so the answer is a snapshot that a change may outdate at once.
// That is why mcp_hosts_call loads again after the person has answered.
asio::awaitable<Result<StoredConfig>> McpHosts::load_hosts() {
  const Parsed seen = last_parsed();
  auto loading = engine_.storage().read(&load_document, seen);
  auto loaded_r = co_await std::move(loading);
  auto loaded = CO_TRY(std::move(loaded_r));
  // Compares pointers: load_document returns `seen` itself when the text had not changed, and then
  // there is nothing new to keep. A missing or unreadable text leaves the cache as it was.
  if (loaded.parsed && loaded.parsed != seen) keep_parsed(std::move(loaded.parsed));
  co_return std::move(loaded.config);
}

// Hands out a shared owner of a constant pair, so the caller may go on reading it after another
// parse has replaced it. May be null before the first successful load.
std::shared_ptr<const std::pair<std::string, StoredConfig>> McpHosts::last_parsed() {
  std::lock_guard lock(parsed_mu_);
  return parsed_;
}

// A slow load_hosts may put an older parse back over a newer one. That does no harm, because
// load_document and quick_row compare the stored text with the cached one before they use it.
void McpHosts::keep_parsed(std::shared_ptr<const std::pair<std::string, StoredConfig>> parsed) {
  {
    std::lock_guard lock(parsed_mu_);
    // After the swap `parsed` holds the replaced document, so letting go of it happens outside the
    // lock and last_parsed is not held up by it.
    parsed_.swap(parsed);
  }
  // The one it replaces is as large as the document.
  runtime::free_on_pool(std::move(parsed));
}

// Returns the key under which the text now stands, for the log line of save_locked. Neither write
// replaces a text that was kept earlier.
asio::awaitable<Result<std::string>> McpHosts::keep_unreadable(std::string raw) {
  // The first under the plain name, as before; a later one that differs
  // under the plain name and its digest.
  auto keeping = engine_.storage().set_meta_if_missing(std::string(UNREADABLE_KEY), raw);
  auto kept = co_await std::move(keeping);
  // The store answers with the value that stands under the key. Equal to `raw` means that this
  // text was kept, now or by an earlier save; otherwise a different text holds the plain name and
  // this one needs a key of its own.
  if (CO_TRY(std::move(kept)) == raw) co_return std::string(UNREADABLE_KEY);
  auto hashing = runtime::run_blocking([](std::string& text) { return util::digest_hex(text); }, raw);
  const std::string digest = co_await std::move(hashing);
  // The key comes from the content: the plain name, a dot and the first 16 hex digits of the
  // digest. The same damaged text met again gives the same key and adds no second copy.
  std::string key = fmt::format("{}.{}", UNREADABLE_KEY, digest.substr(0, 16));
  auto again = engine_.storage().set_meta_if_missing(key, std::move(raw));
  auto kept_again = co_await std::move(again);
  CO_TRY(std::move(kept_again));
  co_return key;
}

// The caller must hold the store lock, as modify does; nothing here takes it.
asio::awaitable<Result<Parsed>> McpHosts::save_locked(StoredConfig config,
                                                      std::optional<std::string> unreadable) {
  if (unreadable) {
    // A damaged document would be lost to the first write over it; each
    // damaged text is kept under a name of its own.
    const std::size_t bytes = unreadable->size();
    // The text is moved away here, which is why its size was taken before for the log line.
    auto keeping = keep_unreadable(std::move(*unreadable));
    auto kept = co_await std::move(keeping);
    // A failure to keep the damaged text returns here, before the save is started, so that text is
    // not given up for the new document.
    const std::string key = CO_TRY(std::move(kept));
    util::log_line(fmt::format(
        "the configured MCP servers did not read ({} bytes); their text is kept under {}", bytes, key));
  }
  auto saving = engine_.storage().read(&save_document, std::move(config));
  co_return co_await std::move(saving);
}

// The one path by which the methods here change the configuration. `change` edits a private copy
// and returns true to have it saved, false when there is nothing to save, or an error, which drops
// the copy. It must not call modify itself, since the lock is already held.
asio::awaitable<Result<std::shared_ptr<const StoredConfig>>> McpHosts::modify(
    std::function<Result<bool>(StoredConfig&)> change) {
  // Held until the coroutine returns, so the load, the change and the save are one step. Without
  // it two changes could start from the same text, and the later save would undo the earlier one.
  auto guard = co_await store_lock_.lock();
  const Parsed seen = last_parsed();
  auto loading = engine_.storage().read(&load_document, seen);
  auto loaded_r = co_await std::move(loading);
  auto loaded = CO_TRY(std::move(loaded_r));
  const bool changed = CO_TRY(change(loaded.config));
  // The change works on its own copy, so this parse is no longer needed. When the cache does not
  // share it this may be the last owner, and a large document is then freed away from this
  // coroutine.
  runtime::free_on_pool(std::move(loaded.parsed));
  // Nothing is saved and the cache is left alone. A damaged text also stays where it is, since
  // only a save puts it aside.
  if (!changed) co_return std::make_shared<const StoredConfig>(std::move(loaded.config));
  auto saving = save_locked(std::move(loaded.config), std::move(loaded.unreadable));
  auto saved_r = co_await std::move(saving);
  Parsed saved = CO_TRY(std::move(saved_r));
  // Reached only when the save succeeded, so a failed one leaves the earlier parse in the cache.
  keep_parsed(saved);
  // Points at the configuration inside the pair but shares ownership of the whole pair, so the
  // caller gets it without a copy and it outlives a later replacement in the cache.
  co_return std::shared_ptr<const StoredConfig>(saved, &saved->second);
}

// Joins what is stored with the live status, which is kept in memory only. A server with no status
// entry, such as one not started yet, shows as stopped.
McpHostInfo McpHosts::host_info(const StoredServer& s) {
  std::pair<McpHostStatus, std::optional<std::string>> status{McpHostStatus::stopped, std::nullopt};
  {
    std::lock_guard lock(status_mu_);
    if (auto it = status_.find(s.name); it != status_.end()) status = it->second;
  }
  // The stored switch wins over the live status: a server that is off shows as stopped without a
  // detail, even if its last entry was an error.
  if (!s.enabled) status = {McpHostStatus::stopped, std::nullopt};
  McpHostInfo info{.name = s.name,
                   .transport = s.is_http() ? McpHostTransport::http : McpHostTransport::stdio,
                   .enabled = s.enabled,
                   .command = s.command,
                   .args = s.args,
                   .env = from_kv(s.env),
                   .env_passthrough = s.env_passthrough,
                   .cwd = s.cwd,
                   .url = s.url,
                   .headers = from_kv(s.headers),
                   .bearer_token_env_var = s.bearer_token_env_var,
                   .startup_timeout_ms = s.startup_timeout_ms,
                   .tool_timeout_ms = s.tool_timeout_ms,
                   .status = status.first,
                   .status_detail = status.second};
  for (const auto& t : s.tools)
    info.tools.push_back(McpHostToolInfo{.name = t.name,
                                         .description = t.description,
                                         .state = tool_state(t),
                                         .schema_digest = t.schema_digest,
                                         .enabled = t.enabled});
  return info;
}

asio::awaitable<Result<McpHostInfo>> McpHosts::info_of(std::string name) {
  auto config_r = co_await load_hosts();
  auto config = CO_TRY(std::move(config_r));
  const StoredServer* s = config.find(name);
  if (!s) co_return std::unexpected(not_found(name));
  co_return host_info(*s);
}

asio::awaitable<Result<McpHostListResponse>> McpHosts::mcp_hosts_list() {
  auto config_r = co_await load_hosts();
  auto config = CO_TRY(std::move(config_r));
  McpHostListResponse out;
  // The status lock is taken anew for each server, so the statuses in one list need not be from
  // the same instant.
  for (const auto& s : config.servers) out.servers.push_back(host_info(s));
  co_return out;
}

// Adds a server when the request has no original name, otherwise edits or renames the one that
// name finds. A refused request returns before any sign-in or session is touched.
asio::awaitable<Result<McpHostInfo>> McpHosts::mcp_hosts_save(McpHostSaveRequest r) {
  std::optional<std::string> url;
  CO_TRY(check_request(r, url));
  const bool http = r.transport == McpHostTransport::http;
  // For a new server or a plain edit this equals r.name; only a rename makes the two differ, and
  // then both names are cleaned up below.
  const std::string old_name = r.original_name.value_or(r.name);
  // The address the sign-in under the old name was made for; none for a new server.
  std::optional<std::optional<std::string>> prior_url;
  // Holds references to this frame's locals, which is sound because modify is awaited here to its
  // end. It copies from the request instead of moving, as the names are needed again after the
  // save.
  auto change = [&](StoredConfig& config) -> Result<bool> {
    StoredServer* target = nullptr;
    if (!r.original_name) {
      if (config.find(r.name))
        return std::unexpected(EngineError(ErrorCode::CommandConflict, RetryClass::NEVER,
                                           fmt::format("a server named {} already exists", r.name)));
      if (config.servers.size() >= MAX_SERVERS)
        return std::unexpected(EngineError::invalid("too many MCP servers"));
    } else {
      target = config.find(*r.original_name);
      if (!target) return std::unexpected(not_found(*r.original_name));
      // Compares addresses to leave out the server being edited, so saving it under its own name
      // is no conflict. Renaming "files" to "docs" fails only if another entry is already "docs".
      for (const auto& s : config.servers)
        if (&s != target && s.name == r.name)
          return std::unexpected(EngineError(ErrorCode::CommandConflict, RetryClass::NEVER,
                                             fmt::format("a server named {} already exists", r.name)));
      if (target->is_http() != http)
        return std::unexpected(
            EngineError::invalid("the transport cannot be changed; remove the server and add it again"));
    }
    if (target) {
      // Must be read before the address is overwritten below. The outer optional tells whether
      // there was a server, the inner whether it had an address: a stdio server edited without one
      // gives a set outer and an empty inner value.
      prior_url = target->url;
    } else {
      config.servers.push_back(StoredServer{.name = r.name, .transport = http ? "http" : "stdio"});
      // Taken after the push_back, which may move the whole vector and would leave an earlier
      // pointer dangling.
      target = &config.servers.back();
    }
    // The request's fields replace the stored ones in full, so one left out is cleared, not kept.
    // `tools`, `always` and `enabled` are not assigned, so an edit keeps the tool approvals and
    // switches.
    target->name = r.name;
    target->command = r.command;
    target->args = r.args;
    target->env = to_kv(r.env);
    target->env_passthrough = r.env_passthrough;
    target->headers = to_kv(r.headers);
    target->cwd = unless_blank(r.cwd);
    target->url = url;
    target->bearer_token_env_var = unless_blank(r.bearer_token_env_var);
    target->startup_timeout_ms =
        clamp_timeout(r.startup_timeout_ms, STARTUP_DEFAULT, STARTUP_MIN, STARTUP_MAX);
    target->tool_timeout_ms = clamp_timeout(r.tool_timeout_ms, TOOL_DEFAULT, TOOL_MIN, TOOL_MAX);
    return true;
  };
  auto saving = modify(change);
  auto config_r = co_await std::move(saving);
  auto config = CO_TRY(std::move(config_r));
  // A sign-in belongs to the server it was made for: a new server, a rename
  // or another address starts without one, and none stays behind for a later
  // server of the old name.
  if (!prior_url || old_name != r.name || *prior_url != url) {
    co_await forget_sign_in(engine_, old_name);
    // After a rename from "files" to "docs" a sign-in left under "docs" goes as well, so the
    // renamed server does not pick up one that was made for something else.
    if (old_name != r.name) co_await forget_sign_in(engine_, r.name);
  }
  // Comes after the save, so a session opened from here on is set up from the new settings. A
  // rename closes both names.
  co_await close_host_server(old_name);
  if (old_name != r.name) co_await close_host_server(r.name);
  const StoredServer* saved = config->find(r.name);
  if (!saved) co_return std::unexpected(not_found(r.name));
  co_return host_info(*saved);
}

// A name that matches nothing is an error, found by comparing the size before and after, and
// nothing is saved or ended then.
asio::awaitable<Result<json>> McpHosts::mcp_hosts_remove(McpHostRef r) {
  auto change = [&](StoredConfig& config) -> Result<bool> {
    const auto before = config.servers.size();
    std::erase_if(config.servers, [&](const StoredServer& s) { return s.name == r.name; });
    if (config.servers.size() == before) return std::unexpected(not_found(r.name));
    return true;
  };
  auto removing = modify(change);
  auto removed = co_await std::move(removing);
  CO_TRY(std::move(removed));
  // The reason is worded to open the note of a call that was running: "the server was removed
  // while the tool was running; it may have acted".
  co_await end_host_server(r.name, "the server was removed");
  {
    std::lock_guard lock(status_mu_);
    status_.erase(r.name);
  }
  {
    std::lock_guard lock(rings_mu_);
    rings_.erase(r.name);
  }
  co_await forget_sign_in(engine_, r.name);
  co_return json(nullptr);
}

asio::awaitable<Result<McpHostInfo>> McpHosts::mcp_hosts_approve(McpHostApproveRequest r) {
  auto change = [&](StoredConfig& config) -> Result<bool> {
    StoredServer* s = config.find(r.name);
    if (!s) return std::unexpected(not_found(r.name));
    StoredTool* t = find_tool(*s, r.tool);
    if (!t) return std::unexpected(no_tool(r.name, r.tool));
    t->approved_digest = t->schema_digest;
    return true;
  };
  auto approving = modify(change);
  auto config_r = co_await std::move(approving);
  auto config = CO_TRY(std::move(config_r));
  // The lookup needs no null check: the change found this name, and modify returns the very
  // configuration it changed, whatever has been stored since. The two switch methods below rely on
  // the same.
  co_return host_info(*config->find(r.name));
}

asio::awaitable<Result<McpHostInfo>> McpHosts::mcp_hosts_set_enabled(McpHostEnableRequest r) {
  auto change = [&](StoredConfig& config) -> Result<bool> {
    StoredServer* s = config.find(r.name);
    if (!s) return std::unexpected(not_found(r.name));
    s->enabled = r.enabled;
    return true;
  };
  auto switching = modify(change);
  auto config_r = co_await std::move(switching);
  auto config = CO_TRY(std::move(config_r));
  // Only switching off ends sessions, and only once modify has succeeded. Switching on starts
  // nothing here.
  if (!r.enabled) co_await end_host_server(r.name, "the server was switched off");
  co_return host_info(*config->find(r.name));
}

asio::awaitable<Result<McpHostInfo>> McpHosts::mcp_hosts_set_tool_enabled(McpHostToolEnableRequest r) {
  auto change = [&](StoredConfig& config) -> Result<bool> {
    StoredServer* s = config.find(r.name);
    if (!s) return std::unexpected(not_found(r.name));
    StoredTool* t = find_tool(*s, r.tool);
    if (!t) return std::unexpected(no_tool(r.name, r.tool));
    t->enabled = r.enabled;
    return true;
  };
  auto switching = modify(change);
  auto config_r = co_await std::move(switching);
  auto config = CO_TRY(std::move(config_r));
  co_return host_info(*config->find(r.name));
}

// Brings the stored tools in line with a listing: known tools are updated in place, missing ones
// dropped and new ones appended. Stored [a, b] with a listing of b, c, b becomes [b, c]. An empty
// listing removes them all.
asio::awaitable<Result<void>> McpHosts::record_host_tools(std::string name, std::vector<json> listed) {
  auto change = [&](StoredConfig& config) -> Result<bool> {
    StoredServer* s = config.find(name);
    // The server may have been removed while its tools were being read; there is then nothing to
    // record, and that is not an error.
    if (!s) return false;
    // Leaves the stored list empty until it is put back at the end, so no return may come between
    // the two.
    std::vector<StoredTool> kept = std::move(s->tools);
    std::vector<StoredTool> added;
    std::set<std::string> seen;
    for (const auto& tool : listed) {
      if (!tool.is_object()) continue;
      const auto n = tool.find("name");
      if (n == tool.end() || !n->is_string()) continue;
      const std::string tool_name = n->get<std::string>();
      // An entry with an unusable name is skipped without failing the rest. Of two entries with
      // one name the first counts, which also keeps names unique for find_tool.
      if (!mcp::valid_tool_name(tool_name) || seen.contains(tool_name)) continue;
      std::optional<std::string> description;
      if (const auto d = tool.find("description"); d != tool.end() && d->is_string())
        description = mcp::clip(d->get_ref<const std::string&>(), DESCRIPTION_LIMIT).text;
      const auto schema = tool.find("inputSchema");
      std::string schema_text = mcp::compact_text(schema == tool.end() ? json::object() : *schema);
      // Made from the clipped description and the schema as stored, so the digest describes what
      // the record holds. A tool listed without a schema counts as having an empty object.
      std::string digest = mcp::schema_digest(tool_name, description, schema_text);
      bool read_only = false;
      if (const auto a = tool.find("annotations"); a != tool.end() && a->is_object())
        if (const auto h = a->find("readOnlyHint"); h != a->end() && h->is_boolean())
          read_only = h->get<bool>();
      seen.insert(tool_name);
      auto same =
          std::find_if(kept.begin(), kept.end(), [&](const StoredTool& t) { return t.name == tool_name; });
      if (same != kept.end()) {
        same->description = std::move(description);
        same->input_schema = std::move(schema_text);
        // approved_digest is left alone, so a tool whose definition changed no longer matches its
        // approval. `enabled` also stays, so a refresh does not turn a tool back on.
        same->schema_digest = std::move(digest);
        same->read_only = read_only;
      } else {
        added.push_back(StoredTool{.name = tool_name,
                                   .description = std::move(description),
                                   .input_schema = std::move(schema_text),
                                   .schema_digest = std::move(digest),
                                   .read_only = read_only});
      }
    }
    // A dropped tool loses its approval and its switch with its record; if a later listing has it
    // again, it is added as new.
    std::erase_if(kept, [&](const StoredTool& t) { return !seen.contains(t.name); });
    for (auto& t : added) kept.push_back(std::move(t));
    s->tools = std::move(kept);
    return true;
  };
  auto recording = modify(change);
  auto recorded = co_await std::move(recording);
  CO_TRY(std::move(recorded));
  co_return ok();
}

// --- status and logs

void push_log(LogRing& ring, std::string_view line) {
  // Secrets are masked in the whole line before it is cut; cutting first could leave part of one
  // that the masking no longer recognizes. Both are done before the lock, which then covers only
  // the list.
  std::string text = mcp::clip(mcp::redact(line), LOG_LINE_BYTES).text;
  std::lock_guard lock(ring.mu);
  while (ring.lines.size() >= LOG_LINES) ring.lines.pop_front();
  ring.lines.push_back(std::move(text));
}

void McpHosts::set_host_status(const std::string& name, McpHostStatus status,
                               std::optional<std::string> detail) {
  std::lock_guard lock(status_mu_);
  status_[name] = {status, std::move(detail)};
}

// Creates the ring on first use and then returns the same one until the server is removed. A
// holder shares ownership, so it can go on writing to a ring that has left the map.
std::shared_ptr<LogRing> McpHosts::log_ring(const std::string& name) {
  std::lock_guard lock(rings_mu_);
  auto& ring = rings_[name];
  if (!ring) ring = std::make_shared<LogRing>();
  return ring;
}

asio::awaitable<Result<McpHostLogsResponse>> McpHosts::mcp_hosts_logs(McpHostRef r) {
  McpHostLogsResponse out;
  // Lock order is the map first, then the ring. push_log takes only the ring's lock, so the two
  // cannot block each other. No co_await may come while these are held.
  std::lock_guard lock(rings_mu_);
  // Uses find rather than log_ring, so asking about an unknown name gives an empty list and adds
  // no ring to the map.
  if (auto it = rings_.find(r.name); it != rings_.end()) {
    std::lock_guard ring_lock(it->second->mu);
    out.lines.assign(it->second->lines.begin(), it->second->lines.end());
  }
  co_return out;
}

}  // namespace tarn_engine::mcp_hosts
