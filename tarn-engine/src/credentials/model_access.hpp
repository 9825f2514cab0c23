// What Credentials::model_access hands a piece of model work: a provider
// client bound to its base URL, the secret for its first request, and whether
// that secret is a cloud token (then Credentials::model_key renews it per
// request).
#pragma once
#include <string>

#include "tarn-engine/src/provider/client.hpp"

namespace tarn_engine::credentials {

struct ModelAccessGrant {
  provider::Client client;
  std::string secret;
  bool cloud = false;
};

}  // namespace tarn_engine::credentials
