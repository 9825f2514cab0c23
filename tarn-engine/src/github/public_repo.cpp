/*
 * Looks up one repository over GitHub's REST API and reduces the answer to a small JSON summary.
 * public_repo checks the name, builds a client, and fetches with a rule that puts redirect targets
 * to repo_redirect_allowed. Status, body and the answered name are then checked in that order, and
 * a failure ends the coroutine with a message. The remaining fields are optional: a missing or
 * mistyped one becomes an empty string, zero or false, so a summary has the same keys each time.
 */
#include "tarn-engine/src/github/public_repo.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <limits>

#include "domain/json/value.hpp"
#include "tarn-engine/src/github/fetch.hpp"
#include "tarn-engine/src/github/gh.hpp"
#include "tarn-engine/src/github/names.hpp"
#include "tarn-engine/src/http/client.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::github {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Redirects followed before the next one is refused.
constexpr int MOST_REDIRECTS = 4;

using util::ascii_lower;

// An unwritten port becomes the scheme's default, so an https address with :443 and one without
// count as the same origin. Other schemes give 0.
std::uint16_t port_of(const boost::urls::url_view& u) {
  if (u.has_port()) return u.port_number();
  const std::string scheme = ascii_lower(u.scheme());
  return scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
}

// The digit loop fixes the form and from_chars the range: 18446744073709551615 passes, one more
// overflows and is refused.
bool u64_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size();
}

// The API may send null, for instance as the language; that too becomes an empty string.
json text_or_empty(const json& answer, std::string_view key) {
  auto it = answer.find(key);
  return it != answer.end() && it->is_string() ? *it : json("");
}

std::uint64_t count_of(const json& answer, std::string_view key) {
  auto it = answer.find(key);
  if (it == answer.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A number may be stored as signed: 12 held that way still counts as 12, while negative,
  // fractional or text values give 0.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

}  // namespace

bool repo_redirect_allowed(const boost::urls::url_view& api_base, std::string_view target) {
  auto t = boost::urls::parse_absolute_uri(target);
  if (!t || !t->has_authority()) return false;
  // Scheme and host are compared without regard to case, as URLs define them, and ports by their
  // effective number.
  if (ascii_lower(t->scheme()) != ascii_lower(api_base.scheme()) ||
      ascii_lower(t->encoded_host()) != ascii_lower(api_base.encoded_host()) ||
      port_of(*t) != port_of(api_base))
    return false;
  if (t->has_userinfo() || t->has_query()) return false;
  std::string_view path = t->encoded_path();
  // 14 and 7 are the lengths of the two prefixes. The rest must match whole, so
  // /repositories/12/x, /repos/a/b/c and any percent-encoded character are refused.
  if (path.starts_with("/repositories/")) return u64_digits(path.substr(14));
  if (path.starts_with("/repos/")) return valid_full_name(path.substr(7));
  return false;
}

asio::awaitable<std::expected<json, std::string>> public_repo(std::string api_base, std::string full_name) {
  if (!valid_full_name(full_name)) co_return std::unexpected(full_name + " is not an owner/name");
  auto parsed = boost::urls::parse_absolute_uri(api_base);
  if (!parsed || !parsed->has_authority()) co_return std::unexpected("invalid GitHub API address");
  // parsed only views the characters of api_base; url owns a copy, which the redirect rule below
  // can capture and keep.
  const boost::urls::url base(*parsed);

  http::Settings settings;
  settings.user_agent = "Corvane";
  // Plain http only ever reaches a loopback server (the client's own rule).
  settings.allow_loopback_http = ascii_lower(base.scheme()) == "http";
  auto executor = co_await asio::this_coro::executor;
  auto client = http::Client::create(executor, std::move(settings));
  if (!client) co_return std::unexpected(client.error());

  RedirectRule rule = [base](std::string_view target, int followed) {
    return followed >= MOST_REDIRECTS || !repo_redirect_allowed(base, target) ? Redirect::refuse
                                                                              : Redirect::follow;
  };
  // One deadline covers the redirects and the body together, so a slow first hop leaves less than
  // ten seconds for the rest.
  const auto deadline = http::Clock::now() + 10s;
  std::vector<http::Header> headers{{.name = "accept", .value = "application/vnd.github+json"}};
  auto fetching =
      get_following(*client, api_base + "/repos/" + full_name, std::move(headers), deadline, std::move(rule));
  auto fetched = co_await std::move(fetching);
  if (!fetched) {
    if (fetched.error().redirect_refused) co_return std::unexpected("GitHub repository redirect was refused");
    co_return std::unexpected("could not reach GitHub for " + full_name);
  }
  const auto status = fetched->status();
  // GitHub answers an exhausted limit with 403 as well as 429, so both get the message to wait.
  if (status == 403 || status == 429)
    co_return std::unexpected("GitHub's rate limit was reached; try again later");
  if (status == 404) co_return std::unexpected("no public repository " + full_name + " on GitHub");
  if (status != 200)
    co_return std::unexpected("GitHub answered " + std::to_string(status) + " for " + full_name);

  auto reading = read_body(*fetched, deadline, std::numeric_limits<std::size_t>::max());
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected("unreadable answer from GitHub");
  auto answer = tarn_domain::json::read_value(*body);
  if (!answer) co_return std::unexpected("unreadable answer from GitHub");
  auto name = answer->is_object() ? answer->find("full_name") : answer->end();
  if (!answer->is_object() || name == answer->end() || !name->is_string() ||
      !valid_full_name(name->get<std::string>()))
    co_return std::unexpected("unreadable repository name from GitHub");

  // After a rename the answer carries the current name; the summary and its url use that, not the
  // one asked for.
  const std::string repo = name->get<std::string>();
  json license = "";
  // GitHub sends null for no license and NOASSERTION for one it can't identify; both leave the
  // string empty, while MIT passes through.
  if (auto l = answer->find("license"); l != answer->end() && l->is_object())
    if (auto id = l->find("spdx_id");
        id != l->end() && id->is_string() && id->get<std::string>() != "NOASSERTION")
      license = *id;
  json description = "";
  if (auto d = answer->find("description"); d != answer->end() && d->is_string())
    description = truncate(d->get<std::string>(), 400);
  auto archived = answer->find("archived");
  co_return json{{"repo", repo},
                 {"description", std::move(description)},
                 {"stars", count_of(*answer, "stargazers_count")},
                 {"forks", count_of(*answer, "forks_count")},
                 {"open_issues", count_of(*answer, "open_issues_count")},
                 {"language", text_or_empty(*answer, "language")},
                 {"license", std::move(license)},
                 {"default_branch", text_or_empty(*answer, "default_branch")},
                 {"pushed_at", text_or_empty(*answer, "pushed_at")},
                 {"archived", archived != answer->end() && archived->is_boolean() && archived->get<bool>()},
                 {"url", "https://" + std::string(WEB_HOST) + "/" + repo}};
}

}  // namespace tarn_engine::github
