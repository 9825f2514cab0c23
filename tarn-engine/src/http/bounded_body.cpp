#include "tarn-engine/src/http/bounded_body.hpp"

#include <utility>

namespace tarn_engine::http {

boost::asio::awaitable<std::expected<std::string, BodyError>> read_bounded_body(
    Response& response, std::size_t limit, std::optional<Clock::time_point> deadline) {
  const auto declared = response.content_length();
  if (declared && *declared > limit) co_return std::unexpected(BodyError{.too_large = true});
  std::string body;
  // Room for the declared length at once: a large body grown by appends is
  // copied again at each doubling, into fresh pages, on the engine thread.
  // A length that is not declared (or is wrong) still grows as needed.
  if (declared) body.reserve(static_cast<std::size_t>(*declared));
  for (;;) {
    auto chunk = co_await response.next_chunk(deadline);
    if (!chunk) co_return std::unexpected(BodyError{.transfer = std::move(chunk.error())});
    if (!*chunk) break;
    if (body.size() + (*chunk)->size() > limit) co_return std::unexpected(BodyError{.too_large = true});
    if (body.empty() && body.capacity() < (*chunk)->size())
      body = std::move(**chunk);  // a first chunk taken whole, not copied
    else
      body += **chunk;
  }
  co_return body;
}

}  // namespace tarn_engine::http
