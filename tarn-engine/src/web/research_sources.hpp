// Public web pages read as evidence. Only plainly public HTTPS addresses are
// read: the host is resolved here and the connection pinned to the checked
// addresses, every redirect is followed by hand and checked again, and only
// text formats up to a size limit are accepted. A research read turns the page
// into readable text and a receipt (`ReadSource`) with digests of the body and
// of the text; `fetch_public` is the same guarded fetch for link previews,
// returning the raw bytes. Below the agent, whose research reads it serves
// first, because link previews and site icons use the same address policy.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/record.hpp"
#include "tarn-engine/src/http/client.hpp"

namespace tarn_engine::agent::research_sources {

// Where public reads may go. The default is the system resolver and the
// system's CA store. A test profile (scripted runs) resolves only the names it
// lists, each answer still passing the address policy, may route a checked
// address's port 443 to a loopback port and may trust one more CA.
struct WebProfile {
  bool test = false;
  std::map<std::string, std::vector<boost::asio::ip::address>, std::less<>> names;
  std::map<boost::asio::ip::address, std::uint16_t> routes;
  std::vector<std::string> ca_files;
};

// The process's profile, set once at start before any read: the system's by
// default.
void use_profile(WebProfile profile);
const WebProfile& profile();

// `--smoke-web-resolve NAME=ADDR` and `--smoke-web-connect ADDR=127.0.0.1:PORT`
// into the profile; the message names what is wrong.
std::expected<void, std::string> add_resolve(WebProfile& profile, std::string_view spec);
std::expected<void, std::string> add_route(WebProfile& profile, std::string_view spec);

struct ReadSourceArgs {
  std::string url;
  // "invalid web_read arguments: {}", or the address check's message.
  static std::expected<ReadSourceArgs, std::string> parse(std::string_view arguments);
};
TARN_JSON_RECORD(ReadSourceArgs, TARN_FIELD(url));

struct ReadSource {
  std::string source_id;
  std::string url;
  std::string title;
  std::string accessed_at_ms;
  std::uint16_t status = 0;
  std::string content_type;
  std::string content_digest;
  std::string body_digest;
  std::string text;
  bool truncated = false;
};
TARN_JSON_RECORD(ReadSource, TARN_FIELD(source_id), TARN_FIELD(url), TARN_FIELD(title),
                 TARN_FIELD(accessed_at_ms), TARN_FIELD(status), TARN_FIELD(content_type),
                 TARN_FIELD(content_digest), TARN_FIELD(body_digest), TARN_FIELD(text),
                 TARN_FIELD(truncated));

// The receipt as stored and shown: compact JSON, keys in field order.
std::string receipt_json(const ReadSource& receipt);

// The host of `url` as the connection will name it, when it is written
// plainly: labels of a-z, 0-9 and "-" (lower-cased; one trailing dot kept)
// whose last label is not a number, or an IP address in its one canonical
// spelling (IPv6 in brackets). Anything else is refused with the hostname or
// address message: curl decodes a percent-escaped name and reads "127.1" or
// "0x7f.1" as an address, and takes the whole of "8.8.8.8.example.net" for the
// host where Boost.URL stops at the address, so such a host would be checked
// and pinned in one form and looked up again in another. No user information
// either.
std::expected<std::string, std::string> plain_host(const boost::urls::url_view& url);

// The address without its fragment, or the message of the first rule it breaks.
std::expected<boost::urls::url, std::string> validate_url(std::string_view text);
// A Location value resolved against `current`, then checked like a new address.
std::expected<boost::urls::url, std::string> redirected_url(const boost::urls::url& current,
                                                            std::string_view location);

bool public_v4(const boost::asio::ip::address_v4& address);
bool public_v6(const boost::asio::ip::address_v6& address);
bool public_address(const boost::asio::ip::address& address);
std::expected<void, std::string> validate_addresses(
    const std::vector<boost::asio::ip::tcp::endpoint>& addresses);

// The addresses a request to `url` may connect to (port 443), resolved within
// 5 seconds and checked; the host must be plain (`plain_host`).
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>>
public_addresses(const WebProfile& profile, const boost::urls::url& url);

// The client of one request: no proxy, no redirects, the name pinned to the
// checked addresses (a test route instead connects to its loopback port), and
// a connection to any other address refused as its socket is opened.
std::expected<http::Client, std::string> pinned_client(
    boost::asio::any_io_executor executor, const WebProfile& profile, const boost::urls::url& url,
    const std::vector<boost::asio::ip::tcp::endpoint>& addresses, std::string_view agent,
    std::chrono::milliseconds connect);
// The same pins over settings of the caller's own (agent, time limits).
std::expected<http::Client, std::string> pinned_client(
    boost::asio::any_io_executor executor, const WebProfile& profile, const boost::urls::url& url,
    const std::vector<boost::asio::ip::tcp::endpoint>& addresses, http::Settings settings);

struct Extracted {
  std::string title;
  std::string text;
  bool truncated = false;
};
// Readable text of a body: HTML loses its hidden parts, comments and tags.
Extracted extract(std::string_view body, std::string_view media_type);
// Character references decoded in one pass; unknown or out-of-range ones stay.
std::string decode_entities(std::string_view text);

// A research read under its 35-second limit.
boost::asio::awaitable<std::expected<ReadSource, std::string>> read(const WebProfile& profile,
                                                                    std::string url);
boost::asio::awaitable<std::expected<ReadSource, std::string>> read_inner(const WebProfile& profile,
                                                                          boost::urls::url url);

struct Fetched {
  std::string url;
  std::string media_type;
  std::string body;
};
// A browser-like fetch of a public page or image: the media type must be one
// of `accepted`; larger bodies fail ("too large") or, with `truncate`, are cut
// at `max_bytes`. No limit of its own on the whole fetch.
boost::asio::awaitable<std::expected<Fetched, std::string>> fetch_public(const WebProfile& profile,
                                                                         std::string url,
                                                                         std::vector<std::string> accepted,
                                                                         std::size_t max_bytes,
                                                                         bool truncate);

}  // namespace tarn_engine::agent::research_sources
