// parse / to_value: the conversions between request and response bodies and
// the records of tarn_domain::api. A refused body is INVALID_REQUEST, NEVER,
// with "invalid {method} body: ..." and no details.
#pragma once
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "domain/json/record.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_desktop_core {

// The body is taken by value and consumed whether or not it reads.
template <class T>
tarn_engine::Result<T> parse(std::string_view method, nlohmann::json body) {
  using tarn_engine::error::EngineError;
  // A body in array form is refused here even where the record could read one.
  if (!body.is_object())
    return std::unexpected(EngineError::invalid(fmt::format("invalid {} body: expected an object", method)));
  auto record = tarn_domain::json::from_value<T>(body);
  body = nullptr;
  if (!record)
    return std::unexpected(
        EngineError::invalid(fmt::format("invalid {} body: {}", method, record.error().message)));
  return std::move(*record);
}

template <class T>
nlohmann::json to_value(const T& record) {
  return tarn_domain::json::to_value(record);
}

}  // namespace tarn_desktop_core
