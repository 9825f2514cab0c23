// The writer task's loop: envelopes from a source become whole frames on the
// output, in the source's order, several small ones to a write.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "domain/protocol/envelope.hpp"
#include "tarn-desktop-core/src/codec.hpp"
#include "tarn-desktop-core/src/out_queue.hpp"

namespace tarn_desktop_core {

// Appends the envelope's frame to `batch`. One that cannot be encoded is
// logged; a response is then replaced by its FRAME_TOO_LARGE answer, anything
// else (or a replacement that fails too) is dropped.
void add_frame(const FrameCodec& frames, std::string& batch, const tarn_domain::protocol::Envelope& envelope);

// Writes what the output takes now without waiting, and says how much that
// was: none when it is full or failed (a later write meets the failure).
std::size_t write_now(boost::asio::posix::stream_descriptor& output, std::string_view bytes);

// Writes the batch whole; true (after logging "stdout write failed: {}") when that failed.
boost::asio::awaitable<bool> write_batch(boost::asio::posix::stream_descriptor& output,
                                         const std::string& batch);

// The writer: whole frames in the source's order until the source ends. True
// when writing failed. `Source` has `pop()`, awaiting the next envelope (none
// at the end), and `try_pop()`, the next one if it is waiting now; either
// gives something that tests false at the end and dereferences to an Envelope.
// A source with `take_unwritten(batch)` may also hold bytes of frames written
// past it, which go out first; its pop() then gives nothing without its end.
// A source may also give frames encoded already (EncodedFrame, in a variant
// beside the Envelope): each goes out from its own buffer after the frames
// before it, never copied into the batch.
template <class Source>
boost::asio::awaitable<bool> write_frames_from(boost::asio::posix::stream_descriptor& output,
                                               Source& source) {
  FrameCodec frames = codec();
  std::string batch;
  std::string encoded;
  // Adds an envelope to the batch, or takes a frame encoded already; false
  // once the batch is to be written.
  auto add = [&](auto&& item) {
    using Item = std::decay_t<decltype(item)>;
    if constexpr (std::is_same_v<Item, tarn_domain::protocol::Envelope>) {
      add_frame(frames, batch, item);
    } else {
      if (auto* frame = std::get_if<EncodedFrame>(&item)) {
        encoded = std::move(frame->bytes);
        return false;
      }
      add_frame(frames, batch, std::get<tarn_domain::protocol::Envelope>(item));
    }
    return batch.size() < WRITE_BATCH_BYTES;
  };
  for (;;) {
    auto item = co_await source.pop();
    batch.clear();
    if constexpr (requires { source.take_unwritten(batch); }) source.take_unwritten(batch);
    if (!item && batch.empty()) co_return false;
    // Items already waiting go out in the same write, up to
    // WRITE_BATCH_BYTES: a system call per small frame costs more than encoding it.
    if (item ? add(std::move(*item)) : batch.size() < WRITE_BATCH_BYTES) {
      for (;;) {
        auto next = source.try_pop();
        if (!next || !add(std::move(*next))) break;
      }
    }
    if (!batch.empty()) {
      auto writing = write_batch(output, batch);
      if (co_await std::move(writing)) co_return true;
    }
    if (!encoded.empty()) {
      auto writing = write_batch(output, encoded);
      if (co_await std::move(writing)) co_return true;
      // Not kept for the next: such frames are rare and large.
      std::string().swap(encoded);
    }
  }
}

}  // namespace tarn_desktop_core
