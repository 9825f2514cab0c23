#include "tarn-desktop-core/src/frame_writer.hpp"

#include <fmt/format.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <utility>
#include <variant>

#include "tarn-desktop-core/src/log.hpp"

namespace tarn_desktop_core {

namespace asio = boost::asio;
namespace proto = tarn_domain::protocol;

void add_frame(const FrameCodec& frames, std::string& batch, const proto::Envelope& envelope) {
  auto encoded = encode_append(frames, batch, envelope);
  if (encoded) return;
  log(encoded.error());
  const auto* response = std::get_if<proto::Response>(&envelope);
  if (!response) return;
  std::string id = std::visit([](const auto& r) { return r.request_id; }, *response);
  proto::Envelope replacement = proto::Response{
      proto::ResponseErr{.request_id = std::move(id),
                         .error = proto::ErrorBody{.code = proto::ErrorCode::FrameTooLarge,
                                                   .message = "response exceeds the frame limit",
                                                   .retry_class = proto::RetryClass::NEVER,
                                                   .details = std::nullopt}}};
  auto again = encode_append(frames, batch, replacement);
  if (!again) log(again.error());
}

std::size_t write_now(asio::posix::stream_descriptor& output, std::string_view bytes) {
  boost::system::error_code ec;
  std::size_t n = 0;
  if (!output.non_blocking()) output.non_blocking(true, ec);
  if (!ec) n = output.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  return ec ? 0 : n;
}

asio::awaitable<bool> write_batch(asio::posix::stream_descriptor& output, const std::string& batch) {
  boost::system::error_code ec;
  // A batch mostly fits the pipe: written at once, without a trip through the
  // reactor before the writer goes on. The rest, and any failure, go the
  // asynchronous way (which never blocks the thread).
  std::size_t n = write_now(output, batch);
  if (n < batch.size()) {
    n += co_await asio::async_write(output, asio::buffer(batch.data() + n, batch.size() - n),
                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec && n != batch.size()) ec = asio::error::eof;
  if (!ec) co_return false;  // the descriptor is unbuffered: a completed write has reached the pipe
  log(fmt::format("stdout write failed: {}", io_text(ec)));
  co_return true;
}

}  // namespace tarn_desktop_core
