/*
 * Turns newline-delimited JSON into one POST per line and queues the server's messages for read().
 * write() sends its lines one after another and queues a JSON answer itself, but leaves an event
 * stream to a spawned pump() and goes on without waiting for it. The coroutines share HostState
 * rather than the transport, so the state outlives a destroyed HostTransport until they finish.
 * Nothing here locks: after a wait, the state may have changed and `ended` has to be looked at
 * again.
 */
#include "tarn-engine/src/connectors/transport/host_transport.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <string_view>
#include <vector>

#include "domain/json/value.hpp"
#include "tarn-engine/src/runtime/wake.hpp"

namespace tarn_engine::connectors::transport {

namespace asio = boost::asio;
using nlohmann::json;

struct HostState {
  explicit HostState(BoundedClient c) : client(std::move(c)) {}
  BoundedClient client;
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;
  std::deque<std::string> inbound;
  bool ended = false;
  // Empty until the first read(), which supplies the executor; before that, nobody is waiting to
  // be woken.
  std::optional<runtime::Wake> wake;
  std::vector<std::shared_ptr<asio::cancellation_signal>> streams;

  void end() {
    // Set before the pumps are cancelled, so one that resumes sees it and leaves. The list is
    // moved out first, so a nested or repeated call finds it empty.
    ended = true;
    if (wake) wake->notify();
    for (auto& s : std::exchange(streams, {})) s->emit(asio::cancellation_type::terminal);
  }
  // Queues one message of the server as its own bytes, noting the version
  // its handshake answer agreed on.
  void deliver(Message m) {
    // The first version named stays; later messages can't change it.
    if (!protocol_version && m.protocol_version) protocol_version = std::move(m.protocol_version);
    m.line.push_back('\n');
    inbound.push_back(std::move(m.line));
    if (wake) wake->notify();
  }
};

namespace {

asio::awaitable<void> pump(std::shared_ptr<HostState> s, std::shared_ptr<EventStream> stream) {
  for (;;) {
    auto event = co_await stream->next();
    if (s->ended) co_return;
    if (!event) {
      // next() records Limit but not Transport, so the kind is recorded here for both.
      s->client.errors().record(event.error());
      s->end();
      co_return;
    }
    // The end of one event stream ends only this pump; the session goes on.
    if (!*event) co_return;
    if ((*event)->find_first_not_of(" \t\r\n") == std::string::npos) continue;
    auto reading = read_message(std::move(**event), std::nullopt, false, s->client.errors());
    auto m = co_await std::move(reading);
    if (s->ended) co_return;
    if (!m) {
      s->end();
      co_return;
    }
    s->deliver(std::move(**m));
  }
}

// Takes everything by value, because it runs detached and may outlast the transport. The outcome
// is dropped: nobody is left to hear it.
asio::awaitable<void> end_session(BoundedClient client, std::string sid, Headers extra) {
  (void)co_await client.delete_session(client.url(), std::move(sid), std::nullopt, extra);
}

}  // namespace

HostTransport::HostTransport(BoundedClient client) : state_(std::make_shared<HostState>(std::move(client))) {}

HostTransport::~HostTransport() { close(); }

const ErrorSlot& HostTransport::errors() const { return state_->client.errors(); }

asio::awaitable<std::optional<std::string>> HostTransport::read() {
  auto s = state_;
  if (!s->wake) s->wake.emplace(co_await asio::this_coro::executor);
  while (s->inbound.empty() && !s->ended) (void)co_await s->wake->wait();
  // Messages queued before the end are still handed out; none comes only once the queue is
  // drained. With "A\n" and "B\n" waiting, one read gives "A\nB\n".
  if (s->inbound.empty()) co_return std::nullopt;
  // The first message is taken as it is: a large one is not copied.
  std::string out = std::move(s->inbound.front());
  s->inbound.pop_front();
  while (!s->inbound.empty()) {
    out += s->inbound.front();
    s->inbound.pop_front();
  }
  co_return out;
}

asio::awaitable<std::expected<void, std::string>> HostTransport::write(std::string bytes) {
  auto s = state_;
  auto ex = co_await asio::this_coro::executor;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // "a\n\nb" yields "a", an empty line that is skipped, and "b": a last line without a newline
    // is sent too.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    if (s->ended) co_return std::unexpected(std::string("the session has ended"));
    // No smaller once posted: refused as the post would refuse it, before it is read.
    if (line.size() > REQUEST_LIMIT) {
      s->end();
      co_return std::unexpected(std::string(message(s->client.errors().record(RemoteError::Limit))));
    }
    auto read = tarn_domain::json::read_value(line);
    if (!read)
      co_return std::unexpected(std::string(message(s->client.errors().record(RemoteError::Protocol))));
    const json& m = *read;
    Headers extra;
    if (auto method = m.find("method"); method != m.end() && method->is_string())
      extra.emplace_back("mcp-method", method->get<std::string>());
    // Absent on the handshake request itself, as no answer has named a version yet.
    if (s->protocol_version) extra.emplace_back("mcp-protocol-version", *s->protocol_version);
    auto posting = s->client.post(m, s->client.url(), s->session_id, std::nullopt, extra);
    auto posted = co_await std::move(posting);
    if (!posted) {
      s->end();
      co_return std::unexpected(std::string(message(posted.error())));
    }
    if (posted->session_id && !s->session_id) s->session_id = posted->session_id;
    switch (posted->kind) {
      case Posted::Kind::Accepted:
        break;
      case Posted::Kind::Json:
        s->deliver(std::move(posted->message));
        break;
      case Posted::Kind::Stream: {
        auto stop = std::make_shared<asio::cancellation_signal>();
        s->streams.push_back(stop);
        // The handler holds `stop` because end() drops the list's reference, and the signal must
        // outlive the slot bound to it.
        asio::co_spawn(ex, pump(s, posted->stream),
                       asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
        break;
      }
    }
  }
  co_return std::expected<void, std::string>{};
}

void HostTransport::close() {
  auto s = state_;
  // A session ended by a failure may still have an id, and then goes on to the deletion below.
  // Taking the id out makes a second close(), such as the destructor's, return here.
  if (s->ended && !s->session_id) return;
  s->end();
  auto sid = std::exchange(s->session_id, std::nullopt);
  // Without a read() there is no executor to run the deletion on, so none is sent.
  if (!sid || !s->wake) return;
  // The server may keep state per session; tell it the session is over.
  auto client = s->client;
  Headers extra;
  if (s->protocol_version) extra.emplace_back("mcp-protocol-version", *s->protocol_version);
  asio::co_spawn(s->wake->timer.get_executor(), end_session(s->client, std::move(*sid), std::move(extra)),
                 asio::detached);
}

std::shared_ptr<HostTransport> into_host_transport(BoundedClient client) {
  return std::make_shared<HostTransport>(std::move(client));
}

}  // namespace tarn_engine::connectors::transport
