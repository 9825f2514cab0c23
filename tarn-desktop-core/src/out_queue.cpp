#include "tarn-desktop-core/src/out_queue.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn_desktop_core {

namespace asio = boost::asio;

OutQueue::OutQueue(asio::any_io_executor ex, std::size_t capacity)
    : capacity_(capacity),
      item_ready_(ex, asio::steady_timer::time_point::max()),
      room_ready_(ex, asio::steady_timer::time_point::max()) {}

std::shared_ptr<OutQueue> OutQueue::create(asio::any_io_executor ex, std::size_t capacity) {
  return std::shared_ptr<OutQueue>(new OutQueue(std::move(ex), capacity));
}

OutQueue::Producer::Producer(std::shared_ptr<OutQueue> q) : q_(std::move(q)) { ++q_->producers_; }

OutQueue::Producer& OutQueue::Producer::operator=(Producer&& o) noexcept {
  if (this != &o) {
    release();
    q_ = std::move(o.q_);
  }
  return *this;
}

void OutQueue::Producer::release() {
  if (!q_) return;
  auto q = std::move(q_);
  q_.reset();
  if (--q->producers_ == 0) q->item_ready_.cancel();
}

asio::awaitable<bool> OutQueue::Producer::push(tarn_domain::protocol::Envelope envelope) {
  auto& q = *q_;
  while (!q.closed_ && q.items_.size() >= q.capacity_) {
    boost::system::error_code ec;
    co_await q.room_ready_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (q.closed_) co_return false;
  q.items_.push_back(std::move(envelope));
  q.item_ready_.cancel();
  co_return true;
}

asio::awaitable<std::optional<tarn_domain::protocol::Envelope>> OutQueue::pop() {
  while (!closed_ && items_.empty() && producers_ > 0) {
    boost::system::error_code ec;
    co_await item_ready_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (closed_ || items_.empty()) co_return std::nullopt;
  auto e = std::move(items_.front());
  items_.pop_front();
  room_ready_.cancel();
  co_return e;
}

void OutQueue::close() {
  closed_ = true;
  items_.clear();
  room_ready_.cancel();
  item_ready_.cancel();
}

}  // namespace tarn_desktop_core
