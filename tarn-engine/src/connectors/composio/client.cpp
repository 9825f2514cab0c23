/*
 * Turns broker operations into HTTP requests and their JSON answers into checked values. Each
 * operation validates the slugs or account ids it puts in a path, goes through send for the
 * exchange, and then picks out the members it needs. send maps transport, size, status and parse
 * failures to a BrokerError, which the operations pass on, except that deletion accepts
 * NotOffered. Answers come from outside, so a missing or mistyped member is skipped, given a
 * default or reported as Unexpected, depending on whether the operation can do without it. Parsing
 * and the rendering of tool results run through run_blocking, away from the engine thread.
 */
#include "tarn-engine/src/connectors/composio/client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/json/value.hpp"
#include "tarn-engine/src/cloud/sign_in.hpp"
#include "tarn-engine/src/connectors/guard.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"

namespace tarn_engine::connectors::composio {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// In bytes; a longer cursor ends the toolkit listing without an error.
constexpr std::size_t CURSOR_LIMIT = 512;
constexpr std::size_t LINK_URL_LIMIT = 4096;
constexpr std::size_t TOOL_DESCRIPTION_CHARS = 1024;

// Paths begin with "/", so a base ending in "/api//" is cut to "/api" and joins them with a single
// slash.
std::string without_trailing_slashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::optional<json> parse_answer(std::string& body) {
  auto value = tarn_domain::json::read_value(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The redirect of a link in its normalized form: https, a host, no user
// name or password, at most 4096 bytes; none otherwise.
std::optional<std::string> link_url(const json& answer) {
  const auto it = answer.find("redirect_url");
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() > LINK_URL_LIMIT) return std::nullopt;
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  // parsed only views the text; this owned copy can be normalized.
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  u.normalize_authority();
  // Normalizing has lowercased the scheme, so "HTTPS" passes this plain comparison. The password
  // is tested separately because a URL can carry one after an empty user name.
  if (u.scheme() != "https" || !u.has_authority() || u.host().empty() || !u.encoded_user().empty() ||
      u.has_password())
    return std::nullopt;
  // A URL that stops after its host gets the path "/".
  if (u.encoded_path().empty()) u.set_path_absolute(true);
  return std::string(u.buffer());
}

}  // namespace

// Redirects land in the last case as well: 302, 429 and 503 all give Unreachable.
std::optional<BrokerError> status_kind(std::uint16_t status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401 || status == 403) return BrokerError::KeyRefused;
  if (status == 400 || status == 404 || status == 422) return BrokerError::NotOffered;
  return BrokerError::Unreachable;
}

// The key is checked first, so an unusable one gives NoKey before any host lookup starts.
asio::awaitable<Answer<Client>> Client::create(std::string key, std::string base) {
  auto cleaned = usable_key(key);
  if (!cleaned) co_return std::unexpected(BrokerError::NoKey);
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) co_return std::unexpected(BrokerError::Unreachable);
  // Only the checked public addresses of the base's host, and no redirects.
  const boost::urls::url url(*parsed);
  auto pinning = guard::pinned_client(REQUEST_LIMIT, url, false);
  auto pinned = co_await std::move(pinning);
  if (!pinned)
    co_return std::unexpected(pinned.error() == guard::GuardError::Timeout ? BrokerError::TimedOut
                                                                           : BrokerError::Unreachable);
  co_return Client(std::move(*cleaned), without_trailing_slashes(std::move(base)), pinned->client());
}

// The base is not parsed here; one that does not form an absolute URL shows up at the first send,
// as Unexpected.
Answer<Client> Client::over(std::string key, std::string base, http::Client http) {
  auto cleaned = usable_key(key);
  if (!cleaned) return std::unexpected(BrokerError::NoKey);
  return Client(std::move(*cleaned), without_trailing_slashes(std::move(base)), std::move(http));
}

asio::awaitable<Answer<json>> Client::send(std::string method, std::string path, Query query,
                                           std::optional<json> body) const {
  std::string url = base_ + path;
  // Checked before the query is added; the pairs appended below are form-encoded.
  if (!boost::urls::parse_absolute_uri(url)) co_return std::unexpected(BrokerError::Unexpected);
  for (std::size_t i = 0; i < query.size(); ++i) {
    // The first pair takes "?" unless the URL already has one, and later pairs take "&":
    // "/toolkits" with limit and cursor becomes "/toolkits?limit=200&cursor=...".
    url += i == 0 ? (url.find('?') == std::string::npos ? "?" : "&") : "&";
    url += cloud::form_encode(query[i].first) + "=" + cloud::form_encode(query[i].second);
  }
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({"x-api-key", key_, true});
  request.headers.push_back({"accept", "application/json"});
  if (body) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = body->dump();
  }
  request.timeout = REQUEST_LIMIT;
  auto sending = http_.send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(BrokerError::Unreachable);
  http::Response& response = *sent;
  // Refuses an answer that declares itself too large before reading any of it. The loop below
  // counts again, since a length may not be declared.
  if (auto declared = response.content_length(); declared && *declared > ANSWER_LIMIT)
    co_return std::unexpected(BrokerError::Unexpected);
  std::string text;
  while (true) {
    auto reading = response.next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(BrokerError::Unreachable);
    // A chunk result without a value marks the end of the body, unlike a failed read, which is
    // handled above.
    if (!*chunk) break;
    // Tested before appending, so text never grows past 2,097,152 bytes; a body of exactly that
    // size is accepted.
    if (text.size() + (*chunk)->size() > ANSWER_LIMIT) co_return std::unexpected(BrokerError::Unexpected);
    text += **chunk;
  }
  // The status is looked at only after the whole body is read, so an oversized 404 gives
  // Unexpected rather than NotOffered.
  if (auto kind = status_kind(response.status())) co_return std::unexpected(*kind);
  // Empty text is not valid JSON, so a 2xx answer without a body, as a deletion may give, is
  // turned into null here instead of failing the parse.
  if (text.empty()) co_return json();
  // Up to 2 MiB of outside JSON: read off the engine thread.
  auto parsing = runtime::run_blocking(parse_answer, std::move(text));
  auto parsed = co_await std::move(parsing);
  if (!parsed) co_return std::unexpected(BrokerError::Unexpected);
  co_return std::move(*parsed);
}

// Eight pages of 200 allow for 1,600 toolkits if the broker fills each page. A failure on any page
// fails the whole call, so a partial list is never returned as complete; items that toolkit_of
// rejects are merely left out.
asio::awaitable<Answer<std::vector<Toolkit>>> Client::toolkits() const {
  std::vector<Toolkit> out;
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  for (std::size_t page = 1; page <= TOOLKIT_PAGES; ++page) {
    // Rebuilt for each page because send takes the query by move; the filters must stay the same
    // while the cursor advances.
    Query query = {{"limit", "200"}, {"managed_by", "composio"}, {"sort_by", "usage"}};
    if (cursor) query.emplace_back("cursor", *cursor);
    auto asking = send("GET", "/toolkits", std::move(query), std::nullopt);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(answer.error());
    const auto items = answer->is_object() ? answer->find("items") : answer->end();
    if (!answer->is_object() || items == answer->end() || !items->is_array())
      co_return std::unexpected(BrokerError::Unexpected);
    for (const auto& item : *items)
      if (auto t = toolkit_of(item)) out.push_back(std::move(*t));
    // A missing, null or non-string cursor is the normal end of the list.
    const auto next = answer->find("next_cursor");
    if (next == answer->end() || !next->is_string()) break;
    const auto& n = next->get_ref<const std::string&>();
    // A cursor seen before would list the same pages again: the list ends.
    if (n.empty() || n.size() > CURSOR_LIMIT || std::ranges::find(seen, n) != seen.end()) break;
    // Recorded before the next request, so a broker that returns A, B, A is stopped at the second
    // A, after three pages.
    seen.push_back(n);
    cursor = n;
  }
  co_return out;
}

asio::awaitable<Answer<std::vector<BrokerTool>>> Client::list_tools(std::string toolkit) const {
  if (!toolkit_ok(toolkit)) co_return std::unexpected(BrokerError::NotOffered);
  auto asking = send("GET", "/tools", {{"toolkit_slug", toolkit}, {"limit", "1000"}}, std::nullopt);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  const auto items = answer->is_object() ? answer->find("items") : answer->end();
  if (!answer->is_object() || items == answer->end() || !items->is_array())
    co_return std::unexpected(BrokerError::Unexpected);
  std::vector<BrokerTool> tools;
  std::size_t examined = 0;
  for (const auto& item : *items) {
    // Counts items looked at, not tools kept: the 1,001st item ends the loop even when earlier
    // ones were skipped.
    if (examined++ == TOOL_LIMIT) break;
    // Only a JSON true marks a tool deprecated; a missing or null member leaves it in.
    if (!item.is_object() || item.value("is_deprecated", json()) == true) continue;
    auto slug = text(item, "/slug");
    // execute puts the slug in a request path and refuses one that fails slug_ok, so such a tool
    // is not listed at all.
    if (!slug || !slug_ok(*slug)) continue;
    BrokerTool tool;
    tool.read_only = read_only(*slug, tags_of(item));
    const auto schema = item.find("input_parameters");
    // A missing or non-object schema becomes an object schema with no properties, so input_schema
    // is always a JSON object.
    tool.input_schema = schema != item.end() && schema->is_object()
                            ? *schema
                            : json{{"type", "object"}, {"properties", json::object()}};
    tool.name = text(item, "/name").value_or(*slug);
    if (const auto d = item.find("description"); d != item.end() && d->is_string())
      tool.description = first_chars(d->get_ref<const std::string&>(), TOOL_DESCRIPTION_CHARS);
    // Moved last, because read_only and the fallback for the name still read the slug above.
    tool.slug = std::move(*slug);
    tools.push_back(std::move(tool));
  }
  sort_tools(tools);
  co_return tools;
}

// Looks for an existing config before creating one, so repeated connections reuse it. A failed
// lookup returns its error and creates nothing.
asio::awaitable<Answer<std::string>> Client::auth_config(std::string toolkit) const {
  if (!toolkit_ok(toolkit)) co_return std::unexpected(BrokerError::NotOffered);
  auto finding =
      send("GET", "/auth_configs",
           {{"toolkit_slug", toolkit}, {"is_composio_managed", "true"}, {"limit", "10"}}, std::nullopt);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(found.error());
  // An answer without an items array, or with no item that has an id, is treated as an empty
  // listing and leads to the creation below.
  if (found->is_object()) {
    if (const auto items = found->find("items"); items != found->end() && items->is_array())
      for (const auto& item : *items)
        if (auto id = text(item, "/id")) co_return std::move(*id);
  }
  json body = {{"toolkit", {{"slug", toolkit}}}, {"auth_config", {{"type", "use_composio_managed_auth"}}}};
  auto creating = send("POST", "/auth_configs", {}, std::move(body));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(created.error());
  auto id = text(*created, "/auth_config/id");
  if (!id || !id_ok(*id)) co_return std::unexpected(BrokerError::Unexpected);
  co_return std::move(*id);
}

asio::awaitable<Answer<Link>> Client::link(std::string auth_config_id, std::string user_id,
                                           std::optional<std::string> callback_app) const {
  json body = {{"auth_config_id", std::move(auth_config_id)}, {"user_id", std::move(user_id)}};
  // Without a callback app the member is absent from the body, not sent as null.
  if (callback_app) body["callback_app"] = std::move(*callback_app);
  auto asking = send("POST", "/connected_accounts/link", {}, std::move(body));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  if (!answer->is_object()) co_return std::unexpected(BrokerError::Unexpected);
  auto url = link_url(*answer);
  auto account = text(*answer, "/connected_account_id");
  // Both parts are required: the person needs the URL to sign in, and account_status,
  // delete_account and execute refuse an account id that fails id_ok.
  if (!url || !account || !id_ok(*account)) co_return std::unexpected(BrokerError::Unexpected);
  co_return Link{std::move(*url), std::move(*account)};
}

asio::awaitable<Answer<std::optional<std::string>>> Client::account_status(std::string account_id) const {
  // The id becomes part of the request path, so it is checked before the URL is built.
  if (!id_ok(account_id)) co_return std::unexpected(BrokerError::NotOffered);
  auto asking = send("GET", "/connected_accounts/" + account_id, {}, std::nullopt);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  co_return text(*answer, "/status");
}

asio::awaitable<Answer<void>> Client::delete_account(std::string account_id) const {
  // An id that fails this check is still reported as NotOffered; only a NotOffered that comes back
  // from send counts as deleted.
  if (!id_ok(account_id)) co_return std::unexpected(BrokerError::NotOffered);
  auto asking = send("DELETE", "/connected_accounts/" + account_id, {}, std::nullopt);
  auto answer = co_await std::move(asking);
  // Not offered: the broker has no such account any more.
  if (!answer && answer.error() != BrokerError::NotOffered) co_return std::unexpected(answer.error());
  co_return Answer<void>();
}

Executed executed_text(const json& answer) {
  Executed out;
  // Anything but a JSON true counts as failure. A null answer, which send gives for an empty body,
  // therefore yields the text "null" with the error mark.
  const bool successful = answer.is_object() && answer.value("successful", json()) == true;
  out.error = !successful;
  const char* member = successful ? "data" : "error";
  // Strings are used directly, without JSON quotes. Other values are dumped with the replace
  // handler, because the default one throws on invalid UTF-8.
  const auto it = answer.is_object() ? answer.find(member) : answer.end();
  if (!answer.is_object() || it == answer.end())
    out.text = "null";
  else if (it->is_string())
    out.text = it->get<std::string>();
  else
    out.text = it->dump(-1, ' ', false, json::error_handler_t::replace);
  if (out.text.size() > Client::EXECUTE_TEXT_LIMIT) {
    // Steps back over UTF-8 continuation bytes to the start of a character. With a three-byte
    // character at 24,575 to 24,577, the byte at 24,576 is a continuation, so cut moves to 24,575
    // and the whole character goes.
    std::size_t cut = Client::EXECUTE_TEXT_LIMIT;
    while (cut > 0 && (static_cast<unsigned char>(out.text[cut]) & 0xC0) == 0x80) --cut;
    out.text.resize(cut);
    // Added after the cut, so the result can reach 24,588 bytes, 12 over the limit.
    out.text += "\n[truncated]";
  }
  return out;
}

// A tool that ran and failed is still a value here, with Executed::error set; the error side is
// for requests that were refused or did not complete.
asio::awaitable<Answer<Executed>> Client::execute(std::string slug, std::string account_id,
                                                  std::string user_id, json arguments) const {
  if (!slug_ok(slug) || !id_ok(account_id)) co_return std::unexpected(BrokerError::NotOffered);
  json body = {{"arguments", std::move(arguments)},
               {"connected_account_id", std::move(account_id)},
               {"user_id", std::move(user_id)}};
  auto asking = send("POST", "/tools/execute/" + slug, {}, std::move(body));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  // The answer can be close to 2 MiB, and dumping it takes time, so the text is built off the
  // engine thread too.
  auto reading = runtime::run_blocking([](json& a) { return executed_text(a); }, std::move(*answer));
  co_return co_await std::move(reading);
}

}  // namespace tarn_engine::connectors::composio
