// The credentials subsystem's secret lookups: probe, read_secret and the
// cache hooks of set and delete.
#include <fmt/format.h>

#include <utility>

#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/credentials/lock_share.hpp"
#include "tarn-engine/src/credentials/secret_cache.hpp"
#include "tarn-engine/src/credentials/secrets.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"

namespace tarn_engine::credentials {

namespace asio = boost::asio;

asio::awaitable<Probe> Credentials::probe(std::string provider_id, bool want_secret) {
  // Held to the end on every path; a cancelled lookup's store read keeps a
  // share of it until that read has ended.
  auto locked = co_await credential_read_lock_.lock();
  auto guard = std::make_shared<util::AsyncMutex::Guard>(std::move(locked));

  auto cached = secret_cache_->find(provider_id);
  if (cached.secret)
    co_return want_secret ? Probe::secret(std::move(*cached.secret)) : Probe::state(CredentialState::stored);
  if (!backend_.available()) co_return Probe::state(CredentialState::unavailable);

  // The cache is filled in the job itself: a found secret is kept even when
  // this caller stops waiting, unless a set or delete came in meanwhile.
  auto read = [](auto& store, auto& cache, auto& id, auto& seen,
                 auto& /*the lock, held while the job runs*/) {
    auto got = store_read(std::move(store), id);
    if (got) cache->fill(id, *got, seen);
    return got;
  };
  auto got = co_await runtime::run_blocking(read, backend_.store(), secret_cache_, provider_id,
                                            cached.generation, LockShare(engine_.executor(), guard));
  // Only a found secret is remembered: a missing or locked answer is asked
  // again next time, so unlocking the keychain and retrying works.
  if (!got) co_return Probe::state(got.error());
  co_return want_secret ? Probe::secret(std::move(*got)) : Probe::state(CredentialState::stored);
}

asio::awaitable<Result<std::string>> Credentials::read_secret(std::string provider_id) {
  auto valid = validate_provider(provider_id);
  if (!valid) co_return std::unexpected(std::move(valid).error());
  auto probing = probe(provider_id, true);
  Probe outcome = co_await std::move(probing);
  if (std::string* secret = outcome.secret_text()) co_return std::move(*secret);
  const CredentialState state = outcome.state_value().value_or(CredentialState::unavailable);
  if (state == CredentialState::missing)
    co_return std::unexpected(
        error::EngineError::not_found(fmt::format("no key stored for {}", provider_id)));
  co_return std::unexpected(store_error(state, "reading the key"));
}

void Credentials::cache_secret(const std::string& provider_id, std::string secret) {
  secret_cache_->put(provider_id, std::move(secret));
}

void Credentials::forget_secret(const std::string& provider_id) { secret_cache_->erase(provider_id); }

}  // namespace tarn_engine::credentials
