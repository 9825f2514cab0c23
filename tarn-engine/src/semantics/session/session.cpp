
/*
 * Runs the client side of the Language Server Protocol over two byte functions. Session::connect
 * creates the Shared state, starts read_loop on its peer and only then sends initialize, whose
 * answer comes back through that loop. The loop frames, parses and dispatches one message at a
 * time: responses go to the waiting exchange, the server's requests are answered on the spot, and
 * progress updates the busy set that settle polls. Opened documents are kept in the Session
 * itself, behind docs_mu_, so that versions rise in the order they are sent.
 */
#include "tarn-engine/src/semantics/session/session.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "domain/json/utf8.hpp"
#include "domain/json/value.hpp"
#include "tarn-engine/src/jsonrpc/peer.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/paths.hpp"
#include "tarn-engine/src/util/pause.hpp"
#include "tarn-engine/src/util/percent.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::semantics::session {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The root announced in initialize, put in front by uri_of and taken off by rel_of; all three must
// agree.
constexpr std::string_view ROOT = "/workspace";
constexpr std::string_view GONE = "the language server connection is closed";

// The header counts bytes, not characters, which is what size() gives. The body "{}" becomes
// "Content-Length: 2", a blank line, then "{}".
std::string with_length(std::string text) {
  return fmt::format("Content-Length: {}\r\n\r\n{}", text.size(), text);
}

jsonrpc::Options options() {
  jsonrpc::Options o;
  o.frame = &with_length;
  o.gone = GONE;
  o.aborted = GONE;
  return o;
}

}  // namespace

// Held by both the Session and the coroutine of read_loop, so the loop can outlast the Session
// that started it.
struct Shared {
  std::shared_ptr<jsonrpc::Peer> peer;
  std::mutex busy_mu;  // the "busy lock"
  // Tokens of work begun and not yet ended, as token_text writes them; read and changed under
  // busy_mu.
  std::set<std::string> busy;
};

namespace {

// A message's params, null when it has none; never a copy, as a server's
// params may be megabytes.
const json& params_of(const json& msg) {
  // Static, so the reference returned for a message without params stays valid after the call.
  static const json none = nullptr;
  const auto it = msg.find("params");
  return it == msg.end() ? none : *it;
}

// The text is the key in the busy set, so a token must give the same text at its "begin" and at
// its "end".
std::string token_text(const json& token) {
  if (token.is_string()) return token.get<std::string>();
  if (token.is_number_integer()) return std::to_string(token.get<std::int64_t>());
  if (token.is_number_unsigned()) return std::to_string(token.get<std::uint64_t>());
  return token.dump();
}

void respond(Shared& s, const json& id, json result) { s.peer->respond(id, std::move(result)); }

void respond_error(Shared& s, const json& id, int code, std::string message) {
  s.peer->respond_error(id, code, std::move(message));
}

// A request of the server to its client.
void on_request(Shared& s, const json& msg) {
  // The const lookup needs the key to exist; dispatch has checked for "id" and for a string
  // "method" before calling.
  const json& id = msg["id"];
  const std::string method = msg.value("method", "");
  const json& params = params_of(msg);
  if (method == "workspace/configuration") {
    // Missing params arrive here as null, and is_object() turns them away before the lookups that
    // need an object.
    if (!params.is_object() || !params.contains("items") || !params["items"].is_array()) {
      respond_error(s, id, -32602, "Failed to deserialize parameters: missing field `items`");
      return;
    }
    // The protocol wants one result per item, in order, and null where the client has no setting.
    // Three items are answered with [null, null, null].
    respond(s, id, json(std::vector<json>(params["items"].size(), nullptr)));
  } else if (method == "window/workDoneProgress/create" || method == "client/registerCapability" ||
             method == "client/unregisterCapability" || method == "window/showMessageRequest") {
    // These are acknowledged and nothing is recorded. For showMessageRequest, null means that no
    // action was chosen.
    if (!params.is_object()) {
      respond_error(s, id, -32602, "Failed to deserialize parameters: expected an object");
      return;
    }
    respond(s, id, nullptr);
  } else if (method == "workspace/applyEdit") {
    if (!params.is_object() || !params.contains("edit")) {
      respond_error(s, id, -32602, "Failed to deserialize parameters: missing field `edit`");
      return;
    }
    // The edit is refused in a normal result, not an error, and nothing of it is applied.
    respond(s, id, {{"applied", false}, {"failureReason", "edits go through candidates"}});
  } else {
    // Even an unknown request gets an answer, "method not found", so the server is not left
    // waiting for one.
    respond_error(s, id, -32601, fmt::format("unsupported: {}", method));
  }
}

// A notification; false ends the loop (unreadable progress or diagnostics).
bool on_notification(Shared& s, const json& msg) {
  const std::string method = msg.value("method", "");
  const json& params = params_of(msg);
  if (method == "$/progress") {
    // The token must be a string or an integer. Anything else gives false, on which read_loop
    // stops and the connection ends.
    if (!params.is_object() || !params.contains("token") || !params.contains("value") ||
        !(params["token"].is_string() || params["token"].is_number_integer()))
      return false;
    const json& value = params["value"];
    if (!value.is_object()) return true;  // not work-done progress
    const std::string kind = value.value("kind", "");
    std::lock_guard lock(s.busy_mu);
    // Other kinds, such as "report", leave the set as it is. As it is a set, a repeated "begin"
    // still needs just one "end", and an "end" for an unknown token does nothing.
    if (kind == "begin")
      s.busy.insert(token_text(params["token"]));
    else if (kind == "end")
      s.busy.erase(token_text(params["token"]));
    return true;
  }
  // Diagnostics are checked for their shape and then dropped; nothing here keeps them.
  if (method == "textDocument/publishDiagnostics")
    return params.is_object() && params.contains("uri") && params["uri"].is_string() &&
           params.contains("diagnostics") && params["diagnostics"].is_array();
  return true;
}

// A message to its handler; a response is moved out of `msg` to its waiter.
bool dispatch(Shared& s, json& msg) {
  // Anything but an object, a batch array included, is skipped without ending the loop.
  if (!msg.is_object()) return true;
  const bool has_method = msg.contains("method") && msg["method"].is_string();
  // The method is tested first because requests and responses both carry an id; only a message
  // without a string method can be a response.
  if (has_method && msg.contains("id")) {
    on_request(s, msg);
    return true;
  }
  if (has_method) return on_notification(s, msg);
  if (msg.contains("id") && msg["id"].is_number_integer()) {
    // The id is copied out before `msg` is moved. Afterwards `msg` holds nothing the caller may
    // rely on.
    const auto id = msg["id"].get<std::int64_t>();
    s.peer->deliver(id, std::move(msg), 0);
  }
  return true;
}

// The server's output as the loop takes it: `buf` from `at` on is read and
// not yet used.
struct Stream {
  ReadFn read;
  std::string buf;
  // Never past buf.size(); use() must be given no more than left() holds.
  std::size_t at = 0;

  // The view points into `buf`, so use(), more() and take() can all invalidate it.
  std::string_view left() const { return std::string_view(buf).substr(at); }
  void use(std::size_t n) {
    at += n;
    if (at == buf.size()) buf.clear(), at = 0;
  }
  // More bytes after what is left; false at the end of the stream. What is
  // left then is part of one message's headers or small body, so moving it
  // to the front stays cheap.
  asio::awaitable<bool> more() {
    auto chunk = co_await read();
    if (!chunk) co_return false;
    buf.erase(0, at);
    at = 0;
    if (buf.empty())
      buf = std::move(*chunk);
    else
      buf += *chunk;
    co_return true;
  }
  // The next `n` bytes as a string of their own, read on as needed; none at
  // the end of the stream.
  asio::awaitable<std::optional<std::string>> take(std::size_t n) {
    // What is already buffered comes first, and the loop below reads the rest. If that falls short
    // of `n`, it was all that was left, so `buf` is empty when reading starts.
    const std::size_t have = std::min(n, buf.size() - at);
    std::string out;
    if (at == 0 && have == buf.size()) {
      out = std::move(buf);
      buf.clear();
    } else {
      out.assign(buf, at, have);
      use(have);
    }
    // The full size is known, so the string grows once, not with every chunk.
    out.reserve(n);
    while (out.size() < n) {
      auto chunk = co_await read();
      if (!chunk) co_return std::nullopt;
      // The last chunk may run into the next message. With n = 100000, 300 bytes buffered and
      // chunks of 65536, the second chunk fills the missing 34164 bytes and its other 31372 stay
      // in `buf`.
      const std::size_t need = n - out.size();
      if (chunk->size() <= need) {
        out += *chunk;
        continue;
      }
      out.append(*chunk, 0, need);
      buf.assign(*chunk, need);  // everything before was used
      at = 0;
    }
    co_return out;
  }
};

// The Content-Length of a header block; none when it names no readable one.
std::optional<std::size_t> content_length(std::string_view head) {
  // With several readable Content-Length lines the last one wins; an unreadable one leaves the
  // earlier value in place.
  std::optional<std::size_t> length;
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Header names are compared without regard to case.
    const std::string name = util::ascii_lower(line.substr(0, colon));
    if (name != "content-length") continue;
    // Spaces are dropped in front only, so a trailing space makes the value unreadable.
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    std::size_t n = 0;
    bool digits = !v.empty();
    for (char c : v) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<std::size_t>(c - '0');
      // Once over 2^31, `digits` stays false, so a later wrap of `n` cannot make the value
      // readable again. The bound lies above MESSAGE_LIMIT: 20000000 is returned and read_loop
      // names it as too long, while 3000000000 counts as no length at all.
      if (n > (std::size_t{1} << 31)) digits = false;
    }
    if (digits) length = n;
  }
  return length;
}

using Parsed = std::expected<json, tarn_domain::json::ReadError>;

Parsed parse_on_pool(std::string& body) {
  util::pause_point("lsp.message.parsing");
  return tarn_domain::json::read_value(body);
}

// Reads and dispatches messages until the stream ends or the server breaks
// the framing; returns why it stopped. A large body is parsed on the pool
// before the next message is read, so none overtakes another.
asio::awaitable<std::string> read_loop(std::shared_ptr<Shared> s, ReadFn reader) {
  Stream in{std::move(reader)};
  while (true) {
    std::size_t head_end;
    // The window is four bytes over the limit so that headers of exactly HEADER_LIMIT bytes still
    // fit with their blank line. The search starts again from the front after each read, as the
    // separator may be split between chunks.
    while ((head_end = in.left().substr(0, HEADER_LIMIT + 4).find("\r\n\r\n")) == std::string_view::npos) {
      if (in.left().size() >= HEADER_LIMIT + 4)
        co_return fmt::format("the language server sent headers over {} KiB", HEADER_LIMIT / 1024);
      if (!co_await in.more()) co_return std::string(GONE);
    }
    const auto length = content_length(in.left().substr(0, head_end));
    if (!length) co_return std::string("the language server sent a message without a Content-Length");
    // Refused before any of it is read.
    if (*length > MESSAGE_LIMIT)
      co_return fmt::format("the language server sent a message of {} bytes, over the {} MiB limit", *length,
                            MESSAGE_LIMIT / (1024 * 1024));
    in.use(head_end + 4);
    const bool large = *length > POOL_PARSE_ABOVE;
    Parsed msg;
    if (large) {
      auto body = co_await in.take(*length);
      if (!body) co_return std::string(GONE);
      // Awaiting the parse here, before the next read, is what keeps messages in order.
      msg = co_await runtime::run_blocking(&parse_on_pool, std::move(*body));
    } else {
      while (in.left().size() < *length)
        if (!co_await in.more()) co_return std::string(GONE);
      // Parsed straight from the buffer, so use() must come after it: it may clear the bytes the
      // view points at.
      msg = tarn_domain::json::read_value(in.left().substr(0, *length));
      in.use(*length);
    }
    // A message that cannot be read (nested past the reader's depth limit,
    // or not JSON) names no request it answers: every request waiting fails
    // at once and its caller answers from the index, instead of each waiting
    // out its deadline.
    if (!msg) {
      // The body has been used by now, so the stream stands at the next header and reading can go
      // on.
      s->peer->fail_waiting("the language server sent an unreadable message");
      continue;
    }
    // A delivered response has been moved out of `*msg`, hence the null test before freeing below.
    if (!dispatch(*s, *msg))
      co_return std::string("the language server sent unreadable progress or diagnostics");
    // Freeing a large message's many nodes costs about what reading them did.
    if (large && !msg->is_null()) runtime::free_on_pool(std::move(*msg));
  }
}

// Sends one request and waits for its answer until `deadline`: the answer
// message, "timeout", or why none can come.
asio::awaitable<std::expected<json, std::string>> exchange(std::shared_ptr<Shared> s,
                                                           const std::string& method, const json& params,
                                                           Clock::time_point deadline) {
  auto asking = jsonrpc::Peer::exchange(s->peer, method, params, deadline);
  auto answered = co_await std::move(asking);
  if (answered) co_return std::move(answered->message);
  // connect and request compare with this exact text to tell a timeout from other failures, so it
  // must change in all three places.
  if (answered.error().timed_out) co_return std::unexpected(std::string("timeout"));
  co_return std::unexpected(std::move(answered.error().why));
}

std::string error_text(const json& error) {
  // {"code": -32603, "message": "boom"} becomes "boom (-32603)". A missing code shows as 0, and an
  // error without a string message is shown as its JSON.
  if (error.is_object() && error.contains("message") && error["message"].is_string())
    return fmt::format("{} ({})", error["message"].get<std::string>(), error.value("code", 0));
  return error.dump();
}

bool capability_on(const json& caps, const char* key) {
  // The protocol lets a provider be a boolean or an object of options. An object, even an empty
  // one, means yes; false, null or a missing key means no.
  if (!caps.contains(key)) return false;
  const json& v = caps[key];
  return (v.is_boolean() && v.get<bool>()) || v.is_object();
}

}  // namespace

Session::~Session() {
  // The abort leaves an ended loop alone: its cancellation handler went with
  // it, and an emit dropped here off the runtime's thread would be run later
  // on a handler already freed.
  if (!let_go_) shared_->peer->abort();
}

asio::awaitable<std::expected<std::unique_ptr<Session>, std::string>> Session::connect(
    ReadFn reader, WriteFn writer, std::optional<json> init_options,
    std::chrono::milliseconds initialize_limit) {
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<Session> session(new Session());
  // Set before the first wait or return that could drop the session, because the destructor uses
  // shared_ without a test.
  session->shared_ = std::make_shared<Shared>();
  session->shared_->peer = std::make_shared<jsonrpc::Peer>(ex, std::move(writer), options());
  // The loop must be running before initialize is sent, since it alone delivers the answer.
  session->shared_->peer->run(read_loop(session->shared_, std::move(reader)));

  const std::string root = fmt::format("file://{}", ROOT);
  json params = {{"processId", nullptr},
                 {"rootUri", root},
                 {"capabilities", client_capabilities()},
                 {"workspaceFolders", json::array({{{"uri", root}, {"name", "workspace"}}})}};
  if (init_options) params["initializationOptions"] = *init_options;
  const std::string initialize = "initialize";
  auto answered = co_await exchange(session->shared_, initialize, params, Clock::now() + initialize_limit);
  // A failed start lets the loop go rather than aborting it: the caller's
  // removal of the container ends it.
  auto let_go = [&] { session->let_go_ = true; };
  if (!answered) {
    let_go();
    if (answered.error() == "timeout")
      co_return std::unexpected(std::string("the language server did not answer initialize"));
    co_return std::unexpected(fmt::format("initialize failed: {}", answered.error()));
  }
  if (answered->contains("error")) {
    let_go();
    co_return std::unexpected(fmt::format("initialize failed: {}", error_text((*answered)["error"])));
  }
  // A result that is not an object is treated as one without capabilities: the flags stay false
  // and the encoding stays at its default.
  const json result = answered->value("result", json::object());
  const json caps = result.is_object() ? result.value("capabilities", json::object()) : json::object();
  // The protocol's default when the server names no encoding.
  std::string encoding = "utf-16";
  if (caps.is_object() && caps.contains("positionEncoding") && caps["positionEncoding"].is_string())
    encoding = caps["positionEncoding"].get<std::string>();
  if (encoding != "utf-16") {
    let_go();
    co_return std::unexpected(
        fmt::format("the server negotiated {} positions; only utf-16 is supported", encoding));
  }
  if (caps.is_object()) {
    session->definition = capability_on(caps, "definitionProvider");
    session->references = capability_on(caps, "referencesProvider");
    session->implementation = caps.contains("implementationProvider");
    session->call_hierarchy = caps.contains("callHierarchyProvider");
  }
  if (result.is_object() && result.contains("serverInfo") && result["serverInfo"].is_object()) {
    const json& info = result["serverInfo"];
    session->server_info = fmt::format("{} {}", info.value("name", ""), info.value("version", ""));
  }
  // The loop may have ended right after delivering the answer. Without this test the caller would
  // get a session that is already dead.
  if (session->shared_->peer->ended()) {
    let_go();
    co_return std::unexpected(fmt::format("initialized failed: {}", session->shared_->peer->why()));
  }
  // The protocol expects this before any other request, so the session is handed out only
  // afterwards.
  session->shared_->peer->notify("initialized", json::object());
  co_return session;
}

asio::awaitable<std::expected<json, std::string>> Session::request(std::string method, json params,
                                                                   Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Each turn sends the request anew, with the same params and the same deadline; only the two
  // retry codes lead to another turn.
  while (true) {
    auto answered = co_await exchange(shared_, method, params, deadline);
    if (!answered) {
      if (answered.error() == "timeout") co_return std::unexpected(fmt::format("{} timed out", method));
      co_return std::unexpected(fmt::format("{} failed: {}", method, answered.error()));
    }
    // An answer without a result counts as null, which is a success.
    if (!answered->contains("error")) co_return answered->value("result", json(nullptr));
    const json& error = (*answered)["error"];
    // An error that is not an object gets code 0 and so is never retried.
    const int code = error.is_object() ? error.value("code", 0) : 0;
    if (code != -32801 && code != -32802)
      co_return std::unexpected(fmt::format("{} failed: {}", method, error_text(error)));
    // Content modified or cancelled by the server: ask again after a pause,
    // within the same deadline.
    const auto resume = std::min(Clock::now() + RETRY_PAUSE, deadline);
    asio::steady_timer pause(ex, resume);
    co_await pause.async_wait(asio::use_awaitable);
    if (Clock::now() >= deadline) co_return std::unexpected(fmt::format("{} timed out", method));
  }
}

asio::awaitable<void> Session::shutdown() {
  using namespace std::chrono_literals;
  const std::string method = "shutdown";
  const json none = nullptr;
  (void)co_await exchange(shared_, method, none, Clock::now() + 3s);
  // Sent after a failed or timed out shutdown too, as long as the loop still runs.
  if (!shared_->peer->ended()) shared_->peer->notify("exit", nullptr);
}

asio::awaitable<std::optional<std::int32_t>> Session::version_of(std::string path) {
  // Waits for a sync_document in progress, so the version returned is one whose text has been
  // handed to the peer. A path never opened has none.
  auto guard = co_await docs_mu_.lock();
  auto it = docs_.find(path);
  if (it == docs_.end()) co_return std::nullopt;
  co_return it->second.first;
}

asio::awaitable<std::expected<std::int32_t, std::string>> Session::sync_document(std::string path,
                                                                                 std::string language_id,
                                                                                 std::string text) {
  // Hashed before the lock is taken, so a large text does not hold up other documents.
  const std::string digest = util::digest_hex(text);
  // Held across the comparison, the notification and the update of docs_; otherwise two syncs of
  // one path could send the same version twice.
  auto guard = co_await docs_mu_.lock();
  if (shared_->peer->ended()) co_return std::unexpected(shared_->peer->why());
  auto it = docs_.find(path);
  if (it == docs_.end()) {
    shared_->peer->notify(
        "textDocument/didOpen",
        {{"textDocument",
          {{"uri", uri_of(path)}, {"languageId", language_id}, {"version", 1}, {"text", text}}}});
    docs_.emplace(path, std::make_pair(1, digest));
    co_return 1;
  }
  // Unchanged text sends nothing. Syncing A, B, B, A gives versions 1, 2, 2, 3: only the last text
  // is compared, so going back to A is a new version.
  if (it->second.second == digest) co_return it->second.first;
  const std::int32_t version = it->second.first + 1;
  // A change without a range replaces the whole document, so no offsets have to be worked out. The
  // language id is sent only on opening.
  shared_->peer->notify("textDocument/didChange",
                        {{"textDocument", {{"uri", uri_of(path)}, {"version", version}}},
                         {"contentChanges", json::array({{{"text", text}}})}});
  it->second = {version, digest};
  co_return version;
}

asio::awaitable<void> Session::settle(std::chrono::milliseconds pause, std::chrono::milliseconds longest) {
  using namespace std::chrono_literals;
  auto ex = co_await asio::this_coro::executor;
  // The first pause is unconditional: a server that has not yet reported any progress looks just
  // like an idle one.
  asio::steady_timer t(ex, pause);
  co_await t.async_wait(asio::use_awaitable);
  // Counted from the end of the pause, so pause = 200 ms and longest = 1000 ms can take about 1.2
  // s. Running out of time is not reported; a caller who needs to know must ask busy().
  const auto deadline = Clock::now() + longest;
  while (busy() && Clock::now() < deadline) {
    t.expires_after(50ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

std::expected<void, std::string> Session::files_changed(
    const std::vector<std::pair<std::string, int>>& changes) {
  // No changes is a success even on a closed connection, and no empty notification is sent.
  if (changes.empty()) return {};
  if (shared_->peer->ended()) return std::unexpected(shared_->peer->why());
  json list = json::array();
  for (const auto& [path, type] : changes) list.push_back({{"uri", uri_of(path)}, {"type", type}});
  shared_->peer->notify("workspace/didChangeWatchedFiles", {{"changes", list}});
  return {};
}

bool Session::busy() const {
  // The read loop changes the set under the same lock, so this may be called from another thread.
  std::lock_guard lock(shared_->busy_mu);
  return !shared_->busy.empty();
}

bool Session::alive() const { return !shared_->peer->ended(); }

json client_capabilities() {
  // These promises must match the handlers above. "configuration" and "workDoneProgress" invite
  // the requests on_request answers, and without the latter busy() would have little to go on.
  // linkSupport off asks for plain locations instead of links, and utf-16 is the only encoding
  // connect accepts.
  return {{"textDocument",
           {{"synchronization", {{"didSave", false}}},
            {"definition", {{"linkSupport", false}}},
            {"implementation", {{"linkSupport", false}}},
            {"references", json::object()},
            {"publishDiagnostics", {{"versionSupport", true}}},
            {"callHierarchy", json::object()}}},
          {"workspace",
           {{"applyEdit", false},
            {"workspaceFolders", true},
            {"configuration", true},
            {"didChangeWatchedFiles", {{"dynamicRegistration", false}, {"relativePatternSupport", false}}}}},
          {"window", {{"workDoneProgress", true}}},
          {"general", {{"positionEncodings", json::array({"utf-16"})}}}};
}

std::string uri_of(std::string_view path) {
  std::string joined;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    joined += util::percent_encode(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    joined += '/';
    start = slash + 1;
  }
  return fmt::format("file://{}/{}", ROOT, joined);
}

std::optional<std::string> rel_of(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return std::nullopt;
  if (parsed->scheme() != "file") return std::nullopt;
  if (parsed->has_authority() && !parsed->encoded_authority().empty()) return std::nullopt;
  // The parse has checked every escape.
  const std::string decoded = parsed->path();
  // Escapes can decode to any bytes, "%FF" for one, which is not UTF-8.
  if (!tarn_domain::json::valid_utf8(decoded)) return std::nullopt;
  // The closing slash keeps "/workspace2/a" from matching. The root itself has no relative path
  // and gives none.
  const std::string prefix = std::string(ROOT) + "/";
  if (!decoded.starts_with(prefix) || decoded.size() == prefix.size()) return std::nullopt;
  std::string rest = decoded.substr(prefix.size());
  // Checked after decoding, so that validate sees the real characters: "%2F" is a slash by now and
  // "%2E" a dot.
  if (!paths::validate(rest, false)) return std::nullopt;
  return rest;
}

}  // namespace tarn_engine::semantics::session
