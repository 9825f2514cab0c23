// The records of "core.ping", which the dispatcher answers itself.
#pragma once
#include <string>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

struct PingRequest {
  std::string nonce;
};
TARN_JSON_RECORD(PingRequest, TARN_FIELD(nonce));

struct PingResponse {
  std::string nonce;
  // Milliseconds since the Unix epoch, in decimal.
  std::string core_time_unix_ms;
};
TARN_JSON_RECORD(PingResponse, TARN_FIELD(nonce), TARN_FIELD(core_time_unix_ms));

}  // namespace tarn_domain::api
