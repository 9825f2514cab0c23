// The program's one main loop: posted work and timers run on the main
// thread; other threads only post.
#pragma once
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tarn_dictation {

class MainLoop {
 public:
  MainLoop() : guard_(io_.get_executor()) {}

  void post(std::function<void()> work) { boost::asio::post(io_, std::move(work)); }
  void after(std::chrono::duration<double> delay, std::function<void()> work) {
    auto timer = std::make_shared<boost::asio::steady_timer>(
        io_, std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
    timer->async_wait([timer, work = std::move(work)](const boost::system::error_code& ec) {
      if (!ec) work();
    });
  }
  // Runs until the process ends.
  void run() { io_.run(); }
  void run_slice(std::chrono::milliseconds slice) {
    io_.run_for(slice);
    if (io_.stopped()) io_.restart();
  }

  // Starts an asynchronous request and keeps the loop turning, 50 ms at a
  // time, until its callback has delivered the answer.
  template <typename T>
  T wait_for(const std::function<void(std::function<void(T)>)>& start) {
    auto cell = std::make_shared<Pending<T>>();
    start([cell](T value) { cell->set(std::move(value)); });
    while (true) {
      if (auto v = cell->get()) return *v;
      run_slice(std::chrono::milliseconds(50));
    }
  }

 private:
  template <typename T>
  struct Pending {
    std::mutex lock;
    std::optional<T> value;
    void set(T v) {
      std::lock_guard g(lock);
      value = std::move(v);
    }
    std::optional<T> get() {
      std::lock_guard g(lock);
      return value;
    }
  };

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
};

}  // namespace tarn_dictation
