
/*
 * Works out where the last part of an output begins and reads one page from there, so the earlier
 * bytes are never fetched.
 */
#include "tarn-engine/src/agent/tools/output_tail.hpp"

#include <fmt/format.h>

#include <charconv>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/operations.hpp"

namespace tarn_engine::agent {

namespace {

std::uint64_t total_of(std::string_view text) {
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, n);
  // The whole text must be a number in range; "12x" gives 0, which makes the read start at the
  // beginning.
  if (ec != std::errc() || p != end || text.empty()) return 0;
  return n;
}

}  // namespace

boost::asio::awaitable<Result<tarn_domain::api::OperationOutputResponse>> output_tail(
    Engine& engine, std::string operation_id, std::string total_bytes) {
  const std::uint64_t total = total_of(total_bytes);
  // A total of 20,000 starts at 7,712; the comparison keeps the unsigned subtraction from wrapping
  // for shorter output.
  const std::uint64_t offset = total > OUTPUT_TAIL_BYTES ? total - OUTPUT_TAIL_BYTES : 0;
  auto read = co_await engine.operations().operation_output(std::move(operation_id), std::to_string(offset),
                                                            static_cast<std::uint32_t>(OUTPUT_TAIL_BYTES));
  auto page = CO_TRY(std::move(read));
  if (offset > 0) page.text = fmt::format("… [{} earlier bytes not shown]\n{}", offset, page.text);
  co_return page;
}

}  // namespace tarn_engine::agent
