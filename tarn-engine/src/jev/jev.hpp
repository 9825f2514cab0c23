// The intent classifier shadow's building blocks: the client of the outside judgement
// service (one JSON POST per call), its request body, the parsing of its
// verdict and the deterministic baseline it is compared with. The engine's
// shadow (Shadow::jev_shadow) puts them together and records the outcome.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarn-engine/src/http/client.hpp"

namespace tarn_engine::jev {

inline constexpr std::string_view user_agent = "Corvane/0.4.0";
// The provider id under which the service's key is stored.
inline constexpr std::string_view KEY_PROVIDER_ID = "velquin";

// The parsed verdict. Confidence and needs_run lie in 0..1 when present.
struct IntentSignal {
  std::string label;
  std::optional<double> confidence;
  std::optional<double> needs_run;
  std::string model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  bool operator==(const IntentSignal&) const = default;
};

class JevError {
 public:
  enum class Kind { Timeout, Http, Transport, Schema };

  static JevError timeout() { return JevError(Kind::Timeout, 0); }
  static JevError http(std::uint16_t status) { return JevError(Kind::Http, status); }
  static JevError transport() { return JevError(Kind::Transport, 0); }
  static JevError schema() { return JevError(Kind::Schema, 0); }

  Kind kind() const { return kind_; }
  std::uint16_t status() const { return status_; }
  // "TIMEOUT", "HTTP_{status}", "TRANSPORT" or "SCHEMA".
  std::string outcome() const;

 private:
  JevError(Kind k, std::uint16_t s) : kind_(k), status_(s) {}
  Kind kind_;
  std::uint16_t status_;
};

class JevClient {
 public:
  // Errors: "invalid JEV url", "the JEV url must use https" (plain http is
  // allowed only on the hosts "127.0.0.1" and "localhost"), or the HTTP
  // client's own construction failure.
  static std::expected<JevClient, std::string> create(boost::asio::any_io_executor executor, std::string url,
                                                      std::chrono::milliseconds timeout);

  const std::string& url() const { return url_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // One classification of `state` (the user's request, sent verbatim). Sending
  // and reading the answer are each bounded by the time-out.
  boost::asio::awaitable<std::expected<IntentSignal, JevError>> classify(std::string key,
                                                                         std::string state) const;

 private:
  JevClient(std::string url, std::chrono::milliseconds timeout, http::Client http)
      : url_(std::move(url)), timeout_(timeout), http_(std::move(http)) {}
  std::string url_;
  std::chrono::milliseconds timeout_;
  http::Client http_;
};

// The request body: compact JSON, members in ascending key order at every level.
std::string request_body(std::string_view state);

// The service's answer, or JevError::schema() when it is unusable.
std::expected<IntentSignal, JevError> parse_intent(std::string_view body);

// One of "bugfix", "feature", "refactor", "tests", "question", by fixed
// keyword rules over the lower-cased request.
std::string_view baseline_intent(std::string_view request);

}  // namespace tarn_engine::jev
