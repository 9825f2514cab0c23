// GCC 12 misreads Asio's coroutine-frame allocator as a mismatched new/delete
// pair once frames are inlined (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarn-desktop-core/src/index_methods.hpp"

#include <nlohmann/json.hpp>

#include "domain/api/index.hpp"
#include "tarn-desktop-core/src/params.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/index/index.hpp"

namespace tarn_desktop_core::index_methods {

using namespace tarn_domain::api;
using nlohmann::json;

// The three operations here take the same path: parse, await the index reached through the engine,
// unwrap, write as JSON. They differ in the request type and the index call.
Op index_status(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  auto request = CO_TRY(parse<IndexStatusRequest>(method, std::move(params)));
  auto op = engine.index().index_status(std::move(request));
  auto status_r = co_await std::move(op);
  auto status = CO_TRY(std::move(status_r));
  co_return to_value(status);
}

Op index_search(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  // Parsing comes before the index is touched, so parameters that do not fit the request type end
  // here with the parse error.
  auto request = CO_TRY(parse<IndexSearchRequest>(method, std::move(params)));
  auto op = engine.index().index_search(std::move(request));
  auto found_r = co_await std::move(op);
  auto found = CO_TRY(std::move(found_r));
  co_return to_value(found);
}

Op index_outline(Engine& engine, std::string_view method, json params, const CancellationToken&) {
  auto request = CO_TRY(parse<IndexOutlineRequest>(method, std::move(params)));
  auto op = engine.index().index_outline(std::move(request));
  // The awaitable is moved because it can be awaited only once; the Result it gives may hold an
  // error, which the next line returns unchanged instead of an outline.
  auto found_r = co_await std::move(op);
  auto found = CO_TRY(std::move(found_r));
  co_return to_value(found);
}

}  // namespace tarn_desktop_core::index_methods
