// A response body read whole under a byte limit: refused before any byte is
// read when its declared length is over the limit, and as soon as the bytes
// received would pass it. A body of exactly the limit is read.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/http/error.hpp"

namespace tarn_engine::http {

// Why the read stopped: the limit, or the transfer's own failure.
struct BodyError {
  bool too_large = false;
  Error transfer;  // when not too_large
};

// Each chunk is awaited at most until `deadline`.
boost::asio::awaitable<std::expected<std::string, BodyError>> read_bounded_body(
    Response& response, std::size_t limit, std::optional<Clock::time_point> deadline = std::nullopt);

}  // namespace tarn_engine::http
