/*
 * Sends requests to the daemon's Unix socket and sorts each outcome into an answer, a body stream
 * or an ApiError. `call`, `stream` and `send_raw` go through `open`, which turns a status of 400
 * or more into an error, so they hand on only lower ones. `attach` bypasses the HTTP client: it
 * writes its request on a socket of its own and, once the answer's head is read, gives that socket
 * to an AttachStream. From there FrameReader cuts the bytes into frames, unless the stream is raw.
 */
#include "tarn-engine/src/sandbox/docker/api.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>
#include <utility>

#include "domain/json/utf8.hpp"
#include "domain/json/value.hpp"
#include "tarn-engine/src/runtime/request_root.hpp"

namespace tarn_engine::sandbox::docker {
namespace asio = boost::asio;
namespace beast = boost::beast;
using local = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view BASE = "http://docker";

// A path with an empty segment would address another resource ("/containers//json").
bool has_empty_segment(std::string_view target) {
  // The query is cut off first, so "/images/json?x=a//b" passes while "/containers//json" does
  // not.
  const auto path = target.substr(0, target.find('?'));
  // A trailing slash counts as an empty last name; the size check lets a lone "/" through.
  return path.find("//") != std::string_view::npos || (path.size() > 1 && path.back() == '/');
}

}  // namespace

// Body `{"message":"no such container"}` gives just the inner text. Anything else, even JSON whose
// "message" is no string, comes back as text without its trailing line breaks and spaces.
std::string answer_message(std::string_view body) {
  if (auto v = tarn_domain::json::read_value(body); v && v->is_object()) {
    auto it = v->find("message");
    if (it != v->end() && it->is_string()) return it->get<std::string>();
  }
  std::string text = tarn_domain::json::lossy_utf8(body);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Status 0 means the text is a local cause, not the daemon's words, so it stands alone; 404 gives
// "Docker answered 404: ...".
std::string describe(const ApiError& e) {
  if (e.status == 0) return e.text;
  return fmt::format("Docker answered {}: {}", e.status, e.text);
}

// A frame is an 8-byte header, with the stream number in byte 0 and the length big-endian in bytes
// 4 to 7, followed by the contents. An incomplete frame stays in `pending_` until `feed` brings
// the rest. `pos_` never passes the end of `pending_`, so the subtractions cannot wrap.
std::optional<Frame> FrameReader::next() {
  if (pending_.size() - pos_ < 8) {
    if (pos_ > 0 && pos_ == pending_.size()) {
      pending_.clear();
      pos_ = 0;
    }
    return std::nullopt;
  }
  // Points into `pending_`, so it is valid only until the erase below.
  const auto* h = reinterpret_cast<const unsigned char*>(pending_.data() + pos_);
  // Widened before shifting, since a byte of 128 or more shifted by 24 would overflow int. Bytes
  // 0, 0, 1, 2 give 258, and `pos_` then moves on by 266.
  const std::size_t size =
      (std::size_t{h[4]} << 24) | (std::size_t{h[5]} << 16) | (std::size_t{h[6]} << 8) | h[7];
  if (pending_.size() - pos_ - 8 < size) return std::nullopt;
  Frame f{h[0], pending_.substr(pos_ + 8, size)};
  pos_ += 8 + size;
  // Drop consumed bytes now and then, not on every frame.
  if (pos_ > (1u << 20) || pos_ == pending_.size()) {
    // Erasing at the front moves all the bytes behind it, which would be costly for many small
    // frames in one large chunk.
    pending_.erase(0, pos_);
    pos_ = 0;
  }
  return f;
}

// ------------------------------------------------------------------ attach

struct AttachStream::Impl {
  explicit Impl(const asio::any_io_executor& ex) : socket(ex) {}
  local::socket socket;
  FrameReader frames;
  bool raw = false;
  // Raw bytes that came with the attach answer's headers.
  std::string early;
  // Set at end of file, so that later calls report the end without reading the socket again.
  bool ended = false;
  // Scratch space for one read. All copies of the stream share it, so two calls of `next` must not
  // overlap.
  std::string buffer = std::string(65536, '\0');
};

asio::awaitable<std::expected<std::optional<Frame>, std::string>> AttachStream::next() {
  // Keeps the connection's state alive while this coroutine is suspended, even if the AttachStream
  // itself is destroyed meanwhile.
  auto impl = impl_;
  if (impl->raw) {
    // These bytes came before anything still in the socket, so they go first; the exchange empties
    // them, so they are given out once.
    if (!impl->early.empty()) co_return std::optional<Frame>(Frame{1, std::exchange(impl->early, {})});
    if (impl->ended) co_return std::optional<Frame>();
    boost::system::error_code ec;
    const std::size_t n = co_await impl->socket.async_read_some(
        asio::buffer(impl->buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      impl->ended = true;
      co_return std::optional<Frame>();
    }
    if (ec) co_return std::unexpected(ec.message());
    co_return std::optional<Frame>(Frame{1, std::string(impl->buffer.data(), n)});
  }
  while (true) {
    // Frames already received are handed out before the socket is read again: one read may bring
    // several, and a large one may need many reads.
    if (auto f = impl->frames.next()) co_return std::optional<Frame>(std::move(*f));
    if (impl->ended) {
      // Leftover bytes at the end, say 5 of a header's 8, mean the output was cut off, which must
      // not pass for a normal end.
      if (impl->frames.partial()) co_return std::unexpected(std::string("the stream ended inside a frame"));
      co_return std::optional<Frame>();
    }
    boost::system::error_code ec;
    const std::size_t n = co_await impl->socket.async_read_some(
        asio::buffer(impl->buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      impl->ended = true;
      continue;
    }
    if (ec) co_return std::unexpected(ec.message());
    impl->frames.feed(std::string_view(impl->buffer.data(), n));
  }
}

// `bytes` is taken by value so that the buffer lives in the coroutine until async_write has sent
// all of it. Writes must not overlap, or their bytes could mix.
asio::awaitable<std::expected<void, std::string>> AttachStream::write(std::string bytes) {
  auto impl = impl_;
  boost::system::error_code ec;
  co_await asio::async_write(impl->socket, asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// Needs a stream made by `attach`, as a default-constructed one has no Impl.
void AttachStream::close_input() {
  boost::system::error_code ignored;
  impl_->socket.shutdown(local::socket::shutdown_send, ignored);
}

void AttachStream::close() {
  boost::system::error_code ignored;
  impl_->socket.shutdown(local::socket::shutdown_both, ignored);
  impl_->socket.close(ignored);
}

// --------------------------------------------------------------------- Api

std::expected<Api, std::string> Api::create(asio::any_io_executor executor, std::string socket_path) {
  http::Settings settings;
  settings.user_agent = "tarn-core";
  // Copied, not moved: `attach` needs the path too, for the connections it opens itself.
  settings.unix_socket = socket_path;
  auto client = http::Client::create(executor, std::move(settings));
  if (!client) return std::unexpected(client.error());
  return Api(std::move(executor), std::move(*client), std::move(socket_path));
}

// On success the body is still unread and the caller takes it chunk by chunk. `deadline` also
// bounds the reading of an error's body.
asio::awaitable<ApiResult<http::Response>> Api::open(std::string method, std::string url, std::string body,
                                                     std::string content_type,
                                                     std::optional<http::Clock::time_point> deadline) const {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  if (!content_type.empty()) request.headers.push_back({"Content-Type", std::move(content_type)});
  auto sent = co_await client_.send(std::move(request), deadline);
  if (!sent) {
    co_return std::unexpected(ApiError{0, sent.error().text, sent.error().kind == http::ErrorKind::Deadline});
  }
  if (sent->status() >= 400) {
    std::string text;
    // The size is checked before each chunk, so the last may run past 64 KiB. A failed read only
    // ends the loop: the status is still reported, with whatever text came.
    while (text.size() < (64u << 10)) {
      auto chunk = co_await sent->next_chunk(deadline);
      if (!chunk || !*chunk) break;
      text += **chunk;
    }
    co_return std::unexpected(ApiError{sent->status(), answer_message(text)});
  }
  co_return std::move(*sent);
}

asio::awaitable<ApiResult<Answer>> Api::call(std::string method, std::string target, std::string body,
                                             std::string content_type,
                                             std::optional<http::Clock::time_point> deadline) const {
  if (has_empty_segment(target)) co_return std::unexpected(ApiError{0, "an empty name in the request"});
  // One point in time for the head and all chunks: if the headers take 100 of the 120 seconds, 20
  // are left for the body.
  const auto until = deadline ? *deadline : http::Clock::now() + REQUEST_TIMEOUT;
  auto opened = co_await open(std::move(method), fmt::format("{}/v{}{}", BASE, version_, target),
                              std::move(body), std::move(content_type), until);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  Answer answer{opened->status(), {}};
  while (true) {
    auto chunk = co_await opened->next_chunk(until);
    if (!chunk) {
      co_return std::unexpected(
          ApiError{0, chunk.error().text, chunk.error().kind == http::ErrorKind::Deadline});
    }
    if (!*chunk) break;
    answer.body += **chunk;
    // Checked after appending, so a body of exactly ANSWER_LIMIT bytes passes.
    if (answer.body.size() > ANSWER_LIMIT) {
      co_return std::unexpected(ApiError{0, fmt::format("the answer is larger than {} bytes", ANSWER_LIMIT)});
    }
  }
  co_return answer;
}

// The target follows the host directly, with no version between, so it must begin with "/". Unlike
// `call`, this leaves the body unread.
asio::awaitable<ApiResult<http::Response>> Api::send_raw(
    std::string method, std::string target, std::optional<http::Clock::time_point> deadline) const {
  co_return co_await open(std::move(method), fmt::format("{}{}", BASE, target), {}, {},
                          deadline ? *deadline : http::Clock::now() + REQUEST_TIMEOUT);
}

asio::awaitable<ApiResult<http::Response>> Api::stream(std::string method, std::string target,
                                                       std::string body, std::string content_type) const {
  if (has_empty_segment(target)) co_return std::unexpected(ApiError{0, "an empty name in the request"});
  // The deadline is given to `open` alone; reads of the body pass their own to `next_chunk`.
  co_return co_await open(std::move(method), fmt::format("{}/v{}{}", BASE, version_, target), std::move(body),
                          std::move(content_type), http::Clock::now() + REQUEST_TIMEOUT);
}

asio::awaitable<ApiResult<AttachStream>> Api::attach(std::string target, bool raw) const {
  auto stopping = runtime::stop_point();
  co_await std::move(stopping);
  if (has_empty_segment(target)) co_return std::unexpected(ApiError{0, "an empty name in the request"});
  auto impl = std::make_shared<AttachStream::Impl>(executor_);
  boost::system::error_code ec;
  co_await impl->socket.async_connect(local::endpoint(socket_),
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ApiError{0, ec.message()});
  // The daemon answers 101 and from then on the connection carries the streams.
  const std::string request = fmt::format(
      "POST /v{}{} HTTP/1.1\r\nHost: docker\r\nUser-Agent: tarn-core\r\nConnection: Upgrade\r\n"
      "Upgrade: tcp\r\nContent-Length: 0\r\n\r\n",
      version_, target);
  co_await asio::async_write(impl->socket, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ApiError{0, ec.message()});
  // The answer's head, through the HTTP parser, within the request time-out;
  // bytes that came with it already belong to the streams.
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.header_limit(64u << 10);
  parser.body_limit(64u << 10);
  asio::steady_timer timer(executor_, REQUEST_TIMEOUT);
  // The first to finish cancels the other, and the index tells which: 0 the head, 1 the timer.
  // as_tuple returns errors as values; a read that threw would not count as finished, and `||`
  // would go on waiting for the timer.
  auto head = co_await (
      beast::http::async_read_header(impl->socket, buffer, parser, asio::as_tuple(asio::use_awaitable)) ||
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (head.index() == 1)
    co_return std::unexpected(ApiError{0, "the attach answer did not come in time", true});
  if (auto [read_ec, n] = std::get<0>(head); read_ec)
    co_return std::unexpected(ApiError{0, read_ec.message()});
  const auto status = static_cast<std::uint16_t>(parser.get().result_int());
  if (status != 101 && status != 200) {
    // An error answer: its body, however it is framed, holds the message.
    timer.expires_after(REQUEST_TIMEOUT);
    // Goes on with the same parser and buffer, which hold what was read so far. The outcome is
    // ignored because the status is already known: after a time-out or a broken read, the message
    // is made from the part that came.
    auto body = co_await (
        beast::http::async_read(impl->socket, buffer, parser, asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    (void)body;
    co_return std::unexpected(ApiError{status, answer_message(parser.get().body())});
  }
  // The head read may take in more than the head. Without these bytes the first output would be
  // lost and FrameReader could take the middle of a frame for a header.
  const std::string early = beast::buffers_to_string(buffer.data());
  impl->raw = raw;
  if (raw)
    impl->early = early;
  else
    impl->frames.feed(early);
  co_return AttachStream(std::move(impl));
}

}  // namespace tarn_engine::sandbox::docker
