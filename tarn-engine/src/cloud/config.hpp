// CloudConfig: where the maker's cloud service lives (gateway, sign-in service
// and its public client key). Read from the environment once when the engine
// opens; no value is built in, so without the three settings there is no cloud.
#pragma once
#include <string>

namespace tarn_engine::cloud {

struct CloudConfig {
  std::string gateway_url;        // TARN_CLOUD_GATEWAY
  std::string supabase_url;       // TARN_SUPABASE_URL
  std::string supabase_anon_key;  // TARN_SUPABASE_ANON_KEY

  // The two URLs are kept only when they begin with "https://" (byte for
  // byte), with every trailing "/" removed; the key is taken as it is. Unset
  // or not valid UTF-8 counts as empty. Never fails.
  static CloudConfig from_env();

  // The cloud exists only when all three are set.
  bool configured() const {
    return !gateway_url.empty() && !supabase_url.empty() && !supabase_anon_key.empty();
  }

  bool operator==(const CloudConfig&) const = default;
};

// The base URL of model calls through the gateway: `gateway_url` + "/openrouter/api/v1".
std::string gateway_model_base(const CloudConfig& config);

}  // namespace tarn_engine::cloud
