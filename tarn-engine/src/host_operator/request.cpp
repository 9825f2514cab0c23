#include "tarn-engine/src/host_operator/request.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "domain/json/value.hpp"
#include "domain/json/writer.hpp"
#include "tarn-engine/src/host_operator/connection.hpp"
#include "tarn-engine/src/http/bounded_body.hpp"
#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"

namespace tarn_engine::host_operator {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

Answer failure(std::string_view text) { return std::unexpected(std::string(text)); }

// The whole body read as one value, under the reader's depth limit; the
// error string an answer may carry is the request's failure.
Answer read_answer(std::string& body) {
  auto value = tarn_domain::json::read_value(body);
  if (!value) return failure(INVALID);
  if (value->is_object())
    if (auto e = value->find("error"); e != value->end() && e->is_string())
      return std::unexpected(e->get<std::string>());
  return std::move(*value);
}

}  // namespace

std::chrono::milliseconds timeout_for(std::string_view path) { return path == "/shell" ? 300s : 70s; }

asio::awaitable<Answer> request(std::string path, json body) {
  const auto timeout = timeout_for(path);
  co_return co_await request(std::move(path), std::move(body), timeout);
}

asio::awaitable<Answer> request(std::string path, json body, std::chrono::milliseconds timeout) {
  const auto deadline = http::Clock::now() + timeout;
  auto found = connection();
  if (!found) co_return failure(NOT_CONFIGURED);

  // libcurl would take a proxy from the environment, and with it the token:
  // the one socket allowed is the endpoint's own.
  http::Settings settings;
  settings.user_agent = "tarn-core";
  settings.allow_loopback_http = true;
  settings.no_proxy = true;
  settings.connect_only.push_back(fmt::format("127.0.0.1:{}", found->port));
  settings.connect_timeout = timeout;
  auto client = http::Client::create(co_await asio::this_coro::executor, std::move(settings));
  if (!client) co_return failure(NO_CLIENT);

  std::string address = found->url;
  while (!address.empty() && address.back() == '/') address.pop_back();
  http::Request post;
  post.method = "POST";
  post.url = address + path;
  post.headers.push_back({"Authorization", "Bearer " + found->token, true});
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = tarn_domain::json::write_value(body);
  post.timeout = timeout;
  auto sent = co_await client->send(std::move(post), deadline);
  if (!sent) co_return failure(UNAVAILABLE);
  http::Response response = std::move(*sent);

  // Whatever the status: the answer's "error" says whether it failed.
  auto reading = http::read_bounded_body(response, ANSWER_LIMIT, deadline);
  auto answer = co_await std::move(reading);
  if (!answer) co_return failure(answer.error().too_large ? TOO_LARGE : READ_FAILED);
  co_return co_await runtime::run_blocking(read_answer, std::move(*answer));
}

}  // namespace tarn_engine::host_operator
