// OAuth 2.1 sign-in of a remote MCP endpoint (authorization code with PKCE,
// loopback redirect) and its access tokens. The protocol work is our own:
// protected-resource metadata (the 401 challenge's, else the well-known
// one), authorization-server metadata (RFC 8414, then OpenID discovery, then
// "/authorize", "/token", "/register" under the endpoint), dynamic client
// registration, S256, state, "resource" and the redirect's "iss" check, the
// code exchange and refresh. Every request goes through GuardedHttp, which
// reaches public addresses only. Tokens are secrets: never logged, never in
// a message. Engine-thread only.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn-engine/src/connectors/oauth/store.hpp"
#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/runtime/cancellation.hpp"

namespace tarn_engine::connectors::oauth {

inline constexpr std::chrono::seconds REQUEST_LIMIT{20};
inline constexpr std::size_t ANSWER_LIMIT = 1'048'576;

// The public-address guard as this module uses it.
struct Reach {
  // Whether the URL is a public HTTPS MCP endpoint.
  std::function<bool(std::string_view url)> public_endpoint;
  // Whether the URL is a public HTTPS URL (no query allowed).
  std::function<bool(std::string_view url)> public_url;
  // A client pinned to the URL host's checked public addresses, with the
  // time limit; none when the guard refuses, before any connection is made.
  std::function<boost::asio::awaitable<std::optional<http::Client>>(std::string url,
                                                                    std::chrono::milliseconds limit)>
      pinned_client;
};

// The public-address guard itself: what sign-in uses outside tests.
std::shared_ptr<const Reach> guarded_reach();

struct HttpAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that lower-case name.
  std::optional<std::string_view> header(std::string_view lower_case_name) const;
};

// One OAuth request: a pinned client made for it, 20 seconds, at most 1 MiB
// of answer. A guard refusal is AuthErr::Endpoint, an oversized answer
// AuthErr::Transport; statuses are judged by the caller.
class GuardedHttp {
 public:
  explicit GuardedHttp(std::shared_ptr<const Reach> reach) : reach_(std::move(reach)) {}
  boost::asio::awaitable<std::expected<HttpAnswer, Fault>> send(http::Request request) const;
  const Reach& reach() const { return *reach_; }

 private:
  std::shared_ptr<const Reach> reach_;
};

// The authorization server's endpoints as discovered.
struct ServerMetadata {
  std::optional<std::string> issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  bool iss_parameter_supported = false;
};

// The OAuth client state of one endpoint: its base URL (the endpoint
// without its query), the guarded client and the endpoint's token store.
class Manager {
 public:
  Manager(std::string base_url, GuardedHttp http, KeychainCredentialStore store)
      : base_url_(std::move(base_url)), http_(std::move(http)), store_(std::move(store)) {}

  const std::string& base_url() const { return base_url_; }
  const GuardedHttp& http() const { return http_; }
  const KeychainCredentialStore& store() const { return store_; }
  const std::optional<ServerMetadata>& metadata() const { return metadata_; }
  // The protected resource named in the authorization and token requests.
  const std::string& resource() const { return resource_.empty() ? base_url_ : resource_; }

  // Finds the authorization server.
  boost::asio::awaitable<std::expected<void, Fault>> discover();
  // The stored credentials when they are usable with the discovered server:
  // a record of another issuer, or where either issuer is unknown, loses its
  // tokens (and its client, unless the client id is an HTTPS URL). None when
  // nothing usable remains.
  boost::asio::awaitable<std::expected<std::optional<Credentials>, Fault>> initialize();
  // Refreshes `held` (the record read under the refresh guard) and saves it.
  boost::asio::awaitable<std::expected<Credentials, Fault>> refresh(Credentials held);

 private:
  std::string base_url_;
  GuardedHttp http_;
  KeychainCredentialStore store_;
  std::optional<ServerMetadata> metadata_;
  std::string resource_;
};

// The endpoint without its query and fragment: the URL its tokens are bound
// to. None when it does not parse.
std::optional<std::string> base_url(std::string_view endpoint);

// The OAuth client state of the endpoint, not yet discovered. `endpoint`
// has passed the public-endpoint check; its query is dropped.
boost::asio::awaitable<Auth<std::shared_ptr<Manager>>> manager_for(KeychainCredentialStore store,
                                                                   std::string endpoint,
                                                                   std::shared_ptr<const Reach> reach);

// The scopes of a scope text: pieces between "," and " ", trimmed, empty ones dropped.
std::vector<std::string> split_scopes(std::string_view text);

// How long a sign-in waits for the browser, and for one request head (a
// browser sends it at once; a silent connection only takes one place).
struct Waits {
  std::chrono::milliseconds whole{300'000};
  std::chrono::milliseconds head{3'000};
};

struct PendingAuthorization {
  std::string url;
  std::shared_ptr<Manager> manager;
  std::string client_id;
  std::string redirect_uri;
  std::vector<std::string> scopes;
  std::string verifier;
  std::string state;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> listener;
  std::uint16_t port = 0;
};

boost::asio::awaitable<Auth<PendingAuthorization>> begin(KeychainCredentialStore store,
                                                         std::optional<std::string> client_id,
                                                         std::string endpoint,
                                                         std::optional<std::string> scope_text,
                                                         std::shared_ptr<const Reach> reach);

// The redirect's step: checks state and issuer against the pending
// authorization, exchanges the code and saves the tokens.
boost::asio::awaitable<std::expected<void, Fault>> finish(PendingAuthorization& pending,
                                                          std::string_view code, std::string_view state,
                                                          std::optional<std::string_view> iss);

// Waits for the browser (at most `waits.whole`; `cancel` ends it with
// Canceled, which also wins a tie) and saves the tokens. The listener is
// closed whatever the outcome.
boost::asio::awaitable<Auth<void>> complete(PendingAuthorization pending, CancellationToken cancel,
                                            Waits waits = {});

// Serves the listener's connections side by side until a callback with the
// sign-in's state settles it; a callback of another state is refused.
boost::asio::awaitable<Auth<void>> complete_inner(PendingAuthorization& pending, Waits waits);

// One HTTP/1.1 answer, then the sending side is shut down.
boost::asio::awaitable<bool> respond(boost::asio::ip::tcp::socket& socket, unsigned status,
                                     std::string_view body);

// The pages the browser is shown.
std::string page(std::string_view heading, std::string_view paragraph);

// A usable access token of the endpoint, refreshed under the account's
// refresh guard when due, at the token endpoint stored with it; none when
// nothing is stored. Tokens stored for another endpoint, or by a record that
// names none, need a new sign-in (ReauthorizationRequired).
boost::asio::awaitable<Auth<std::optional<std::string>>> access_token(KeychainCredentialStore store,
                                                                      std::string endpoint,
                                                                      std::shared_ptr<const Reach> reach);

}  // namespace tarn_engine::connectors::oauth
