/*
 * Decides which URLs and IP addresses connector traffic may reach, and builds HTTP clients bound
 * to addresses that passed. In pinned_client the parts meet: the URL goes through public_url, its
 * host is taken as a literal address or resolved by checked_addresses, public_address judges the
 * results, and the client is pinned to them. Lookups run on the blocking pool under a process-wide
 * count of permits and one deadline. PinnedClient::send follows redirects itself, because the pins
 * hold for one host.
 */
#include "tarn-engine/src/connectors/guard.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cstring>
#include <set>

#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/util/text.hpp"
#include "tarn-engine/src/web/research_sources.hpp"

namespace tarn_engine::connectors::guard {

namespace asio = boost::asio;
namespace urls = boost::urls;
using asio::ip::tcp;
namespace web = agent::research_sources;

namespace {

// What a lookup keeps of the resolver's answer: one more than the most a
// caller accepts, so an overlong answer is still seen as one.
constexpr std::size_t KEPT_ADDRESSES = ADDRESS_LIMIT + 1;
constexpr std::size_t PROJECT_REF_LIMIT = 64;
// Counts the first request as well, so at most four redirects are followed.
constexpr int FOLLOWED_REQUESTS = 5;

// "mcp.example.com." names the same host as the form without the dot; a name made of dots alone
// becomes empty.
std::string strip_dots(std::string name) {
  while (name.ends_with('.')) name.pop_back();
  return name;
}

// The name or literal as the lookup and the pins see it (IPv6 without brackets).
std::optional<asio::ip::address> literal(const urls::url_view& url) {
  // The address comes from the URL parser's own reading, so no second parser can read the text
  // differently. A host that is a name gives nothing and has to be resolved.
  if (url.host_type() == urls::host_type::ipv4)
    return asio::ip::address(asio::ip::address_v4(url.host_ipv4_address().to_bytes()));
  if (url.host_type() == urls::host_type::ipv6)
    return asio::ip::address(asio::ip::address_v6(url.host_ipv6_address().to_bytes()));
  return std::nullopt;
}

bool project_ref(std::string_view v) {
  if (v.empty() || v.size() > PROJECT_REF_LIMIT) return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  return true;
}

// The port a URL names or implies; none for a port that is not a number.
std::optional<std::uint16_t> port_of(const urls::url_view& url) {
  if (!url.has_port() || url.port().empty()) {
    if (util::ascii_lower(url.scheme()) == "https") return 443;
    if (util::ascii_lower(url.scheme()) == "http") return 80;
    return std::nullopt;
  }
  const auto p = url.port();
  // Five digits at most keep std::stoul from throwing on a huge number. "99999" still gets past
  // here and is refused by the range check; "00443" reads as 443.
  if (p.size() > 5 || !std::ranges::all_of(p, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const unsigned n = static_cast<unsigned>(std::stoul(std::string(p)));
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

std::string origin_of(const urls::url_view& url) {
  const auto port = port_of(url);
  return util::ascii_lower(url.scheme()) + "://" + util::ascii_lower(url.encoded_host()) + ":" +
         (port ? std::to_string(*port) : std::string("?"));
}

std::optional<std::vector<tcp::endpoint>> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo lists an address once per type, and the repeats would count
  // towards the address limit.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0) return std::nullopt;
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = found; a && out.size() < KEPT_ADDRESSES; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      // sin_addr is in network byte order, which is the order bytes_type expects, so the bytes are
      // copied without a swap. The IPv6 branch relies on the same.
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, b.size());
      out.emplace_back(asio::ip::address_v4(b), 443);
    } else if (a->ai_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, b.size());
      out.emplace_back(asio::ip::address_v6(b), 443);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

// A scripted run reaches only the names its profile lists.
std::optional<std::vector<tcp::endpoint>> profile_lookup(const std::string& host) {
  const auto& names = web::profile().names;
  auto it = names.find(util::ascii_lower(strip_dots(host)));
  // An unlisted name looks like a failed lookup to the caller; the system resolver is not tried.
  if (it == names.end()) return std::nullopt;
  std::vector<tcp::endpoint> out;
  for (const auto& a : it->second) {
    if (out.size() == KEPT_ADDRESSES) break;
    out.emplace_back(a, 443);
  }
  return out;
}

// On the pool: the permit goes back as soon as the resolver returns.
std::optional<std::vector<tcp::endpoint>> lookup_job(Permits::Permit& permit, std::string& host,
                                                     Resolver& resolver) {
  std::optional<std::vector<tcp::endpoint>> out;
  try {
    // An exception of the resolver becomes an ordinary failed lookup, and the permit is still
    // given back below.
    out = resolver(host);
  } catch (...) {
    out.reset();
  }
  // The waiting coroutine may have timed out long ago, so the release belongs to the job: a
  // resolver that hangs keeps counting against the limit until it returns.
  permit.release();
  return out;
}

}  // namespace

std::optional<urls::url> public_url(std::string_view text, bool allow_scoped_query) {
  // 1-2.
  if (text.size() > URL_LIMIT) return std::nullopt;
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  urls::url url(*parsed);
  // 3.
  if (url.has_userinfo() || url.has_fragment()) return std::nullopt;
  // 4. A bare "?" is a query too.
  if (url.has_query() && !(allow_scoped_query && safe_supabase_scope(url))) return std::nullopt;
  // 5-6.
  if (util::ascii_lower(url.scheme()) != "https" || port_of(url) != 443) return std::nullopt;
  // 7. The host exactly as the connection will name it: a name that curl or
  // the resolver would read as an address in another spelling ("127.1") is
  // refused here.
  if (!url.has_authority() || url.encoded_host().empty() || !web::plain_host(url)) return std::nullopt;
  if (auto address = literal(url)) {
    if (!public_address(*address)) return std::nullopt;
  } else {
    // The dots are dropped for this test alone, so that "localhost." and "intranet." are refused
    // like "localhost" and "intranet"; the returned URL keeps its own spelling.
    const std::string host = strip_dots(util::ascii_lower(url.encoded_host()));
    if (host == "localhost" || host.ends_with(".localhost") || host.find('.') == std::string::npos)
      return std::nullopt;
  }
  // 8. One spelling from here on: lower-case scheme and host, no default port.
  url.set_scheme("https");
  url.remove_port();
  if (url.host_type() == urls::host_type::name) url.set_encoded_host(util::ascii_lower(url.encoded_host()));
  if (url.encoded_path().empty()) url.set_path_absolute(true);
  return url;
}

std::optional<urls::url> public_endpoint(std::string_view text) { return public_url(text, true); }

bool public_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    const unsigned a = b[0], s = b[1], c = b[2];
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
    if (a == 100 && s >= 64 && s <= 127) return false;
    if (a == 169 && s == 254) return false;
    if (a == 172 && s >= 16 && s <= 31) return false;
    if (a == 192 && (s == 0 || s == 168 || (s == 88 && c == 99))) return false;
    if (a == 198 && (s == 18 || s == 19 || (s == 51 && c == 100))) return false;
    if (a == 203 && s == 0 && c == 113) return false;
    return true;
  }
  const auto b = address.to_v6().to_bytes();
  const unsigned g0 = (static_cast<unsigned>(b[0]) << 8) | b[1];
  const unsigned g1 = (static_cast<unsigned>(b[2]) << 8) | b[3];
  if ((b[0] & 0xE0) != 0x20) return false;  // outside 2000::/3
  // 2002::/16 is 6to4, whose addresses carry an IPv4 address inside, possibly a private one.
  if (g0 == 0x2002) return false;
  // g1 below 0x0200 covers 2001::/23, Teredo included: 2001:1ff:: is refused and 2001:200::
  // passes. 2001:db8::/32 is for documentation.
  if (g0 == 0x2001 && (g1 < 0x0200 || g1 == 0x0db8)) return false;
  if (g0 == 0x3fff && g1 <= 0x0fff) return false;
  return true;
}

bool safe_supabase_scope(const urls::url_view& url) {
  if (util::ascii_lower(url.encoded_host()) != SUPABASE_MCP_HOST) return false;
  // The URL parser drops a port that is the scheme's default.
  if (url.has_port() && !url.port().empty() && port_of(url) != 443) return false;
  if (url.encoded_path() != "/mcp") return false;
  // Keys are compared after percent-decoding, so "read_only=true&read%5Fonly=false" counts as a
  // duplicate and is refused. A query without any pair passes.
  std::set<std::string> seen;
  for (const auto& p : url.params(urls::encoding_opts(true))) {
    // "a&&b": an empty piece is no pair at all.
    if (p.key.empty() && !p.has_value) continue;
    if (!seen.insert(p.key).second) return false;
    if (p.key == "read_only") {
      if (p.value != "true" && p.value != "false") return false;
    } else if (p.key == "project_ref") {
      if (!project_ref(p.value)) return false;
    } else {
      return false;
    }
  }
  return true;
}

Builder base_builder(std::chrono::milliseconds timeout) {
  http::Settings settings;
  settings.user_agent = std::string(USER_AGENT);
  // The time limit per request is not part of these settings; it travels beside them in the
  // Builder and PinnedClient::send puts it on the request.
  settings.connect_timeout = CONNECT_LIMIT;
  settings.no_proxy = true;
  return {std::move(settings), timeout};
}

const Permits& dns_capacity() {
  // Built on the first call and shared from then on, which makes the limit hold for the whole
  // process.
  static const Permits permits(4);
  return permits;
}

asio::awaitable<std::expected<std::vector<tcp::endpoint>, GuardError>> checked_addresses(std::string host) {
  co_return co_await checked_addresses_with(std::move(host),
                                            web::profile().test ? &profile_lookup : &system_lookup);
}

asio::awaitable<std::expected<std::vector<tcp::endpoint>, GuardError>> checked_addresses_with(
    std::string host, Resolver resolver) {
  using Out = std::expected<std::vector<tcp::endpoint>, GuardError>;
  // One deadline covers both waits: after 3 seconds of queueing for a permit, 2 are left for the
  // resolver.
  const auto deadline = Permits::Clock::now() + LOOKUP_LIMIT;
  auto permit = co_await dns_capacity().acquire(deadline);
  if (!permit) co_return Out(std::unexpected(GuardError::Timeout));
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code tec;
  // The permit and the host move into the job, so the job owns what it needs when the timer wins
  // and this coroutine returns first.
  auto raced = co_await (runtime::run_blocking(&lookup_job, std::move(*permit), std::move(host), resolver) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
  if (raced.index() == 1) co_return Out(std::unexpected(GuardError::Timeout));
  auto& found = std::get<0>(raced);
  // A failed resolver ends here, but an empty list of addresses is passed on; pinned_client
  // refuses that one.
  if (!found) co_return Out(std::unexpected(GuardError::Address));
  co_return std::move(*found);
}

asio::awaitable<std::expected<http::Response, http::Error>> PinnedClient::send(
    http::Request request, std::optional<http::Clock::time_point> deadline) const {
  // A time limit set on the request itself wins over the client's. It applies to each request of a
  // redirect chain, while the deadline is handed on unchanged and bounds the chain.
  if (!request.timeout) request.timeout = timeout_;
  if (!origin_) co_return co_await client_.send(std::move(request), deadline);
  for (int requests = 1;; ++requests) {
    // The request is copied, not moved, because a redirect sends it again.
    auto sent = co_await client_.send(request, deadline);
    if (!sent || sent->status() < 300 || sent->status() > 399 || requests >= FOLLOWED_REQUESTS)
      co_return sent;
    const auto location = sent->header("location");
    auto current = urls::parse_uri(request.url);
    auto ref = location ? urls::parse_uri_reference(*location) : urls::parse_uri_reference("");
    urls::url next;
    // A missing or unreadable location, or one that leaves the origin, hands the redirect itself
    // to the caller. A relative "/v2" is resolved against the current URL first and so stays on
    // the origin.
    if (!location || !current || !ref || !urls::resolve(*current, *ref, next) || origin_of(next) != *origin_)
      co_return sent;
    next.remove_fragment();
    // As browsers do: a 303, or a 301/302 after a POST, continues as a GET.
    const auto status = sent->status();
    // The body goes together with the method. A 307 or 308 repeats the request as it was, and so
    // does a 301 or 302 after a PUT; a HEAD stays a HEAD.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      if (request.method != "HEAD") request.method = "GET";
      request.body.clear();
    }
    request.url = std::string(next.buffer());
  }
}

asio::awaitable<std::expected<PinnedClient, GuardError>> pinned_client(std::chrono::milliseconds timeout,
                                                                       const urls::url& url,
                                                                       bool follow_same_origin) {
  using Out = std::expected<PinnedClient, GuardError>;
  // 1-2.
  Builder builder = base_builder(timeout);
  std::optional<std::string> origin;
  // Taken from the URL as given; origin_of evens out letter case and a default port, so it matches
  // what send computes for a redirect.
  if (follow_same_origin) origin = origin_of(url);
  // 3.
  auto checked = public_url(url.buffer(), true);
  if (!checked || checked->encoded_host().empty()) co_return Out(std::unexpected(GuardError::Endpoint));
  // 4-5.
  std::vector<tcp::endpoint> addresses;
  // A literal address needs no lookup and takes no permit, yet it goes through the same checks
  // below.
  if (auto address = literal(*checked)) {
    addresses.emplace_back(*address, 443);
  } else {
    auto found = co_await checked_addresses(strip_dots(std::string(checked->encoded_host())));
    if (!found) co_return Out(std::unexpected(found.error()));
    addresses = std::move(*found);
  }
  // A lookup keeps up to 17 addresses, so a count of 17 here means the answer was over the limit
  // of 16.
  if (addresses.empty() || addresses.size() > ADDRESS_LIMIT)
    co_return Out(std::unexpected(GuardError::Address));
  for (const auto& e : addresses)
    if (!public_address(e.address())) co_return Out(std::unexpected(GuardError::Address));
  // 6-7. The pins name the host as the request will, and no socket may open
  // to any other address.
  auto client = web::pinned_client(co_await asio::this_coro::executor, web::profile(), *checked, addresses,
                                   std::move(builder.settings));
  if (!client) co_return Out(std::unexpected(GuardError::Transport));
  co_return PinnedClient(std::move(*client), builder.timeout, std::move(origin));
}

}  // namespace tarn_engine::connectors::guard
