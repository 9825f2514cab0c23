/*
 * Carries requests to the sign-in service and turns the outcome into JSON or an error. exchange
 * does the transport and reports any HTTP status as an Answer, keeping Unreached for a client that
 * could not be built or a request that failed. supabase_post sits on top: it applies
 * request_limit, returns the body on 2xx and maps the rest to sign_in_error. An unreadable body
 * never fails an exchange by itself; it shows up as a null body beside the status.
 */
#include "tarn-engine/src/cloud/service.hpp"

#include <fmt/format.h>

#include <charconv>

#include "domain/json/value.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"

namespace tarn_engine::cloud {

namespace asio = boost::asio;
using error::EngineError;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

std::chrono::milliseconds request_limit(std::chrono::milliseconds limit) {
  const auto knob = util::test_knob("TARN_TEST_CLOUD_LIMIT_MS");
  if (!knob) return limit;
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(knob->data(), knob->data() + knob->size(), ms);
  // The whole knob must be a positive number: "250" gives 250 ms, while "250ms", "0" and "-5"
  // leave the caller's limit in place.
  if (ec != std::errc() || end != knob->data() + knob->size() || ms <= 0) return limit;
  return std::chrono::milliseconds(ms);
}

asio::awaitable<std::expected<Answer, Unreached>> exchange(asio::any_io_executor executor, std::string method,
                                                           std::string url, std::string apikey,
                                                           std::vector<http::Header> headers,
                                                           nlohmann::json body,
                                                           std::chrono::milliseconds limit) {
  http::Settings settings;
  // Connecting may use up the whole limit; it gets no shorter one of its own.
  settings.connect_timeout = limit;
  auto client = http::Client::create(std::move(executor), std::move(settings));
  if (!client) co_return std::unexpected(Unreached{.built = false, .text = client.error()});

  http::Request request{.method = std::move(method), .url = std::move(url), .timeout = limit};
  // The public client key, not a secret, but kept out of any debug output all the same.
  request.headers.push_back({"apikey", std::move(apikey), true});
  for (auto& h : headers) request.headers.push_back(std::move(h));
  // A discarded value means no body. A null one is not discarded and would be sent as the text
  // "null".
  if (!body.is_discarded()) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = body.dump();
  }
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return std::unexpected(Unreached{.text = std::move(sent.error().text)});

  Answer answer{.status = sent->status(), .body = nullptr};
  std::string bytes;
  bool whole = true;
  while (true) {
    auto chunk = co_await sent->next_chunk();
    // A failed read counts as an empty body.
    if (!chunk) {
      // Dropping the part already read keeps a truncated answer from being parsed; the status
      // still reaches the caller.
      bytes.clear();
      break;
    }
    // An empty chunk value marks the end of the body.
    if (!*chunk) break;
    bytes += **chunk;
    // Checked after appending, so exactly 262,144 bytes still count as whole and the buffer can
    // pass the cap by no more than the last chunk.
    if (bytes.size() > BODY_CAP) {
      whole = false;
      break;
    }
  }
  if (whole && !bytes.empty()) {
    auto value = tarn_domain::json::read_value(provider::text::lossy_utf8(bytes));
    if (value) answer.body = std::move(*value);
  }
  co_return answer;
}

EngineError sign_in_error(std::string text) {
  return EngineError(ErrorCode::InvalidRequest, RetryClass::USER_ACTION, std::move(text));
}

asio::awaitable<Result<nlohmann::json>> supabase_post(asio::any_io_executor executor, CloudConfig config,
                                                      std::string path, nlohmann::json body) {
  // The URL is read and the key moved from the same `config` in one call; they are separate
  // members, so the order of evaluation does not matter.
  auto answered = co_await exchange(std::move(executor), "POST", config.supabase_url + path,
                                    std::move(config.supabase_anon_key), {}, std::move(body),
                                    request_limit(SIGN_IN_LIMIT));
  if (!answered) {
    // A client that could not be built reports its own text, since the service was never
    // contacted.
    if (!answered.error().built) co_return std::unexpected(sign_in_error(std::move(answered.error().text)));
    co_return std::unexpected(
        sign_in_error(fmt::format("could not reach the sign-in service: {}", answered.error().text)));
  }
  if (answered->status >= 200 && answered->status <= 299) co_return std::move(answered->body);
  const nlohmann::json& b = answered->body;
  // The first key holding a string wins: with "error" of "invalid_grant" and "error_description"
  // of "Code expired", the person sees "Code expired". A key with an object or number is passed
  // over.
  if (b.is_object())
    for (const char* key : {"msg", "error_description", "message", "error"}) {
      auto it = b.find(key);
      if (it != b.end() && it->is_string())
        co_return std::unexpected(sign_in_error(
            std::string(provider::text::first_chars(it->get_ref<const std::string&>(), MESSAGE_CHARS))));
    }
  co_return std::unexpected(sign_in_error(fmt::format("sign-in failed ({})", answered->status)));
}

}  // namespace tarn_engine::cloud
