// parse / to_value: the conversions between request and response bodies and
// the records of tarn_domain::api. A refused body is INVALID_REQUEST, NEVER,
// with "invalid {method} body: ..." and no details.
#pragma once
#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "domain/json/record.hpp"
#include "domain/json/weight.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/runtime/request_root.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/util/result.hpp"
#include "tarn-engine/src/util/test_hold.hpp"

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

// Bodies and answers past this weight (domain/json/weight.hpp: about 4,000
// nodes of a tree, or a megabyte of text) are read, written and freed on the
// blocking pool: each of those costs time in proportion to the value, and the
// engine thread must not wait on a client's or an operation's size.
inline constexpr std::size_t LARGE_VALUE_BYTES = 64 * 1024;

template <class T>
bool large_value(const T& v) {
  return tarn_domain::json::heavier_than(v, LARGE_VALUE_BYTES);
}

// Gives up a body that was not read: a large one on the pool.
inline void discard(nlohmann::json body) {
  if (large_value(body)) tarn_engine::runtime::free_on_pool(std::move(body));
}

// parse, on the blocking pool when the body is large; with `keep`, a copy of
// the body as received comes back beside the record (for the command
// ledger's digest), null otherwise.
template <class T>
boost::asio::awaitable<tarn_engine::Result<std::pair<T, nlohmann::json>>> parse_large(std::string_view method,
                                                                                      nlohmann::json body,
                                                                                      bool keep = false) {
  auto job = [](std::string& method, nlohmann::json& body,
                bool keep) -> tarn_engine::Result<std::pair<T, nlohmann::json>> {
    nlohmann::json kept;
    if (keep) kept = body;
    auto record = parse<T>(method, std::move(body));
    if (!record) return std::unexpected(std::move(record).error());
    return std::pair<T, nlohmann::json>(std::move(*record), std::move(kept));
  };
  if (!large_value(body)) {
    std::string name(method);
    co_return job(name, body, keep);
  }
  auto parsing = tarn_engine::runtime::run_blocking(job, std::string(method), std::move(body), keep);
  co_return co_await std::move(parsing);
}

// to_value, on the blocking pool for a large record, which is then freed
// there. The record is an operation's answer: the operation has ended, so a
// cancel no longer changes it. Its caller says so first, in its own frame
// (runtime::operation_returned), since awaiting this in a cancelled chain would throw.
template <class T>
boost::asio::awaitable<nlohmann::json> value_of(T record) {
  if (!large_value(record)) co_return to_value(record);
  // A test hook: the answer waits here until the file it names exists.
  co_await tarn_engine::util::hold_for_file("TARN_TEST_ANSWER_HOLD", "answer holding");
  auto job = [](T& record) {
    const T held = std::move(record);
    return to_value(held);
  };
  auto making = tarn_engine::runtime::run_blocking(job, std::move(record));
  co_return co_await std::move(making);
}

}  // namespace tarn_desktop_core
