#include "tarn-engine/src/runtime/request_root.hpp"

#include <algorithm>
#include <vector>

namespace tarn_engine::runtime {

namespace {
// Per thread: each io_context thread (one in the program, more in tests)
// has its own requests.
thread_local std::vector<RootEntry*> request_roots;
}  // namespace

RequestRoot::RequestRoot(const boost::asio::cancellation_state& state) : entry_{state.slot()} {
  request_roots.push_back(&entry_);
}

RequestRoot::~RequestRoot() { std::erase(request_roots, &entry_); }

RootEntry* request_root_of(const boost::asio::cancellation_slot& slot) {
  if (!slot.is_connected()) return nullptr;
  for (RootEntry* e : request_roots)
    if (e->slot == slot) return e;
  return nullptr;
}

bool decides_request(const boost::asio::cancellation_slot& slot) {
  const RootEntry* e = request_root_of(slot);
  return e && e->not_deciding == 0;
}

void mark_kept(const boost::asio::cancellation_state& state) {
  if (RootEntry* e = request_root_of(state.slot())) e->kept = true;
}

void request_stop(RootEntry& entry) {
  entry.stop = true;
  if (!entry.kept && entry.running_stop) entry.running_stop->store(true, std::memory_order_release);
}

NotDeciding::NotDeciding(const boost::asio::cancellation_state& state)
    : entry_(request_root_of(state.slot())) {
  if (entry_) ++entry_->not_deciding;
}

NotDeciding::~NotDeciding() {
  if (entry_) --entry_->not_deciding;
}

}  // namespace tarn_engine::runtime
