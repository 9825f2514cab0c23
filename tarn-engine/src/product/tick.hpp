// What the product worker's passes share inside this module: a sampled
// trigger's result, the test holds, and the small readings of a row.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "domain/api/automations.hpp"
#include "tarn-engine/src/automation_triggers/triggers.hpp"
#include "tarn-engine/src/product/product.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/util/result.hpp"
#include "tarn-engine/src/util/test_hold.hpp"

namespace tarn_engine::product {

// A trigger observed before the product lock was taken, with the definition it was
// observed for.
struct Product::Sampled {
  nlohmann::json spec;
  Result<automation_triggers::Observation> result;
};

// A due time as stored text; one that does not read is never due.
inline std::int64_t due_of(std::string_view next_at_ms) {
  return automation_triggers::read_signed(next_at_ms).value_or(std::numeric_limits<std::int64_t>::max());
}

// The database itself failed (busy or unavailable): not the fault of the
// row that was being handled.
inline bool database_failure(const error::EngineError& e) {
  return e.code == error::ErrorCode::Busy || e.code == error::ErrorCode::StorageUnavailable;
}

// The test holds of the queue and the automation pass.
using util::hold_for_file;

}  // namespace tarn_engine::product
