// The statements that open and settle a model call's receipt and, for a task
// with a spend budget, its reservation. All statements of an opening run in one
// write transaction ("BEGIN IMMEDIATE", Storage::start_model_call), so two
// calls of a task cannot both reserve the last of its budget; a failure rolls
// the whole opening back.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::storage {
class Connection;
class Storage;
class Transaction;
}  // namespace tarn_engine::storage

namespace tarn_engine::spend {

// The statements of an opening, on a connection inside a write transaction.
Result<void> open_call(storage::Connection& c, std::string_view task_id, std::string_view call_id,
                       std::uint32_t turn, std::string_view model, std::optional<std::int64_t> maximum_micros,
                       std::int64_t now_ms);

// The statements of a settlement, on the closing transaction's connection.
Result<void> settle_on(storage::Connection& c, std::string_view task_id, std::string_view call_id,
                       const std::optional<std::string>& cost, bool refused);

// Settles the call's reservation inside the caller's open write transaction.
boost::asio::awaitable<Result<void>> settle(storage::Transaction& tx, std::string task_id,
                                            std::string call_id, std::optional<std::string> cost,
                                            bool refused);

}  // namespace tarn_engine::spend
