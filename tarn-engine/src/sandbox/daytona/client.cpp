#include "tarn-engine/src/sandbox/daytona/client.hpp"

#include <fmt/format.h>

namespace tarn_engine::sandbox::daytona {

std::string fail(std::string_view label, std::string_view detail) {
  return fmt::format("Daytona: {}: {}", label, detail);
}

std::expected<Client, std::string> Client::create(boost::asio::any_io_executor executor, std::string base,
                                                  std::string key) {
  http::Settings settings;
  settings.connect_timeout = CONNECT_LIMIT;
  auto http = http::Client::create(std::move(executor), std::move(settings));
  if (!http) return std::unexpected(fail("client", http.error()));
  while (base.ends_with('/')) base.pop_back();
  return Client(std::move(base), std::move(key), std::move(*http));
}

http::Request Client::auth(http::Request request) const {
  request.headers.push_back({"authorization", "Bearer " + key_, true});
  request.headers.push_back({"x-daytona-source", "corvane"});
  if (!request.timeout) request.timeout = REQUEST_LIMIT;
  return request;
}

}  // namespace tarn_engine::sandbox::daytona
