/*
 * Carries a container's standard output from an AttachStream to a reader through a bounded buffer
 * in memory. `pump` waits while the buffer is full, so a slow reader also holds back reading from
 * the socket. Both ends share one State without a lock, so they must run on the same thread or
 * strand.
 */
#include "tarn-engine/src/sandbox/docker/attach_pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace tarn_engine::sandbox::docker {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Pipe::State {
  explicit State(const asio::any_io_executor& ex)
      : readable(ex, Clock::time_point::max()), writable(ex, Clock::time_point::max()) {}
  std::string buf;
  bool writer_closed = false;
  bool reader_closed = false;
  // Wake-ups: timers that never fire by themselves, cancelled to wake.
  asio::steady_timer readable;
  asio::steady_timer writable;
};

// Defined here, like the destructor, because unique_ptr needs the complete State to delete it.
Pipe::Pipe(const asio::any_io_executor& ex) : s_(std::make_unique<State>(ex)) {}
Pipe::~Pipe() = default;

// With room for 10 bytes and 25 to write, 10 go in and the rest waits for `read`. On false, part
// of the bytes may already be in the buffer.
asio::awaitable<bool> Pipe::write(std::string bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (s_->reader_closed) co_return false;
    if (s_->buf.size() >= PIPE_CAPACITY) {
      // Cancelling wakes only a wait already begun. None is missed, as nothing else runs between
      // the check above and this wait.
      s_->writable.expires_at(Clock::time_point::max());
      (void)co_await s_->writable.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const std::size_t n = std::min(bytes.size() - at, PIPE_CAPACITY - s_->buf.size());
    s_->buf.append(bytes, at, n);
    at += n;
    s_->readable.cancel();
  }
  co_return true;
}

asio::awaitable<std::optional<std::string>> Pipe::read() {
  while (s_->buf.empty()) {
    // Reached only with an empty buffer, so bytes written before the close are still delivered.
    if (s_->writer_closed || s_->reader_closed) co_return std::nullopt;
    s_->readable.expires_at(Clock::time_point::max());
    (void)co_await s_->readable.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  std::string out;
  out.swap(s_->buf);
  s_->writable.cancel();
  co_return out;
}

void Pipe::close_writer() {
  s_->writer_closed = true;
  s_->readable.cancel();
}

void Pipe::close_reader() {
  s_->reader_closed = true;
  s_->writable.cancel();
}

asio::awaitable<void> pump(AttachStream streams, std::shared_ptr<Pipe> pipe) {
  // Closes the pipe however the coroutine ends, by exception or cancellation too; otherwise the
  // reader could wait forever.
  struct Close {
    Pipe* p;
    ~Close() { p->close_writer(); }
  } close{pipe.get()};
  while (true) {
    auto frame = co_await streams.next();
    if (!frame || !*frame) co_return;
    if ((*frame)->stream != 1) continue;
    if ((*frame)->bytes.empty()) continue;
    if (!co_await pipe->write(std::move((*frame)->bytes))) co_return;
  }
}

void spawn_pump(const asio::any_io_executor& ex, AttachStream streams, std::shared_ptr<Pipe> pipe,
                std::shared_ptr<asio::cancellation_signal> abort) {
  // The handler holds `abort` so that the signal outlives the pump, whose slot belongs to it.
  asio::co_spawn(ex, pump(std::move(streams), std::move(pipe)),
                 asio::bind_cancellation_slot(abort->slot(), [abort](std::exception_ptr) {}));
}

}  // namespace tarn_engine::sandbox::docker
