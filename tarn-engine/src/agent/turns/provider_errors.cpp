/*
 * Turns a failed provider call into the engine's error, computes the jittered wait before a retry,
 * and marks which failures call_model records as refused on the attempt's receipt.
 */
#include "tarn-engine/src/agent/turns/provider_errors.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>

namespace tarn_engine::agent {

using error::EngineError;
using error::ErrorCode;
using error::RetryClass;
using provider::ProviderError;

EngineError provider_error(ProviderError failure) {
  using K = ProviderError::Kind;
  // The retry class follows the kinds call_model's transient() accepts: just Retryable and
  // Incomplete map to AFTER_BACKOFF.
  switch (failure.kind) {
    case K::Unauthorized:
    case K::PaymentRequired:
    case K::Refused:
      return EngineError(ErrorCode::ProviderFailed, RetryClass::USER_ACTION, failure.display());
    case K::DailyLimit:
      return EngineError(ErrorCode::LimitExceeded, RetryClass::USER_ACTION, failure.display());
    case K::ModelUnavailable:
    case K::ModelMismatch:
      return EngineError(ErrorCode::ModelUnavailable, RetryClass::USER_ACTION, failure.display());
    case K::Retryable:
    case K::Incomplete:
      return EngineError(ErrorCode::ProviderFailed, RetryClass::AFTER_BACKOFF, failure.display());
    case K::Cancelled:
      return EngineError::cancelled();
  }
  // Reached when kind holds a value that no case names.
  return EngineError(ErrorCode::ProviderFailed, RetryClass::USER_ACTION, failure.display());
}

std::chrono::nanoseconds retry_pause(std::uint32_t retry,
                                     const std::function<std::optional<std::uint32_t>()>& random) {
  // Retry 0 counts as 1, and the cap of 6 keeps the shift small for large counts.
  const std::uint32_t exponent = std::min<std::uint32_t>(retry > 0 ? retry - 1 : 0, 6);
  const double base = 2.0 * static_cast<double>(1u << exponent);
  const std::uint32_t r = random().value_or(0);
  // The factor runs from 0.9 to 1.1. Retry 3 has base 8, so it waits 7.2 to 8.8 seconds; without a
  // random number, 7.2.
  const double factor = 0.9 + static_cast<double>(r % 2001) / 10'000.0;
  // Capped after the jitter: from retry 7 the wait is exactly 60 seconds.
  const double seconds = std::min(base * factor, 60.0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

std::chrono::nanoseconds retry_pause(std::uint32_t retry) {
  return retry_pause(retry, []() -> std::optional<std::uint32_t> {
    std::uint32_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return std::nullopt;
    return r;
  });
}

bool refused_outright(const provider::ProviderError& e) {
  using K = provider::ProviderError::Kind;
  return e.kind == K::Unauthorized || e.kind == K::PaymentRequired || e.kind == K::DailyLimit ||
         e.kind == K::ModelUnavailable;
}

}  // namespace tarn_engine::agent
