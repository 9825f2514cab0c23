
/*
 * Fetches public HTTPS pages and turns them into a receipt of readable text or a plain body. read
 * and fetch_public validate the URL and pass it to fetch, which takes each hop in a fixed order:
 * resolve the host, check its addresses, build a client pinned to them, send one request. A
 * redirect target goes through the same steps as the first URL. A research read then extracts text
 * and digests on the blocking pool. The order matters because the connection has to use the very
 * host text and addresses that were checked.
 */
#include "tarn-engine/src/web/research_sources.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <optional>

#include "domain/json/utf8.hpp"
#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/text/text.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::agent::research_sources {

namespace asio = boost::asio;
namespace urls = boost::urls;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t MAX_URL_BYTES = 2048;
constexpr std::size_t MAX_ADDRESSES = 32;
constexpr std::size_t MAX_BODY = 1'048'576;
// The text of a receipt must fit both limits: 20 KiB as UTF-8 and 24 KiB once escaped for JSON.
// extract stops at whichever is reached first.
constexpr std::size_t MAX_TEXT = 20'480;
constexpr std::size_t MAX_ESCAPED = 24'576;
constexpr std::size_t MAX_TITLE_CHARS = 300;
constexpr auto DNS_LIMIT = 5s;
// Covers a whole research read, with its hops and the text extraction. It is tighter than the
// request timeouts added up: four hops of 20 s would come to 80 s.
constexpr auto READ_LIMIT = 35s;
constexpr std::string_view USER_AGENT = "Corvane-Research/1.0";
constexpr std::string_view ACCEPT = "text/html, text/plain, text/markdown, application/json;q=0.8";
constexpr std::string_view PREVIEW_AGENT = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) Corvane/1.0";
// Compared as whole strings with what media_type returns, so an entry must be lower case and carry
// no parameters.
constexpr std::array<std::string_view, 5> READ_TYPES = {"text/html", "text/plain", "text/markdown",
                                                        "application/json", "application/xhtml+xml"};

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.ends_with(tail);
}

// Visible ASCII, spaces and tabs: what a header value may hold to be read.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// The media type of a Content-Type value: before ";", trimmed, lower case.
std::string media_type(std::optional<std::string_view> header) {
  // A missing header and one with unreadable bytes both end as an empty type, which matches none
  // of READ_TYPES. "Text/HTML; charset=utf-8" gives "text/html".
  std::string_view v = header && visible_ascii(*header) ? *header : std::string_view();
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return util::ascii_lower(v);
}

std::string in_quotes(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The host of a URL as the connection sees it: a name in lower case, an IPv6
// literal without brackets.
std::string host_of(const urls::url_view& url) {
  if (url.host_type() == urls::host_type::ipv6) return url.host_ipv6_address().to_string();
  if (url.host_type() == urls::host_type::ipv4) return url.host_ipv4_address().to_string();
  return util::ascii_lower(url.encoded_host());
}

// The URL as a URL parser serialises it: scheme and host lower case, the
// default port and the fragment left out, an empty path as "/".
std::string serialise(const urls::url_view& url) {
  // The scheme is a constant and the port is dropped because the URLs that reach this have passed
  // validate_url, which accepts https on port 443 only.
  std::string out = "https://";
  if (url.host_type() == urls::host_type::ipv6)
    out += "[" + url.host_ipv6_address().to_string() + "]";
  else
    out += host_of(url);
  std::string_view path = url.encoded_path();
  out += path.empty() ? std::string_view("/") : path;
  // An empty query differs from none: "/a?" keeps its question mark.
  if (url.has_query()) {
    out += '?';
    out += url.encoded_query();
  }
  return out;
}

struct Hosts {
  std::string name;  // as curl matches it: a literal v6 in brackets
  std::string connect;
};

}  // namespace

namespace {
// The one profile of the process, built on first use. No lock guards it, so use_profile has to run
// before other threads read it; a reference got from profile() shows a later replacement.
WebProfile& held_profile() {
  static WebProfile held;
  return held;
}
}  // namespace

void use_profile(WebProfile profile) { held_profile() = std::move(profile); }
const WebProfile& profile() { return held_profile(); }

// Adds one NAME=ADDR pair for scripted runs. Repeating a name appends another address to it. ADDR
// is only parsed here; whether it is public is decided by validate_addresses when the name is
// looked up.
std::expected<void, std::string> add_resolve(WebProfile& profile, std::string_view spec) {
  const auto eq = spec.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::unexpected(std::string("expected NAME=ADDR"));
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(spec.substr(eq + 1)), ec);
  if (ec) return std::unexpected(std::string("ADDR must be an IP address"));
  // The key takes the form public_addresses looks up, lower case without trailing dots:
  // "Example.COM." is stored as "example.com".
  std::string name = util::ascii_lower(spec.substr(0, eq));
  while (name.ends_with('.')) name.pop_back();
  profile.names[name].push_back(address);
  return {};
}

// Sends connections meant for ADDR to a port on loopback. A second route for the same address
// replaces the first, unlike add_resolve, which collects.
std::expected<void, std::string> add_route(WebProfile& profile, std::string_view spec) {
  const auto eq = spec.find('=');
  if (eq == std::string_view::npos) return std::unexpected(std::string("expected ADDR=127.0.0.1:PORT"));
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(spec.substr(0, eq)), ec);
  if (ec) return std::unexpected(std::string("ADDR must be an IP address"));
  std::string_view to = spec.substr(eq + 1);
  if (!to.starts_with("127.0.0.1:"))
    return std::unexpected(std::string("the route must lead to 127.0.0.1:PORT"));
  to.remove_prefix(10);
  unsigned port = 0;
  auto [end, err] = std::from_chars(to.data(), to.data() + to.size(), port);
  // The number is read into a wider type so that 65536 is refused here instead of wrapping to 0 in
  // the cast below. The end test refuses trailing text such as "80x".
  if (err != std::errc() || end != to.data() + to.size() || port == 0 || port > 65535)
    return std::unexpected(std::string("the route's port must be 1 to 65535"));
  profile.routes[address] = static_cast<std::uint16_t>(port);
  return {};
}

// Validates early so that a bad URL fails as an argument error. The trimmed text is returned, not
// the canonical URL, and read validates it again.
std::expected<ReadSourceArgs, std::string> ReadSourceArgs::parse(std::string_view arguments) {
  auto wire = tarn_domain::json::from_text<ReadSourceArgs>(arguments);
  if (!wire) return std::unexpected(fmt::format("invalid web_read arguments: {}", wire.error().to_string()));
  ReadSourceArgs args{std::string(provider::text::trim(wire->url))};
  auto checked = validate_url(args.url);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return args;
}

std::string receipt_json(const ReadSource& receipt) { return tarn_domain::json::to_text(receipt); }

namespace {

constexpr std::string_view NAME_REFUSED = "local/private source hostnames are not allowed";
constexpr std::string_view ADDRESS_REFUSED = "local/private source addresses are not allowed";

bool ldh(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

// Returns the host in the single spelling that both the checks and the pins use, or an error if it
// has another spelling. It does not judge whether an address is public; validate_url and
// public_addresses do that. One trailing dot is kept in the result.
std::expected<std::string, std::string> plain_host(const urls::url_view& url) {
  if (!url.has_authority() || url.encoded_host().empty())
    return std::unexpected(std::string("the URL has no host"));
  if (url.has_userinfo()) return std::unexpected(std::string(NAME_REFUSED));
  // The encoded form keeps percent escapes, so a name with "%" in it fails the ldh test below
  // instead of being decoded into a different name.
  const std::string host = util::ascii_lower(url.encoded_host());
  // After an authority the path is empty or starts with "/". Boost.URL ends an
  // IPv4 host at its fourth number and takes the rest of the name for a path
  // ("8.8.8.8.example.net/"), while curl connects to the whole name.
  if (const auto path = url.encoded_path(); !path.empty() && !path.starts_with('/'))
    return std::unexpected(
        std::string(url.host_type() == urls::host_type::name ? NAME_REFUSED : ADDRESS_REFUSED));
  switch (url.host_type()) {
    case urls::host_type::ipv4:
      if (host != url.host_ipv4_address().to_string()) return std::unexpected(std::string(ADDRESS_REFUSED));
      return host;
    case urls::host_type::ipv6:
      // The literal must equal its own canonical text. "[2001:0db8::1]" is refused because the
      // address prints as "2001:db8::1", while upper-case digits pass since the host was lowered
      // above.
      if (host != "[" + url.host_ipv6_address().to_string() + "]")
        return std::unexpected(std::string(ADDRESS_REFUSED));
      return host;
    case urls::host_type::name:
      break;
    default:
      return std::unexpected(std::string(ADDRESS_REFUSED));
  }
  std::string_view name = host;
  // Only one trailing dot is taken off. "a.." leaves "a.", whose last label is empty and is
  // refused in the loop. The 253-byte limit is measured without the dot.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return std::unexpected(std::string(NAME_REFUSED));
  std::string_view last;
  // The bound is <= so that an empty label after a final dot is still visited. When the loop ends,
  // last holds the rightmost label for the number test that follows.
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    last = name.substr(start, dot - start);
    if (last.empty() || last.size() > 63 || last.front() == '-' || last.back() == '-' ||
        !std::all_of(last.begin(), last.end(), ldh))
      return std::unexpected(std::string(NAME_REFUSED));
    start = dot + 1;
  }
  // A name ending in a number is an address to curl and to the resolver
  // ("127.1", "0x7f.0.0.1", "2130706433"), though not in its canonical form.
  if (last.front() >= '0' && last.front() <= '9') return std::unexpected(std::string(ADDRESS_REFUSED));
  return host;
}

// Turns text into the canonical URL the rest of the code works with. The steps run from syntax to
// host, so the error names the first rule broken. No DNS happens here: a name that passes still
// has its addresses checked by public_addresses.
std::expected<urls::url, std::string> validate_url(std::string_view text) {
  // 1.
  if (text.empty() || text.size() > MAX_URL_BYTES)
    return std::unexpected(std::string("web_read needs an HTTPS URL of at most 2048 bytes"));
  // 2.
  auto parsed = urls::parse_uri(text);
  // parse_uri demands a scheme, so a relative reference fails here. The parsed result is a view
  // into text; the url built from it owns its bytes and can be changed below.
  if (!parsed) return std::unexpected(std::string("web_read needs an absolute public HTTPS URL"));
  urls::url url(*parsed);
  // 3.
  const std::string scheme = util::ascii_lower(url.scheme());
  const bool port_ok = !url.has_port() || url.port().empty() || url.port_number() == 443;
  if (scheme != "https" || !url.encoded_user().empty() || url.has_password() || !port_ok)
    return std::unexpected(std::string("web_read accepts public HTTPS on port 443 without URL credentials"));
  // 4.
  if (!url.has_authority() || url.encoded_host().empty())
    return std::unexpected(std::string("the URL has no host"));
  // 5. The host as the connection will name it, written plainly.
  auto plain = plain_host(url);
  if (!plain) return std::unexpected(std::move(plain.error()));
  if (url.host_type() == urls::host_type::ipv4) {
    if (!public_v4(asio::ip::address_v4(url.host_ipv4_address().to_bytes())))
      return std::unexpected(std::string(ADDRESS_REFUSED));
  } else if (url.host_type() == urls::host_type::ipv6) {
    if (!public_v6(asio::ip::address_v6(url.host_ipv6_address().to_bytes())))
      return std::unexpected(std::string(ADDRESS_REFUSED));
  } else {
    // 6.
    std::string host = std::move(*plain);
    while (host.ends_with('.')) host.pop_back();
    // The dots at the end are gone by now, so "localhost." is caught as well. A name without any
    // inner dot is refused because it could only mean a host on the local network.
    if (host.find('.') == std::string::npos || host == "localhost" || ends_with(host, ".localhost") ||
        ends_with(host, ".local") || ends_with(host, ".internal") || ends_with(host, ".test") ||
        ends_with(host, ".invalid") || ends_with(host, ".onion"))
      return std::unexpected(std::string(NAME_REFUSED));
  }
  // 7. One canonical form from here on: lower-case scheme and host, no default port.
  url.remove_fragment();
  url.set_scheme("https");
  url.remove_port();
  if (url.host_type() == urls::host_type::name) url.set_encoded_host(util::ascii_lower(url.encoded_host()));
  if (url.encoded_path().empty()) url.set_path_absolute(true);
  return url;
}

std::expected<urls::url, std::string> redirected_url(const urls::url& current, std::string_view location) {
  auto ref = urls::parse_uri_reference(location);
  if (!ref) return std::unexpected(std::string("invalid source redirect"));
  urls::url next;
  if (!urls::resolve(current, *ref, next)) return std::unexpected(std::string("invalid source redirect"));
  return validate_url(next.buffer());
}

bool public_v4(const asio::ip::address_v4& address) {
  const std::uint32_t a = address.to_uint();
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  if (in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
      in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) ||
      in(0xC0586300, 24) || in(0xC0A80000, 16) || in(0xC6120000, 15) || in(0xC6336400, 24) ||
      in(0xCB007100, 24))
    return false;
  // From 224 up the space is multicast, reserved or broadcast, so one comparison covers it all.
  return (a >> 24) <= 223;
}

// Works from an allowed block inwards: the address must be in 2000::/3, and the special blocks
// within it are then taken out. The first test already drops loopback, link-local, unique-local
// and IPv4-mapped addresses, as none of them starts with the bits 001.
bool public_v6(const asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  const unsigned g0 = (static_cast<unsigned>(b[0]) << 8) | b[1];
  const unsigned g1 = (static_cast<unsigned>(b[2]) << 8) | b[3];
  if ((b[0] & 0xE0) != 0x20) return false;  // outside 2000::/3
  // Covers 2001::/23: the second group runs from 0 to 0x01ff there, so 2001:200:: is the first
  // address past it.
  if (g0 == 0x2001 && g1 < 0x0200) return false;
  if (g0 == 0x2001 && g1 == 0x0db8) return false;
  // A 2002::/16 address (6to4) carries an IPv4 address inside it, which would go unchecked.
  if (g0 == 0x2002) return false;
  if (g0 == 0x3fff && g1 <= 0x0fff) return false;
  return true;
}

bool public_address(const asio::ip::address& address) {
  return address.is_v4() ? public_v4(address.to_v4()) : public_v6(address.to_v6());
}

// All or nothing: a single non-public address refuses the whole set instead of being filtered out,
// since the client may connect to any address in it. An empty set is refused too; 32 addresses
// pass and 33 do not.
std::expected<void, std::string> validate_addresses(const std::vector<tcp::endpoint>& addresses) {
  const std::string refused = "source DNS contains a local, private or special-use address";
  if (addresses.empty() || addresses.size() > MAX_ADDRESSES) return std::unexpected(refused);
  for (const auto& e : addresses)
    if (!public_address(e.address())) return std::unexpected(refused);
  return {};
}

// Yields the endpoints, on port 443, that a client for this URL may be pinned to. Address literals
// skip DNS, yet they meet the same final check as looked-up addresses. Trailing dots are removed
// for the lookup only; pinned_client keeps the host as the URL has it.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> public_addresses(
    const WebProfile& profile, const urls::url& url) {
  using Out = std::expected<std::vector<tcp::endpoint>, std::string>;
  if (!url.has_authority() || url.encoded_host().empty())
    co_return Out(std::unexpected("source has no host"));
  // Every hop of every caller passes here: a host that is not plain would be
  // checked under one name and connected under another.
  auto plain = plain_host(url);
  if (!plain) co_return Out(std::unexpected(std::move(plain.error())));
  std::vector<tcp::endpoint> found;
  if (url.host_type() == urls::host_type::ipv4) {
    found.emplace_back(asio::ip::address(asio::ip::address_v4(url.host_ipv4_address().to_bytes())), 443);
  } else if (url.host_type() == urls::host_type::ipv6) {
    found.emplace_back(asio::ip::address(asio::ip::address_v6(url.host_ipv6_address().to_bytes())), 443);
  } else {
    std::string name = std::move(*plain);
    while (name.ends_with('.')) name.pop_back();
    if (profile.test) {
      // A scripted run reaches only the names it was given.
      auto it = profile.names.find(name);
      if (it == profile.names.end()) co_return Out(std::unexpected("could not resolve the source host"));
      for (const auto& a : it->second) found.emplace_back(a, 443);
    } else {
      auto executor = co_await asio::this_coro::executor;
      tcp::resolver resolver(executor);
      asio::steady_timer timer(executor, DNS_LIMIT);
      using namespace asio::experimental::awaitable_operators;
      // Errors go into variables because the || operator waits for a branch that succeeds: a
      // lookup that threw would leave the caller waiting for the timer. Redirected, a failed
      // lookup counts as finished, wins the race and is reported through rec.
      boost::system::error_code rec, tec;
      auto raced =
          co_await (resolver.async_resolve(name, "443", asio::redirect_error(asio::use_awaitable, rec)) ||
                    timer.async_wait(asio::redirect_error(asio::use_awaitable, tec)));
      if (raced.index() == 1) co_return Out(std::unexpected("source DNS timed out"));
      if (rec) co_return Out(std::unexpected("could not resolve the source host"));
      for (const auto& entry : std::get<0>(raced)) found.push_back(entry.endpoint());
    }
  }
  auto checked = validate_addresses(found);
  if (!checked) co_return Out(std::unexpected(std::move(checked.error())));
  co_return found;
}

// Fills in the agent and the connect timeout and leaves the pinning to the overload below.
std::expected<http::Client, std::string> pinned_client(asio::any_io_executor executor,
                                                       const WebProfile& profile, const urls::url& url,
                                                       const std::vector<tcp::endpoint>& addresses,
                                                       std::string_view agent,
                                                       std::chrono::milliseconds connect) {
  http::Settings settings;
  settings.user_agent = std::string(agent);
  settings.connect_timeout = connect;
  return pinned_client(std::move(executor), profile, url, addresses, std::move(settings));
}

// Builds a client that can reach only the given addresses, which must come from public_addresses
// for the same URL. The settings are taken by value, so the pins are added to whatever the caller
// put in them.
std::expected<http::Client, std::string> pinned_client(asio::any_io_executor executor,
                                                       const WebProfile& profile, const urls::url& url,
                                                       const std::vector<tcp::endpoint>& addresses,
                                                       http::Settings settings) {
  // Set over the caller's choice: a proxy would look up the host by itself, and the addresses
  // checked here would no longer decide where the request goes.
  settings.no_proxy = true;
  // The pins name the host exactly as curl will: the plain form is the only
  // form it has.
  auto host = plain_host(url);
  if (!host) return std::unexpected(std::move(host.error()));
  if (addresses.empty()) return std::unexpected(std::string("no checked address to connect to"));
  std::optional<std::uint16_t> route;
  // The first address that has a route decides for the whole client; the other addresses are then
  // not used.
  for (const auto& e : addresses)
    if (auto it = profile.routes.find(e.address()); it != profile.routes.end()) {
      route = it->second;
      break;
    }
  if (route) {
    // The entry reads HOST:PORT:CONNECT-HOST:CONNECT-PORT as curl has it, so the request keeps its
    // URL while the connection goes to loopback. connect_only must then name the loopback end, not
    // the public address.
    settings.connect_to.push_back(fmt::format("{}:443:127.0.0.1:{}", *host, *route));
    settings.connect_only.push_back(fmt::format("127.0.0.1:{}", *route));
  } else {
    // Each address goes both into the list for the host and into connect_only. IPv6 is put in
    // brackets because its own colons would run into the port.
    std::string list;
    for (const auto& e : addresses) {
      const std::string address =
          e.address().is_v6() ? "[" + e.address().to_string() + "]" : e.address().to_string();
      if (!list.empty()) list += ',';
      list += address;
      settings.connect_only.push_back(fmt::format("{}:443", address));
    }
    // A literal needs no such entry, as the URL itself names the address.
    if (url.host_type() == urls::host_type::name)
      settings.resolve.push_back(fmt::format("{}:443:{}", *host, list));
  }
  if (!profile.ca_files.empty()) settings.extra_ca_file = profile.ca_files.front();
  auto client = http::Client::create(std::move(executor), std::move(settings));
  if (!client) return std::unexpected(std::move(client.error()));
  return std::move(*client);
}

namespace {

// The texts of one kind of fetch: a research read or a link preview.
struct Texts {
  std::string_view agent;
  // Both timeouts are applied anew to each hop, since fetch builds a client and a request per hop.
  std::chrono::milliseconds connect;
  std::chrono::milliseconds request;
  std::string_view no_client;
  std::string_view no_response;
  std::string_view too_many;
  std::string_view no_location;
  std::string_view read_failed;
};
constexpr Texts RESEARCH{USER_AGENT,
                         8s,
                         20s,
                         "could not initialize source reader",
                         "could not retrieve the public source",
                         "source exceeded three redirects",
                         "source redirect has no valid location",
                         "source body read failed"};
constexpr Texts PREVIEW{PREVIEW_AGENT,
                        5s,
                        10s,
                        "could not initialize the reader",
                        "could not reach the page",
                        "too many redirects",
                        "redirect without a location",
                        "read failed"};

struct Page {
  urls::url url;
  std::uint16_t status = 0;
  std::string media_type;
  std::string body;
};

// What happens to a body over max_bytes: research and refuse fail, with different wording, while
// cut keeps the first max_bytes and succeeds.
enum class Limit : std::uint8_t { research, refuse, cut };

// The hops of one fetch, at most four requests; the final 2xx page's body
// within the limit.
template <class TypeCheck>
asio::awaitable<std::expected<Page, std::string>> fetch(const WebProfile& profile, urls::url current,
                                                        const Texts& texts, std::string accept,
                                                        TypeCheck type_ok, std::size_t max_bytes,
                                                        Limit limit) {
  using Out = std::expected<Page, std::string>;
  auto executor = co_await asio::this_coro::executor;
  // hop counts the redirects followed so far. Requests go out for hops 0 to 3; if the fourth
  // answer is a redirect too, the fetch fails.
  for (int hop = 0;; ++hop) {
    auto addresses = co_await public_addresses(profile, current);
    if (!addresses) co_return Out(std::unexpected(std::move(addresses.error())));
    // The client cannot outlive its hop, because its pins hold for the current host alone and a
    // redirect may lead to another.
    auto client = pinned_client(executor, profile, current, *addresses, texts.agent, texts.connect);
    if (!client) co_return Out(std::unexpected(std::string(texts.no_client)));
    http::Request request;
    request.url = std::string(current.buffer());
    request.headers.push_back({"Accept", accept});
    request.timeout = texts.request;
    auto sent = co_await client->send(std::move(request));
    if (!sent) co_return Out(std::unexpected(std::string(texts.no_response)));
    http::Response response = std::move(*sent);
    const std::uint16_t status = response.status();
    // Any 3xx status is taken as a redirect, so one without a Location, such as 304, ends as an
    // error.
    if (status >= 300 && status <= 399) {
      if (hop == 3) co_return Out(std::unexpected(std::string(texts.too_many)));
      auto location = response.header("location");
      if (!location || !visible_ascii(*location))
        co_return Out(std::unexpected(std::string(texts.no_location)));
      auto next = redirected_url(current, *location);
      if (!next) co_return Out(std::unexpected(std::move(next.error())));
      current = std::move(*next);
      continue;
    }
    if (status < 200 || status > 299) {
      co_return Out(
          std::unexpected(limit == Limit::research
                              ? fmt::format("source returned HTTP {}; no source content was read", status)
                              : fmt::format("HTTP {}", status)));
    }
    Page page{current, status, media_type(response.header("content-type")), {}};
    // Runs before a chunk of the body is taken, so a page of the wrong type costs no download of
    // its content here.
    if (auto refused = type_ok(page.media_type)) co_return Out(std::unexpected(std::move(*refused)));
    const std::string too_large =
        limit == Limit::research ? "source exceeds the 1 MiB read limit" : "too large";
    // A declared length lets an oversized page fail before it is read. The header may be absent,
    // so the loop below counts the bytes as well. For cut a long page is acceptable and the test
    // is skipped.
    if (limit != Limit::cut)
      if (auto length = response.content_length(); length && *length > max_bytes)
        co_return Out(std::unexpected(too_large));
    for (;;) {
      std::optional<std::string> chunk = response.take_ready();
      if (!chunk) {
        // The result has two layers: a missing outer value is a read error, an empty inner one is
        // the normal end of the body.
        auto next = co_await response.next_chunk();
        if (!next) co_return Out(std::unexpected(std::string(texts.read_failed)));
        if (!*next) break;
        chunk = std::move(**next);
      }
      // A body of exactly max_bytes passes. With a limit of 100, 90 bytes held and a chunk of 30,
      // cut appends 10 and stops, while the other two limits refuse the page.
      if (page.body.size() + chunk->size() > max_bytes) {
        if (limit != Limit::cut) co_return Out(std::unexpected(too_large));
        page.body.append(*chunk, 0, max_bytes - page.body.size());
        break;
      }
      page.body += *chunk;
    }
    co_return page;
  }
}

struct Patterns {
  RE2 title{"(?is)<title\\b[^>]*>(.*?)</title\\s*>"};
  RE2 main{"(?is)<(?:main|article)\\b[^>]*>(.*?)</(?:main|article)\\s*>"};
  // RE2 has no back-references, so an opening tag is paired with the nearest closing tag of any of
  // the four kinds.
  RE2 hidden{"(?is)<(?:script|style|noscript|svg)\\b[^>]*>.*?</(?:script|style|noscript|svg)\\s*>"};
  RE2 comment{"(?s)<!--.*?-->"};
  // Matches opening, closing and self-closing tags. The \b keeps a short name from matching a
  // longer one: "<param>" is not taken for "<p>".
  RE2 block{"(?i)</?(?:p|h[1-6]|div|li|tr|section|pre|br|blockquote)\\b[^>]*>"};
  RE2 any_tag{"(?s)<[^>]*>"};
  RE2 entity{"&(?:#x[0-9a-fA-F]+|#[0-9]+|amp|lt|gt|quot|apos|nbsp);"};
};

const Patterns& patterns() {
  // Compiled once, on first use; the initialisation of a local static is thread-safe. Matching on
  // a const RE2 may go on in several blocking-pool threads at once.
  static const Patterns compiled;
  return compiled;
}

// The replacement is an RE2 rewrite string, in which a backslash starts a group reference. The
// callers pass a plain space or a newline character.
std::string replace_all(std::string text, const RE2& re, std::string_view with) {
  RE2::GlobalReplace(&text, re, re2::StringPiece(with.data(), with.size()));
  return text;
}

// The escaped length of one character in a JSON string.
std::size_t escaped_size(std::string_view ch) {
  if (ch.size() != 1) return ch.size();
  const unsigned char c = static_cast<unsigned char>(ch[0]);
  if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '"' || c == '\\') return 2;
  if (c < 0x20) return 6;
  return 1;
}

}  // namespace

// Replaces the character references in one pass from left to right and never rescans its output,
// so "&amp;lt;" becomes "&lt;" and not "<". A named reference outside the pattern, such as
// "&copy;", stays as written.
std::string decode_entities(std::string_view text) {
  const RE2& re = patterns().entity;
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const std::size_t at = static_cast<std::size_t>(match.data() - text.data());
    out.append(text.substr(pos, at - pos));
    const std::string_view ref(match.data(), match.size());
    // Drops the "&" and the ";". For "&#x41;" the body is "#x41", the digits "41" in base 16 give
    // 65, and "A" is written.
    const std::string_view body = ref.substr(1, ref.size() - 2);
    if (body == "lt")
      out += '<';
    else if (body == "gt")
      out += '>';
    else if (body == "amp")
      out += '&';
    else if (body == "quot")
      out += '"';
    else if (body == "apos")
      out += '\'';
    else if (body == "nbsp")
      out += ' ';
    else {
      const bool hex = body.starts_with("#x");
      const std::string_view digits = body.substr(hex ? 2 : 1);
      std::uint32_t n = 0;
      auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n, hex ? 16 : 10);
      // A number that overflows 32 bits, exceeds U+10FFFF or names a surrogate has no UTF-8 form,
      // so the reference is copied unchanged.
      if (err == std::errc() && end == digits.data() + digits.size() && n <= 0x10FFFF &&
          (n < 0xD800 || n > 0xDFFF))
        tarn_engine::text::append_utf8(out, static_cast<char32_t>(n));
      else
        out.append(ref);
    }
    pos = at + ref.size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// Reduces a page to a title and clean lines of text. HTML goes through the pattern steps first;
// other types go straight to the line clean-up and get an empty title. The body has to be valid
// UTF-8, which page_text checks beforehand.
Extracted extract(std::string_view body, std::string_view type) {
  const Patterns& p = patterns();
  Extracted out;
  std::string text(body);
  if (type == "text/html" || type == "application/xhtml+xml") {
    // 1.
    re2::StringPiece group;
    if (RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), p.title, &group))
      out.title = decode_entities(replace_all(std::string(group.data(), group.size()), p.any_tag, " "));
    // 2-4.
    text = replace_all(std::move(text), p.hidden, " ");
    text = replace_all(std::move(text), p.comment, " ");
    // group points into text, so its content is copied to a new string before text is replaced. A
    // page without such an element keeps its whole text.
    if (RE2::PartialMatch(text, p.main, &group)) text = std::string(group.data(), group.size());
    // 5-7.
    text = replace_all(std::move(text), p.block, "\n");
    text = replace_all(std::move(text), p.any_tag, " ");
    // Comes after the tags are gone: "&lt;b&gt;" is text about a tag, and decoded earlier it would
    // be stripped as one.
    text = decode_entities(text);
  }
  // 8.
  out.title =
      std::string(provider::text::first_chars(provider::text::collapse_white(out.title), MAX_TITLE_CHARS));
  // 9.
  std::string lines;
  std::size_t start = 0;
  // Runs once more after the last newline, so a final line without one is kept. Blank lines
  // vanish: "a", an empty line and "b" come out as two lines.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = provider::text::collapse_white(std::string_view(text).substr(start, end - start));
    if (!line.empty()) {
      if (!lines.empty()) lines += '\n';
      lines += line;
    }
    start = end + 1;
  }
  // 10.
  std::size_t bytes = 0, escaped = 0, i = 0;
  // Goes forward by whole code points, so a cut never splits a character. Text made of double
  // quotes alone stops at 12,288 characters, where the escaped size reaches 24,576, well before
  // the 20,480 raw bytes.
  while (i < lines.size()) {
    std::size_t next = i;
    tarn_domain::json::next_code_point(lines, next);
    const std::size_t n = next - i;
    const std::size_t e = escaped_size(std::string_view(lines).substr(i, n));
    if (bytes + n > MAX_TEXT || escaped + e > MAX_ESCAPED) {
      out.truncated = true;
      break;
    }
    bytes += n;
    escaped += e;
    i += n;
  }
  lines.resize(i);
  out.text = std::move(lines);
  return out;
}

namespace {

// What a page's body gives its receipt. Each step grows with the page (up to
// 1 MiB: the UTF-8 check, seven pattern passes, two digests), so it runs on
// the blocking pool.
struct PageText {
  Extracted text;
  std::string content_digest;
  std::string body_digest;
};

std::expected<PageText, std::string> page_text(std::string& body, std::string& type) {
  if (!provider::text::valid_utf8(body)) return std::unexpected("source is not UTF-8 text");
  PageText out{extract(body, type), {}, {}};
  if (provider::text::is_blank(out.text.text))
    return std::unexpected("source has no readable text; a rendered browser may be required");
  // This digest covers the extracted text, after any cut; the next one covers the body as fetched.
  // A change in markup alone can alter the second and leave the first as it was.
  out.content_digest = util::digest_hex(std::string_view(out.text.text));
  out.body_digest = util::digest_hex(std::string_view(body));
  return out;
}

}  // namespace

asio::awaitable<std::expected<ReadSource, std::string>> read_inner(const WebProfile& profile, urls::url url) {
  using Out = std::expected<ReadSource, std::string>;
  auto type_ok = [](const std::string& type) -> std::optional<std::string> {
    if (std::find(READ_TYPES.begin(), READ_TYPES.end(), type) != READ_TYPES.end()) return std::nullopt;
    return fmt::format("source format {} is unsupported; PDF/binary documents require a document reader",
                       in_quotes(type));
  };
  std::string accept(ACCEPT);
  auto page = co_await fetch(profile, std::move(url), RESEARCH, std::move(accept), type_ok, MAX_BODY,
                             Limit::research);
  if (!page) co_return Out(std::unexpected(std::move(page.error())));
  // The body is moved because it is not needed again, while media_type is copied: it still goes
  // into the receipt below.
  auto made = co_await runtime::run_blocking(&page_text, std::move(page->body), page->media_type);
  if (!made) co_return Out(std::unexpected(std::move(made.error())));
  ReadSource receipt;
  receipt.url = serialise(page->url);
  // Derived from the final URL after redirects, so two reads that end at the same URL share an id
  // even if the content has changed.
  receipt.source_id = "source_" + util::digest_hex(std::string_view(receipt.url)).substr(0, 16);
  receipt.accessed_at_ms = std::to_string(util::now_ms());
  receipt.status = page->status;
  receipt.content_type = std::move(page->media_type);
  receipt.content_digest = std::move(made->content_digest);
  receipt.body_digest = std::move(made->body_digest);
  receipt.title = std::move(made->text.title);
  receipt.text = std::move(made->text.text);
  receipt.truncated = made->text.truncated;
  co_return receipt;
}

// Validates first, so a bad URL fails without starting the clock. read_inner returns its errors as
// values, so a failed read also ends the race at once.
asio::awaitable<std::expected<ReadSource, std::string>> read(const WebProfile& profile, std::string text) {
  using Out = std::expected<ReadSource, std::string>;
  auto url = validate_url(text);
  if (!url) co_return Out(std::unexpected(std::move(url.error())));
  asio::steady_timer timer(co_await asio::this_coro::executor, READ_LIMIT);
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  auto raced = co_await (read_inner(profile, std::move(*url)) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (raced.index() == 1) co_return Out(std::unexpected("source reading timed out after 35 seconds"));
  co_return std::move(std::get<0>(raced));
}

// Fetches a page body without extracting text or making a receipt. The entries of accepted are
// matched exactly with the lower-case media type and also form the Accept header, joined by ", ".
asio::awaitable<std::expected<Fetched, std::string>> fetch_public(const WebProfile& profile, std::string text,
                                                                  std::vector<std::string> accepted,
                                                                  std::size_t max_bytes, bool truncate) {
  using Out = std::expected<Fetched, std::string>;
  auto url = validate_url(text);
  if (!url) co_return Out(std::unexpected(std::move(url.error())));
  std::string accept;
  for (const auto& t : accepted) accept += (accept.empty() ? "" : ", ") + t;
  // Holding accepted by reference works because the parameter lives in this coroutine's frame
  // until fetch has finished.
  auto type_ok = [&accepted](const std::string& type) -> std::optional<std::string> {
    if (std::find(accepted.begin(), accepted.end(), type) != accepted.end()) return std::nullopt;
    return fmt::format("unexpected type {}", in_quotes(type));
  };
  auto page = co_await fetch(profile, std::move(*url), PREVIEW, std::move(accept), type_ok, max_bytes,
                             truncate ? Limit::cut : Limit::refuse);
  if (!page) co_return Out(std::unexpected(std::move(page.error())));
  co_return Fetched{serialise(page->url), std::move(page->media_type), std::move(page->body)};
}

}  // namespace tarn_engine::agent::research_sources
