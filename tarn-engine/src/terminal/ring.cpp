/*
 * Keeps a terminal's latest output in one string whose dead front is skipped by an index, and
 * serves reads by absolute offset.
 */
#include "tarn-engine/src/terminal/ring.hpp"

#include <algorithm>

namespace tarn_engine::terminal {

void Ring::push(std::string_view bytes) {
  if (bytes.size() >= RING_CAPACITY) {
    // Only the chunk's own tail survives.
    dropped_ += size() + (bytes.size() - RING_CAPACITY);
    buf_.assign(bytes.substr(bytes.size() - RING_CAPACITY));
    head_ = 0;
    return;
  }
  buf_.append(bytes);
  if (size() > RING_CAPACITY) {
    const std::size_t over = size() - RING_CAPACITY;
    head_ += over;
    dropped_ += over;
  }
  // Erasing only after a full capacity of dead bytes spreads the cost of moving the rest: the
  // string stays below two capacities plus one chunk, and small pushes seldom move anything.
  if (head_ >= RING_CAPACITY) {
    buf_.erase(0, head_);
    head_ = 0;
  }
}

Ring::Read Ring::read(std::uint64_t offset, std::size_t max) const {
  const std::uint64_t start = dropped_;
  const std::uint64_t end = dropped_ + size();
  const std::uint64_t from = std::max(offset, start);
  Read out;
  out.gap = offset < start;
  if (from < end) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, end - from));
    out.bytes.assign(buf_, head_ + static_cast<std::size_t>(from - start), n);
    out.next_offset = from + n;
  } else {
    out.next_offset = std::max(offset, end);
  }
  return out;
}

}  // namespace tarn_engine::terminal
