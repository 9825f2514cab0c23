// The exchanges with the sign-in service: one new HTTP client per request,
// each under its own whole-request limit, the answer's body read up to a cap
// and decoded leniently. `supabase_post` is the one way a sign-in request
// reaches the service.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/cloud/config.hpp"
#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::cloud {

// Whole-request limits: sign-in requests and refreshes, the provider list, sign-out.
inline constexpr std::chrono::milliseconds SIGN_IN_LIMIT{20'000};
inline constexpr std::chrono::milliseconds SETTINGS_LIMIT{8'000};
inline constexpr std::chrono::milliseconds LOGOUT_LIMIT{10'000};
// What is kept of an answer's body: a session must fit the store's 8,192
// bytes, so a longer answer can only be refused; past this it is not JSON.
inline constexpr std::size_t BODY_CAP = 256 * 1024;
// A service message taken into an error is cut to this many characters.
inline constexpr std::size_t MESSAGE_CHARS = 2000;

// `limit`, or the test knob TARN_TEST_CLOUD_LIMIT_MS when set (shorter limits
// for the tests of a silent service).
std::chrono::milliseconds request_limit(std::chrono::milliseconds limit);

struct Answer {
  std::uint16_t status = 0;
  // The body as JSON; null when empty, cut at the cap or not JSON.
  nlohmann::json body;
};

// Why an exchange did not come back: the client could not be built (`built`
// false) or the request failed on its way.
struct Unreached {
  bool built = true;
  std::string text;
};

// One request on a new client: the "apikey" header, then `headers`, a JSON
// body when `body` is not discarded.
boost::asio::awaitable<std::expected<Answer, Unreached>> exchange(
    boost::asio::any_io_executor executor, std::string method, std::string url, std::string apikey,
    std::vector<http::Header> headers, nlohmann::json body, std::chrono::milliseconds limit);

// INVALID_REQUEST, USER_ACTION with the client's own text.
error::EngineError sign_in_error(std::string text);

// POST `path` (appended to the service's URL as it is) with a JSON body; the
// answer's JSON on 2xx (null when empty or not JSON), else the service's
// message ("msg", "error_description", "message" or "error", cut) or
// "sign-in failed ({status})".
boost::asio::awaitable<Result<nlohmann::json>> supabase_post(boost::asio::any_io_executor executor,
                                                             CloudConfig config, std::string path,
                                                             nlohmann::json body);

}  // namespace tarn_engine::cloud
