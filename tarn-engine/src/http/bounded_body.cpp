#include "tarn-engine/src/http/bounded_body.hpp"

#include <utility>

namespace tarn_engine::http {

boost::asio::awaitable<std::expected<std::string, BodyError>> read_bounded_body(
    Response& response, std::size_t limit, std::optional<Clock::time_point> deadline) {
  if (auto declared = response.content_length(); declared && *declared > limit)
    co_return std::unexpected(BodyError{.too_large = true});
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk(deadline);
    if (!chunk) co_return std::unexpected(BodyError{.transfer = std::move(chunk.error())});
    if (!*chunk) break;
    if (body.size() + (*chunk)->size() > limit) co_return std::unexpected(BodyError{.too_large = true});
    body += **chunk;
  }
  co_return body;
}

}  // namespace tarn_engine::http
