#include "tarn-desktop-core/src/codec.hpp"

#include <fmt/format.h>

#include <cstring>
#include <exception>

namespace tarn_desktop_core {

std::pair<char*, std::size_t> ReadBuffer::prepare(std::size_t want) {
  if (begin_ == end_) begin_ = end_ = 0;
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
  std::size_t n =
      (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | std::size_t{p[3]};
  if (n > codec.max_frame_bytes) return {Decoded::Kind::TooBig, {}, 0};
  if (have - FRAME_PREFIX_BYTES < n) return {Decoded::Kind::NeedMore, {}, n - (have - FRAME_PREFIX_BYTES)};
  std::string_view body(buffer.data() + FRAME_PREFIX_BYTES, n);
  // The bytes stay in place until the next prepare(), which is what keeps the
  // view valid while the frame is handled.
  buffer.consume(FRAME_PREFIX_BYTES + n);
  return {Decoded::Kind::Frame, body, 0};
}

std::expected<void, std::string> encode_body(const FrameCodec& codec, std::string& out,
                                             std::string_view body) {
  out.clear();
  if (body.size() > codec.max_frame_bytes)
    return std::unexpected(fmt::format("outgoing frame rejected: {}", FRAME_TOO_BIG));
  auto n = static_cast<std::uint32_t>(body.size());
  out.reserve(FRAME_PREFIX_BYTES + body.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(body);
  return {};
}

std::expected<void, std::string> encode(const FrameCodec& codec, std::string& out,
                                        const tarn_domain::protocol::Envelope& envelope) {
  std::string body;
  try {
    body = tarn_domain::protocol::write_envelope(envelope);
  } catch (const std::exception& e) {
    out.clear();
    return std::unexpected(fmt::format("serialize failed: {}", e.what()));
  }
  return encode_body(codec, out, body);
}

}  // namespace tarn_desktop_core
