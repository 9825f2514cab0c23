#include "tarn-engine/src/mcp/client/client.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <set>

#include "domain/json/value.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/runtime/wake.hpp"

namespace tarn_engine::mcp::client {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view GONE = "the server closed the connection";

using Signal = runtime::Wake;

struct Pending {
  explicit Pending(const asio::any_io_executor& ex) : done(ex) {}
  Signal done;
  std::optional<json> answer;  // the whole response message
  std::size_t bytes = 0;       // its line's length
  std::optional<Error> failure;
};

}  // namespace

struct Shared : std::enable_shared_from_this<Shared> {
  explicit Shared(const asio::any_io_executor& ex) : executor(ex), wake_writer(ex) {}
  asio::any_io_executor executor;
  ServerRequestFn on_request;
  AsyncServerRequestFn on_async_request;
  WriteFn writer;
  bool ended = false;
  bool loop_done = false;
  // Why the connection ended: what every later request is told.
  std::string why{GONE};
  std::deque<std::string> out;
  std::size_t queued = 0;  // the bytes in `out`
  Signal wake_writer;
  std::int64_t next_id = 0;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending;
  // Aborts the loop; shared with the loop's completion, so it outlives the loop's frame.
  std::shared_ptr<asio::cancellation_signal> abort = std::make_shared<asio::cancellation_signal>();

  void enqueue(const json& message) {
    if (ended) return;
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    if (queued + line.size() > QUEUE_LIMIT) {
      end(fmt::format("the server left over {} MiB of messages unread", QUEUE_LIMIT >> 20));
      return;
    }
    queued += line.size();
    out.push_back(std::move(line));
    wake_writer.notify();
  }
  // The connection's end: every waiter learns it, and why, at once.
  void end(std::string reason) {
    if (ended) return;
    ended = true;
    why = std::move(reason);
    for (auto& [id, p] : pending) {
      p->failure = Error{Error::Kind::Closed, why};
      p->done.notify();
    }
    pending.clear();
    out.clear();
    queued = 0;
    wake_writer.notify();
  }
};

namespace {

std::string id_text(const json& id) {
  std::string text = id.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > 64) text = text.substr(0, 64) + "...";
  return text;
}

void respond(Shared& s, const json& id, std::expected<json, std::pair<int, std::string>> answer) {
  if (answer)
    s.enqueue({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(*answer)}});
  else
    s.enqueue({{"jsonrpc", "2.0"},
               {"id", id},
               {"error", {{"code", answer.error().first}, {"message", std::move(answer.error().second)}}}});
}

std::expected<json, std::pair<int, std::string>> default_request(const std::string& method, const json&) {
  if (method == "ping") return json::object();
  return std::unexpected(std::pair{-32601, fmt::format("Method not found: {}", method)});
}

asio::awaitable<void> answer_later(std::shared_ptr<Shared> s, json id, std::string method, json params) {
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
      asio::co_spawn(s.executor,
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
  if (id->is_number_unsigned() && id->get<std::uint64_t>() <= static_cast<std::uint64_t>(s.next_id))
    n = static_cast<std::int64_t>(id->get<std::uint64_t>());
  else if (id->is_number_integer() && !id->is_number_unsigned())
    n = id->get<std::int64_t>();
  if (!n || *n < 1 || *n > s.next_id) {
    why = fmt::format("the server answered a request that was never sent (id {})", id_text(*id));
    return false;
  }
  const auto it = s.pending.find(*n);
  if (it == s.pending.end()) return true;  // late: its caller gave up on it
  auto p = it->second;
  s.pending.erase(it);
  p->answer = std::move(msg);
  p->bytes = bytes;
  p->done.notify();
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
  while (!s->ended) {
    const auto nl = buf.find('\n', at + scan);
    if (nl == std::string::npos) {
      if (buf.size() - at >= LINE_LIMIT)
        co_return fmt::format("the server sent a message over {} MiB", LINE_LIMIT >> 20);
      scan = buf.size() - at;
      auto chunk = co_await reader();
      if (!chunk) co_return std::string(GONE);
      if (at > 0) {
        buf.erase(0, at);
        at = 0;
      }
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
      auto parsing = runtime::run_blocking(&parse_line, std::string(line));
      msg = co_await std::move(parsing);
    } else {
      msg = tarn_domain::json::read_value(line);
    }
    if (!msg) co_return fmt::format("the server sent a message that is not JSON: {}", msg.error().message);
    std::string why;
    if (!dispatch(*s, *msg, bytes, why)) co_return why;
    if (large && !msg->is_null()) free_on_pool(std::move(*msg));
  }
  co_return s->why;
}

asio::awaitable<void> write_loop(std::shared_ptr<Shared> s) {
  while (!s->ended) {
    while (!s->out.empty()) {
      std::string bytes = std::move(s->out.front());
      s->out.pop_front();
      s->queued -= bytes.size();
      auto w = s->writer;
      auto written = co_await w(std::move(bytes));
      if (!written) {
        s->end(fmt::format("writing to the server failed: {}", written.error()));
        co_return;
      }
    }
    if (s->ended) co_return;
    (void)co_await s->wake_writer.wait();
  }
}

// The client loop: reading and writing until the stream ends, the server
// breaks the protocol, or it is aborted; its end always ends the connection.
asio::awaitable<void> client_loop(std::shared_ptr<Shared> s, ReadFn reader) {
  struct End {
    Shared* s;
    std::string why{GONE};
    ~End() {
      s->end(std::move(why));
      s->loop_done = true;
    }
  } end{s.get()};
  auto ex = co_await asio::this_coro::executor;
  // The writer runs beside the reader and stops with it.
  auto stop_writer = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(ex, write_loop(s),
                 asio::bind_cancellation_slot(stop_writer->slot(), [stop_writer](std::exception_ptr) {}));
  try {
    end.why = co_await read_loop(s, std::move(reader));
  } catch (...) {
    end.why = "the connection was closed";
  }
  stop_writer->emit(asio::cancellation_type::terminal);
}

// Sends one request and waits for its answer message until `deadline`.
asio::awaitable<ClientResult<std::pair<json, std::size_t>>> exchange(std::shared_ptr<Shared> s,
                                                                     std::string method, json params,
                                                                     Clock::time_point deadline) {
  if (s->ended) co_return std::unexpected(Error{Error::Kind::Closed, s->why});
  const std::int64_t id = ++s->next_id;
  auto p = std::make_shared<Pending>(s->executor);
  s->pending.emplace(id, p);
  json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = std::move(params);
  s->enqueue(msg);
  // A request given up on (deadline or cancellation) is cancelled at the server.
  struct Forget {
    Shared* s;
    Pending* p;
    std::int64_t id;
    ~Forget() {
      s->pending.erase(id);
      if (!p->answer && !p->failure)
        s->enqueue({{"jsonrpc", "2.0"},
                    {"method", "notifications/cancelled"},
                    {"params", {{"requestId", id}, {"reason", "the client stopped waiting"}}}});
    }
  } forget{s.get(), p.get(), id};
  const bool timed_out = co_await p->done.wait(deadline);
  if (p->answer) co_return std::pair{std::move(*p->answer), p->bytes};
  if (p->failure) co_return std::unexpected(std::move(*p->failure));
  if (timed_out)
    co_return std::unexpected(Error{Error::Kind::Timeout, fmt::format("no answer to {}", method)});
  // Neither answered nor timed out: the caller was cancelled.
  throw boost::system::system_error(asio::error::operation_aborted);
}

ClientResult<json> result_of(const std::string& method, json answer) {
  const auto error = answer.find("error");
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
  c->shared_ = std::make_shared<Shared>(ex);
  c->shared_->writer = std::move(writer);
  c->shared_->on_request = std::move(on_request);
  c->shared_->on_async_request = std::move(on_async_request);
  auto abort = c->shared_->abort;
  asio::co_spawn(ex, client_loop(c->shared_, std::move(reader)),
                 asio::bind_cancellation_slot(abort->slot(), [abort](std::exception_ptr) {}));
  return c;
}

Client::~Client() { close(); }

void Client::close() {
  shared_->end("the connection was closed");
  // A loop that has ended has nothing to abort.
  if (!shared_->loop_done) shared_->abort->emit(asio::cancellation_type::terminal);
}

bool Client::alive() const { return !shared_->ended; }

void Client::notify(std::string method, json params) {
  json msg = {{"jsonrpc", "2.0"}, {"method", std::move(method)}};
  if (!params.is_null()) msg["params"] = std::move(params);
  shared_->enqueue(msg);
}

asio::awaitable<ClientResult<json>> Client::request(std::string method, json params,
                                                    Clock::time_point deadline) {
  auto s = shared_;
  auto answer = co_await exchange(s, method, std::move(params), deadline);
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
  if (!answer->is_object())
    co_return std::unexpected(Error{Error::Kind::Protocol, "the answer to initialize is not an object"});
  notify("notifications/initialized", nullptr);
  co_return answer;
}

asio::awaitable<ClientResult<std::vector<json>>> Client::list_tools(Clock::time_point deadline) {
  auto s = shared_;
  std::vector<json> tools;
  std::set<std::string> cursors;
  std::optional<std::string> cursor;
  std::size_t bytes = 0;
  auto broke = [](std::string text) {
    return std::unexpected(Error{Error::Kind::Protocol, std::move(text)});
  };
  for (std::size_t page = 1;; ++page) {
    if (page > PAGE_LIMIT)
      co_return broke(fmt::format("the server sent more than {} pages of tools", PAGE_LIMIT));
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    auto asking = exchange(s, "tools/list", std::move(params), deadline);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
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
                                                      Clock::time_point deadline) {
  json params = {{"name", std::move(name)}, {"arguments", std::move(arguments)}};
  auto asking = request("tools/call", std::move(params), deadline);
  auto answer = co_await std::move(asking);
  if (answer && !answer->is_object())
    co_return std::unexpected(Error{Error::Kind::Protocol, "the answer to tools/call is not an object"});
  co_return answer;
}

}  // namespace tarn_engine::mcp::client
