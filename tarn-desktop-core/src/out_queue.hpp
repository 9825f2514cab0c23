// The outgoing queue: bounded FIFO of envelopes from many producers (the
// session and each request task, one Producer handle each) to the one writer.
// A producer that finds it full waits for room; the writer's pop ends once
// every producer is gone and the queue is empty; after close() (the writer has
// ended) every push fails at once. Main-thread only.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/protocol/envelope.hpp"

namespace tarn_desktop_core {

// A whole frame already encoded (an answer too large to encode on the engine
// thread is encoded on the pool): the writer sends its bytes as they are.
struct EncodedFrame {
  std::string bytes;
};
// What the queue holds: an envelope for the writer to encode, or a frame.
using OutItem = std::variant<tarn_domain::protocol::Envelope, EncodedFrame>;

class OutQueue : public std::enable_shared_from_this<OutQueue> {
 public:
  class Producer {
   public:
    Producer() = default;
    explicit Producer(std::shared_ptr<OutQueue> q);
    Producer(Producer&& o) noexcept : q_(std::move(o.q_)) {}
    Producer& operator=(Producer&& o) noexcept;
    Producer(const Producer&) = delete;
    ~Producer() { release(); }
    // False when the writer has ended; the envelope is then dropped.
    boost::asio::awaitable<bool> push(tarn_domain::protocol::Envelope envelope);
    // The same for a frame encoded already.
    boost::asio::awaitable<bool> push_frame(EncodedFrame frame);
    // Queues the envelope (taking it) when that needs no wait, as push would;
    // false, the envelope left as it was, when the queue is full or closed.
    bool try_push(tarn_domain::protocol::Envelope& envelope);
    // Whether try_push would queue an envelope now.
    bool has_room() const;
    // As try_push, but a waiting writer is not woken yet: the caller queues
    // several and then calls wake_writer_now() before it next waits, so the
    // writer takes them in one write.
    bool try_push_held(tarn_domain::protocol::Envelope& envelope);
    // Resumes a writer waiting for items at once, inside this call, when
    // items are queued: what try_push_held left waiting goes out now.
    void wake_writer_now();
    // Whether the writer waits with nothing queued: a frame written to the
    // output now cannot overtake anything, nor land inside another's bytes.
    bool writer_idle() const;
    // The end of frames written to the output directly that the output did
    // not take: the writer writes these bytes before anything queued.
    void hand_over(std::string_view unwritten);
    void release();
    Producer another() const { return Producer(q_); }

   private:
    boost::asio::awaitable<bool> push_item(OutItem item);
    std::shared_ptr<OutQueue> q_;
  };

  static std::shared_ptr<OutQueue> create(boost::asio::any_io_executor ex, std::size_t capacity);
  Producer producer() { return Producer(shared_from_this()); }

  // The next item; none when the queue is closed, or empty with no
  // producer left, or when bytes were handed over and nothing is queued.
  boost::asio::awaitable<std::optional<OutItem>> pop();
  // Appends the bytes handed over (they go out before the next envelope).
  void take_unwritten(std::string& into);
  // The next item if one is waiting now; none otherwise, or once closed.
  std::optional<OutItem> try_pop();
  void close();
  bool closed() const { return closed_; }
  // The writer ends once what is queued now is written, whatever producers
  // are left: the session's end, with requests it answered itself.
  void end_after_queued();
  std::size_t size() const { return items_.size(); }

 private:
  // The coroutines waiting for an item or for room: a wake posts each of
  // them once. (A timer would cost a system call per wait.)
  using Waiters = std::vector<std::function<void()>>;
  boost::asio::awaitable<void> wait(Waiters& waiters);
  void wake(Waiters& waiters);

  OutQueue(boost::asio::any_io_executor ex, std::size_t capacity);
  boost::asio::any_io_executor ex_;
  std::deque<OutItem> items_;
  std::size_t capacity_;
  std::size_t producers_ = 0;
  bool closed_ = false;
  bool ending_ = false;
  Waiters item_ready_;
  Waiters room_ready_;
  std::string unwritten_;
};

}  // namespace tarn_desktop_core
