// The connectors' public-address guard: connector traffic (hosted MCP
// endpoints, sign-in requests, the broker) reaches only public HTTPS services.
// Three layers: a text check of a URL, a check of one IP address, and an HTTP
// client whose host name is pinned to addresses resolved once and checked, so
// no later DNS answer can move the connection. Under the test web profile
// names resolve only through the profile and a checked address may route to
// a loopback port; nothing else bypasses the check.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/connectors/permits.hpp"
#include "tarn-engine/src/http/client.hpp"

namespace tarn_engine::connectors::guard {

enum class GuardError : std::uint8_t {
  Endpoint = 0,   // the URL is refused, or has no host
  Address = 1,    // the lookup failed, found no address or more than 16, or one is not public
  Timeout = 2,    // the lookup took over 5 seconds
  Transport = 3,  // the HTTP client could not be built
};

inline constexpr std::size_t URL_LIMIT = 2048;
inline constexpr std::size_t ADDRESS_LIMIT = 16;
inline constexpr std::string_view USER_AGENT = "Corvane/0.4.0";
inline constexpr std::chrono::milliseconds LOOKUP_LIMIT{5000};
inline constexpr std::chrono::milliseconds CONNECT_LIMIT{5000};
// Supabase's hosted MCP service, the one endpoint whose query may carry a scope.
inline constexpr std::string_view SUPABASE_MCP_HOST = "mcp.supabase.com";

// The URL when `text` is a public https URL on port 443 without credentials,
// fragment or query (the Supabase scope excepted when allowed), whose host is
// a public address or a name of two or more labels that is not localhost.
std::optional<boost::urls::url> public_url(std::string_view text, bool allow_scoped_query);
// An MCP endpoint: `public_url` with the scoped query allowed.
std::optional<boost::urls::url> public_endpoint(std::string_view text);
bool public_address(const boost::asio::ip::address& address);
// Only "read_only" (true/false) and "project_ref" (1-64 of [A-Za-z0-9-]),
// each at most once, on the Supabase host at "/mcp" without a port.
bool safe_supabase_scope(const boost::urls::url_view& url);

// The settings every connector client shares, and its time limit per request.
struct Builder {
  http::Settings settings;
  std::chrono::milliseconds timeout;
};
// No proxy, no redirects, 5 s to connect, `timeout` per request, our user agent.
Builder base_builder(std::chrono::milliseconds timeout);

// The lookups of this module in flight, process-wide: at most 4.
const Permits& dns_capacity();

// A name lookup of the system (or of the test profile): at most 17 addresses
// in resolver order, or none on failure. Runs on the blocking pool.
using Resolver = std::optional<std::vector<boost::asio::ip::tcp::endpoint>> (*)(const std::string& host);

// The addresses of `host` at port 443 within 5 seconds, holding one lookup
// permit for as long as the resolver works (also after the caller gave up).
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, GuardError>>
checked_addresses(std::string host);
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, GuardError>>
checked_addresses_with(std::string host, Resolver resolver);

// An HTTP client for one URL's host, pinned to its checked addresses. It
// sends each request with the builder's time limit; with `follow_same_origin`
// it follows a redirect to the same origin while fewer than five requests were
// made, otherwise the redirect itself is the answer.
class PinnedClient {
 public:
  boost::asio::awaitable<std::expected<http::Response, http::Error>> send(
      http::Request request, std::optional<http::Clock::time_point> deadline = std::nullopt) const;
  const http::Client& client() const { return client_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  friend boost::asio::awaitable<std::expected<PinnedClient, GuardError>> pinned_client(
      std::chrono::milliseconds, const boost::urls::url&, bool);
  PinnedClient(http::Client client, std::chrono::milliseconds timeout, std::optional<std::string> origin)
      : client_(std::move(client)), timeout_(timeout), origin_(std::move(origin)) {}
  http::Client client_;
  std::chrono::milliseconds timeout_;
  std::optional<std::string> origin_;
};

boost::asio::awaitable<std::expected<PinnedClient, GuardError>> pinned_client(
    std::chrono::milliseconds timeout, const boost::urls::url& url, bool follow_same_origin);

}  // namespace tarn_engine::connectors::guard
