// The credential requests: credential_status, set_credential and
// delete_credential. A secret never reaches a message, a log line, an event
// or the database: the table keeps only where the secret lives.
#include <fmt/format.h>

#include <utility>

#include "domain/api/credentials.hpp"
#include "domain/api/events.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/credentials/lock_share.hpp"
#include "tarn-engine/src/credentials/secret_cache.hpp"
#include "tarn-engine/src/credentials/secrets.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/events/events.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::credentials {

namespace asio = boost::asio;
using tarn_domain::api::CredentialStatus;
using tarn_domain::api::Event;

namespace {

constexpr std::string_view UPSERT =
    "INSERT INTO credentials (provider_id, credential_ref, updated_at_ms) VALUES (?, ?, ?)\n"
    "             ON CONFLICT(provider_id) DO UPDATE SET credential_ref = excluded.credential_ref, "
    "updated_at_ms = excluded.updated_at_ms";

}  // namespace

Credentials::Credentials(Engine& engine, CredentialBackend backend)
    : engine_(engine), backend_(std::move(backend)), secret_cache_(std::make_shared<SecretCache>()) {}

Credentials::~Credentials() = default;

asio::awaitable<Result<CredentialStatus>> Credentials::credential_status(std::string provider_id) {
  CO_TRY(validate_provider(provider_id));
  auto probing = probe(provider_id, false);
  Probe outcome = co_await std::move(probing);
  // A probe that carries the secret means stored; the text goes no further.
  const CredentialState state = outcome.state_value().value_or(CredentialState::stored);
  co_return CredentialStatus{.provider_id = std::move(provider_id), .state = state};
}

asio::awaitable<Result<CredentialStatus>> Credentials::set_credential(std::string provider_id,
                                                                      std::string secret) {
  CO_TRY(validate_provider(provider_id));
  auto kept_r = checked_secret(secret);
  secret.clear();
  auto kept = CO_TRY(std::move(kept_r));
  if (!backend_.available())
    co_return std::unexpected(store_error(CredentialState::unavailable, "saving the key"));

  auto locked = co_await credential_write_lock_.lock();
  auto guard = std::make_shared<util::AsyncMutex::Guard>(std::move(locked));
  // Store and cache change in one job, so a caller that stops waiting cannot
  // leave the store holding one key and the cache another.
  auto write = [](auto& store, auto& cache, auto& id, auto& kept,
                  auto& /*the lock, held while the job runs*/) -> Result<void> {
    TRY(store_write(std::move(store), id, kept));
    cache->put(id, std::move(kept));
    return ok();
  };
  auto written = co_await runtime::run_blocking(write, backend_.store(), secret_cache_, provider_id,
                                                std::move(kept), LockShare(engine_.executor(), guard));
  CO_TRY(std::move(written));

  // Once BEGIN IMMEDIATE has taken the database's write lock, the next set or
  // delete can only write its row after this one commits or rolls back.
  auto tx_r = co_await engine_.storage().write_tx();
  guard.reset();
  auto tx = CO_TRY(std::move(tx_r));
  auto upsert = [](storage::Connection& c, auto& id, auto& ref) -> Result<void> {
    TRY(c.execute(UPSERT, id, ref, util::now_ms()));
    TRY(events::push(c, Event::CredentialsChanged{.provider_id = id, .state = CredentialState::stored}));
    return ok();
  };
  auto upserted = co_await tx.run(upsert, provider_id, fmt::format("{}/{}", service(), provider_id));
  CO_TRY(std::move(upserted));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  engine_.notify_events();

  auto status = credential_status(std::move(provider_id));
  co_return co_await std::move(status);
}

asio::awaitable<Result<CredentialStatus>> Credentials::delete_credential(std::string provider_id) {
  CO_TRY(validate_provider(provider_id));
  if (!backend_.available())
    co_return std::unexpected(store_error(CredentialState::unavailable, "deleting the key"));

  auto locked = co_await credential_write_lock_.lock();
  auto guard = std::make_shared<util::AsyncMutex::Guard>(std::move(locked));
  auto remove = [](auto& store, auto& cache, auto& id,
                   auto& /*the lock, held while the job runs*/) -> Result<void> {
    TRY(store_delete(std::move(store), id));
    cache->erase(id);
    return ok();
  };
  auto removed = co_await runtime::run_blocking(remove, backend_.store(), secret_cache_, provider_id,
                                                LockShare(engine_.executor(), guard));
  CO_TRY(std::move(removed));

  auto tx_r = co_await engine_.storage().write_tx();
  guard.reset();
  auto tx = CO_TRY(std::move(tx_r));
  auto drop = [](storage::Connection& c, auto& id) -> Result<void> {
    TRY(c.execute("DELETE FROM credentials WHERE provider_id = ?", id));
    TRY(events::push(c, Event::CredentialsChanged{.provider_id = id, .state = CredentialState::missing}));
    return ok();
  };
  auto dropped = co_await tx.run(drop, provider_id);
  CO_TRY(std::move(dropped));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  engine_.notify_events();
  co_return CredentialStatus{.provider_id = std::move(provider_id), .state = CredentialState::missing};
}

}  // namespace tarn_engine::credentials
