// The connector broker's REST client: its key (the person's broker key, or a
// cloud access token through the gateway), its base URL and an HTTP client
// made for that base. Every broker request goes through `send`, which bounds
// the answer at 2 MiB and sorts failures into broker failure kinds; the
// requests of listing, connecting, disconnecting and executing are built on
// it. A client is made per operation, used by one operation at a time, and
// not kept. Engine thread only.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/connectors/composio/rules.hpp"
#include "tarn-engine/src/http/client.hpp"

namespace tarn_engine::connectors::composio {

template <class T>
using Answer = std::expected<T, BrokerError>;

using Query = std::vector<std::pair<std::string, std::string>>;

// A connected-account link: where the person signs in, and the account it makes.
struct Link {
  std::string redirect_url;
  std::string account_id;
};

// A tool's answer as text, and whether the tool reported an error.
struct Executed {
  std::string text;
  bool error = false;
};

class Client {
 public:
  static constexpr std::chrono::milliseconds REQUEST_LIMIT{45'000};
  static constexpr std::size_t ANSWER_LIMIT = 2'097'152;
  static constexpr std::size_t TOOLKIT_PAGES = 8;
  static constexpr std::size_t TOOL_LIMIT = 1000;
  static constexpr std::size_t EXECUTE_TEXT_LIMIT = 24'576;

  // Checks the key (NoKey), then builds the HTTP client pinned to the base
  // host's checked public addresses: a lookup over its limit is TimedOut,
  // any other refusal Unreachable. Sends nothing.
  static boost::asio::awaitable<Answer<Client>> create(std::string key, std::string base);
  // Over an HTTP client already made for the base; the key is checked and
  // cleaned, every trailing "/" of the base removed.
  static Answer<Client> over(std::string key, std::string base, http::Client http);

  const std::string& key() const { return key_; }
  const std::string& base() const { return base_; }

  // `method` to the base followed by `path` (which begins with "/"), the
  // pairs as a URL-encoded query, the key in "x-api-key", `body` as JSON.
  // The answer as JSON (an empty 2xx body is null).
  boost::asio::awaitable<Answer<nlohmann::json>> send(std::string method, std::string path, Query query,
                                                      std::optional<nlohmann::json> body) const;

  // The broker's toolkit list, paged by "cursor"/"next_cursor" (at most 8
  // pages; a cursor seen before ends the list as no cursor would), each item
  // through toolkit_of, in the broker's order.
  boost::asio::awaitable<Answer<std::vector<Toolkit>>> toolkits() const;
  // A toolkit's tools, sorted by slug.
  boost::asio::awaitable<Answer<std::vector<BrokerTool>>> list_tools(std::string toolkit) const;
  // The toolkit's broker-managed auth config: the first one listed, else a new one.
  boost::asio::awaitable<Answer<std::string>> auth_config(std::string toolkit) const;
  // `callback_app` is sent only when given (signed in to the cloud).
  boost::asio::awaitable<Answer<Link>> link(std::string auth_config_id, std::string user_id,
                                            std::optional<std::string> callback_app) const;
  // The account's "status" text; none when the answer has none.
  boost::asio::awaitable<Answer<std::optional<std::string>>> account_status(std::string account_id) const;
  // Deletes the connected account; an account the broker no longer has counts as deleted.
  boost::asio::awaitable<Answer<void>> delete_account(std::string account_id) const;
  // Runs one tool for the account; the answer's text cut at 24,576 bytes.
  boost::asio::awaitable<Answer<Executed>> execute(std::string slug, std::string account_id,
                                                   std::string user_id, nlohmann::json arguments) const;

 private:
  Client(std::string key, std::string base, http::Client http)
      : key_(std::move(key)), base_(std::move(base)), http_(std::move(http)) {}

  std::string key_;
  std::string base_;
  http::Client http_;
};

// The kind of an answer's status: none for 2xx; KeyRefused for 401 and 403,
// NotOffered for 400, 404 and 422, Unreachable for any other.
std::optional<BrokerError> status_kind(std::uint16_t status);

// An executed tool's answer: "data" when "successful" is true, else "error"
// with the error mark; strings as they are, other values as compact JSON,
// a missing member as "null"; cut on a character boundary at 24,576 bytes
// with "\n[truncated]" appended.
Executed executed_text(const nlohmann::json& answer);

}  // namespace tarn_engine::connectors::composio
