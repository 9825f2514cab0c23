/*
 * Carries JSON-RPC requests over a connection and matches each answer to its request by number.
 * exchange() files a Pending under a new id, queues the message through send() and sleeps until
 * deliver(), fail_waiting(), end(), its deadline or a cancellation wakes it. write_loop() drains
 * the queue while loop() awaits the reading, and both hold the Peer by shared_ptr so that it
 * outlives them. The flag ended_ is set once and turns later sends and requests away.
 */
#include "tarn-engine/src/jsonrpc/peer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace tarn_engine::jsonrpc {

namespace asio = boost::asio;
using nlohmann::json;

// Owned by both pending_ and the exchange() frame, so a result stays readable after its map entry
// is erased. Whoever fills in answer or failure takes the entry out of the map, so a request gets
// at most one of them.
struct Peer::Pending {
  explicit Pending(const asio::any_io_executor& ex) : done(ex) {}
  runtime::Wake done;
  std::optional<json> answer;
  std::size_t bytes = 0;
  std::optional<std::string> failure;  // why no answer can come
};

Peer::Peer(const asio::any_io_executor& ex, WriteFn writer, Options options)
    : executor_(ex),
      writer_(std::move(writer)),
      options_(std::move(options)),
      why_(options_.gone),
      wake_writer_(ex) {}

void Peer::run(asio::awaitable<std::string> reading) {
  // The completion handler holds this copy, which keeps the signal alive until the loop has
  // completed even if the Peer is gone.
  auto abort = abort_;
  asio::co_spawn(executor_, loop(shared_from_this(), std::move(reading)),
                 asio::bind_cancellation_slot(abort->slot(), [abort](std::exception_ptr) {}));
}

void Peer::abort() {
  // A loop that has ended has nothing to abort, and its cancellation handler
  // went with it.
  if (!loop_done_) abort_->emit(asio::cancellation_type::terminal);
}

void Peer::end(std::string why) {
  // The first reason stands: the loop calls end() again as it unwinds, and that must not replace
  // an earlier overflow or write failure.
  if (ended_) return;
  ended_ = true;
  why_ = std::move(why);
  for (auto& [id, p] : pending_) {
    p->failure = why_;
    p->done.notify();
  }
  pending_.clear();
  out_.clear();
  queued_ = 0;
  // Wakes a writer asleep on an empty queue so that it sees ended_ and returns.
  wake_writer_.notify();
}

void Peer::send(const json& message) {
  if (ended_) return;
  // Invalid UTF-8 in a string is replaced; the default handler would throw out of dump().
  std::string bytes = options_.frame(message.dump(-1, ' ', false, json::error_handler_t::replace));
  // Counts framed bytes still queued, not the message being written. With a limit of 100 and 80
  // queued, a 20-byte message fits exactly, while a 30-byte one ends the connection.
  if (options_.queue_limit > 0 && queued_ + bytes.size() > options_.queue_limit) {
    end(options_.overflow);
    return;
  }
  queued_ += bytes.size();
  out_.push_back(std::move(bytes));
  wake_writer_.notify();
}

void Peer::notify(std::string method, json params) {
  json msg = {{"jsonrpc", "2.0"}, {"method", std::move(method)}};
  if (!params.is_null()) msg["params"] = std::move(params);
  send(msg);
}

// The id goes back as the JSON value given, so a string id stays a string.
void Peer::respond(const json& id, json result) {
  send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void Peer::respond_error(const json& id, int code, std::string message) {
  send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}});
}

bool Peer::deliver(std::int64_t id, json message, std::size_t bytes) {
  const auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  auto p = it->second;
  pending_.erase(it);
  p->answer = std::move(message);
  p->bytes = bytes;
  p->done.notify();
  return true;
}

void Peer::fail_waiting(std::string_view why) {
  for (auto& [id, p] : pending_) {
    p->failure = std::string(why);
    p->done.notify();
  }
  // With the entries gone, a late answer to one of these requests makes deliver() return false.
  pending_.clear();
}

asio::awaitable<void> Peer::write_loop(std::shared_ptr<Peer> self) {
  while (!self->ended_) {
    while (!self->out_.empty()) {
      std::string bytes = std::move(self->out_.front());
      self->out_.pop_front();
      // Popped and uncounted before the write suspends, because send() and end() may change or
      // clear the queue meanwhile.
      self->queued_ -= bytes.size();
      auto w = self->writer_;
      auto written = co_await w(std::move(bytes));
      if (!written) {
        if (self->options_.write_failed) self->end(*self->options_.write_failed + written.error());
        co_return;
      }
    }
    if (self->ended_) co_return;
    (void)co_await self->wake_writer_.wait();
  }
}

asio::awaitable<void> Peer::loop(std::shared_ptr<Peer> self, asio::awaitable<std::string> reading) {
  // A destructor does this so that the connection ends even when the coroutine frame is destroyed
  // without reaching its last line. loop_done_ is set last, after which abort() does nothing.
  struct End {
    Peer* p;
    std::string why;
    ~End() {
      p->end(std::move(why));
      p->loop_done_ = true;
    }
  } end{self.get(), self->options_.gone};
  auto ex = co_await asio::this_coro::executor;
  // The writer runs beside the reader and stops with it.
  auto stop_writer = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(ex, write_loop(self),
                 asio::bind_cancellation_slot(stop_writer->slot(), [stop_writer](std::exception_ptr) {}));
  try {
    // Calling end() elsewhere does not interrupt this wait; only the reading's own return, an
    // exception or abort() does.
    end.why = co_await std::move(reading);
  } catch (...) {
    end.why = self->options_.aborted;
  }
  stop_writer->emit(asio::cancellation_type::terminal);
}

asio::awaitable<std::expected<Answer, NoAnswer>> Peer::exchange(std::shared_ptr<Peer> peer,
                                                                std::string method, json params,
                                                                Clock::time_point deadline,
                                                                const CancellationToken* cancel) {
  if (peer->ended_) co_return std::unexpected(NoAnswer{false, peer->why_});
  const std::int64_t id = ++peer->next_id_;
  auto p = std::make_shared<Pending>(peer->executor_);
  // Filed before sending, since send() may overflow the queue and call end(), which must find this
  // request to fail it.
  peer->pending_.emplace(id, p);
  json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
  if (!params.is_null()) msg["params"] = std::move(params);
  peer->send(msg);
  // Runs on return, on a throw and on frame destruction. The erase finds nothing if the request
  // was already settled, and the cancel notice goes out only when neither an answer nor a failure
  // came.
  struct Forget {
    Peer* peer;
    Pending* p;
    std::int64_t id;
    ~Forget() {
      peer->pending_.erase(id);
      if (!p->answer && !p->failure && peer->options_.cancel_notice)
        peer->send(peer->options_.cancel_notice(id));
    }
  } forget{peer.get(), p.get(), id};
  // Sent even when the token is cancelled already, then given up at once.
  bool cancelled = cancel && cancel->is_cancelled();
  std::optional<CancellationToken::Registration> registration;
  if (cancel && !cancelled)
    registration = cancel->on_cancel([&cancelled, wake = &p->done] {
      cancelled = true;
      wake->notify();
    });
  bool timed_out = false;
  if (!cancelled) timed_out = co_await p->done.wait(deadline);
  // The callback points at locals of this frame, so it is unregistered before they go.
  registration.reset();
  // Checked first, so an answer that is already in wins over a deadline or cancellation. Moving
  // the value out leaves the optional engaged, so Forget still sees an answer and sends no notice.
  if (p->answer) co_return Answer{std::move(*p->answer), p->bytes};
  if (p->failure) co_return std::unexpected(NoAnswer{false, std::move(*p->failure)});
  if (cancelled) co_return std::unexpected(NoAnswer{false, {}, true});
  if (timed_out) co_return std::unexpected(NoAnswer{true, {}});
  // Neither answered nor timed out: the caller was cancelled.
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace tarn_engine::jsonrpc
