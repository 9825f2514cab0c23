// Preferences: one versioned record in row 1 of `preferences`, changed only by
// repeat-safe updates under an optimistic version check. Reached as
// engine.preference_store().
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_domain::api {
struct PreferencesState;
struct PreferencesUpdateRequest;
}  // namespace tarn_domain::api

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::preferences {

class PreferenceStore {
 public:
  explicit PreferenceStore(Engine& engine) : engine_(engine) {}
  PreferenceStore(const PreferenceStore&) = delete;
  PreferenceStore& operator=(const PreferenceStore&) = delete;

  boost::asio::awaitable<Result<tarn_domain::api::PreferencesState>> preferences();
  // `raw` is the request body as received: the command ledger's digest is taken over it.
  boost::asio::awaitable<Result<tarn_domain::api::PreferencesState>> update_preferences(
      tarn_domain::api::PreferencesUpdateRequest request, nlohmann::json raw);

 private:
  Engine& engine_;
};

}  // namespace tarn_engine::preferences
