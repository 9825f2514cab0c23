/*
 * Sends JSON-RPC messages to an MCP server over HTTP and gives back answers that passed size,
 * header and shape checks. A client comes from for_host, with configured headers, or from
 * for_connector, on a pinned HTTP client; whether host_ is set tells the two apart later. post has
 * request() build the headers, checks the status, then reads either a JSON body or an event
 * stream, and read_message judges each message read there. A host client is handed the open
 * stream, while a connector client gets the one answer picked out of it.
 */
#include "tarn-engine/src/connectors/transport/bounded_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cctype>

#include "domain/json/value.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/util/text.hpp"
#include "tarn-engine/src/web/research_sources.hpp"

namespace tarn_engine::connectors::transport {

namespace asio = boost::asio;
namespace web = agent::research_sources;
using nlohmann::json;

namespace {

// Indexed by the numeric value of RemoteError, like NAMES below, so the order of both tables has
// to follow the enumerators.
constexpr std::array<std::string_view, 8> MESSAGES = {
    "the MCP endpoint must be a public HTTPS URL without credentials or query parameters",
    "the MCP endpoint did not resolve to a permitted public address",
    "the MCP server asks for sign-in (connect the plugin again)",
    "the MCP server returned an invalid response",
    "the MCP server exceeded the size limits",
    "the request was canceled",
    "the MCP server did not answer in time",
    "the MCP server could not be reached",
};
constexpr std::array<std::string_view, 8> NAMES = {
    "Endpoint", "Address", "AuthorizationRequired", "Protocol", "Limit", "Canceled", "Timeout", "Transport",
};
// Set by the transport itself; never the person's.
constexpr std::array<std::string_view, 8> RESERVED = {
    "host",         "accept",         "connection",     "mcp-method",
    "content-type", "content-length", "mcp-session-id", "mcp-protocol-version",
};
// The values a client without host_ may send in mcp-method; request() refuses others.
constexpr std::array<std::string_view, 5> CONNECTOR_METHODS = {
    "initialize", "notifications/initialized", "tools/list", "tools/call", "notifications/cancelled",
};

// Taking an unsigned char matters: std::isalnum is undefined for the negative values a plain char
// can hold for bytes above 127.
bool token_char(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool header_name(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return token_char(c); });
}

// Refuses CR, LF and the other control bytes except tab, so a value cannot end its header line and
// begin another. Bytes above 127 and an empty value pass.
bool header_value(std::string_view s) {
  return std::ranges::all_of(s, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c != 127);
  });
}

// Printable ASCII without the space. An empty text passes, so callers that need one test for that
// themselves.
bool visible(std::string_view s) {
  return std::ranges::all_of(s, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x21 && c <= 0x7e;
  });
}

bool session_id_ok(std::string_view s) { return !s.empty() && s.size() <= SESSION_ID_LIMIT && visible(s); }

// "scheme://host[:port]/path?query" with no user, password or fragment; the
// text as it will be sent.
std::optional<std::string> checked_url(std::string_view text) {
  const auto colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = util::ascii_lower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  // Covers host, port, path and query at once: spaces, control bytes and non-ASCII text must
  // already be percent-encoded.
  if (!visible(rest)) return std::nullopt;
  const auto end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  // A bracketed IPv6 address holds colons of its own, so it is cut at "]" before a port is looked
  // for. A close at index 1 is the empty "[]".
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    host = host.substr(0, close + 1);
  } else if (const auto p = host.find(':'); p != std::string_view::npos) {
    const std::string_view port = host.substr(p + 1);
    if (!std::ranges::all_of(port, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return std::nullopt;
    host = host.substr(0, p);
  }
  if (host.empty()) return std::nullopt;
  std::string path(end == std::string_view::npos ? std::string_view{} : rest.substr(end));
  if (path.empty() || path.front() == '?') path.insert(0, "/");
  return scheme + "://" + std::string(authority) + path;
}

// A notification has no id and an answer has no method; neither is owed a reply, which is how post
// uses this.
bool is_request(const json& m) { return m.is_object() && m.contains("method") && m.contains("id"); }

RemoteError from_http(const http::Error&) { return RemoteError::Transport; }

}  // namespace

// The modulo keeps an out-of-range value inside the table: with eight entries, 9 would read entry
// 1.
std::string_view message(RemoteError e) { return MESSAGES[static_cast<std::size_t>(e) % MESSAGES.size()]; }
std::string_view name(RemoteError e) { return NAMES[static_cast<std::size_t>(e) % NAMES.size()]; }

// Returns its argument so that a caller can record and return an error in one expression. A later
// error replaces an earlier one.
RemoteError ErrorSlot::record(RemoteError e) const {
  std::lock_guard lock(cell_->mu);
  cell_->kind = e;
  return e;
}

// Empties the slot, so an error is handed out once and does not colour a later request.
std::optional<RemoteError> ErrorSlot::take() const {
  std::lock_guard lock(cell_->mu);
  return std::exchange(cell_->kind, std::nullopt);
}

std::expected<BoundedClient, RemoteError> BoundedClient::for_host(const asio::any_io_executor& ex,
                                                                  std::string_view url,
                                                                  const Headers& headers,
                                                                  std::chrono::milliseconds timeout) {
  auto checked = checked_url(util::trim(url));
  if (!checked) return std::unexpected(RemoteError::Address);
  if (headers.size() > HEADER_COUNT_LIMIT) return std::unexpected(RemoteError::Limit);
  Headers kept;
  for (const auto& [n, v] : headers) {
    // Lowered before the lookup, so "Host" is caught by "host" in RESERVED. One bad header refuses
    // the whole client instead of being dropped silently.
    const std::string low = util::ascii_lower(util::trim(n));
    if (!header_name(low) || std::ranges::find(RESERVED, low) != RESERVED.end())
      return std::unexpected(RemoteError::Endpoint);
    if (v.size() > HEADER_VALUE_LIMIT || !header_value(v)) return std::unexpected(RemoteError::Endpoint);
    kept.emplace_back(low, v);
  }
  // Configured servers may be local: the shared settings without the pins.
  http::Settings settings = guard::base_builder(timeout).settings;
  settings.allow_loopback_http = true;
  // Under the test web profile a named https host goes where the profile
  // routes its address, with the profile's CA.
  if (const auto& profile = web::profile(); profile.test) {
    if (!profile.ca_files.empty()) settings.extra_ca_file = profile.ca_files.front();
    auto parsed = boost::urls::parse_absolute_uri(*checked);
    if (parsed && parsed->scheme() == "https" && !parsed->has_port())
      if (auto named = profile.names.find(std::string(parsed->host())); named != profile.names.end())
        for (const auto& address : named->second)
          if (auto route = profile.routes.find(address); route != profile.routes.end()) {
            settings.connect_to.push_back(fmt::format("{}:443:127.0.0.1:{}", parsed->host(), route->second));
            break;
          }
  }
  auto client = http::Client::create(ex, std::move(settings));
  if (!client) return std::unexpected(RemoteError::Transport);
  BoundedClient out(std::move(*checked), std::move(*client), timeout);
  // Set even when no headers were configured: a non-null host_ is what makes request() and post()
  // treat this as a host client.
  out.host_ = std::make_shared<const Headers>(std::move(kept));
  return out;
}

// Leaves host_ null, which selects the narrower mcp-method list and makes post read event streams
// itself. Timeout and HTTP client are those of the pinned client.
BoundedClient BoundedClient::for_connector(const guard::PinnedClient& pinned, const boost::urls::url& url) {
  return BoundedClient(std::string(url.buffer()), pinned.client(), pinned.timeout());
}

// Takes the client by value and returns it with the token added. The token must be non-empty
// visible ASCII, so it cannot break the Authorization line.
std::expected<BoundedClient, RemoteError> BoundedClient::with_bearer(BoundedClient client,
                                                                     std::string_view token) {
  if (token.empty() || token.size() > BEARER_LIMIT || !visible(token))
    return std::unexpected(RemoteError::Endpoint);
  client.bearer_ = std::make_shared<const std::string>(token);
  return client;
}

std::expected<http::Request, RemoteError> BoundedClient::request(
    std::string method, std::string_view endpoint, const std::optional<std::string>& session_id,
    const std::optional<std::string>& authorization, const Headers& extra) const {
  // The endpoint must be exactly the client's own URL, and a caller may not pass an authorization:
  // credentials come from the client's own fields and go to no other address.
  if (endpoint != url_ || authorization) return std::unexpected(errors_.record(RemoteError::Endpoint));
  http::Request r{.method = std::move(method), .url = url_, .timeout = timeout_};
  if (host_)
    for (const auto& [n, v] : *host_) r.headers.push_back({n, v});
  if (bearer_) r.headers.push_back({"Authorization", "Bearer " + *bearer_, true});
  if (session_id) {
    // The id is sent back as a header, so it is held to the same rule as when post received it.
    if (!session_id_ok(*session_id)) return std::unexpected(errors_.record(RemoteError::Protocol));
    r.headers.push_back({"mcp-session-id", *session_id});
  }
  for (const auto& [n, v] : extra) {
    const std::string low = util::ascii_lower(n);
    // Refused unless proven fine: an extra header other than the two below fails the request.
    bool fine = false;
    if (low == "mcp-method") {
      // A host client may name any visible method within the length limit, a connector client just
      // those listed: "resources/list" is refused for the latter.
      fine = !v.empty() && header_value(v) &&
             (host_ ? v.size() <= LIBRARY_HEADER_LIMIT && visible(v)
                    : std::ranges::find(CONNECTOR_METHODS, v) != CONNECTOR_METHODS.end());
    } else if (low == "mcp-protocol-version") {
      fine = v.size() <= LIBRARY_HEADER_LIMIT && header_value(v);
    }
    if (!fine) return std::unexpected(errors_.record(RemoteError::Protocol));
    r.headers.push_back({low, v});
  }
  return r;
}

std::expected<void, RemoteError> BoundedClient::check_status(const http::Response& r) const {
  // Kept apart from other failures so that the caller can tell that a new sign-in is needed. A
  // redirect that gets this far counts as Transport.
  if (r.status() == 401) return std::unexpected(errors_.record(RemoteError::AuthorizationRequired));
  if (r.status() < 200 || r.status() > 299) return std::unexpected(errors_.record(RemoteError::Transport));
  return {};
}

// Three outcomes: an error, an empty optional for a message to skip (possible only with passing),
// or the message as one line. With an id given, the message must be the answer to it.
std::expected<std::optional<Message>, RemoteError> check_message(std::string bytes, std::optional<json> id,
                                                                 bool passing) {
  // Deeper than the reader's limit is refused here: what takes a message
  // apart afterwards may recurse.
  auto read = tarn_domain::json::read_value(bytes);
  if (!read || !read->is_object()) return std::unexpected(RemoteError::Protocol);
  const json& m = *read;
  if (passing) {
    const auto method = m.find("method");
    if (method != m.end() && method->is_string()) {
      const auto& text = method->get_ref<const std::string&>();
      // With an id the message is a request from the server, and only "ping" is skipped; without
      // one it is a notification. This comes before the version test, so a skipped message need
      // not carry "jsonrpc".
      if (m.contains("id") ? text == "ping" : text.starts_with("notifications/")) return std::nullopt;
    }
  }
  // A missing member reads as null, which differs from "2.0" and is refused as well.
  if (m.value("jsonrpc", json()) != "2.0") return std::unexpected(RemoteError::Protocol);
  if (id) {
    const auto got = m.find("id");
    // A number never equals a text; numbers compare by value (the reader reads 1 as unsigned).
    const bool same = got != m.end() && got->is_number() == id->is_number() &&
                      got->is_string() == id->is_string() && *got == *id;
    if (!same || !m.contains("result") || m.contains("method") || m.contains("error"))
      return std::unexpected(RemoteError::Protocol);
  }
  Message out;
  if (auto r = m.find("result"); r != m.end() && r->is_object())
    if (auto v = r->find("protocolVersion"); v != r->end() && v->is_string())
      out.protocol_version = v->get<std::string>();
  // JSON strings cannot hold raw line breaks, so any found here stand between tokens. Turning them
  // into spaces keeps the meaning and makes the message a single line.
  std::ranges::replace(bytes, '\n', ' ');
  std::ranges::replace(bytes, '\r', ' ');
  out.line = std::move(bytes);
  // Room for the newline a line of the host transport ends with: added to a
  // full buffer, it would copy a large message whole.
  out.line.reserve(out.line.size() + 1);
  return out;
}

asio::awaitable<std::expected<std::optional<Message>, RemoteError>> read_message(std::string bytes,
                                                                                 std::optional<json> id,
                                                                                 bool passing,
                                                                                 ErrorSlot errors) {
  std::expected<std::optional<Message>, RemoteError> out;
  // Not a conditional expression: GCC 12 mishandles a co_await inside one.
  if (bytes.size() > POOL_CHECK_ABOVE) {
    // Parsing a large message takes long enough to hold up other coroutines, so it goes through
    // run_blocking; a small one is not worth the hand-over.
    auto checking = runtime::run_blocking(&check_message, std::move(bytes), std::move(id), passing);
    out = co_await std::move(checking);
  } else {
    out = check_message(std::move(bytes), std::move(id), passing);
  }
  // check_message has no slot of its own, so its error is recorded here, for both paths.
  if (!out) errors.record(out.error());
  co_return out;
}

// Malformed bytes give false, not an error, and nothing is recorded.
bool passing_message(std::string_view bytes) {
  auto checked = check_message(std::string(bytes), std::nullopt, true);
  return checked && !*checked;
}

EventStream::EventStream(http::Response response, std::size_t limit, ErrorSlot errors)
    : response_(std::move(response)), limit_(limit), errors_(std::move(errors)) {}

// Gives the data of the next event, an empty optional once the stream has ended, or an error.
// Unread bytes stay in buffer_ between calls, so calls must follow one another, never overlap.
asio::awaitable<std::expected<std::optional<std::string>, RemoteError>> EventStream::next() {
  std::string data;
  bool has_data = false;
  for (;;) {
    // One line at a time; an event ends at an empty line. The bytes before
    // at_ are read, so a long line is scanned once and nothing is moved per line.
    for (auto nl = buffer_.find('\n', at_ + scan_); nl != std::string::npos; nl = buffer_.find('\n', at_)) {
      std::string_view line(buffer_.data() + at_, nl - at_);
      at_ = nl + 1;
      scan_ = 0;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) {
        // Lines after this event stay in the buffer for the next call. An empty line with no data
        // before it, as after a comment, ends nothing.
        if (has_data) co_return std::optional<std::string>(std::move(data));
        continue;
      }
      if (line.starts_with("data")) {
        std::string_view value = line.substr(4);
        // The field name must be exactly "data": "database: x" is ignored, as are other fields.
        // One space after the colon is dropped, so "data:  x" keeps one, and several data lines
        // are joined by newlines.
        if (value.empty() || value.front() == ':') {
          if (!value.empty()) value.remove_prefix(1);
          if (value.starts_with(' ')) value.remove_prefix(1);
          if (has_data) data.push_back('\n');
          data.append(value);
          has_data = true;
        }
      }
    }
    // Remembers how much of the unfinished line was searched. With "data: ab" buffered this is 8,
    // and after "c\n" arrives the search starts at byte 8.
    scan_ = buffer_.size() - at_;
    if (ended_) co_return std::optional<std::string>();
    auto chunk = co_await response_.next_chunk();
    if (!chunk) co_return std::unexpected(RemoteError::Transport);
    // Read bytes are dropped once per chunk. scan_ counts from at_, so it stays right when at_
    // returns to 0.
    buffer_.erase(0, at_);
    at_ = 0;
    if (!*chunk) {
      ended_ = true;
      // A last event without its empty line still counts.
      if (!buffer_.empty()) buffer_.push_back('\n');
      // The first newline closes an unfinished line and this one supplies the empty line: a
      // leftover "data: x" becomes "data: x\n\n" and yields "x". The loop then runs once more
      // before ended_ stops it.
      buffer_.push_back('\n');
      continue;
    }
    // Counts the raw bytes of the whole stream, not of one event, and is tested before the chunk
    // is kept.
    total_ += (*chunk)->size();
    if (total_ > limit_) co_return std::unexpected(errors_.record(RemoteError::Limit));
    buffer_.append(**chunk);
  }
}

asio::awaitable<std::expected<Posted, RemoteError>> BoundedClient::post(
    const json& message, std::string_view endpoint, std::optional<std::string> session_id,
    std::optional<std::string> authorization, const Headers& extra, std::size_t event_limit) const {
  // 1.
  std::string body;
  // dump() throws on text that is not valid UTF-8; caught here, it becomes an ordinary error
  // result.
  try {
    body = message.dump();
  } catch (const json::exception&) {
    co_return std::unexpected(errors_.record(RemoteError::Protocol));
  }
  if (body.size() > REQUEST_LIMIT) co_return std::unexpected(errors_.record(RemoteError::Limit));
  // 2.
  auto built = request("POST", endpoint, session_id, authorization, extra);
  if (!built) co_return std::unexpected(built.error());
  built->headers.push_back({"accept", "application/json, text/event-stream"});
  built->headers.push_back({"content-type", "application/json"});
  built->body = std::move(body);
  auto sent = co_await client_.send(std::move(*built));
  if (!sent) co_return std::unexpected(errors_.record(from_http(sent.error())));
  http::Response& r = *sent;
  // 3-5.
  if (auto s = check_status(r); !s) co_return std::unexpected(s.error());
  if (r.status() == 202 || r.status() == 204) co_return Posted{};
  // An unknown length does not equal 0 and goes on. So does an empty reply to a request, since a
  // request needs an answer.
  if (r.content_length() == 0 && !is_request(message)) co_return Posted{};
  // 6.
  if (auto n = r.content_length(); n && *n > ANSWER_LIMIT)
    co_return std::unexpected(errors_.record(RemoteError::Limit));
  // 7.
  Posted out;
  // Checked on arrival because later requests send it back as a header.
  if (auto sid = r.header("mcp-session-id")) {
    if (!header_value(*sid) || !session_id_ok(*sid))
      co_return std::unexpected(errors_.record(RemoteError::Protocol));
    out.session_id = std::string(*sid);
  }
  // 8.
  std::string_view type = r.header("content-type").value_or("");
  // Drops parameters: "application/json; charset=utf-8" becomes "application/json".
  type = util::trim(type.substr(0, type.find(';')));
  std::optional<json> id;
  // For a notification or an answer the id stays empty, and check_message then compares none.
  if (is_request(message)) id = message["id"];
  if (type == "text/event-stream") {
    // 9.
    out.kind = Posted::Kind::Stream;
    // The response moves into the stream, so r must not be used after this. A caller can lower the
    // size limit but not raise it above ANSWER_LIMIT.
    out.stream = std::make_shared<EventStream>(std::move(r), std::min(event_limit, ANSWER_LIMIT), errors_);
    if (host_) co_return out;
    for (;;) {
      auto event = co_await out.stream->next();
      if (!event) co_return std::unexpected(errors_.record(RemoteError::Protocol));
      if (!*event) co_return std::unexpected(errors_.record(errors_.take().value_or(RemoteError::Protocol)));
      if (util::trim(**event).empty()) continue;
      auto reading = read_message(std::move(**event), id, true, errors_);
      auto m = co_await std::move(reading);
      if (!m) co_return std::unexpected(m.error());
      // Pings and notifications are passed over until the answer comes. For id 3, a progress
      // notification is skipped and the result for 3 returned, but a result for 4 fails the call.
      if (!*m) continue;
      out.kind = Posted::Kind::Json;
      out.message = std::move(**m);
      out.stream.reset();
      co_return out;
    }
  }
  if (type != "application/json") co_return std::unexpected(errors_.record(RemoteError::Protocol));
  // 10. Room for the length the server declared (within the limit, step 6)
  // is taken at once: growing a large answer by doubling copies it into fresh
  // pages again and again.
  std::string bytes;
  if (auto n = r.content_length()) bytes.reserve(static_cast<std::size_t>(*n));
  for (;;) {
    auto chunk = co_await r.next_chunk();
    if (!chunk) co_return std::unexpected(errors_.record(RemoteError::Transport));
    if (!*chunk) break;
    // Needed besides the test of the declared length, since a server may declare none.
    if (bytes.size() + (*chunk)->size() > ANSWER_LIMIT)
      co_return std::unexpected(errors_.record(RemoteError::Limit));
    bytes.append(**chunk);
  }
  auto reading = read_message(std::move(bytes), std::move(id), false, errors_);
  auto m = co_await std::move(reading);
  if (!m) co_return std::unexpected(m.error());
  out.kind = Posted::Kind::Json;
  // Safe to dereference twice: without passing, check_message never returns the empty optional.
  out.message = std::move(**m);
  co_return out;
}

asio::awaitable<std::expected<void, RemoteError>> BoundedClient::delete_session(
    std::string_view endpoint, std::string session_id, std::optional<std::string> authorization,
    const Headers& extra) const {
  auto built = request("DELETE", endpoint, session_id, authorization, extra);
  if (!built) co_return std::unexpected(built.error());
  auto sent = co_await client_.send(std::move(*built));
  if (!sent) co_return std::unexpected(errors_.record(from_http(sent.error())));
  // MCP lets a server answer 405 when it does not allow clients to end sessions, so this counts as
  // done.
  if (sent->status() == 405) co_return std::expected<void, RemoteError>{};
  co_return check_status(*sent);
}

}  // namespace tarn_engine::connectors::transport
