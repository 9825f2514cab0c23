// SecretCache: provider id to secret, filled by store reads and replaced or
// emptied by sets and deletes. Thread-safe (one plain mutex, held for one map
// operation, never across a wait): the blocking jobs of set and delete change
// it right after their store call, so a caller that stops waiting cannot leave
// the store and the cache apart.
//
// A store read can finish after a set or delete of the same id changed the
// cache; its older answer must not go back in. Every set and delete moves a
// generation on, and a read fills the cache only when the generation it saw
// before reading is still current.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_engine::credentials {

class SecretCache {
 public:
  struct Lookup {
    std::optional<std::string> secret;
    std::uint64_t generation = 0;  // hand it to fill() after a store read
  };

  Lookup find(std::string_view provider_id) const;
  // Keeps a store read's secret unless a set or delete ran since `seen`.
  // True when kept.
  bool fill(const std::string& provider_id, std::string secret, std::uint64_t seen);
  // A set: inserts or replaces.
  void put(const std::string& provider_id, std::string secret);
  // A delete: removes the entry if there is one.
  void erase(std::string_view provider_id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> map_;
  std::uint64_t generation_ = 0;
};

}  // namespace tarn_engine::credentials
