/*
 * Turns failed HTTP answers and transport failures into provider errors and readable texts.
 * classify joins the status with the text from extract_message and picks the kind from the status,
 * asking daily_limit first for a 429. The fixed strings of transport are also what connection_lost
 * compares against, so the two must change together.
 */
#include "tarn-engine/src/provider/error.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "domain/json/value.hpp"
#include "tarn-engine/src/http/error.hpp"
#include "tarn-engine/src/provider/cost.hpp"
#include "tarn-engine/src/provider/text.hpp"

namespace tarn_engine::provider {

std::string ProviderError::display() const {
  switch (kind) {
    case Kind::Unauthorized:
      return fmt::format("the provider refused the API key ({})", detail);
    case Kind::PaymentRequired:
      return fmt::format("the provider cannot fund this request ({})", detail);
    case Kind::DailyLimit:
      return fmt::format("daily model limit reached: {}", detail);
    case Kind::ModelUnavailable:
      return fmt::format("model unavailable: {}", detail);
    case Kind::ModelMismatch:
      return fmt::format("the provider answered with {} instead of {}", reported, expected);
    case Kind::Retryable:
      return fmt::format("provider temporarily unavailable: {}", detail);
    case Kind::Refused:
      return fmt::format("provider error: {}", detail);
    case Kind::Incomplete:
      return fmt::format("the model response was incomplete: {}", detail);
    case Kind::Cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumeration, since each case returns.
  return {};
}

bool ProviderError::connection_lost() const {
  if (kind != Kind::Retryable && kind != Kind::Incomplete) return false;
  // Whole texts are compared, so details made by classify never match: they begin with the status,
  // as in `408: timed out`.
  return detail == "timed out" || detail == "could not connect" || detail == "connection error" ||
         detail == "no data from the provider for too long";
}

ProviderError classify(std::uint16_t status, std::string_view body) {
  std::string combined = fmt::format("{}: {}", status, extract_message(body));
  // Must precede the general 429 case below, which would otherwise report an exhausted daily limit
  // as retryable.
  if (status == 429 && daily_limit(body, combined)) return ProviderError::daily_limit(std::move(combined));
  if (status == 401 || status == 403) return ProviderError::unauthorized(std::move(combined));
  if (status == 402) return ProviderError::payment_required(std::move(combined));
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
    return ProviderError::retryable(std::move(combined));
  }
  return ProviderError::refused(std::move(combined));
}

std::string extract_message(std::string_view body) {
  const auto parsed = tarn_domain::json::read_value(body);
  // Both pointers lead into `parsed`, which must stay alive until the result is built.
  const nlohmann::json* message = nullptr;
  const nlohmann::json* error = nullptr;
  if (parsed && parsed->is_object()) {
    const nlohmann::json& value = *parsed;
    if (auto e = value.find("error"); e != value.end() && e->is_object()) {
      // Kept even when its own message is missing or not a string, so its metadata can still be
      // added to a top-level message.
      error = &*e;
      if (auto m = e->find("message"); m != e->end() && m->is_string()) message = &*m;
    }
    if (message == nullptr) {
      if (auto m = value.find("message"); m != value.end() && m->is_string()) message = &*m;
    }
  }
  // Also the path for a body that is not a JSON object.
  if (message == nullptr) return text::shorten(body, 300);

  std::string raw;
  if (error != nullptr) {
    if (auto md = error->find("metadata"); md != error->end() && md->is_object()) {
      if (auto r = md->find("raw"); r != md->end() && !r->is_null()) {
        // A value that is not a string is written as compact JSON. The replace handler substitutes
        // invalid UTF-8, where the default one would throw.
        raw = r->is_string() ? r->get<std::string>()
                             : r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
    }
  }
  const std::string_view trimmed = text::trim(raw);
  std::string result = message->get<std::string>();
  // Message `Bad request` with raw text `too long` gives `Bad request (too long)`; blank raw text
  // adds nothing.
  if (!trimmed.empty()) result = fmt::format("{} ({})", result, trimmed);
  return text::shorten(result, 500);
}

std::string transport(const http::Error& error) {
  switch (error.kind) {
    case http::ErrorKind::Timeout:
      return "timed out";
    case http::ErrorKind::Connect:
      return "could not connect";
    default:
      return "connection error";
  }
}

}  // namespace tarn_engine::provider
