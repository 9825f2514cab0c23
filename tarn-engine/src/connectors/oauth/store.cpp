/*
 * Turns one endpoint's credentials into a JSON record and back, judges whether their access token
 * still has enough time left, and maps failures to the AuthErr a person is shown. The store's
 * methods pass the backend calls to run_blocking and report a failed one as AuthErr::Store.
 * Reading checks size and shape before returning a record, and saving applies the same size limit
 * before writing. A refresh takes refresh_guard first and reads the record after that, so that it
 * sees what the previous holder saved.
 */
#include "tarn-engine/src/connectors/oauth/store.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"

namespace tarn_engine::connectors::oauth {

namespace asio = boost::asio;
using nlohmann::ordered_json;

std::string_view message(AuthErr e) {
  switch (e) {
    case AuthErr::Endpoint:
      return "the MCP endpoint must be a public HTTPS URL without credentials or query parameters";
    case AuthErr::NoAuthorizationSupport:
      return "this MCP server does not advertise OAuth sign-in";
    case AuthErr::RegistrationRejected:
      return "this provider does not accept automatic app registration; it needs a provider-approved app";
    case AuthErr::AuthorizationFailed:
      return "the provider did not complete the sign-in";
    case AuthErr::Canceled:
      return "sign-in was canceled";
    case AuthErr::Timeout:
      return "sign-in timed out; start again when you are ready";
    case AuthErr::ReauthorizationRequired:
      return "this connection needs you to sign in again";
    case AuthErr::Store:
      return "the stored sign-in could not be read or written (Keychain)";
    case AuthErr::Transport:
      return "the provider could not be reached";
  }
  // The switch has no default label, so a compiler can warn when a new enumerator lacks its text;
  // only a value outside the enumerators gets here.
  return "the provider did not complete the sign-in";
}

std::string_view name(AuthErr e) {
  switch (e) {
    case AuthErr::Endpoint:
      return "Endpoint";
    case AuthErr::NoAuthorizationSupport:
      return "NoAuthorizationSupport";
    case AuthErr::RegistrationRejected:
      return "RegistrationRejected";
    case AuthErr::AuthorizationFailed:
      return "AuthorizationFailed";
    case AuthErr::Canceled:
      return "Canceled";
    case AuthErr::Timeout:
      return "Timeout";
    case AuthErr::ReauthorizationRequired:
      return "ReauthorizationRequired";
    case AuthErr::Store:
      return "Store";
    case AuthErr::Transport:
      return "Transport";
  }
  return "AuthorizationFailed";
}

AuthErr classify(Fault f) {
  // An error decided at the spot wins over the kind: a Fault with Endpoint decided and its kind
  // left at Internal gives Endpoint, not AuthorizationFailed.
  if (f.decided) return *f.decided;
  switch (f.kind) {
    case Failure::AuthorizationRequired:
    // A rejected refresh asks for a new sign-in, while TokenRefreshFailed below counts as a
    // transport problem and does not.
    case Failure::TokenRefreshRejected:
    case Failure::TokenExpired:
      return AuthErr::ReauthorizationRequired;
    case Failure::TokenRefreshFailed:
    case Failure::Http:
      return AuthErr::Transport;
    case Failure::CredentialStore:
      return AuthErr::Store;
    case Failure::Metadata:
    case Failure::NoAuthorizationSupport:
      return AuthErr::NoAuthorizationSupport;
    case Failure::ClientRegistrationFailed:
      return AuthErr::RegistrationRejected;
    // A Failure kind without a case of its own ends here without a warning, as
    // TokenExchangeFailed, PkceNotSupported and InvalidScope do.
    default:
      return AuthErr::AuthorizationFailed;
  }
}

// The key becomes the end of the account name, so "my-app-2" passes while "My_App", a dot or an
// empty key is refused.
bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string to_record(const Credentials& c) {
  ordered_json j;
  j["client_id"] = c.client_id;
  // Unset values among the first five members are written as null, not left out, because
  // from_record needs all five to be present.
  j["token_response"] = c.token_response ? *c.token_response : ordered_json(nullptr);
  j["granted_scopes"] = c.granted_scopes;
  j["token_received_at"] = c.token_received_at ? ordered_json(*c.token_received_at) : ordered_json(nullptr);
  j["issuer"] = c.issuer ? ordered_json(*c.issuer) : ordered_json(nullptr);
  // The two binding members are left out when unset: from_record accepts them only as strings, so
  // a null here would make the whole record unreadable.
  if (c.endpoint) j["endpoint"] = *c.endpoint;
  if (c.token_endpoint) j["token_endpoint"] = *c.token_endpoint;
  return j.dump();
}

std::optional<Credentials> from_record(std::string_view text) {
  // With exceptions turned off, malformed text parses to a discarded value, which is not an object
  // and so gives none on the next line.
  const auto j = ordered_json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto field = [&](const char* k) -> const ordered_json* {
    auto it = j.find(k);
    return it == j.end() ? nullptr : &*it;
  };
  const auto *id = field("client_id"), *tr = field("token_response"), *scopes = field("granted_scopes"),
             *at = field("token_received_at"), *iss = field("issuer");
  if (!id || !tr || !scopes || !at || !iss) return std::nullopt;
  const auto *endpoint = field("endpoint"), *token_endpoint = field("token_endpoint");
  const std::size_t bound = (endpoint ? 1 : 0) + (token_endpoint ? 1 : 0);
  // The exact count refuses unknown members: a record with only "endpoint" added must have 6. A
  // member added to to_record must be counted here too, or newly saved records can no longer be
  // read.
  if (j.size() != 5 + bound) return std::nullopt;
  if ((endpoint && !endpoint->is_string()) || (token_endpoint && !token_endpoint->is_string()))
    return std::nullopt;
  // Types are checked before the get calls below, which throw on a mismatch.
  if (!id->is_string() || !(tr->is_object() || tr->is_null()) || !scopes->is_array() ||
      !(at->is_number_integer() || at->is_null()) || !(iss->is_string() || iss->is_null()))
    return std::nullopt;
  Credentials c;
  c.client_id = id->get<std::string>();
  if (tr->is_object()) {
    // usable_token reads "access_token" without looking again, so a token response lacking it as a
    // string must not get past this point.
    const auto token = tr->find("access_token");
    if (token == tr->end() || !token->is_string()) return std::nullopt;
    c.token_response = *tr;
  }
  for (const auto& s : *scopes) {
    if (!s.is_string()) return std::nullopt;
    c.granted_scopes.push_back(s.get<std::string>());
  }
  if (at->is_number_integer()) c.token_received_at = at->get<std::int64_t>();
  if (iss->is_string()) c.issuer = iss->get<std::string>();
  if (endpoint) c.endpoint = endpoint->get<std::string>();
  if (token_endpoint) c.token_endpoint = token_endpoint->get<std::string>();
  return c;
}

namespace {

std::optional<std::int64_t> system_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before the epoch gives no time, which makes every lifetime unknown.
  if (s < 0) return std::nullopt;
  return s;
}

// expires_in and the elapsed seconds, when the lifetime is known.
std::optional<std::pair<std::int64_t, std::int64_t>> lifetime(const Credentials& c,
                                                              std::optional<std::int64_t> now) {
  // Without a token response, a time of receipt or a current time, the lifetime is unknown;
  // usable_token and expired each choose what that means.
  if (!c.token_response || !c.token_received_at || !now) return std::nullopt;
  const auto it = c.token_response->find("expires_in");
  if (it == c.token_response->end() || !it->is_number()) return std::nullopt;
  const auto expires_in = it->get<std::int64_t>();
  // Elapsed time never goes below 0: received at 1000 with the clock set back to 900 counts as 0,
  // so the token does not seem to last longer than expires_in.
  return std::pair{expires_in, std::max<std::int64_t>(0, *now - *c.token_received_at)};
}

}  // namespace

std::optional<std::string> usable_token(const Credentials& c, std::optional<std::int64_t> now) {
  if (!c.token_response) return std::nullopt;
  // A token response must hold a string "access_token" here; from_record ensures this for stored
  // records, other callers must do so themselves.
  auto token = (*c.token_response)["access_token"].get<std::string>();
  const auto life = lifetime(c, now);
  if (!life) return token;
  const auto remaining = std::max<std::int64_t>(0, life->first - life->second);
  // With expires_in 3600, 3299 elapsed seconds leave 301 and the token is returned; 3300 leave
  // exactly 300 and give none, so a refresh is due.
  if (remaining > REFRESH_AHEAD) return token;
  return std::nullopt;
}

std::optional<std::string> usable_token(const Credentials& c) { return usable_token(c, system_now()); }

bool expired(const Credentials& c, std::optional<std::int64_t> now) {
  const auto life = lifetime(c, now);
  // An unknown lifetime is not expired. At 3400 of 3600 seconds this is still false although
  // usable_token already gives none; it turns true at 3600.
  return life && life->second >= life->first;
}

bool expired(const Credentials& c) { return expired(c, system_now()); }

std::optional<KeychainCredentialStore> KeychainCredentialStore::make(
    const credentials::CredentialBackend& backend, std::string_view key) {
  if (!valid_key(key)) return std::nullopt;
  // The new store holds a backend object of its own, built on the same underlying store, and keeps
  // no reference to the caller's object.
  auto shared = std::make_shared<const credentials::CredentialBackend>(
      credentials::CredentialBackend::with_store(backend.store()));
  return KeychainCredentialStore(std::move(shared), "connector." + std::string(key));
}

namespace {

using Backend = std::shared_ptr<const credentials::CredentialBackend>;

Result<std::optional<std::string>> get_job(Backend& b, std::string& account) {
  return b->get_secret(account);
}
Result<void> set_job(Backend& b, std::string& account, std::string& text) {
  return b->set_secret(account, text);
}
Result<bool> delete_job(Backend& b, std::string& account) { return b->delete_secret(account); }

}  // namespace

asio::awaitable<Auth<std::optional<Credentials>>> KeychainCredentialStore::read() const {
  auto got = co_await runtime::run_blocking(get_job, backend_, account_);
  if (!got) co_return std::unexpected(AuthErr::Store);
  if (!*got) co_return std::nullopt;
  if ((*got)->size() > RECORD_LIMIT) co_return std::unexpected(AuthErr::Store);
  auto c = from_record(**got);
  // A damaged record is reported as an error and not as none, so a caller can tell it from an
  // endpoint that was never signed in.
  if (!c) co_return std::unexpected(AuthErr::Store);
  co_return std::move(*c);
}

asio::awaitable<Auth<bool>> KeychainCredentialStore::remove() const {
  auto gone = co_await runtime::run_blocking(delete_job, backend_, account_);
  if (!gone) co_return std::unexpected(AuthErr::Store);
  co_return *gone;
}

asio::awaitable<Auth<void>> KeychainCredentialStore::save(const Credentials& c) const {
  std::string text = to_record(c);
  // This is the limit read applies, so a record that was written is not refused later for its
  // size.
  if (text.size() > RECORD_LIMIT) co_return std::unexpected(AuthErr::Store);
  auto set = co_await runtime::run_blocking(set_job, backend_, account_, std::move(text));
  if (!set) co_return std::unexpected(AuthErr::Store);
  co_return Auth<void>{};
}

asio::awaitable<util::AsyncMutex::Guard> KeychainCredentialStore::refresh_guard() const {
  static std::mutex mu;
  // Locks are found by account name, so separately made stores of one key meet at the same mutex.
  // Entries stay for the life of the process; dropping one while it is held would let a second
  // refresh start on a new mutex.
  static std::map<std::string, std::shared_ptr<util::AsyncMutex>, std::less<>> locks;
  std::shared_ptr<util::AsyncMutex> m;
  {
    std::lock_guard lock(mu);
    auto& slot = locks[account_];
    if (!slot) slot = std::make_shared<util::AsyncMutex>();
    m = slot;
  }
  // The map's own lock is released before this wait: a std::mutex held across a suspension would
  // block other threads and might be unlocked on the wrong one.
  co_return co_await m->lock();
}

}  // namespace tarn_engine::connectors::oauth
