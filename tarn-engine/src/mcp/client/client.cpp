/*
 * Carries JSON-RPC messages between a server's byte stream and the callers of Client. On the way
 * in, read_loop cuts the stream into lines, parses those that are not blank and hands them to
 * dispatch, which passes an answer to the peer or has a server's request answered. On the way out,
 * exchange sends through the peer and turns its failures into an Error, and result_of splits the
 * answer into result and error. The coroutines hold Shared by shared_ptr, so it outlives a Client
 * destroyed while they wait.
 */
#include "tarn-engine/src/mcp/client/client.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <set>

#include "domain/json/value.hpp"
#include "tarn-engine/src/jsonrpc/peer.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"

namespace tarn_engine::mcp::client {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view GONE = "the server closed the connection";

std::string line_of(std::string text) {
  text += '\n';
  return text;
}

json cancelled(std::int64_t id) {
  return {{"jsonrpc", "2.0"},
          {"method", "notifications/cancelled"},
          {"params", {{"requestId", id}, {"reason", "the client stopped waiting"}}}};
}

jsonrpc::Options options() {
  jsonrpc::Options o;
  o.frame = &line_of;
  o.gone = GONE;
  o.aborted = "the connection was closed";
  o.queue_limit = QUEUE_LIMIT;
  o.overflow = fmt::format("the server left over {} MiB of messages unread", QUEUE_LIMIT >> 20);
  o.write_failed = "writing to the server failed: ";
  o.cancel_notice = &cancelled;
  return o;
}

}  // namespace

// Must be owned by a shared_ptr: dispatch holds only a reference, and calls shared_from_this to
// give answer_later an owner of its own. At most one of the two handlers is set, and with neither
// default_request answers.
struct Shared : std::enable_shared_from_this<Shared> {
  std::shared_ptr<jsonrpc::Peer> peer;
  ServerRequestFn on_request;
  AsyncServerRequestFn on_async_request;
};

namespace {

std::string id_text(const json& id) {
  // The id is the server's own text, so bytes that are not UTF-8 are replaced here, where a plain
  // dump would throw. A dump of 70 bytes is cut to 64 and the dots, 67 in all.
  std::string text = id.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > 64) text = text.substr(0, 64) + "...";
  return text;
}

void respond(Shared& s, const json& id, std::expected<json, std::pair<int, std::string>> answer) {
  if (answer)
    s.peer->respond(id, std::move(*answer));
  else
    s.peer->respond_error(id, answer.error().first, std::move(answer.error().second));
}

std::expected<json, std::pair<int, std::string>> default_request(const std::string& method, const json&) {
  if (method == "ping") return json::object();
  return std::unexpected(std::pair{-32601, fmt::format("Method not found: {}", method)});
}

asio::awaitable<void> answer_later(std::shared_ptr<Shared> s, json id, std::string method, json params) {
  // This stands as the answer until the handler gives one, so a handler that throws still leaves
  // the server with an error, not an open request.
  std::expected<json, std::pair<int, std::string>> answer =
      std::unexpected(std::pair{-32603, std::string("the client failed to answer")});
  try {
    auto asking = s->on_async_request(std::move(method), std::move(params));
    answer = co_await std::move(asking);
  } catch (...) {
  }
  respond(*s, id, std::move(answer));
}

// One message to where it goes; false (with why) ends the connection.
bool dispatch(Shared& s, json& msg, std::size_t bytes, std::string& why) {
  // A JSON-RPC batch is an array, so it ends the connection here as well.
  if (!msg.is_object()) {
    why = "the server sent a message that is not a JSON-RPC object";
    return false;
  }
  const auto method = msg.find("method");
  const auto id = msg.find("id");
  if (method != msg.end()) {
    if (!method->is_string()) {
      why = "the server sent a message whose method is not a string";
      return false;
    }
    if (id == msg.end()) return true;  // a notification: nothing here needs one
    static const json none = nullptr;
    const auto params = msg.find("params");
    const std::string& name = method->get_ref<const std::string&>();
    if (s.on_async_request) {
      // The id, name and params are copied into the coroutine, because msg is gone once the loop
      // moves on. Reading goes on meanwhile, so several requests may be open together and be
      // answered in another order than they came.
      asio::co_spawn(s.peer->executor(),
                     answer_later(s.shared_from_this(), *id, name, params == msg.end() ? none : *params),
                     asio::detached);
      return true;
    }
    respond(s, *id,
            s.on_request ? s.on_request(name, params == msg.end() ? none : *params)
                         : default_request(name, none));
    return true;
  }
  if (id == msg.end()) {
    why = "the server sent a message that is neither a request nor an answer";
    return false;
  }
  std::optional<std::int64_t> n;
  // The comparison is made unsigned before the cast, so an id above the signed range is turned
  // away and does not wrap to a negative number. With last_id at 5, 3 gives n = 3, while 7, "3"
  // and null leave n empty; 0 and -1 do reach n, and the check below refuses them.
  if (id->is_number_unsigned() && id->get<std::uint64_t>() <= static_cast<std::uint64_t>(s.peer->last_id()))
    n = static_cast<std::int64_t>(id->get<std::uint64_t>());
  else if (id->is_number_integer() && !id->is_number_unsigned())
    n = id->get<std::int64_t>();
  if (!n || *n < 1 || *n > s.peer->last_id()) {
    why = fmt::format("the server answered a request that was never sent (id {})", id_text(*id));
    return false;
  }
  // One not waited for came late: its caller gave up on it.
  s.peer->deliver(*n, std::move(msg), bytes);
  return true;
}

using Parsed = std::expected<json, tarn_domain::json::ReadError>;

Parsed parse_line(std::string& line) { return tarn_domain::json::read_value(line); }

// Reads and dispatches lines until the stream ends or the server breaks the
// protocol; returns why it stopped. A large line is parsed on the pool before
// the next is read, so none overtakes another.
asio::awaitable<std::string> read_loop(std::shared_ptr<Shared> s, ReadFn reader) {
  std::string buf;
  std::size_t at = 0;    // where the unread bytes begin
  std::size_t scan = 0;  // how far from `at` is known to hold no newline
  while (!s->peer->ended()) {
    // Bytes already searched are passed over, so a long line arriving in many chunks is scanned
    // once. scan counts from `at`, and stays right when the erase below moves the unread bytes to
    // the front: with 10 bytes and at = 7 it is 3, and after the erase the search starts at 0 + 3.
    const auto nl = buf.find('\n', at + scan);
    if (nl == std::string::npos) {
      // The newline counts towards the limit, hence >=: 8388608 bytes without one already make a
      // message of at least 8388609.
      if (buf.size() - at >= LINE_LIMIT)
        co_return fmt::format("the server sent a message over {} MiB", LINE_LIMIT >> 20);
      scan = buf.size() - at;
      auto chunk = co_await reader();
      if (!chunk) co_return std::string(GONE);
      if (at > 0) {
        buf.erase(0, at);
        at = 0;
      }
      // A chunk that starts the buffer is taken as it is: a large one is not copied.
      if (buf.empty())
        buf = std::move(*chunk);
      else
        buf += *chunk;
      continue;
    }
    std::string_view line(buf.data() + at, nl - at);
    const std::size_t bytes = line.size() + 1;
    at = nl + 1;
    scan = 0;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    const bool large = line.size() > POOL_PARSE_ABOVE;
    // Not a conditional expression: GCC 12 mishandles a co_await inside one.
    Parsed msg;
    if (large) {
      // A line that is the whole buffer goes to the pool as it is, not copied.
      std::string text;
      // True when the line starts the buffer and its newline ends it. For 70000 bytes of JSON
      // followed by a carriage return and a newline, all 70002 are moved, and resize cuts the last
      // two.
      if (line.data() == buf.data() && at == buf.size()) {
        text = std::move(buf);
        text.resize(line.size());
        // A moved-from string has no promised content, so it is emptied, and `at` goes back to 0
        // to match.
        buf.clear();
        at = 0;
      } else {
        text = std::string(line);
      }
      auto parsing = runtime::run_blocking(&parse_line, std::move(text));
      msg = co_await std::move(parsing);
    } else {
      msg = tarn_domain::json::read_value(line);
    }
    if (!msg) co_return fmt::format("the server sent a message that is not JSON: {}", msg.error().message);
    std::string why;
    if (!dispatch(*s, *msg, bytes, why)) co_return why;
    // An answer moved on by dispatch leaves null behind. What still holds a value, such as a large
    // notification, is freed off this thread.
    if (large && !msg->is_null()) free_on_pool(std::move(*msg));
  }
  co_return s->peer->why();
}

// Sends one request and waits for its answer message until `deadline`.
asio::awaitable<ClientResult<std::pair<json, std::size_t>>> exchange(
    std::shared_ptr<Shared> s, std::string method, json params, Clock::time_point deadline,
    const CancellationToken* cancel = nullptr) {
  auto asking = jsonrpc::Peer::exchange(s->peer, method, std::move(params), deadline, cancel);
  auto answer = co_await std::move(asking);
  if (answer) co_return std::pair{std::move(answer->message), answer->bytes};
  if (answer.error().cancelled)
    co_return std::unexpected(Error{Error::Kind::Cancelled, fmt::format("{} was cancelled", method)});
  if (answer.error().timed_out)
    co_return std::unexpected(Error{Error::Kind::Timeout, fmt::format("no answer to {}", method)});
  co_return std::unexpected(Error{Error::Kind::Closed, std::move(answer.error().why)});
}

ClientResult<json> result_of(const std::string& method, json answer) {
  const auto error = answer.find("error");
  // An error member decides the outcome even when a result stands beside it.
  if (error != answer.end()) return std::unexpected(Error{Error::Kind::Rpc, rpc_error_text(*error)});
  const auto result = answer.find("result");
  if (result == answer.end())
    return std::unexpected(Error{
        Error::Kind::Protocol, fmt::format("the answer to {} holds neither a result nor an error", method)});
  return std::move(*result);
}

}  // namespace

void free_on_pool(json value) {
  asio::post(runtime::blocking_pool(), [value = std::move(value)]() mutable { value = nullptr; });
}

std::string rpc_error_text(const json& error) {
  if (error.is_object()) {
    const auto message = error.find("message");
    const auto code = error.find("code");
    // A code of -32601 with the message "Method not found" gives "Method not found (-32601)"; a
    // missing or non-integer code puts "(no code)" after the message.
    if (message != error.end() && message->is_string())
      return fmt::format("{} ({})", message->get<std::string>(),
                         code != error.end() && code->is_number_integer() ? code->dump() : "no code");
  }
  return error.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::shared_ptr<Client> Client::start(const asio::any_io_executor& ex, ReadFn reader, WriteFn writer,
                                      ServerRequestFn on_request) {
  return launch(ex, std::move(reader), std::move(writer), std::move(on_request), {});
}

std::shared_ptr<Client> Client::start_async(const asio::any_io_executor& ex, ReadFn reader, WriteFn writer,
                                            AsyncServerRequestFn on_request) {
  return launch(ex, std::move(reader), std::move(writer), {}, std::move(on_request));
}

std::shared_ptr<Client> Client::launch(const asio::any_io_executor& ex, ReadFn reader, WriteFn writer,
                                       ServerRequestFn on_request, AsyncServerRequestFn on_async_request) {
  std::shared_ptr<Client> c(new Client());
  c->shared_ = std::make_shared<Shared>();
  c->shared_->peer = std::make_shared<jsonrpc::Peer>(ex, std::move(writer), options());
  c->shared_->on_request = std::move(on_request);
  c->shared_->on_async_request = std::move(on_async_request);
  // Comes last, since the loop's dispatch reads the handlers set above.
  c->shared_->peer->run(read_loop(c->shared_, std::move(reader)));
  return c;
}

// The read loop has its own reference to Shared, so letting go of shared_ would not stop it; close
// does.
Client::~Client() { close(); }

void Client::close() {
  shared_->peer->end("the connection was closed");
  shared_->peer->abort();
}

bool Client::alive() const { return !shared_->peer->ended(); }

void Client::notify(std::string method, json params) {
  shared_->peer->notify(std::move(method), std::move(params));
}

asio::awaitable<ClientResult<json>> Client::request(std::string method, json params,
                                                    Clock::time_point deadline,
                                                    const CancellationToken* cancel) {
  // A reference in the coroutine's frame keeps Shared alive if the Client goes away during the
  // wait; nothing after the await touches the Client.
  auto s = shared_;
  auto answer = co_await exchange(s, method, std::move(params), deadline, cancel);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return result_of(method, std::move(answer->first));
}

asio::awaitable<ClientResult<json>> Client::initialize(Identity identity, json capabilities,
                                                       Clock::time_point deadline) {
  json params = {
      {"protocolVersion", PROTOCOL_VERSION},
      {"capabilities", std::move(capabilities)},
      {"clientInfo", {{"name", std::move(identity.name)}, {"version", std::move(identity.version)}}}};
  auto asking = request("initialize", std::move(params), deadline);
  auto answer = co_await std::move(asking);
  if (!answer) co_return answer;
  // Checked before the notification, so a server whose answer is malformed is not told that the
  // client is ready.
  if (!answer->is_object())
    co_return std::unexpected(Error{Error::Kind::Protocol, "the answer to initialize is not an object"});
  // This uses the Client after a wait, so the caller must keep it alive until initialize is done.
  notify("notifications/initialized", nullptr);
  co_return answer;
}

asio::awaitable<ClientResult<std::vector<json>>> Client::list_tools(Clock::time_point deadline) {
  auto s = shared_;
  std::vector<json> tools;
  // Holds every cursor seen, not just the last, which catches longer cycles too: after A and B, a
  // third page giving A again fails.
  std::set<std::string> cursors;
  std::optional<std::string> cursor;
  std::size_t bytes = 0;
  auto broke = [](std::string text) {
    return std::unexpected(Error{Error::Kind::Protocol, std::move(text)});
  };
  // All pages share the one deadline. Page 1000 may still be the last; if it too names a next
  // cursor, the listing fails before a request for page 1001.
  for (std::size_t page = 1;; ++page) {
    if (page > PAGE_LIMIT)
      co_return broke(fmt::format("the server sent more than {} pages of tools", PAGE_LIMIT));
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    auto asking = exchange(s, "tools/list", std::move(params), deadline);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // The whole answer's bytes are counted before its tools are kept, so the total bounds what
    // `tools` can grow from.
    bytes += answer->second;
    if (bytes > LISTING_LIMIT)
      co_return broke(fmt::format("the server's tools passed {} MiB", LISTING_LIMIT >> 20));
    auto result = result_of("tools/list", std::move(answer->first));
    if (!result) co_return std::unexpected(std::move(result.error()));
    const auto list = result->is_object() ? result->find("tools") : result->end();
    if (!result->is_object() || list == result->end() || !list->is_array())
      co_return broke("the answer to tools/list holds no list of tools");
    for (auto& tool : *list) tools.push_back(std::move(tool));
    const auto next = result->find("nextCursor");
    if (next == result->end() || next->is_null()) co_return tools;
    if (!next->is_string()) co_return broke("the answer to tools/list holds a cursor that is not a string");
    std::string text = next->get<std::string>();
    if (!cursors.insert(text).second)
      co_return broke(fmt::format("the server repeated the cursor {}", id_text(*next)));
    cursor = std::move(text);
  }
}

asio::awaitable<ClientResult<json>> Client::call_tool(std::string name, json arguments,
                                                      Clock::time_point deadline,
                                                      const CancellationToken* cancel) {
  json params = {{"name", std::move(name)}, {"arguments", std::move(arguments)}};
  auto asking = request("tools/call", std::move(params), deadline, cancel);
  auto answer = co_await std::move(asking);
  // A result whose isError is true is still a success here; settle_call reads that flag.
  if (answer && !answer->is_object())
    co_return std::unexpected(Error{Error::Kind::Protocol, "the answer to tools/call is not an object"});
  co_return answer;
}

}  // namespace tarn_engine::mcp::client
