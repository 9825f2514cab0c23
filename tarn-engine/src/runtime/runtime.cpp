#include "tarn-engine/src/runtime/runtime.hpp"

#include <cstddef>
#include <latch>

#include "tarn-engine/src/runtime/panic.hpp"

namespace tarn_engine::runtime {

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = [] {
    // Enough threads for the database pool's four connections plus file work.
    constexpr std::ptrdiff_t threads = 16;
    auto* p = new boost::asio::thread_pool(threads);
    // Each thread takes one of these jobs and holds it until every thread has
    // one, so each sets up its alternate signal stack before any real work.
    auto started = std::make_shared<std::latch>(threads);
    for (std::ptrdiff_t i = 0; i < threads; ++i) {
      boost::asio::post(*p, [started] {
        install_alternate_signal_stack();
        started->arrive_and_wait();
      });
    }
    started->wait();
    return p;
  }();
  return *pool;
}

}  // namespace tarn_engine::runtime
