#include "tarn-engine/src/provider/client.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "tarn-engine/src/provider/sse.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::provider {
namespace asio = boost::asio;
using json = nlohmann::json;

std::expected<Client, std::string> Client::create(asio::any_io_executor executor, std::string_view base_url,
                                                  Limits limits) {
  const auto url = boost::urls::parse_absolute_uri(base_url);
  if (!url) return std::unexpected("invalid provider url");
  const std::string scheme = util::ascii_lower(url->scheme());
  const bool loopback = http::is_loopback_host(url->encoded_host());
  if (!(scheme == "https" || (scheme == "http" && loopback))) {
    return std::unexpected("the provider url must use https");
  }
  http::Settings settings;
  settings.user_agent = std::string(user_agent);
  settings.connect_timeout = limits.connect;
  // Plain http only ever reaches a loopback host, and only for a client whose
  // base is one (a local scripted provider).
  settings.allow_loopback_http = loopback;
  auto client = http::Client::create(std::move(executor), std::move(settings));
  if (!client) return std::unexpected(fmt::format("http client: {}", client.error()));
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return Client(std::move(base), std::move(*client), limits);
}

namespace {
// What may follow an answer's "[DONE]" before its body ends, dropped unread.
constexpr std::chrono::milliseconds unread_grace{5'000};
constexpr std::size_t unread_bytes = 64 << 10;
}  // namespace

std::string Client::endpoint() const { return base_ + "/chat/completions"; }

asio::awaitable<std::string> read_up_to(http::Response& response, std::size_t limit,
                                        std::chrono::milliseconds chunk_wait) {
  std::string buffer;
  while (buffer.size() <= limit) {
    auto chunk = co_await response.next_chunk(http::Clock::now() + chunk_wait);
    if (!chunk || !*chunk) break;
    buffer += **chunk;
  }
  co_return text::lossy_utf8(buffer);
}

asio::awaitable<std::string> read_limited(http::Response& response, std::chrono::milliseconds chunk_wait) {
  return read_up_to(response, error_body_limit, chunk_wait);
}

std::string request_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string chat_body(std::string_view messages_text, std::string_view model, std::string_view tools_text,
                      const ChatOptions& options) {
  // The members in the order a JSON object writes them: by name.
  const std::string max_tokens = std::to_string(options.max_tokens);
  const std::string model_text = request_text(json(std::string(model)));
  std::string reasoning;
  if (options.effort)
    reasoning = *options.effort == "off" ? std::string(R"({"enabled":false})")
                                         : request_text(json{{"effort", *options.effort}});
  std::string body;
  body.reserve(messages_text.size() + tools_text.size() + model_text.size() + reasoning.size() + 200);
  body += R"({"max_tokens":)";
  body += max_tokens;
  body += R"(,"messages":)";
  body += messages_text;
  body += R"(,"model":)";
  body += model_text;
  body += R"(,"provider":{"require_parameters":true})";
  if (options.effort) {
    body += R"(,"reasoning":)";
    body += reasoning;
  }
  body += R"(,"stream":true,"stream_options":{"include_usage":true},"tool_choice":"auto","tools":)";
  body += tools_text;
  body += '}';
  return body;
}

asio::awaitable<std::expected<Completion, ProviderError>> Client::stream_chat(
    std::vector<json> messages, std::string key, std::string model, json tools, ChatOptions options,
    CancellationToken cancel, OnDelta on_delta) const {
  auto body = runtime::shared_text(
      chat_body(request_text(json(std::move(messages))), model, request_text(tools), options));
  tools = json();
  // Named: GCC 12 destroys a temporary inside co_await twice.
  auto call = stream_chat_body(std::move(body), std::move(key), std::move(model), std::move(options),
                               std::move(cancel), std::move(on_delta));
  co_return co_await std::move(call);
}

asio::awaitable<std::expected<Completion, ProviderError>> Client::stream_chat_body(
    std::shared_ptr<const std::string> body, std::string key, std::string model, ChatOptions options,
    CancellationToken cancel, OnDelta on_delta) const {
  // Owned by the call: dropped when it ends, whatever the outcome.
  OnDelta deltas = std::move(on_delta);
  if (cancel.is_cancelled()) co_return std::unexpected(ProviderError::cancelled());

  http::Request request;
  request.method = "POST";
  request.url = endpoint();
  request.headers = {{"Authorization", fmt::format("Bearer {}", key), true},
                     {"X-Title", "Corvane"},
                     {"content-type", "application/json"}};
  request.shared_body = std::move(body);

  // The answer must begin within the connection time-out plus the silence
  // allowed between chunks: a connection that never answers must not hold
  // the call (and its caller) for good.
  const auto headers_by = http::Clock::now() + limits_.connect + limits_.stream_idle;
  // Named: GCC 12 mishandles temporaries inside a co_await expression.
  auto sending = http_.send(std::move(request), headers_by, cancel);
  auto answer = co_await std::move(sending);
  if (!answer) {
    if (answer.error().kind == http::ErrorKind::Cancelled)
      co_return std::unexpected(ProviderError::cancelled());
    if (answer.error().kind == http::ErrorKind::Deadline)
      co_return std::unexpected(ProviderError::retryable("timed out"));
    co_return std::unexpected(ProviderError::retryable(transport(answer.error())));
  }
  http::Response& response = *answer;

  if (response.status() != 200) {
    // The error body is short and bounded in time; cancellation waits for it.
    const std::string error_body = co_await read_limited(response, limits_.body_chunk);
    const auto status = response.status();
    if (status == 404 || (status == 400 && error_body.find("model") != std::string::npos)) {
      co_return std::unexpected(ProviderError::model_unavailable(extract_message(error_body)));
    }
    co_return std::unexpected(classify(status, error_body));
  }

  // Bounded by what the request allows the model to write: an endless
  // stream ends near that, not at the client's outer bound.
  const std::size_t limit = answer_limit(options.max_tokens, limits_.answer_bytes);
  sse::SseParser parser;
  Assembler assembler(limit);
  // The silence allowed is counted from the last data line, so comments sent
  // to keep a connection open do not keep a stalled answer going.
  auto idle_until = http::Clock::now() + limits_.stream_idle;
  // A cancellation stops the transfer, which ends the wait in progress: one
  // registration for the whole body instead of a race against each chunk,
  // whose losing side unwinds by an exception.
  auto stop_on_cancel = cancel.on_cancel([&response] { response.stop(); });
  while (true) {
    if (cancel.is_cancelled()) co_return std::unexpected(ProviderError::cancelled());
    // What has arrived already is taken without a race: a reader that fell
    // behind a fast stream catches up without a wait per chunk.
    std::expected<std::optional<std::string>, http::Error> chunk = response.take_ready();
    if (!*chunk) {
      // Named: GCC 12 destroys a temporary inside co_await twice.
      auto next = response.next_chunk(idle_until);
      chunk = co_await std::move(next);
    }
    if (!chunk) {
      switch (chunk.error().kind) {
        case http::ErrorKind::Cancelled:
          co_return std::unexpected(ProviderError::cancelled());
        case http::ErrorKind::Deadline:
          co_return std::unexpected(ProviderError::incomplete("no data from the provider for too long"));
        default:
          co_return std::unexpected(ProviderError::incomplete(transport(chunk.error())));
      }
    }
    if (!*chunk) break;  // end of body
    const std::uint64_t data_lines = parser.data_lines();
    auto payloads = parser.feed(**chunk);
    if (parser.data_lines() != data_lines) idle_until = http::Clock::now() + limits_.stream_idle;
    if (!payloads)
      co_return std::unexpected(ProviderError::incomplete(std::string(sse::to_string(payloads.error()))));
    // One event's data counts too: an endless event holds memory as an
    // endless answer does.
    if (parser.gathered() > limit)
      co_return std::unexpected(ProviderError::incomplete(std::string(answer_too_long)));
    for (const std::string& payload : *payloads) {
      auto pieces = assembler.push_parts(payload);
      if (!pieces) co_return std::unexpected(std::move(pieces.error()));
      if (pieces->reasoning) deltas(true, *pieces->reasoning);
      if (pieces->text) deltas(false, *pieces->text);
    }
    if (assembler.done()) break;
  }
  // The body's end usually follows "[DONE]" at once; waiting for it off the
  // call keeps the connection for the next model call.
  stop_on_cancel.reset();
  std::move(response).finish_unread(unread_grace, unread_bytes);

  auto completion = std::move(assembler).finish();
  if (!completion) co_return std::unexpected(std::move(completion.error()));
  if (completion->model && *completion->model != model) {
    co_return std::unexpected(ProviderError::model_mismatch(std::string(model), *completion->model));
  }
  co_return std::move(*completion);
}

}  // namespace tarn_engine::provider
