// tarn_engine::provider::Client: the engine's client of an OpenAI-style
// chat-completions service. It holds the base URL and one HTTP client built
// with fixed settings; the API key travels with each call. One call is one
// attempt: retries and outer time limits belong to the callers.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/provider/assembler.hpp"
#include "tarn-engine/src/provider/error.hpp"
#include "tarn-engine/src/provider/web.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"

namespace tarn_engine::provider {

inline constexpr std::string_view user_agent = "Corvane/0.4.0";

struct ChatOptions {
  std::optional<std::string> effort;  // "off" turns reasoning off
  std::uint32_t max_tokens = 0;
};

// Called between payloads with (is_reasoning, piece); must not wait.
using OnDelta = std::move_only_function<void(bool, std::string_view)>;

// The client's waits. The defaults are the product's; tests shorten them.
struct Limits {
  std::chrono::milliseconds connect{20'000};
  std::chrono::milliseconds stream_idle{180'000};  // time allowed between data lines of a streamed answer
  std::chrono::milliseconds body_chunk{10'000};    // wait for each chunk in read_up_to
  std::chrono::milliseconds catalog{30'000};       // the model listing and verify_model
  std::chrono::milliseconds max_output{10'000};
  std::chrono::milliseconds redirect{4'000};    // one citation redirect lookup
  std::size_t answer_bytes = max_answer_bytes;  // the most any streamed answer may gather
};

// The reasoning options of one model in the provider's catalog.
struct ModelReasoning {
  std::vector<std::string> supported_efforts;
  std::optional<std::string> default_effort;
  bool mandatory = false;
  bool operator==(const ModelReasoning&) const = default;
};
using ReasoningCatalog = std::map<std::string, ModelReasoning>;

struct ModelCheck {
  bool reasoning = false;
  std::optional<std::uint64_t> context_length;
  bool operator==(const ModelCheck&) const = default;
};

class Client {
 public:
  // Errors: "invalid provider url", "the provider url must use https", "http client: {}".
  static std::expected<Client, std::string> create(boost::asio::any_io_executor executor,
                                                   std::string_view base_url, Limits limits = {});

  const std::string& base() const { return base_; }
  // "{base}/chat/completions"
  std::string endpoint() const;
  const http::Client& http() const { return http_; }
  const Limits& limits() const { return limits_; }

  // One streamed chat completion. Pieces reach `on_delta` as their chunk is
  // parsed; `on_delta` is dropped when the call ends.
  boost::asio::awaitable<std::expected<Completion, ProviderError>> stream_chat(
      std::vector<nlohmann::json> messages, std::string key, std::string model, nlohmann::json tools,
      ChatOptions options, CancellationToken cancel, OnDelta on_delta) const;

  // The same with its body written already (chat_body), shared so that a
  // retry sends the same bytes again without a copy; `options` bound the answer.
  boost::asio::awaitable<std::expected<Completion, ProviderError>> stream_chat_body(
      std::shared_ptr<const std::string> body, std::string key, std::string model, ChatOptions options,
      CancellationToken cancel, OnDelta on_delta) const;

  // The model listing: models with reasoning options, by id.
  boost::asio::awaitable<std::expected<ReasoningCatalog, ProviderError>> reasoning_catalog(
      std::string key) const;
  // Whether every tool-calling endpoint of the model takes reasoning, and the
  // largest context among them.
  boost::asio::awaitable<std::expected<ModelCheck, ProviderError>> verify_model(std::string key,
                                                                                std::string model) const;
  // The smallest output limit among the model's tool-calling endpoints.
  boost::asio::awaitable<std::expected<std::optional<std::uint64_t>, ProviderError>> max_output(
      std::string key, std::string model) const;

  // Replaces each source's URL that `is_redirect` picks by the https page its
  // redirect leads to, all looked up at once. Never fails: a failed lookup
  // leaves the link as cited.
  boost::asio::awaitable<void> resolve_redirects_of(std::vector<WebSource>& sources,
                                                    std::function<bool(std::string_view)> is_redirect) const;

 private:
  Client(std::string base, http::Client http, Limits limits)
      : base_(std::move(base)), http_(std::move(http)), limits_(limits) {}

  boost::asio::awaitable<std::expected<std::pair<std::uint16_t, std::string>, ProviderError>> get_json(
      std::string url, std::string key, std::chrono::milliseconds timeout) const;
  boost::asio::awaitable<std::optional<std::string>> lookup_redirect(
      std::string url, std::function<bool(std::string_view)> is_redirect) const;

  std::string base_;
  http::Client http_;
  Limits limits_;
};

// The body of a streamed chat request, from the compact JSON texts of its
// messages (one array) and its tools: byte for byte the request's JSON
// object written with invalid UTF-8 replaced, members in name order.
std::string chat_body(std::string_view messages_text, std::string_view model, std::string_view tools_text,
                      const ChatOptions& options);

// A JSON value as a request writes it: compact, invalid UTF-8 replaced.
std::string request_text(const nlohmann::json& value);

// The body read chunk by chunk until its end, a read error, `chunk_wait`
// without a chunk, or the first chunk that takes it past `limit` (kept whole).
// Decoded as UTF-8 with invalid sequences replaced. Never fails.
boost::asio::awaitable<std::string> read_up_to(
    http::Response& response, std::size_t limit,
    std::chrono::milliseconds chunk_wait = std::chrono::seconds(10));
// read_up_to with the error-body limit of 16,384 bytes.
boost::asio::awaitable<std::string> read_limited(
    http::Response& response, std::chrono::milliseconds chunk_wait = std::chrono::seconds(10));

inline constexpr std::size_t error_body_limit = 16'384;
inline constexpr std::size_t catalog_body_limit = 4'194'304;

}  // namespace tarn_engine::provider
