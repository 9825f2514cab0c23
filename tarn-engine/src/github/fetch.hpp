// A GET that follows redirects by a caller's rule (the shared client follows
// none itself), and a body read under a size limit. For GitHub's avatar and
// REST hosts.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/http/client.hpp"

namespace tarn_engine::github {

enum class Redirect {
  follow,
  stop,    // the redirect answer is the response
  refuse,  // the lookup fails
};

struct FetchFailure {
  bool redirect_refused = false;
  http::Error error;
};

// `rule` gets the absolute target and how many redirects were followed so far.
using RedirectRule = std::function<Redirect(std::string_view target, int followed)>;

boost::asio::awaitable<std::expected<http::Response, FetchFailure>> get_following(
    const http::Client& client, std::string url, std::vector<http::Header> headers,
    http::Clock::time_point deadline, RedirectRule rule);

// The whole body; none when it cannot be read before the deadline or grows past `max`.
boost::asio::awaitable<std::optional<std::string>> read_body(http::Response& response,
                                                             http::Clock::time_point deadline,
                                                             std::size_t max);

// "scheme://host[:port]" of an absolute address, the scheme and host in lower case; none when unparsable.
std::optional<std::string> origin_of(std::string_view url);

}  // namespace tarn_engine::github
