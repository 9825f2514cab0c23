// ProviderError: every failure of a call to the model provider, with its texts
// for the person, and the pure functions that turn a failed HTTP answer or a
// transport failure into one.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn_engine::http {
struct Error;
}

namespace tarn_engine::provider {

struct ProviderError {
  enum class Kind {
    Unauthorized,
    PaymentRequired,
    DailyLimit,
    ModelUnavailable,
    ModelMismatch,
    Retryable,
    Refused,
    Incomplete,
    Cancelled,
  };

  Kind kind = Kind::Refused;
  // The variant's one text; unused by ModelMismatch and Cancelled.
  std::string detail;
  // ModelMismatch only.
  std::string expected;
  std::string reported;

  static ProviderError unauthorized(std::string d) { return {Kind::Unauthorized, std::move(d)}; }
  static ProviderError payment_required(std::string d) { return {Kind::PaymentRequired, std::move(d)}; }
  static ProviderError daily_limit(std::string d) { return {Kind::DailyLimit, std::move(d)}; }
  static ProviderError model_unavailable(std::string d) { return {Kind::ModelUnavailable, std::move(d)}; }
  static ProviderError model_mismatch(std::string expected, std::string reported) {
    return {Kind::ModelMismatch, {}, std::move(expected), std::move(reported)};
  }
  static ProviderError retryable(std::string d) { return {Kind::Retryable, std::move(d)}; }
  static ProviderError refused(std::string d) { return {Kind::Refused, std::move(d)}; }
  static ProviderError incomplete(std::string d) { return {Kind::Incomplete, std::move(d)}; }
  static ProviderError cancelled() { return {Kind::Cancelled, {}}; }

  // The text shown to the person, e.g. "provider error: 400: bad request".
  std::string display() const;

  // A lost connection rather than an answer: Retryable or Incomplete whose
  // detail is exactly one of the transport or idle texts.
  bool connection_lost() const;

  bool operator==(const ProviderError&) const = default;
};

// A failed HTTP answer (status other than success) and its body.
ProviderError classify(std::uint16_t status, std::string_view body);

// The provider's message from an error body, at most 500 bytes (300 for a body
// that carries none).
std::string extract_message(std::string_view body);

// "timed out", "could not connect" or "connection error".
std::string transport(const http::Error& error);

}  // namespace tarn_engine::provider
