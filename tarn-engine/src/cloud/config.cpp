/*
 * Builds the cloud settings from environment variables and the model base address from the
 * gateway's; a bad value becomes an empty string, which configured() then reports as no cloud.
 */
#include "tarn-engine/src/cloud/config.hpp"

#include <cstdlib>
#include <string_view>

#include "domain/json/utf8.hpp"

namespace tarn_engine::cloud {

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  // getenv gives null for an unset variable, which must not reach the string constructor.
  if (value == nullptr || !tarn_domain::json::valid_utf8(value)) return {};
  return value;
}

std::string https_url(const char* name) {
  std::string value = variable(name);
  if (!value.starts_with("https://")) return {};
  while (value.ends_with('/')) value.pop_back();
  return value;
}

}  // namespace

CloudConfig CloudConfig::from_env() {
  return CloudConfig{.gateway_url = https_url("TARN_CLOUD_GATEWAY"),
                     .supabase_url = https_url("TARN_SUPABASE_URL"),
                     .supabase_anon_key = variable("TARN_SUPABASE_ANON_KEY")};
}

std::string gateway_model_base(const CloudConfig& config) {
  return config.gateway_url + "/openrouter/api/v1";
}

}  // namespace tarn_engine::cloud
