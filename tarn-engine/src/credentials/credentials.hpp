// The credentials subsystem: the credential backend chosen at start-up, the
// secret cache in front of it with its lookup and change locks, the
// credential requests and model access. Reached as engine.credentials().
#pragma once
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "tarn-engine/src/credentials/backend.hpp"
#include "tarn-engine/src/util/async_mutex.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_domain::api {
struct CredentialStatus;
}

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::provider {
class Client;
}

namespace tarn_engine::credentials {

class Probe;
class SecretCache;
struct ModelAccessGrant;

class Credentials {
 public:
  Credentials(Engine& engine, CredentialBackend backend);
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials();

  const CredentialBackend& backend() const { return backend_; }

  // --- lookups (engine_secrets.cpp)
  // One lookup: from the secret cache, else one store read on the blocking
  // pool (a found secret is cached). Lookups run one at a time, across all
  // provider ids. Never fails: store trouble comes back as a state. The id
  // must already be valid.
  boost::asio::awaitable<Probe> probe(std::string provider_id, bool want_secret);
  // The stored secret of a provider id: NOT_FOUND "no key stored for {}", or
  // the store's locked or unavailable error for "reading the key".
  boost::asio::awaitable<Result<std::string>> read_secret(std::string provider_id);
  // The cache side of a successful set and delete of a secret.
  void cache_secret(const std::string& provider_id, std::string secret);
  void forget_secret(const std::string& provider_id);

  // --- requests (engine_credentials.cpp)
  // Whether a key is stored: a lookup's state. Fails only on an invalid id.
  boost::asio::awaitable<Result<tarn_domain::api::CredentialStatus>> credential_status(
      std::string provider_id);
  // Stores the trimmed secret, then the cache, then the `credentials` row and
  // a credentials_changed event. Sets and deletes run one at a time, so the
  // store, the cache and the table end with the same request's value.
  boost::asio::awaitable<Result<tarn_domain::api::CredentialStatus>> set_credential(std::string provider_id,
                                                                                    std::string secret);
  // Removes the secret (none stored is fine), the cache entry and the row,
  // with a credentials_changed event; answers missing.
  boost::asio::awaitable<Result<tarn_domain::api::CredentialStatus>> delete_credential(
      std::string provider_id);

  // --- model access (model_access.cpp)
  // The provider client and secret for a piece of model work: the person's
  // own OpenRouter key or the cloud gateway, as the `models` preference and
  // what is set up decide.
  boost::asio::awaitable<Result<ModelAccessGrant>> model_access();
  // The secret for the next request of that work: the own key unchanged, or a
  // fresh cloud token.
  boost::asio::awaitable<Result<std::string>> model_key(std::string secret, bool cloud);
  // A client of the provider base URL setting; PROVIDER_FAILED when refused.
  Result<provider::Client> provider_client() const;

 private:
  Engine& engine_;
  CredentialBackend backend_;
  // Provider id to secret; shared with the blocking jobs that fill and change it.
  std::shared_ptr<SecretCache> secret_cache_;
  // Taken by every secret lookup for its whole length, store read included, so
  // concurrent lookups of an uncached id cost one store read.
  util::AsyncMutex credential_read_lock_;
  // Taken by set and delete across their store call and cache change, until
  // their table transaction has begun: the store, the cache and the table then
  // change in one order.
  util::AsyncMutex credential_write_lock_;
};

}  // namespace tarn_engine::credentials
