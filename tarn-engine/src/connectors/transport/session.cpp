/*
 * Opens an MCP session over the bounded client's byte stream and runs a listing or a tool call on
 * it. connect comes first: it does the handshake and yields the Session whose client, error slot
 * and deadline the later functions use. call_with_client goes through list_with_client, which
 * races list_on against the cancel token, and sends the call once the named tool is found in that
 * fresh listing. Answers are checked for shape before result_text turns one into text. Apart from
 * the sessions, a process-wide map behind a mutex keeps instructions text by URL.
 */
#include "tarn-engine/src/connectors/transport/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>
#include <set>

#include "domain/json/value.hpp"
#include "tarn-engine/src/connectors/transport/host_transport.hpp"
#include "tarn-engine/src/mcp/client/client.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::connectors::transport {

namespace asio = boost::asio;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

// What a failed exchange was: the kind the bounded client saw, else a
// protocol fault of the server's.
RemoteError failed(const Session& s, const mcp::client::Error* e) {
  // The recorded kind wins even when `e` reports a timeout. A null `e` means an answer did arrive
  // but had the wrong shape, which ends as Protocol unless a kind was recorded.
  if (auto kind = s.errors.take()) return *kind;
  if (e && e->kind == mcp::client::Error::Kind::Timeout) return RemoteError::Timeout;
  return RemoteError::Protocol;
}

struct Notes {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> by_url;
};
Notes& notes() {
  // Allocated once and never freed, so a thread still running at process exit cannot meet a
  // destroyed map or mutex.
  static Notes* held = new Notes();
  return *held;
}

// One code point of valid UTF-8 at `i`, and its length.
char32_t code_point(std::string_view s, std::size_t i, std::size_t& n) {
  const auto c = static_cast<unsigned char>(s[i]);
  n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A sequence cut off at the end takes the bytes that are left, at least one, so the caller's
  // loop still advances and ends.
  if (i + n > s.size()) {
    n = s.size() - i;
    return 0xFFFD;
  }
  if (n == 1) return c;
  // Keeps the payload bits of the lead byte. For E2 80 A8, n is 3 and the mask 0xFF >> 4 = 0x0F,
  // so cp goes 0x2, 0x80, 0x2028.
  char32_t cp = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Tab, carriage return and U+0085 are absent because remember_notes_text drops control characters
// before it asks.
bool white(char32_t c) {
  return c == ' ' || c == '\n' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string text_of(const json& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string part_of(const json& item) {
  const json o = item.is_object() ? item : json::object();
  const auto type = o.find("type");
  if (type == o.end() || !type->is_string()) return "[unknown content omitted]";
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "text") return text_of(o, "text");
  if (t == "image" || t == "audio") {
    const auto data = o.find("data");
    // Base64 holds 3 bytes in 4 characters, so KB is size * 3 / 4 / 1024, rounded down: 8192
    // characters give 6, and 1000 give 0.
    const std::size_t kb =
        data != o.end() && data->is_string() ? data->get_ref<const std::string&>().size() * 3 / 4096 : 0;
    return "[" + t + " returned: " + text_of(o, "mimeType") + ", about " + std::to_string(kb) +
           " KB, not shown here]";
  }
  if (t == "resource") {
    const auto r = o.find("resource");
    const json res = r != o.end() && r->is_object() ? *r : json::object();
    if (auto text = res.find("text"); text != res.end() && text->is_string())
      return "[file " + text_of(res, "uri") + "]\n" + text->get<std::string>();
    // "binary" stands in for an absent mimeType; one that is present but not a string leaves the
    // brackets empty.
    std::string mime = text_of(res, "mimeType");
    if (!res.contains("mimeType")) mime = "binary";
    return "[file " + text_of(res, "uri") + " (" + mime + "), not shown here]";
  }
  if (t == "resource_link") {
    std::string label = text_of(o, "title");
    if (label.empty()) label = text_of(o, "name");
    std::string part = "[file: " + label + " " + text_of(o, "uri");
    if (o.contains("mimeType")) part += " (" + text_of(o, "mimeType") + ")";
    part += "]";
    std::string out;
    // Drops the second of two adjacent spaces. With neither title nor name the label is empty, and
    // "[file:  uri" becomes "[file: uri".
    for (std::size_t i = 0; i < part.size(); ++i) {
      out += part[i];
      if (part[i] == ' ' && i + 1 < part.size() && part[i + 1] == ' ') ++i;
    }
    return out;
  }
  return "[" + t + " content omitted]";
}

}  // namespace

Session::~Session() { close(); }

void Session::close() {
  // The client goes first because its reads and writes run through the stream. The null checks let
  // a Session that was never fully connected be destroyed.
  if (client) client->close();
  if (stream) stream->close();
}

asio::awaitable<std::expected<std::shared_ptr<Session>, RemoteError>> connect(
    BoundedClient client, CancellationToken cancel, std::chrono::steady_clock::time_point deadline) {
  using Out = std::expected<std::shared_ptr<Session>, RemoteError>;
  auto s = std::make_shared<Session>();
  // Taken before the client is moved into the transport below; failed() later reads the cause of a
  // broken exchange from it.
  s->errors = client.errors();
  s->deadline = deadline;
  s->stream = into_host_transport(std::move(client));
  // The lambdas below capture this copy, so the transport lives as long as the MCP client holds
  // them, whatever happens to the Session's own pointer.
  auto stream = s->stream;
  // The executor first: GCC 12 destroys the lambdas' captures twice when a
  // co_await shares their full-expression, which freed the transport early.
  auto ex = co_await asio::this_coro::executor;
  s->client = mcp::client::Client::start(
      ex, [stream]() -> asio::awaitable<std::optional<std::string>> { co_return co_await stream->read(); },
      [stream](std::string bytes) -> asio::awaitable<std::expected<void, std::string>> {
        co_return co_await stream->write(std::move(bytes));
      });
  const CancellationToken child = cancel.child();
  // Temporaries stay out of co_await expressions (GCC 12 destroys them twice).
  mcp::client::Identity identity{std::string(CLIENT_NAME), std::string(CLIENT_VERSION)};
  auto handshake = s->client->initialize(std::move(identity), json::object(), deadline);
  auto raced = co_await (std::move(handshake) || child.cancelled());
  // Index 1 is the cancel side of the race. On this and the next early return `s` is the last
  // owner, so its destructor closes the client and the stream.
  if (raced.index() == 1) co_return Out(std::unexpected(RemoteError::Canceled));
  auto& answer = std::get<0>(raced);
  if (!answer) co_return Out(std::unexpected(failed(*s, &answer.error())));
  s->initialized = std::move(*answer);
  co_return s;
}

asio::awaitable<std::expected<Tools, RemoteError>> list_on(Session& session) {
  using Out = std::expected<Tools, RemoteError>;
  Tools tools;
  std::size_t bytes = 0;
  // Both sets span all pages: a tool name repeated on a later page is refused, and a repeated
  // cursor would otherwise send the loop round in circles.
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> cursors;
  std::optional<std::string> cursor;
  for (std::size_t page = 1;; ++page) {
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    auto asking = session.client->request("tools/list", std::move(params), session.deadline);
    auto answer = co_await std::move(asking);
    if (!answer) co_return Out(std::unexpected(failed(session, &answer.error())));
    const auto list = answer->is_object() ? answer->find("tools") : answer->end();
    if (!answer->is_object() || list == answer->end() || !list->is_array())
      co_return Out(std::unexpected(failed(session, nullptr)));
    for (auto& tool : *list) {
      std::string compact;
      try {
        // dump() throws on strings that are not valid UTF-8, which counts as the server's fault.
        compact = tool.dump();
      } catch (const json::exception&) {
        co_return Out(std::unexpected(RemoteError::Protocol));
      }
      bytes += compact.size();
      // Checked before the tool is kept: the 512th is accepted and the 513th ends the listing with
      // Limit. Nothing is returned in part.
      if (bytes > TOOLS_BYTES_LIMIT || tools.size() == TOOLS_LIMIT)
        co_return Out(std::unexpected(RemoteError::Limit));
      const auto name = tool.is_object() ? tool.find("name") : tool.end();
      if (!tool.is_object() || name == tool.end() || !name->is_string())
        co_return Out(std::unexpected(RemoteError::Protocol));
      const std::string& n = name->get_ref<const std::string&>();
      if (n.empty() || n.size() > TOOL_NAME_LIMIT || !names.insert(n).second)
        co_return Out(std::unexpected(RemoteError::Protocol));
      tools.push_back(std::move(tool));
    }
    const auto next = answer->find("nextCursor");
    if (next == answer->end() || next->is_null()) co_return tools;
    if (!next->is_string()) co_return Out(std::unexpected(RemoteError::Protocol));
    const std::string& c = next->get_ref<const std::string&>();
    if (c.empty() || c.size() > CURSOR_LIMIT || !cursors.insert(c).second)
      co_return Out(std::unexpected(RemoteError::Protocol));
    // Reached when the server offers a further page, so a listing that ends exactly on page 32
    // still succeeds.
    if (page == PAGES_LIMIT) co_return Out(std::unexpected(RemoteError::Limit));
    cursor = c;
  }
}

asio::awaitable<std::expected<Tools, RemoteError>> list_with_client(Session& session,
                                                                    CancellationToken cancel) {
  using Out = std::expected<Tools, RemoteError>;
  // Without this check a token cancelled beforehand could still let the first request start before
  // the race is decided.
  if (cancel.is_cancelled()) co_return Out(std::unexpected(RemoteError::Canceled));
  auto raced = co_await (list_on(session) || cancel.cancelled());
  if (raced.index() == 1) co_return Out(std::unexpected(RemoteError::Canceled));
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<std::expected<CallOutcome, RemoteError>> call_with_client(Session& session, std::string name,
                                                                          json arguments, Accept accept,
                                                                          CancellationToken cancel) {
  using Out = std::expected<CallOutcome, RemoteError>;
  auto listing = list_with_client(session, cancel);
  auto tools = co_await std::move(listing);
  if (!tools) co_return Out(std::unexpected(tools.error()));
  // An empty `accept` lets any tool of that name pass. list_on has already made sure that the
  // records are objects, which value() needs.
  const bool offered = std::ranges::any_of(
      *tools, [&](const json& t) { return t.value("name", json()) == name && (!accept || accept(t)); });
  if (!offered) co_return CallOutcome{CallOutcome::Refused{std::move(*tools)}};
  json params = {{"name", std::move(name)}, {"arguments", std::move(arguments)}};
  auto asking = session.client->request("tools/call", std::move(params), session.deadline);
  auto raced = co_await (std::move(asking) || cancel.cancelled());
  // The request may already have been sent by now, so Canceled does not mean that the tool did not
  // run.
  if (raced.index() == 1) co_return Out(std::unexpected(RemoteError::Canceled));
  auto& answer = std::get<0>(raced);
  if (!answer) co_return Out(std::unexpected(failed(session, &answer.error())));
  const json& r = *answer;
  // A task in place of an answer, or a question back, is not a result.
  if (!r.is_object() || r.contains("task") || r.contains("inputRequests"))
    co_return Out(std::unexpected(RemoteError::Protocol));
  const auto content = r.find("content");
  if (content == r.end() || !content->is_array()) co_return Out(std::unexpected(failed(session, nullptr)));
  const auto is_error = r.find("isError");
  // A literal JSON true marks a tool error; a string "true" or the number 1 does not.
  co_return CallOutcome{CallOutcome::Done{result_text(r), is_error != r.end() && *is_error == true}};
}

std::string result_text(const json& result) {
  std::vector<std::string> parts;
  std::size_t total = 0;
  if (const auto content = result.find("content"); content != result.end() && content->is_array()) {
    for (const auto& item : *content) {
      parts.push_back(part_of(item));
      total += parts.back().size();
      // The part that crosses the limit is kept whole and the items after it are dropped.
      // Structured content is still considered below.
      if (total > TOOLS_BYTES_LIMIT) break;
    }
  }
  if (const auto structured = result.find("structuredContent"); structured != result.end()) {
    const std::string compact = structured->dump();
    // Servers may send the same data as text and as structured content. The text `{ "a": 1 }`
    // differs from the compact `{"a":1}` but parses to an equal value, so it is not shown twice.
    const bool repeated = std::ranges::any_of(parts, [&](const std::string& p) {
      if (util::trim(p, " \t\r\n") == compact) return true;
      const auto parsed = tarn_domain::json::read_value(p);
      return parsed && *parsed == *structured;
    });
    if (!repeated) parts.push_back(parts.empty() ? compact : "Structured result: " + compact);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

void remember_notes_text(std::string_view url, std::string_view instructions) {
  std::string kept;
  std::size_t count = 0;
  bool blank = true;
  // NOTES_LIMIT counts kept code points, not bytes: 8000 three-byte characters take 24,000 bytes.
  // Dropped control characters do not count towards it.
  for (std::size_t i = 0, n = 0; i < instructions.size() && count < NOTES_LIMIT; i += n) {
    const char32_t c = code_point(instructions, i, n);
    if (c != '\n' && (c < 0x20 || (c >= 0x7F && c < 0xA0))) continue;
    kept.append(instructions.substr(i, n));
    ++count;
    if (!white(c)) blank = false;
  }
  // Blank text leaves an earlier entry for the URL in place.
  if (blank) return;
  std::lock_guard lock(notes().mu);
  notes().by_url[std::string(url)] = std::move(kept);
}

void remember_notes(std::string_view url, const Session& session) {
  if (!session.initialized.is_object()) return;
  const auto it = session.initialized.find("instructions");
  if (it == session.initialized.end() || !it->is_string()) return;
  remember_notes_text(url, it->get_ref<const std::string&>());
}

std::optional<std::string> server_notes(std::string_view url) {
  std::lock_guard lock(notes().mu);
  const auto it = notes().by_url.find(url);
  if (it == notes().by_url.end()) return std::nullopt;
  // The copy is made while the lock is still held, so a later replacement cannot affect it.
  return it->second;
}

}  // namespace tarn_engine::connectors::transport
