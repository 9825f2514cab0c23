// The stdio frame codec: a 4-byte big-endian length of the body, then the
// body (one envelope as compact JSON), 4 MiB of body at most, both directions.
// The session's reader decodes from a ReadBuffer; the writer task encodes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "domain/protocol/envelope.hpp"

namespace tarn_desktop_core {

inline constexpr std::size_t FRAME_PREFIX_BYTES = 4;
// The least a read asks for, so a run of small frames costs one read for
// many of them: a quarter of the widened pipe. Each read takes the pipe's
// lock, which the client holds while its write is copied in, and wakes the
// client when the pipe was full; a larger read pays for those less often,
// and its bytes are still few enough to stay in cache while decoded.
inline constexpr std::size_t READ_CHUNK_BYTES = 256 * 1024;
// The writer adds frames already queued to one write until it holds this
// much, so a run of small frames costs one write for many. Half a default
// pipe's buffer: the write mostly fits while the reader drains the one
// before, and the writer goes on encoding instead of waiting for room.
inline constexpr std::size_t WRITE_BATCH_BYTES = 32 * 1024;
// What the protocol's pipes are widened to. With the default 64 KiB the two
// ends of a large frame take turns: the client cannot write the next request
// while the last is decoded, nor read a response while the next is encoded.
inline constexpr std::size_t PIPE_BYTES = 1024 * 1024;

// Widens the pipe behind fd to PIPE_BYTES, or to the system's limit for an
// unprivileged process when that is less. Anything but a pipe, and a pipe
// the system will not widen, is left as it is: only speed depends on it.
void widen_pipe(int fd);

struct FrameCodec {
  std::size_t max_frame_bytes = tarn_domain::protocol::MAX_FRAME_BYTES;
};

// A new codec with the protocol's settings.
inline FrameCodec codec() { return FrameCodec{}; }

// Bytes received and not yet delivered as a frame. Grows only as far as one
// frame needs; compacts before reading when its front has been consumed.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t initial_capacity = 8192) : data_(initial_capacity) {}

  std::size_t size() const { return end_ - begin_; }
  const char* data() const { return data_.data() + begin_; }
  // Room for at least `want` more bytes at the end (or more, if the frame
  // being read needs it); returns where to read into and how much fits.
  std::pair<char*, std::size_t> prepare(std::size_t want);
  // Where the next read goes when a decode needs `missing` more bytes: room
  // for a chunk, or exactly the rest of a frame longer than that, so a large
  // body lands in place and the next frame starts at the buffer's front.
  std::pair<char*, std::size_t> prepare_read(std::size_t missing);
  void commit(std::size_t n) { end_ += n; }
  void consume(std::size_t n);
  void clear() { begin_ = end_ = 0; }

 private:
  std::vector<char> data_;
  std::size_t begin_ = 0, end_ = 0;
};

struct Decoded {
  enum class Kind { Frame, NeedMore, TooBig };
  Kind kind;
  // For Frame: the body, valid until the buffer is next changed.
  std::string_view body;
  // For NeedMore: how many more bytes would complete the frame (at least 1).
  std::size_t missing = 0;
};

inline constexpr std::string_view FRAME_TOO_BIG = "frame size too big";

// Takes one frame out of the buffer when it is complete. The body view stays
// valid until the next change of the buffer, so handle it before decoding again.
Decoded decode(const FrameCodec& codec, ReadBuffer& buffer);

// Writes one whole frame for the envelope into `out` (replacing its content),
// or fails with "serialize failed: {}" / "outgoing frame rejected: frame size
// too big"; `out` is left empty on failure.
std::expected<void, std::string> encode(const FrameCodec& codec, std::string& out,
                                        const tarn_domain::protocol::Envelope& envelope);
// The same, appending the frame to those already in `out`; on failure `out`
// is left as it was.
std::expected<void, std::string> encode_append(const FrameCodec& codec, std::string& out,
                                               const tarn_domain::protocol::Envelope& envelope);
// The framing step of encode, for a body already written.
std::expected<void, std::string> encode_body(const FrameCodec& codec, std::string& out,
                                             std::string_view body);
// Ends a frame whose body was written in place: `out` holds FRAME_PREFIX_BYTES
// left for the length at `start`, then the body. False, with `out` cut back
// to `start`, when the body is over the limit.
bool close_frame(const FrameCodec& codec, std::string& out, std::size_t start);

}  // namespace tarn_desktop_core
