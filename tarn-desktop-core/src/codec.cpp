/*
 * Moves length-prefixed frames between byte buffers and envelopes. For input, prepare_read gives
 * room, the caller commits what it read, and decode either yields a frame or says how many bytes
 * are missing, which sizes the next prepare_read. For output, the encoders reserve the prefix,
 * write the body and then fill in the length, cutting the buffer back on failure. Both directions
 * apply the codec's max_frame_bytes.
 */
#include "tarn-desktop-core/src/codec.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>

namespace tarn_desktop_core {

void widen_pipe(int fd) {
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  // A negative size means fd is not a pipe or cannot be queried; a pipe already large enough is
  // never shrunk.
  if (now < 0 || static_cast<std::size_t>(now) >= PIPE_BYTES) return;
  if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(PIPE_BYTES)) >= 0 || errno != EPERM) return;
  // Above the limit for unprivileged processes: that limit, when it is more.
  long most = 0;
  // If the file cannot be read, most stays 0 and the pipe keeps its size.
  std::ifstream("/proc/sys/fs/pipe-max-size") >> most;
  if (most > now && static_cast<std::size_t>(most) < PIPE_BYTES)
    (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(most));
}

std::pair<char*, std::size_t> ReadBuffer::prepare(std::size_t want) {
  if (begin_ == end_) begin_ = end_ = 0;
  // Consumed space at the front is reclaimed before the vector grows. With 8192 bytes, begin_
  // 6000, end_ 8000 and want 1000, only 192 are free; moving the 2000 live bytes down frees 6192.
  // Moving or growing invalidates earlier pointers and body views.
  if (data_.size() - end_ < want) {
    if (begin_ > 0) {
      std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (data_.size() - end_ < want) data_.resize(end_ + want);
  }
  return {data_.data() + end_, data_.size() - end_};
}

std::pair<char*, std::size_t> ReadBuffer::prepare_read(std::size_t missing) {
  if (missing < READ_CHUNK_BYTES) return prepare(READ_CHUNK_BYTES);
  // Returns missing even when more room exists, so the read stops at the frame's end.
  return {prepare(missing).first, missing};
}

void ReadBuffer::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

Decoded decode(const FrameCodec& codec, ReadBuffer& buffer) {
  std::size_t have = buffer.size();
  if (have < FRAME_PREFIX_BYTES) return {Decoded::Kind::NeedMore, {}, FRAME_PREFIX_BYTES - have};
  const auto* p = reinterpret_cast<const unsigned char*>(buffer.data());
  // Read as unsigned char, so bytes of 0x80 and above are not sign-extended. Prefix 00 00 01 00
  // gives 256; with 104 bytes held, 100 are body and 156 are missing.
  std::size_t n =
      (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | std::size_t{p[3]};
  // Checked before waiting for the body, so an oversized length never makes the buffer grow.
  // Nothing is consumed: decoding again gives the same answer.
  if (n > codec.max_frame_bytes) return {Decoded::Kind::TooBig, {}, 0};
  if (have - FRAME_PREFIX_BYTES < n) return {Decoded::Kind::NeedMore, {}, n - (have - FRAME_PREFIX_BYTES)};
  std::string_view body(buffer.data() + FRAME_PREFIX_BYTES, n);
  // The bytes stay in place until the next prepare(), which is what keeps the
  // view valid while the frame is handled.
  buffer.consume(FRAME_PREFIX_BYTES + n);
  return {Decoded::Kind::Frame, body, 0};
}

namespace {

void put_prefix(char* at, std::uint32_t n) {
  at[0] = static_cast<char>(n >> 24);
  at[1] = static_cast<char>(n >> 16);
  at[2] = static_cast<char>(n >> 8);
  at[3] = static_cast<char>(n);
}

std::unexpected<std::string> too_big() {
  return std::unexpected(fmt::format("outgoing frame rejected: {}", FRAME_TOO_BIG));
}

}  // namespace

std::expected<void, std::string> encode_body(const FrameCodec& codec, std::string& out,
                                             std::string_view body) {
  out.clear();
  if (body.size() > codec.max_frame_bytes) return too_big();
  out.resize(FRAME_PREFIX_BYTES);
  put_prefix(out.data(), static_cast<std::uint32_t>(body.size()));
  out.append(body);
  return {};
}

bool close_frame(const FrameCodec& codec, std::string& out, std::size_t start) {
  // Needs out to hold at least start plus the prefix, or this unsigned subtraction wraps. An empty
  // body is valid and gets length 0.
  const std::size_t body = out.size() - start - FRAME_PREFIX_BYTES;
  if (body > codec.max_frame_bytes) {
    out.resize(start);
    return false;
  }
  put_prefix(out.data() + start, static_cast<std::uint32_t>(body));
  return true;
}

std::expected<void, std::string> encode_append(const FrameCodec& codec, std::string& out,
                                               const tarn_domain::protocol::Envelope& envelope) {
  // The body is written straight after a placeholder for the prefix, into the
  // buffer the writer keeps, and the length is filled in once it is known.
  const std::size_t start = out.size();
  out.append(FRAME_PREFIX_BYTES, '\0');
  try {
    tarn_domain::protocol::write_envelope(out, envelope);
  } catch (const std::exception& e) {
    // Drops the placeholder and any partly written JSON, keeping the frames before start.
    out.resize(start);
    return std::unexpected(fmt::format("serialize failed: {}", e.what()));
  }
  const std::size_t body = out.size() - start - FRAME_PREFIX_BYTES;
  if (body > codec.max_frame_bytes) {
    out.resize(start);
    return too_big();
  }
  put_prefix(out.data() + start, static_cast<std::uint32_t>(body));
  return {};
}

std::expected<void, std::string> encode(const FrameCodec& codec, std::string& out,
                                        const tarn_domain::protocol::Envelope& envelope) {
  // Clearing makes start 0 in encode_append, so its rollback leaves out empty.
  out.clear();
  return encode_append(codec, out, envelope);
}

}  // namespace tarn_desktop_core
