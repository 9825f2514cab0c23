// The sign-in of one remote MCP endpoint: the engine's own error of every
// OAuth step (AuthErr), the failure kinds of the OAuth component and their
// classification, and the token store that keeps one endpoint's credentials
// as one JSON record in the credential backend.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn-engine/src/util/async_mutex.hpp"

namespace tarn_engine::credentials {
class CredentialBackend;
}

namespace tarn_engine::connectors::oauth {

enum class AuthErr : std::uint8_t {
  Endpoint = 0,
  NoAuthorizationSupport = 1,
  RegistrationRejected = 2,
  AuthorizationFailed = 3,
  Canceled = 4,
  Timeout = 5,
  ReauthorizationRequired = 6,
  Store = 7,
  Transport = 8,
};

// What the person is shown.
std::string_view message(AuthErr e);
// The variant's name.
std::string_view name(AuthErr e);

// How a step of the OAuth component failed; `classify` words it.
enum class Failure : std::uint8_t {
  AuthorizationRequired,
  AuthorizationFailed,
  TokenExchangeFailed,
  TokenRefreshFailed,
  TokenRefreshRejected,
  CredentialStore,
  Http,
  OAuthErrorAnswer,
  Metadata,
  PkceNotSupported,
  Url,
  NoAuthorizationSupport,
  Internal,
  InvalidTokenType,
  TokenExpired,
  InvalidScope,
  ClientRegistrationFailed,
};

// A failure of the component, or an AuthErr decided where it happened (a
// guard refusal, an oversized answer).
struct Fault {
  Failure kind = Failure::Internal;
  std::optional<AuthErr> decided;
};

AuthErr classify(Fault f);
inline AuthErr classify(Failure f) { return classify(Fault{f, std::nullopt}); }

template <class T>
using Auth = std::expected<T, AuthErr>;

inline constexpr std::size_t RECORD_LIMIT = 65'536;
// A token is used only while more than this many seconds of it are left.
inline constexpr std::int64_t REFRESH_AHEAD = 300;

// One endpoint's sign-in as stored. `token_response` keeps the server's
// answer with its members in their stored order. `endpoint` (the MCP
// endpoint without its query) and `token_endpoint` bind the tokens to where
// they were issued; a record written before they were kept has neither, and
// its tokens go nowhere.
struct Credentials {
  std::string client_id;
  std::optional<nlohmann::ordered_json> token_response;
  std::vector<std::string> granted_scopes;
  std::optional<std::int64_t> token_received_at;
  std::optional<std::string> issuer;
  std::optional<std::string> endpoint;
  std::optional<std::string> token_endpoint;
};

// The record's JSON text, without spaces; the binding members only when set.
std::string to_record(const Credentials& c);
// None when the text is not such a record. The five members of an older
// record read as one without its binding.
std::optional<Credentials> from_record(std::string_view text);

// The access token while more than 300 seconds of it are left at `now`
// (seconds since the epoch; none when the clock reads before it), or when
// its lifetime is unknown.
std::optional<std::string> usable_token(const Credentials& c, std::optional<std::int64_t> now);
std::optional<std::string> usable_token(const Credentials& c);
// Whether its lifetime is known to be over.
bool expired(const Credentials& c, std::optional<std::int64_t> now);
bool expired(const Credentials& c);

// The token store of one sign-in key. Copies address the same entry and share
// the backend. Backend calls run on the blocking pool.
class KeychainCredentialStore {
 public:
  // None when the key is not 1-64 of "a"-"z", "0"-"9" and "-".
  static std::optional<KeychainCredentialStore> make(const credentials::CredentialBackend& backend,
                                                     std::string_view key);

  const std::string& account() const { return account_; }
  KeychainCredentialStore clone() const { return *this; }

  // The record; none when there is no entry. An entry over 65,536 bytes or
  // not a record is a store failure and stays where it is.
  boost::asio::awaitable<Auth<std::optional<Credentials>>> read() const;
  // True when an entry was removed.
  boost::asio::awaitable<Auth<bool>> remove() const;
  // Replaces the entry; a record over 65,536 bytes is refused unwritten.
  boost::asio::awaitable<Auth<void>> save(const Credentials& c) const;
  // Held while refreshing: one refresh per account in the whole process.
  boost::asio::awaitable<util::AsyncMutex::Guard> refresh_guard() const;

 private:
  KeychainCredentialStore(std::shared_ptr<const credentials::CredentialBackend> backend, std::string account)
      : backend_(std::move(backend)), account_(std::move(account)) {}
  std::shared_ptr<const credentials::CredentialBackend> backend_;
  std::string account_;
};

// Whether `key` may name a token store.
bool valid_key(std::string_view key);

}  // namespace tarn_engine::connectors::oauth
