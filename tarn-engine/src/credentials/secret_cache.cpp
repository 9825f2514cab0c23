/*
 * Answers secret lookups from a mutex-guarded map and turns away store reads that a set or delete
 * has overtaken.
 */
#include "tarn-engine/src/credentials/secret_cache.hpp"

#include <utility>

namespace tarn_engine::credentials {

SecretCache::Lookup SecretCache::find(std::string_view provider_id) const {
  std::lock_guard lock(mu_);
  Lookup out{.generation = generation_};
  if (auto it = map_.find(provider_id); it != map_.end()) out.secret = it->second;
  return out;
}

bool SecretCache::fill(const std::string& provider_id, std::string secret, std::uint64_t seen) {
  std::lock_guard lock(mu_);
  // One counter serves all ids: a read that saw 4 is refused once a put for even another id has
  // made it 5.
  if (seen != generation_) return false;
  map_.insert_or_assign(provider_id, std::move(secret));
  return true;
}

void SecretCache::put(const std::string& provider_id, std::string secret) {
  std::lock_guard lock(mu_);
  ++generation_;
  map_.insert_or_assign(provider_id, std::move(secret));
}

void SecretCache::erase(std::string_view provider_id) {
  std::lock_guard lock(mu_);
  // Moves on even when the map has no entry, since a read under way may still bring the deleted
  // secret.
  ++generation_;
  if (auto it = map_.find(provider_id); it != map_.end()) map_.erase(it);
}

}  // namespace tarn_engine::credentials
