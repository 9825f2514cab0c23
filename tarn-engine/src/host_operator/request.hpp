// One request to the desktop operator endpoint: a JSON POST with the bearer
// token over a client of its own (no proxy, no redirects, one limit on the
// whole exchange) and one JSON answer of at most 2 MiB. Every failure is a
// text for the model and the work log, never an engine error; dropping the
// awaitable closes the connection at once.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tarn_engine::host_operator {

inline constexpr std::string_view NOT_CONFIGURED = "This desktop operator is not configured";
inline constexpr std::string_view NO_CLIENT = "Operator client unavailable";
inline constexpr std::string_view UNAVAILABLE =
    "Desktop operator unavailable; check the app and consent dialog";
inline constexpr std::string_view TOO_LARGE = "Operator response too large";
inline constexpr std::string_view READ_FAILED = "Operator response failed";
inline constexpr std::string_view INVALID = "Invalid desktop operator response";

inline constexpr std::size_t ANSWER_LIMIT = 2 * 1024 * 1024;

// 300 s for "/shell", where the user reads the approval; 70 s otherwise.
std::chrono::milliseconds timeout_for(std::string_view path);

using Answer = std::expected<nlohmann::json, std::string>;

// Posts `body` to `path` ("/action", "/shell", "/status" or "/image"). An
// answer that is an object with a string "error" is that failure.
boost::asio::awaitable<Answer> request(std::string path, nlohmann::json body);
// The same within `timeout` instead of the path's own.
boost::asio::awaitable<Answer> request(std::string path, nlohmann::json body,
                                       std::chrono::milliseconds timeout);

}  // namespace tarn_engine::host_operator
