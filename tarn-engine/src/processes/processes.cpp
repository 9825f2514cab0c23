// GCC 12 misreads the coroutine frame allocator (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarn-engine/src/processes/processes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tarn_engine::processes {

namespace {

using error::EngineError;
using error::ErrorCode;
using error::RetryClass;

constexpr std::size_t MAX_COMMAND_BYTES = 65'536;

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

boost::asio::awaitable<Result<Report>> process_start(Engine& /*engine*/, std::string /*task_id*/,
                                                     std::string command,
                                                     std::optional<permissions::SandboxPolicy> /*policy*/,
                                                     std::uint32_t /*yield_seconds*/) {
  if (blank(command) || command.size() > MAX_COMMAND_BYTES)
    co_return std::unexpected(EngineError::invalid("command must be 1..=65536 bytes"));
  co_return std::unexpected(EngineError(ErrorCode::SandboxUnavailable, RetryClass::USER_ACTION,
                                        "background processes are not available in this engine yet"));
}

boost::asio::awaitable<Result<Report>> process_read(Engine& /*engine*/, std::string /*task_id*/,
                                                    std::string process_id, std::uint32_t /*wait_seconds*/) {
  co_return std::unexpected(
      EngineError::invalid(fmt::format("no background process {}; start_process returns the ids", process_id)));
}

boost::asio::awaitable<Result<std::string>> process_stop(Engine& /*engine*/, std::string /*task_id*/,
                                                         std::string process_id) {
  co_return std::unexpected(EngineError::invalid(fmt::format("no background process {}", process_id)));
}

}  // namespace tarn_engine::processes
