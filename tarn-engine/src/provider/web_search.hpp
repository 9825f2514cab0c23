// The web search request: one question to the fixed answer model with the
// service's web plugin, its cited redirect links resolved. Used only by the
// run's web search call.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tarn-engine/src/provider/client.hpp"
#include "tarn-engine/src/provider/error.hpp"
#include "tarn-engine/src/provider/web.hpp"

namespace tarn_engine::provider {

inline constexpr std::string_view web_search_model = "google/gemini-3.8-flash";

// An answer with what the service reported about the call.
struct WebCompletion {
  WebAnswer answer;
  std::optional<std::string> model;
  std::optional<std::string> generation_id;
  std::optional<std::string> finish_reason;
  std::optional<nlohmann::json> usage;
  std::optional<std::string> cost;
};

// At most 60 s for the request; the body read with the bounded reader.
boost::asio::awaitable<std::expected<WebCompletion, ProviderError>> web_search(const Client& client,
                                                                               std::string key,
                                                                               std::string question);

}  // namespace tarn_engine::provider
