// The end of a long sandbox command's output, as the checks, the command
// tools and a run's settlement show it: the last 12,288 bytes, led by a line
// saying how many earlier bytes were left out.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "domain/api/operations.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

inline constexpr std::size_t OUTPUT_TAIL_BYTES = 12'288;

// `total_bytes` is the operation's output size as decimal text; text that is
// no non-negative number counts as 0. Errors of the output read pass through.
boost::asio::awaitable<Result<tarn_domain::api::OperationOutputResponse>> output_tail(
    Engine& engine, std::string operation_id, std::string total_bytes);

}  // namespace tarn_engine::agent
