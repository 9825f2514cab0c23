// The client of the Daytona cloud sandbox service: its REST API base, the
// bearer key (the person's Daytona key, or a cloud access token when the
// service is reached through the Corvane gateway) and one connection pool.
// Every request carries the key and this application's source header; every
// failure is one line, "Daytona: {step}: {detail}".
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "tarn-engine/src/http/client.hpp"

namespace tarn_engine::sandbox::daytona {

// "Daytona: {label}: {detail}".
std::string fail(std::string_view label, std::string_view detail);

class Client {
 public:
  // Connect limit 20 s; a request takes at most 600 s unless it sets its own.
  static constexpr std::chrono::milliseconds CONNECT_LIMIT{20'000};
  static constexpr std::chrono::milliseconds REQUEST_LIMIT{600'000};

  // The base without its trailing "/"s; the key as it is. Fails with
  // "Daytona: client: {cause}" when the HTTP client cannot be built.
  static std::expected<Client, std::string> create(boost::asio::any_io_executor executor, std::string base,
                                                   std::string key);

  const std::string& base() const { return base_; }
  const http::Client& http() const { return http_; }
  // The request with the bearer key (kept out of every debug output) and the
  // source header added.
  http::Request auth(http::Request request) const;

 private:
  Client(std::string base, std::string key, http::Client http)
      : base_(std::move(base)), key_(std::move(key)), http_(std::move(http)) {}
  std::string base_;
  // Never logged or shown.
  std::string key_;
  http::Client http_;
};

}  // namespace tarn_engine::sandbox::daytona
