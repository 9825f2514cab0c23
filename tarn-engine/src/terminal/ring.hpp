// Ring: the newest output of one terminal, at most 1 MiB, addressed by
// absolute offsets in the terminal's whole output. Older bytes are dropped and
// only counted, so a reader that fell behind learns that it missed output.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn_engine::terminal {

inline constexpr std::size_t RING_CAPACITY = 1'048'576;

class Ring {
 public:
  struct Read {
    std::string bytes;
    std::uint64_t next_offset = 0;
    // `offset` lay before the oldest byte held.
    bool gap = false;
  };

  void push(std::string_view bytes);
  // Up to `max` bytes from `offset` (or from the oldest byte held when that
  // is later); past the end, nothing and `offset` back unchanged.
  Read read(std::uint64_t offset, std::size_t max) const;

  // The offset of the oldest byte held.
  std::uint64_t dropped() const { return dropped_; }
  std::size_t size() const { return buf_.size() - head_; }

 private:
  // Held bytes are buf_[head_..]; the front is compacted away in bulk.
  std::string buf_;
  std::size_t head_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace tarn_engine::terminal
