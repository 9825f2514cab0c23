// KeyedMutex: one AsyncMutex per key, made on first use and dropped when its
// last holder or waiter leaves, so that keys which come and go (one per chat)
// leave nothing behind. Main-thread only, like AsyncMutex.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tarn-engine/src/util/async_mutex.hpp"

namespace tarn_engine::util {

class KeyedMutex {
  struct Entry {
    AsyncMutex mutex;
    std::size_t users = 0;
  };
  using Entries = std::map<std::string, std::unique_ptr<Entry>, std::less<>>;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept;
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return owner_ != nullptr; }

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, Entries::iterator at, AsyncMutex::Guard inner)
        : owner_(owner), at_(at), inner_(std::move(inner)) {}
    KeyedMutex* owner_ = nullptr;
    Entries::iterator at_;
    AsyncMutex::Guard inner_;
  };

  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  boost::asio::awaitable<Guard> lock(std::string key);
  // The keys held or waited for now.
  std::size_t size() const { return entries_.size(); }
  // How many hold or wait for `key` now.
  std::size_t users(std::string_view key) const {
    auto at = entries_.find(key);
    return at == entries_.end() ? 0 : at->second->users;
  }

 private:
  void leave(Entries::iterator at);
  Entries entries_;
};

}  // namespace tarn_engine::util
