// Inside the studio: the two small HTTP reads every router exchange uses.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/studio/studio.hpp"

namespace tarn_engine::studio {

inline constexpr std::size_t JSON_LIMIT = 4'194'304;
inline constexpr std::size_t IMAGE_LIMIT = 75'497'472;
inline constexpr std::size_t VIDEO_LIMIT = 209'715'200;
inline constexpr std::string_view TOO_LARGE = "media exceeds the size limit";

// The whole body under `limit`: a status outside 2xx and a declared length
// over the limit are refused before the body is read; a body that grows past
// it is refused as soon as the excess arrives.
boost::asio::awaitable<std::expected<std::string, PassError>> read_body(http::Response& response,
                                                                        std::size_t limit);
// One GET (30 s, 4 MiB) parsed as JSON on the blocking pool; the credential,
// when given, as the bearer header.
boost::asio::awaitable<std::expected<nlohmann::json, PassError>> get_json(
    const http::Client& client, std::string url, std::optional<std::string> credential);
// Parses a body as one JSON value on the blocking pool.
boost::asio::awaitable<std::expected<nlohmann::json, PassError>> parse_json(std::string body);
http::Header bearer(const std::string& credential);

}  // namespace tarn_engine::studio
