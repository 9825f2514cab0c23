/*
 * Moves outgoing items from producers to one writer by parking coroutines in two lists, one
 * waiting for items and one for room. Adding an item wakes the first list, taking one wakes the
 * second, and close() wakes both. A wake only says that something may have changed, so push_item
 * and pop test their conditions again in a loop. The state has no lock, so calls must stay on the
 * thread that runs the executor.
 */
#include "tarn-desktop-core/src/out_queue.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace tarn_desktop_core {

namespace asio = boost::asio;

OutQueue::OutQueue(asio::any_io_executor ex, std::size_t capacity)
    : ex_(std::move(ex)), capacity_(capacity) {}

asio::awaitable<void> OutQueue::wait(Waiters& waiters) {
  // Named and awaited by name: GCC 12 destroys a temporary lambda inside a
  // co_await expression twice.
  auto initiation = [&waiters, ex = ex_](auto handler) {
    using Handler = decltype(handler);
    // std::function needs a copyable callable and the handler may be move-only, so it sits behind
    // a shared pointer. Running an entry moves the handler out, so an entry may run only once.
    auto h = std::make_shared<Handler>(std::move(handler));
    // Counts as work of the executor while it waits, as a pending timer would.
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    waiters.push_back([h, work]() mutable { std::move (*h)(); });
  };
  auto waiting =
      asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  co_await std::move(waiting);
}

void OutQueue::wake(Waiters& waiters) {
  if (waiters.empty()) return;
  Waiters woken = std::move(waiters);
  waiters.clear();
  for (auto& resume : woken) asio::post(ex_, std::move(resume));
}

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
  // The local pointer keeps the queue alive through the wake, even if this handle held the last
  // reference. Clearing q_ first makes a second release() do nothing.
  auto q = std::move(q_);
  q_.reset();
  if (--q->producers_ == 0) q->wake(q->item_ready_);
}

bool OutQueue::Producer::has_room() const { return !q_->closed_ && q_->items_.size() < q_->capacity_; }

bool OutQueue::Producer::try_push_held(tarn_domain::protocol::Envelope& envelope) {
  if (!has_room()) return false;
  q_->items_.push_back(std::move(envelope));
  return true;
}

bool OutQueue::Producer::try_push(tarn_domain::protocol::Envelope& envelope) {
  if (!try_push_held(envelope)) return false;
  q_->wake(q_->item_ready_);
  return true;
}

void OutQueue::Producer::wake_writer_now() {
  auto& q = *q_;
  if (q.item_ready_.empty() || q.items_.empty()) return;
  // The list is emptied before the loop because dispatch may run the writer inside this call; if
  // it waits again, its new entry goes into item_ready_ and not into the list being walked.
  Waiters woken = std::move(q.item_ready_);
  q.item_ready_.clear();
  // Run here rather than posted: a posted wake costs a pass of the event loop
  // (and its poll of every descriptor) between the read and the write.
  for (auto& resume : woken) asio::dispatch(q.ex_, std::move(resume));
}

bool OutQueue::Producer::writer_idle() const {
  const auto& q = *q_;
  return !q.closed_ && !q.item_ready_.empty() && q.items_.empty() && q.unwritten_.empty();
}

void OutQueue::Producer::hand_over(std::string_view unwritten) {
  auto& q = *q_;
  // These bytes do not count against capacity_, so handing them over never waits for room.
  if (q.closed_ || unwritten.empty()) return;
  q.unwritten_.append(unwritten);
  q.wake(q.item_ready_);
}

asio::awaitable<bool> OutQueue::Producer::push(tarn_domain::protocol::Envelope envelope) {
  return push_item(OutItem(std::move(envelope)));
}

asio::awaitable<bool> OutQueue::Producer::push_frame(EncodedFrame frame) {
  return push_item(OutItem(std::move(frame)));
}

asio::awaitable<bool> OutQueue::Producer::push_item(OutItem item) {
  auto& q = *q_;
  // One pop wakes every waiting pusher. With capacity 1 and two waiting, the first to resume fills
  // the slot; the second sees size 1 >= 1 and waits again.
  while (!q.closed_ && q.items_.size() >= q.capacity_) {
    auto waiting = q.wait(q.room_ready_);
    co_await std::move(waiting);
  }
  if (q.closed_) co_return false;
  q.items_.push_back(std::move(item));
  q.wake(q.item_ready_);
  co_return true;
}

asio::awaitable<std::optional<OutItem>> OutQueue::pop() {
  while (!closed_ && !ending_ && items_.empty() && unwritten_.empty() && producers_ > 0) {
    auto waiting = wait(item_ready_);
    co_await std::move(waiting);
  }
  // ending_ stops the waiting but not the draining: with two items queued, two more pops return
  // them and the third returns none.
  if (closed_ || items_.empty()) co_return std::nullopt;
  auto e = std::move(items_.front());
  items_.pop_front();
  wake(room_ready_);
  co_return e;
}

void OutQueue::take_unwritten(std::string& into) {
  into.append(unwritten_);
  unwritten_.clear();
}

std::optional<OutItem> OutQueue::try_pop() {
  if (closed_ || items_.empty()) return std::nullopt;
  auto e = std::move(items_.front());
  items_.pop_front();
  wake(room_ready_);
  return e;
}

void OutQueue::end_after_queued() {
  ending_ = true;
  wake(item_ready_);
}

void OutQueue::close() {
  closed_ = true;
  // Queued items are dropped before the wakes, so a resumed pusher gets false and a resumed pop
  // gets none.
  items_.clear();
  unwritten_.clear();
  wake(room_ready_);
  wake(item_ready_);
}

}  // namespace tarn_desktop_core
