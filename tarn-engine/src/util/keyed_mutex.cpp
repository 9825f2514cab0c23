
#include "tarn-engine/src/util/keyed_mutex.hpp"

#include <utility>

namespace tarn_engine::util {

KeyedMutex::Guard::Guard(Guard&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), at_(o.at_), inner_(std::move(o.inner_)) {}

KeyedMutex::Guard& KeyedMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    owner_ = std::exchange(o.owner_, nullptr);
    at_ = o.at_;
    inner_ = std::move(o.inner_);
  }
  return *this;
}

void KeyedMutex::Guard::unlock() {
  if (!owner_) return;
  // The lock goes to the next waiter before this holder stops counting as a
  // user, so the entry stays while anyone waits on it.
  inner_.unlock();
  std::exchange(owner_, nullptr)->leave(at_);
}

boost::asio::awaitable<KeyedMutex::Guard> KeyedMutex::lock(std::string key) {
  auto at = entries_.find(key);
  if (at == entries_.end()) at = entries_.emplace(std::move(key), std::make_unique<Entry>()).first;
  ++at->second->users;
  // A cancelled wait leaves as a user too.
  struct Leave {
    KeyedMutex* owner;
    Entries::iterator at;
    ~Leave() {
      if (owner) owner->leave(at);
    }
  } leave_on_unwind{this, at};
  AsyncMutex::Guard inner = co_await at->second->mutex.lock();
  leave_on_unwind.owner = nullptr;
  co_return Guard(this, at, std::move(inner));
}

void KeyedMutex::leave(Entries::iterator at) {
  if (--at->second->users == 0) entries_.erase(at);
}

}  // namespace tarn_engine::util
