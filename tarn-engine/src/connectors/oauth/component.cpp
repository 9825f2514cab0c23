/*
 * Runs the OAuth sign-in of an MCP endpoint and later supplies its access token. begin opens a
 * loopback listener, discovers the authorization server, settles the client id and builds the URL
 * to open; finish checks the redirect's parameters, exchanges the code and saves the credentials.
 * access_token reads that record and, when its token is no longer usable, goes through discover,
 * initialize and refresh. discover has to come first on both paths, since it fills the metadata
 * the later steps read. Requests go through GuardedHttp, and their failures travel as Fault.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/json/value.hpp"
#include "tarn-engine/src/connectors/guard.hpp"
#include "tarn-engine/src/connectors/oauth/oauth.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/percent.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::connectors::oauth {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;
using tcp = asio::ip::tcp;

// Only the stored name is lower-cased, so the argument has to be lower case already. The first
// match wins, and the view points into this answer's headers.
std::optional<std::string_view> HttpAnswer::header(std::string_view lower_case_name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != lower_case_name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i)
      same = static_cast<char>(std::tolower(static_cast<unsigned char>(k[i]))) == lower_case_name[i];
    if (same) return std::string_view(v);
  }
  return std::nullopt;
}

namespace {

asio::awaitable<std::optional<http::Client>> guarded_client(std::string url,
                                                            std::chrono::milliseconds limit) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) co_return std::nullopt;
  // The sign-in steps handle redirects themselves: none is followed.
  const boost::urls::url target(*parsed);
  auto pinned = co_await guard::pinned_client(limit, target, false);
  // Whatever the guard's reason was, the caller sees no client, which send reports as a refused
  // endpoint.
  if (!pinned) co_return std::nullopt;
  co_return pinned->client();
}

}  // namespace

std::shared_ptr<const Reach> guarded_reach() {
  auto reach = std::make_shared<Reach>();
  // The two checks differ in the query: an endpoint may carry the scoped one, public_url refuses
  // any. That is why begin removes the query before asking public_url.
  reach->public_endpoint = [](std::string_view url) { return guard::public_endpoint(url).has_value(); };
  reach->public_url = [](std::string_view url) { return guard::public_url(url, false).has_value(); };
  reach->pinned_client = guarded_client;
  return reach;
}

asio::awaitable<std::expected<HttpAnswer, Fault>> GuardedHttp::send(http::Request request) const {
  if (!boost::urls::parse_absolute_uri(request.url)) co_return std::unexpected(Fault{Failure::Url, {}});
  // A new client for each request, made for that request's own host. Metadata may name URLs on
  // other hosts, and those pass the same checks as the endpoint.
  auto client = co_await reach_->pinned_client(request.url, REQUEST_LIMIT);
  if (!client) co_return std::unexpected(Fault{Failure::Http, AuthErr::Endpoint});
  // The clock starts once the client is ready, so the name lookup is not counted. The same
  // deadline covers sending and reading the whole body; a server trickling bytes cannot stretch
  // it.
  const auto deadline = http::Clock::now() + REQUEST_LIMIT;
  request.timeout = REQUEST_LIMIT;
  auto sent = co_await client->send(std::move(request), deadline);
  // No decided error here: the caller chooses through recast what a network failure means for its
  // step.
  if (!sent) co_return std::unexpected(Fault{Failure::Http, {}});
  HttpAnswer answer{.status = sent->status(), .headers = sent->headers(), .body = {}};
  // An announced length over the limit is refused before any of the body is read. The check in the
  // loop counts the bytes received, for answers that announce no length.
  if (auto length = sent->content_length(); length && *length > ANSWER_LIMIT)
    co_return std::unexpected(Fault{Failure::Http, AuthErr::Transport});
  for (;;) {
    auto chunk = co_await sent->next_chunk(deadline);
    if (!chunk) co_return std::unexpected(Fault{Failure::Http, {}});
    // An empty chunk value marks the end of the body, unlike a failed read above.
    if (!*chunk) break;
    if (answer.body.size() + (*chunk)->size() > ANSWER_LIMIT)
      co_return std::unexpected(Fault{Failure::Http, AuthErr::Transport});
    answer.body += **chunk;
  }
  co_return answer;
}

namespace {

template <class T>
using Step = std::expected<T, Fault>;

Fault fault(Failure f) { return Fault{f, std::nullopt}; }

// A request's failure as `as`, unless it was decided where it happened.
Fault recast(Fault f, Failure as) {
  // An overlong token answer stays a Transport error, while a connection dropped during a refresh
  // becomes TokenRefreshFailed, which access_token may answer with the token it still holds.
  if (f.decided) return f;
  return fault(as);
}

std::string random_text(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // A failing generator gives an empty string, never weak bytes; begin checks for it.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) return {};
  return util::encode_base64url(raw);
}

// The challenge is the hash of the verifier's text as it is sent later, not of the random bytes
// behind it.
std::string s256(std::string_view verifier) {
  std::array<unsigned char, 32> digest{};
  unsigned size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return util::encode_base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Serves as a request body and as a query string. Names and values are encoded before joining, so
// a "&" or "=" inside a value cannot start a new field.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += util::percent_encode(k) + "=" + util::percent_encode(v);
  }
  return out;
}

// "scheme://authority" of a URL.
std::optional<std::string> origin_of(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || !u->has_authority()) return std::nullopt;
  return std::string(u->scheme()) + "://" + std::string(u->encoded_authority());
}

// Trailing slashes go, so that the path can be joined to a well-known prefix: "/mcp/" gives
// "/mcp", and "/" gives an empty string, which discover takes as no path.
std::string path_of(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return {};
  std::string p(u->encoded_path());
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// The resource_metadata parameter of a Bearer challenge.
std::optional<std::string> resource_metadata(std::string_view challenge) {
  constexpr std::string_view key = "resource_metadata=";
  const auto at = challenge.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = challenge.substr(at + key.size());
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    const auto end = rest.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, end));
  }
  const auto end = rest.find_first_of(", ");
  return std::string(rest.substr(0, end));
}

http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  r.headers = {{"Accept", "application/json"}};
  return r;
}

http::Request post(std::string url, std::string content_type, std::string body) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  // The order of the headers matters: discover replaces the value of the second one, Accept, by
  // its index.
  r.headers = {{"Content-Type", std::move(content_type)}, {"Accept", "application/json"}};
  r.body = std::move(body);
  return r;
}

// A metadata document: none when the server has none there (any status but 200).
asio::awaitable<Step<std::optional<json>>> fetch_document(const GuardedHttp& http, std::string url) {
  auto got = co_await http.send(get(std::move(url)));
  if (!got) co_return std::unexpected(got.error());
  // A status other than 200 means "not here" and lets discover try the next place. A request that
  // fails, or a 200 whose body is not a JSON object, is an error and ends the discovery.
  if (got->status != 200) co_return std::nullopt;
  auto j = tarn_domain::json::read_value(got->body).value_or(json());
  if (!j.is_object()) co_return std::unexpected(fault(Failure::Metadata));
  co_return std::optional<json>(std::move(j));
}

std::optional<std::string> text_member(const json& j, const char* key) {
  auto it = j.find(key);
  // A member of another type counts as missing, so a number or null never reaches the callers.
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The token answer's members in their stored order.
ordered_json stored_order(const json& answer) {
  // The five usual members come first in this order and the rest follow by name: an answer of
  // id_token, scope and access_token is stored as access_token, scope, id_token.
  ordered_json out = ordered_json::object();
  for (const char* k : {"access_token", "token_type", "expires_in", "refresh_token", "scope"})
    if (answer.contains(k)) out[k] = answer[k];
  for (const auto& [k, v] : answer.items())
    if (!out.contains(k)) out[k] = v;
  return out;
}

std::vector<std::string> split_spaces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    // At the last word find gives npos, which the minimum turns into the end of the text. Runs of
    // spaces add no empty entries: "a  b" gives "a" and "b".
    const auto end = std::min(text.find(' ', i), text.size());
    if (end > i) out.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// The same answer means different failures for the two uses: a first exchange has nothing to fall
// back on, a refresh may still have a valid token.
enum class TokenUse : std::uint8_t { Exchange, Refresh };

// A token endpoint's answer as credentials.
Step<Credentials> read_tokens(const HttpAnswer& a, TokenUse use, std::string client_id,
                              std::vector<std::string> scopes, std::optional<std::string> issuer,
                              std::optional<std::string> old_refresh) {
  const bool refreshing = use == TokenUse::Refresh;
  // A body that cannot be parsed becomes null, which fails the object checks below like any other
  // wrong shape.
  const auto j = tarn_domain::json::read_value(a.body).value_or(json());
  if (a.status < 200 || a.status > 299) {
    // A 400 or 401 with a JSON object is the provider's verdict on the refresh token. Anything
    // else, such as a 503 or a 400 with an HTML page, says nothing about the token and stays a
    // plain failure.
    if (refreshing)
      return std::unexpected(fault((a.status == 400 || a.status == 401) && j.is_object()
                                       ? Failure::TokenRefreshRejected
                                       : Failure::TokenRefreshFailed));
    return std::unexpected(fault(j.is_object() ? Failure::OAuthErrorAnswer : Failure::TokenExchangeFailed));
  }
  const Failure bad = refreshing ? Failure::TokenRefreshFailed : Failure::TokenExchangeFailed;
  if (!j.is_object() || !text_member(j, "access_token")) return std::unexpected(fault(bad));
  const auto type = text_member(j, "token_type");
  if (!type) return std::unexpected(fault(bad));
  if (util::ascii_lower(*type) != "bearer") return std::unexpected(fault(Failure::InvalidTokenType));
  // expires_in may be absent, but when present it has to be an integer: 3600 passes, "3600" as a
  // string does not.
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_number_integer())
    return std::unexpected(fault(bad));
  json answer = j;
  // A refresh answer may leave out the refresh token when the old one stays valid. It is carried
  // over, or the next refresh would have nothing to send.
  if (!answer.contains("refresh_token") && old_refresh) answer["refresh_token"] = *old_refresh;
  Credentials c;
  c.client_id = std::move(client_id);
  c.token_response = stored_order(answer);
  // An answer without a scope means the requested scopes were granted, so those passed in are
  // recorded.
  if (auto granted = text_member(j, "scope"))
    c.granted_scopes = split_spaces(*granted);
  else
    c.granted_scopes = std::move(scopes);
  // expires_in counts from the moment of the answer, so the record needs the time it was received.
  c.token_received_at = now_seconds();
  c.issuer = std::move(issuer);
  return c;
}

// Whether the record's tokens were issued for the endpoint of base URL `base`
// and name the token endpoint that issued them.
bool bound_to(const Credentials& c, std::string_view base) {
  // A record lacking either field is never bound. The comparison is of exact text, so `base` has
  // to come from base_url, as the stored endpoint does.
  return c.endpoint && c.token_endpoint && *c.endpoint == base;
}

}  // namespace

asio::awaitable<std::expected<void, Fault>> Manager::discover() {
  // The endpoint's own challenge names its metadata; without one the
  // well-known places are asked.
  ordered_json init = {{"jsonrpc", "2.0"},
                       {"id", 0},
                       {"method", "initialize"},
                       {"params",
                        {{"protocolVersion", "2025-11-25"},
                         {"capabilities", json::object()},
                         {"clientInfo", {{"name", "TARN"}, {"version", "0.4.0"}}}}}};
  auto probe_request = post(base_url_, "application/json", init.dump());
  // Index 1 is the Accept header set by post. The streamable HTTP transport of MCP wants clients
  // to accept both types.
  probe_request.headers[1].value = "application/json, text/event-stream";
  auto probe = co_await http_.send(std::move(probe_request));
  if (!probe) co_return std::unexpected(probe.error());
  const bool challenged = probe->status == 401;
  const auto origin = origin_of(base_url_);
  if (!origin) co_return std::unexpected(fault(Failure::Url));

  std::vector<std::string> places;
  // The header is used only together with a 401. A place named there is the only one asked; the
  // well-known ones are not added to it.
  if (auto h = probe->header("www-authenticate"); challenged && h)
    if (auto named = resource_metadata(*h)) places.push_back(*named);
  if (places.empty()) {
    const auto path = path_of(base_url_);
    if (!path.empty()) places.push_back(*origin + "/.well-known/oauth-protected-resource" + path);
    places.push_back(*origin + "/.well-known/oauth-protected-resource");
  }
  std::optional<json> resource_doc;
  for (auto& place : places) {
    auto doc = co_await fetch_document(http_, place);
    if (!doc) co_return std::unexpected(doc.error());
    if (*doc) {
      resource_doc = std::move(**doc);
      break;
    }
  }
  // Without a resource document, or without a usable server in it, the endpoint's own origin is
  // taken as the authorization server.
  std::string server = *origin;
  if (resource_doc) {
    // From here on this value is sent as the resource parameter when authorizing, exchanging and
    // refreshing.
    if (auto r = text_member(*resource_doc, "resource")) resource_ = *r;
    auto servers = resource_doc->find("authorization_servers");
    if (servers != resource_doc->end() && servers->is_array() && !servers->empty() &&
        servers->front().is_string())
      server = servers->front().get<std::string>();
  }
  const auto server_origin = origin_of(server);
  if (!server_origin) co_return std::unexpected(fault(Failure::Metadata));
  const auto server_path = path_of(server);
  std::vector<std::string> documents = {
      *server_origin + "/.well-known/oauth-authorization-server" + server_path,
      *server_origin + "/.well-known/openid-configuration" + server_path,
  };
  if (!server_path.empty())
    documents.push_back(*server_origin + server_path + "/.well-known/openid-configuration");
  for (auto& place : documents) {
    auto doc = co_await fetch_document(http_, place);
    if (!doc) co_return std::unexpected(doc.error());
    if (!*doc) continue;
    const json& d = **doc;
    auto authorize = text_member(d, "authorization_endpoint");
    auto token = text_member(d, "token_endpoint");
    // The first document found decides: one without both endpoints ends the discovery, and the
    // remaining places are not tried.
    if (!authorize || !token) co_return std::unexpected(fault(Failure::Metadata));
    auto supported = d.find("authorization_response_iss_parameter_supported");
    metadata_ = ServerMetadata{
        .issuer = text_member(d, "issuer"),
        .authorization_endpoint = *authorize,
        .token_endpoint = *token,
        .registration_endpoint = text_member(d, "registration_endpoint"),
        .iss_parameter_supported = supported != d.end() && supported->is_boolean() && supported->get<bool>(),
    };
    co_return std::expected<void, Fault>{};
  }
  // No documents: a server that asks for a bearer gets the usual paths.
  if (!challenged && !resource_doc) co_return std::unexpected(fault(Failure::NoAuthorizationSupport));
  // No issuer is known on this path, so a later initialize has nothing to compare a stored one
  // with and treats the stored tokens as another issuer's.
  metadata_ = ServerMetadata{.issuer = std::nullopt,
                             .authorization_endpoint = *server_origin + "/authorize",
                             .token_endpoint = *server_origin + "/token",
                             .registration_endpoint = *server_origin + "/register",
                             .iss_parameter_supported = false};
  co_return std::expected<void, Fault>{};
}

// Returns the stored credentials when they belong to the issuer that discover found, so discover
// has to run before it. An empty result means there is nothing to use, either because no tokens
// were stored or because they have just been dropped.
asio::awaitable<std::expected<std::optional<Credentials>, Fault>> Manager::initialize() {
  auto held = co_await store_.read();
  if (!held) co_return std::unexpected(fault(Failure::CredentialStore));
  if (!*held || !(*held)->token_response) co_return std::nullopt;
  Credentials c = std::move(**held);
  // The conditional yields a temporary optional, whose lifetime the reference extends to the end
  // of the function.
  const auto& now_issuer = metadata_ ? metadata_->issuer : std::nullopt;
  // An issuer that cannot be compared proves nothing, so it counts as another.
  if (!c.issuer || !now_issuer || *c.issuer != *now_issuer) {
    // Tokens of another issuer are void; a client id that is a metadata
    // document's URL still names this client.
    if (c.client_id.starts_with("https://")) {
      // The tokens and their time go together, and the record is kept for its client id, now under
      // the current issuer.
      c.token_response.reset();
      c.token_received_at.reset();
      c.issuer = now_issuer;
      auto saved = co_await store_.save(c);
      if (!saved) co_return std::unexpected(fault(Failure::CredentialStore));
    } else {
      auto cleared = co_await store_.remove();
      if (!cleared) co_return std::unexpected(fault(Failure::CredentialStore));
    }
    co_return std::nullopt;
  }
  co_return std::optional<Credentials>(std::move(c));
}

// Trades the refresh token for new credentials and saves them before returning. It takes no lock
// itself; access_token holds the store's refresh guard around the call.
asio::awaitable<std::expected<Credentials, Fault>> Manager::refresh(Credentials held) {
  // Only tokens of this endpoint, and the refresh token goes back only where
  // it came from, whatever the endpoint's documents name today.
  if (!metadata_ || !held.token_response || !bound_to(held, base_url_))
    co_return std::unexpected(fault(Failure::AuthorizationRequired));
  const auto refresh_token = held.token_response->find("refresh_token");
  if (refresh_token == held.token_response->end() || !refresh_token->is_string())
    co_return std::unexpected(fault(Failure::AuthorizationRequired));
  // Copied out because it is needed twice: in the request, and as the token to keep when the
  // answer names no new one.
  const std::string spent = refresh_token->get<std::string>();
  std::vector<std::pair<std::string, std::string>> fields = {{"grant_type", "refresh_token"},
                                                             {"refresh_token", spent},
                                                             {"client_id", held.client_id},
                                                             {"resource", resource()}};
  if (!held.granted_scopes.empty()) {
    std::string scope;
    // Joined with single spaces: "read" and "write" give "read write".
    for (const auto& s : held.granted_scopes) scope += (scope.empty() ? "" : " ") + s;
    fields.emplace_back("scope", scope);
  }
  auto request = post(*held.token_endpoint, "application/x-www-form-urlencoded", form(fields));
  auto answer = co_await http_.send(std::move(request));
  if (!answer) co_return std::unexpected(recast(answer.error(), Failure::TokenRefreshFailed));
  // client_id and the scopes are copied from `held`, which is still needed below. The issuer falls
  // back to the stored one when the current metadata names none.
  auto fresh = read_tokens(*answer, TokenUse::Refresh, held.client_id, held.granted_scopes,
                           metadata_->issuer ? metadata_->issuer : held.issuer, spent);
  if (!fresh) co_return std::unexpected(fresh.error());
  // read_tokens does not know the binding. Without these two lines bound_to would refuse the saved
  // record and the next access_token would ask for a new sign-in.
  fresh->endpoint = std::move(held.endpoint);
  fresh->token_endpoint = std::move(held.token_endpoint);
  // A provider may void the old refresh token once it is used, so a failed save is reported
  // instead of returning a token whose successor is lost.
  auto saved = co_await store_.save(*fresh);
  if (!saved) co_return std::unexpected(fault(Failure::CredentialStore));
  co_return std::move(*fresh);
}

std::optional<std::string> base_url(std::string_view endpoint) {
  auto parsed = boost::urls::parse_absolute_uri(endpoint);
  if (!parsed) return std::nullopt;
  boost::urls::url base(*parsed);
  base.remove_query();
  base.remove_fragment();
  return std::string(base.buffer());
}

asio::awaitable<Auth<std::shared_ptr<Manager>>> manager_for(KeychainCredentialStore store,
                                                            std::string endpoint,
                                                            std::shared_ptr<const Reach> reach) {
  auto base = base_url(endpoint);
  if (!base) co_return std::unexpected(AuthErr::Transport);
  co_return std::make_shared<Manager>(std::move(*base), GuardedHttp(std::move(reach)), std::move(store));
}

std::vector<std::string> split_scopes(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  // Only commas and spaces separate; other whitespace is trimmed from the ends of a piece. "read,
  // write\n" gives "read" and "write", since the empty piece between comma and space is dropped.
  // The last piece has no separator after it, hence the call after the loop.
  const auto flush = [&] {
    const auto first = piece.find_first_not_of(" \t\r\n\f\v");
    if (first != std::string::npos) {
      const auto last = piece.find_last_not_of(" \t\r\n\f\v");
      out.push_back(piece.substr(first, last - first + 1));
    }
    piece.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ' ')
      flush();
    else
      piece.push_back(c);
  }
  flush();
  return out;
}

namespace {

// RFC 7591 registration of this app as a public native client.
asio::awaitable<Step<std::string>> register_client(const Manager& m, const std::string& redirect_uri,
                                                   const std::vector<std::string>& scopes) {
  // Dereferenced without a check, so discover must have succeeded before.
  const auto& meta = *m.metadata();
  if (!meta.registration_endpoint) co_return std::unexpected(fault(Failure::ClientRegistrationFailed));
  ordered_json body;
  body["client_name"] = "Corvane";
  body["redirect_uris"] = {redirect_uri};
  body["grant_types"] = {"authorization_code", "refresh_token"};
  // A native app cannot keep a secret, so it registers without one; the PKCE verifier ties the
  // code to this client instead.
  body["token_endpoint_auth_method"] = "none";
  body["response_types"] = {"code"};
  if (!scopes.empty()) {
    std::string scope;
    for (const auto& s : scopes) scope += (scope.empty() ? "" : " ") + s;
    body["scope"] = scope;
  }
  body["application_type"] = "native";
  auto answer = co_await m.http().send(post(*meta.registration_endpoint, "application/json", body.dump()));
  if (!answer) co_return std::unexpected(recast(answer.error(), Failure::ClientRegistrationFailed));
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(fault(Failure::ClientRegistrationFailed));
  const auto j = tarn_domain::json::read_value(answer->body).value_or(json());
  auto id = j.is_object() ? text_member(j, "client_id") : std::nullopt;
  // An empty id is refused too, as it would otherwise go into the authorization URL as if it were
  // registered.
  if (!id || id->empty()) co_return std::unexpected(fault(Failure::ClientRegistrationFailed));
  co_return std::move(*id);
}

}  // namespace

asio::awaitable<Auth<PendingAuthorization>> begin(KeychainCredentialStore store,
                                                  std::optional<std::string> client_id, std::string endpoint,
                                                  std::optional<std::string> scope_text,
                                                  std::shared_ptr<const Reach> reach) {
  if (!reach->public_endpoint(endpoint)) co_return std::unexpected(AuthErr::Endpoint);
  PendingAuthorization p;
  boost::system::error_code ec;
  // The listener comes before everything on the network, because the redirect URI contains its
  // port and is needed for the registration and the authorization URL.
  p.listener = std::make_unique<tcp::acceptor>(co_await asio::this_coro::executor);
  // Port 0 lets the system pick a free one, and the loopback address keeps other machines from
  // reaching the listener.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  p.listener->open(loopback.protocol(), ec);
  // Each step runs only while the earlier ones succeeded, so `ec` still holds the first error when
  // it is checked below.
  if (!ec) p.listener->bind(loopback, ec);
  if (!ec) p.listener->listen(asio::socket_base::max_listen_connections, ec);
  const auto local = ec ? tcp::endpoint() : p.listener->local_endpoint(ec);
  if (ec) co_return std::unexpected(AuthErr::Transport);
  p.port = local.port();
  p.redirect_uri = "http://127.0.0.1:" + std::to_string(p.port) + "/callback";

  auto manager = co_await manager_for(std::move(store), std::move(endpoint), reach);
  if (!manager) co_return std::unexpected(manager.error());
  p.manager = std::move(*manager);
  if (scope_text) p.scopes = split_scopes(*scope_text);

  auto found = co_await p.manager->discover();
  if (!found) co_return std::unexpected(classify(found.error()));
  // A client id of nothing but whitespace counts as none and leads to a registration.
  if (client_id && !util::trim(*client_id).empty()) {
    p.client_id = *client_id;
  } else {
    auto registered = co_await register_client(*p.manager, p.redirect_uri, p.scopes);
    if (!registered) co_return std::unexpected(classify(registered.error()));
    p.client_id = std::move(*registered);
  }
  // 32 random bytes make 43 base64url characters before any padding, the shortest verifier PKCE
  // accepts. The state is separate, since it travels in the URL while the verifier stays here
  // until the exchange.
  p.verifier = random_text(32);
  p.state = random_text(16);
  if (p.verifier.empty() || p.state.empty()) co_return std::unexpected(AuthErr::AuthorizationFailed);

  std::vector<std::pair<std::string, std::string>> query = {
      {"response_type", "code"}, {"client_id", p.client_id}, {"redirect_uri", p.redirect_uri}};
  if (!p.scopes.empty()) {
    std::string scope;
    for (const auto& s : p.scopes) scope += (scope.empty() ? "" : " ") + s;
    query.emplace_back("scope", scope);
  }
  query.emplace_back("state", p.state);
  query.emplace_back("code_challenge", s256(p.verifier));
  query.emplace_back("code_challenge_method", "S256");
  query.emplace_back("resource", p.manager->resource());
  const std::string& authorize = p.manager->metadata()->authorization_endpoint;
  p.url = authorize + (authorize.find('?') == std::string::npos ? "?" : "&") + form(query);

  auto parsed = boost::urls::parse_absolute_uri(p.url);
  if (!parsed) co_return std::unexpected(AuthErr::AuthorizationFailed);
  // The endpoint comes from a document on the network and is about to be opened, so it is checked
  // first. The query is removed from this copy alone; p.url keeps it.
  boost::urls::url bare(*parsed);
  bare.remove_query();
  if (!reach->public_url(bare.buffer())) co_return std::unexpected(AuthErr::AuthorizationFailed);
  p.listener->non_blocking(true, ec);
  if (ec) co_return std::unexpected(AuthErr::Transport);
  co_return std::move(p);
}

asio::awaitable<std::expected<void, Fault>> finish(PendingAuthorization& p, std::string_view code,
                                                   std::string_view state,
                                                   std::optional<std::string_view> iss) {
  // Checked before any request, so a redirect that does not belong to this sign-in never gets its
  // code sent to the token endpoint.
  if (state != p.state) co_return std::unexpected(fault(Failure::AuthorizationFailed));
  const auto& meta = *p.manager->metadata();
  // An iss that is given must equal the discovered issuer, and fails when none is known. A missing
  // one fails only if the server announced that it sends it.
  if (iss ? (!meta.issuer || *iss != *meta.issuer) : meta.iss_parameter_supported)
    co_return std::unexpected(fault(Failure::AuthorizationFailed));
  // redirect_uri and client_id have to repeat the values of the authorization request, and the
  // verifier is the text whose hash went there as the challenge.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"grant_type", "authorization_code"}, {"code", std::string(code)},
      {"redirect_uri", p.redirect_uri},     {"client_id", p.client_id},
      {"code_verifier", p.verifier},        {"resource", p.manager->resource()}};
  auto answer = co_await p.manager->http().send(
      post(meta.token_endpoint, "application/x-www-form-urlencoded", form(fields)));
  if (!answer) co_return std::unexpected(recast(answer.error(), Failure::TokenExchangeFailed));
  auto tokens = read_tokens(*answer, TokenUse::Exchange, p.client_id, p.scopes, meta.issuer, std::nullopt);
  if (!tokens) co_return std::unexpected(tokens.error());
  // Records which endpoint the tokens are for and who issued them; access_token and refresh accept
  // the record only with both present.
  tokens->endpoint = p.manager->base_url();
  tokens->token_endpoint = meta.token_endpoint;
  auto saved = co_await p.manager->store().save(*tokens);
  if (!saved) co_return std::unexpected(fault(Failure::CredentialStore));
  co_return std::expected<void, Fault>{};
}

// An empty result means no tokens are stored, while ReauthorizationRequired means there is a
// record that cannot be used any more. The common case of a usable token costs one read of the
// store and no network.
asio::awaitable<Auth<std::optional<std::string>>> access_token(KeychainCredentialStore store,
                                                               std::string endpoint,
                                                               std::shared_ptr<const Reach> reach) {
  if (!reach->public_endpoint(endpoint)) co_return std::unexpected(AuthErr::Endpoint);
  const auto base = base_url(endpoint);
  if (!base) co_return std::unexpected(AuthErr::Transport);
  auto held = co_await store.read();
  if (!held) co_return std::unexpected(held.error());
  if (!*held || !(*held)->token_response) co_return std::nullopt;
  // Tested before the token is used, so tokens issued for another endpoint are not sent to this
  // one.
  if (!bound_to(**held, *base)) co_return std::unexpected(AuthErr::ReauthorizationRequired);
  if (auto token = usable_token(**held)) co_return token;

  auto made = co_await manager_for(std::move(store), std::move(endpoint), std::move(reach));
  if (!made) co_return std::unexpected(made.error());
  Manager& m = **made;
  // Discovery and the issuer check run before the guard is taken, so other callers do not wait for
  // them.
  auto found = co_await m.discover();
  if (!found) co_return std::unexpected(classify(found.error()));
  auto current = co_await m.initialize();
  if (!current) co_return std::unexpected(classify(current.error()));
  if (!*current) co_return std::unexpected(AuthErr::ReauthorizationRequired);

  // One refresh at a time per account: a waiter finds the record the
  // holder saved and uses it instead of spending the rotated refresh token.
  auto guard = co_await m.store().refresh_guard();
  // `current` may be out of date after waiting for the guard: another caller may have refreshed
  // the tokens, or they may be gone. The record is read again and tested from the start.
  auto again = co_await m.store().read();
  if (!again) co_return std::unexpected(again.error());
  if (!*again || !(*again)->token_response || !bound_to(**again, *base))
    co_return std::unexpected(AuthErr::ReauthorizationRequired);
  if (auto token = usable_token(**again)) co_return token;
  // Copied before the record is moved into refresh, because the fallback below needs the old token
  // and its expiry.
  const Credentials before = **again;
  const auto access = [](const Credentials& c) {
    return (*c.token_response)["access_token"].get<std::string>();
  };
  // Only an undecided TokenRefreshFailed leads to the old token, for example a 503 or a dropped
  // connection, and only until it expires. A rejected refresh token, a refused endpoint or a
  // failed save is returned as an error. The guard is held to the end of the function, so it
  // covers the save inside refresh.
  auto fresh = co_await m.refresh(std::move(**again));
  if (fresh) co_return access(*fresh);
  // The provider out of reach: the token is good until it expires.
  if (fresh.error().kind == Failure::TokenRefreshFailed && !fresh.error().decided && !expired(before))
    co_return access(before);
  co_return std::unexpected(classify(fresh.error()));
}

}  // namespace tarn_engine::connectors::oauth
