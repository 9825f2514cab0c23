// One JSON value read from text on the blocking pool: text whose size is
// another's choice (an answer from outside, a stored document) never holds
// the engine thread while it is parsed.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "domain/json/error.hpp"

namespace tarn_engine::util {

// The value of the whole text, read as tarn_domain::json::read_value reads it.
boost::asio::awaitable<std::expected<nlohmann::json, tarn_domain::json::ReadError>> read_json_on_pool(
    std::string text);

}  // namespace tarn_engine::util
