/*
 * Sends the studio's GET requests and turns router responses into bounded text or parsed JSON.
 * get_json is the full path: it builds the request, sends it, hands the response to read_body and
 * passes the text to parse_json. A caller that sends its own request can use read_body and
 * parse_json separately. Failures at each step come back as a PassError holding a message, so
 * callers need one kind of error handling.
 */
#include "tarn-engine/src/studio/http_reads.hpp"

#include <chrono>
#include <utility>

#include "tarn-engine/src/http/bounded_body.hpp"
#include "tarn-engine/src/util/read_json.hpp"

namespace tarn_engine::studio {

namespace asio = boost::asio;

namespace {
constexpr std::chrono::seconds GET_TIMEOUT{30};
}

http::Header bearer(const std::string& credential) { return {"Authorization", "Bearer " + credential, true}; }

asio::awaitable<std::expected<std::string, PassError>> read_body(http::Response& response,
                                                                 std::size_t limit) {
  const auto status = response.status();
  // Only 200 to 299 pass; a 304 or a 500 ends here and its body is not read.
  if (status < 200 || status > 299)
    co_return std::unexpected(PassError{"OpenRouter HTTP " + std::to_string(status)});
  auto reading = http::read_bounded_body(response, limit);
  auto body = co_await std::move(reading);
  // Going over the limit gets the fixed TOO_LARGE text, while a broken transfer keeps the client's
  // own message.
  if (!body)
    co_return std::unexpected(
        PassError{body.error().too_large ? std::string(TOO_LARGE) : std::move(body.error().transfer.text)});
  co_return std::move(*body);
}

asio::awaitable<std::expected<nlohmann::json, PassError>> parse_json(std::string body) {
  auto parsing = util::read_json_on_pool(std::move(body));
  auto value = co_await std::move(parsing);
  if (!value) co_return std::unexpected(PassError{std::move(value.error().message)});
  co_return std::move(*value);
}

asio::awaitable<std::expected<nlohmann::json, PassError>> get_json(const http::Client& client,
                                                                   std::string url,
                                                                   std::optional<std::string> credential) {
  http::Request request;
  request.url = std::move(url);
  request.timeout = GET_TIMEOUT;
  // Without a credential the request goes out with no Authorization header at all, which the quote
  // relies on when no key is stored.
  if (credential) request.headers.push_back(bearer(*credential));
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(PassError{std::move(response.error().text)});
  auto reading = read_body(*response, JSON_LIMIT);
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(std::move(body).error());
  co_return co_await parse_json(std::move(*body));
}

}  // namespace tarn_engine::studio
