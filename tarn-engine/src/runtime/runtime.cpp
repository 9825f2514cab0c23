#include "tarn-engine/src/runtime/runtime.hpp"

namespace tarn_engine::runtime {

boost::asio::thread_pool& blocking_pool() {
  // Enough threads for the database pool's four connections plus file work.
  static auto* pool = new boost::asio::thread_pool(16);
  return *pool;
}

}  // namespace tarn_engine::runtime
