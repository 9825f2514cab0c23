// Closing a model call's receipt: the outcome and the provider's receipt data
// on its `model_calls` row, its spend reservation settled, its tokens and cost
// added to the run's totals and the run's refreshed information announced, all
// in one write transaction. Closing a closed receipt again changes nothing.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

namespace usage {
// What one call adds to the run's totals.
struct CallUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cached_input_tokens = 0;
  std::int64_t cache_write_tokens = 0;
  double cost_usd = 0.0;
  bool complete = false;
  bool operator==(const CallUsage&) const = default;
};
// Counts only from JSON integers 0..2^63-1, the cost only from a finite
// number not below 0; complete when the three main members all passed.
CallUsage read(const std::optional<nlohmann::json>& usage, bool refused);
}  // namespace usage

struct CallReceipt {
  std::string task_id;
  std::string call_id;
  std::string outcome;  // "OK", "CANCELLED", "ERROR: {}"
  std::optional<std::string> model_reported;
  std::optional<std::string> generation_id;
  std::optional<std::string> finish_reason;
  std::optional<nlohmann::json> usage;
  std::optional<std::string> cost;
  bool refused = false;
};

boost::asio::awaitable<Result<void>> finish_model_call(Engine& engine, CallReceipt receipt);
// The same statements as a row of the turn's batch, committed with the rows
// that follow it (a receipt closed already is left as it is).
BatchJob finish_model_call_later(CallReceipt receipt);

}  // namespace tarn_engine::agent
