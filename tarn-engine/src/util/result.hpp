// Result<T> and the one-line propagation helpers used everywhere in the engine.
//   auto x = TRY(f());     in a plain function returning Result<U>
//   auto r = co_await g(); auto x = CO_TRY(std::move(r));   in a coroutine
// Await into a named variable first: GCC 12 crashes on a co_await inside the
// macro, and destroys temporaries inside a co_await expression twice, so
// closures and aggregates passed to an awaited call are named before it too.
#pragma once
#include <expected>
#include <utility>

#include "tarn-engine/src/runtime/error.hpp"

namespace tarn_engine {

template <class T>
using Result = std::expected<T, error::EngineError>;

inline Result<void> ok() { return {}; }

}  // namespace tarn_engine

#define TRY(expr)                                                             \
  __extension__({                                                             \
    auto&& tarn_try_r_ = (expr);                                              \
    if (!tarn_try_r_) return std::unexpected(std::move(tarn_try_r_).error()); \
    std::move(tarn_try_r_).value();                                           \
  })

#define CO_TRY(expr)                                                             \
  __extension__({                                                                \
    auto&& tarn_try_r_ = (expr);                                                 \
    if (!tarn_try_r_) co_return std::unexpected(std::move(tarn_try_r_).error()); \
    std::move(tarn_try_r_).value();                                              \
  })
