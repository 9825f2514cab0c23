
/*
 * Sends one question as a chat completion and gathers the answer, its sources and the call's
 * metadata into one result. Transport failures, a status other than 200 and unparsable JSON end
 * the call with an error; after that point missing members only leave fields empty. Redirect links
 * are resolved last among the network steps.
 */
#include "tarn-engine/src/provider/web_search.hpp"

#include <fmt/format.h>

#include "tarn-engine/src/provider/cost.hpp"

namespace tarn_engine::provider {
namespace asio = boost::asio;
using json = nlohmann::json;
}  // namespace tarn_engine::provider

namespace tarn_engine::provider {

// The client is held by reference across every suspension, so it must outlive the call; key and
// question are owned by the coroutine.
asio::awaitable<std::expected<WebCompletion, ProviderError>> web_search(const Client& client, std::string key,
                                                                        std::string question) {
  json body = {
      {"model", std::string(web_search_model)},
      {"max_tokens", 1200},
      {"plugins", json::array({{{"id", "web"}, {"max_results", 6}}})},
      {"messages",
       json::array({{{"role", "system"},
                     {"content",
                      "You answer a coding agent's web search. Using the search results, reply with a "
                      "short factual answer (at most 12 lines) with versions, dates and exact names where "
                      "they matter. Say so if the results do not answer it."}},
                    {{"role", "user"}, {"content", std::move(question)}}})},
  };
  http::Request request;
  request.method = "POST";
  request.url = client.endpoint();
  request.headers = {{"Authorization", fmt::format("Bearer {}", key), true},
                     {"X-Title", "Corvane"},
                     {"content-type", "application/json"}};
  // With the replace handler, invalid UTF-8 in the question becomes U+FFFD; the default handler
  // would throw.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  request.timeout = std::chrono::seconds(60);
  auto sent = co_await client.http().send(std::move(request), http::Clock::now() + std::chrono::seconds(60));
  if (!sent) {
    if (sent.error().kind == http::ErrorKind::Deadline)
      co_return std::unexpected(ProviderError::retryable("timed out"));
    co_return std::unexpected(ProviderError::retryable(transport(sent.error())));
  }
  const std::uint16_t status = sent->status();
  // Read before the status is checked, because classify needs the body of a failed response too.
  const std::string text = co_await read_up_to(*sent, catalog_body_limit, client.limits().body_chunk);
  if (status != 200) co_return std::unexpected(classify(status, text));
  // Parsing without exceptions marks bad input as a discarded value, tested next.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) co_return std::unexpected(ProviderError::refused("unreadable search answer"));
  WebCompletion out;
  out.answer = web_answer(doc);
  // Works on the sources already stored in `out`, and its waiting comes after the request's own.
  co_await client.resolve_redirects_of(out.answer.sources, is_redirector);
  auto text_of = [&doc](const char* key) -> std::optional<std::string> {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  out.model = text_of("model");
  out.generation_id = text_of("id");
  // The emptiness check must precede [0]; on a choice that is not an object, find gives end().
  if (doc.is_object())
    if (auto choices = doc.find("choices"); choices != doc.end() && choices->is_array() && !choices->empty())
      if (auto reason = (*choices)[0].find("finish_reason");
          reason != (*choices)[0].end() && reason->is_string())
        out.finish_reason = reason->get<std::string>();
  if (doc.is_object())
    if (auto usage = doc.find("usage"); usage != doc.end() && !usage->is_null()) out.usage = *usage;
  // Takes the raw text because in `doc` a decimal number has already become a double.
  out.cost = raw_cost_decimal(text);
  co_return out;
}

}  // namespace tarn_engine::provider
