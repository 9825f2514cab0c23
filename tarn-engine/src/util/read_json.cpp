/*
 * Moves the text into a run_blocking job and resumes the awaiting coroutine with the parsed value
 * or the ReadError.
 */
#include "tarn-engine/src/util/read_json.hpp"

#include <utility>

#include "domain/json/value.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"

namespace tarn_engine::util {

boost::asio::awaitable<std::expected<nlohmann::json, tarn_domain::json::ReadError>> read_json_on_pool(
    std::string text) {
  auto read = [](const std::string& text) { return tarn_domain::json::read_value(text); };
  // Named before the await, as result.hpp asks.
  auto parsing = runtime::run_blocking(read, std::move(text));
  co_return co_await std::move(parsing);
}

}  // namespace tarn_engine::util
