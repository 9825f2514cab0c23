// lend_blocking: a blocking job over objects the caller lends it, for a pass
// over memory too long for the engine thread (hashing a file tree, comparing
// two) on objects the caller keeps. Each is moved into the job, which owns it
// while it runs, and moved back once the job has ended: nothing on the
// caller's thread can see or change it half-way. The caller waits for that
// end even when cancelled (the cancellation then reaches it at its next
// wait), so what it lent always comes back. Not for waits on the outside
// world, which must stop at a cancellation. free_on_pool gives such objects
// up on the pool.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/runtime/shield.hpp"

namespace tarn_engine::runtime {

namespace detail {

template <class Held, class... Lent, std::size_t... I>
void give_back(Held& held, std::index_sequence<I...>, Lent&... lent) {
  ((lent = std::move(std::get<I>(held))), ...);
}

}  // namespace detail

// Runs `fn(lent...)` on the blocking pool, `fn` a captureless lambda or a
// function taking each lent object by reference (const for a read). Its
// result is a value; an exception from it is rethrown here, after the
// objects are back.
template <class F, class... Lent>
auto lend_blocking(F fn, Lent&... lent) -> boost::asio::awaitable<std::invoke_result_t<F&, Lent&...>> {
  using R = std::invoke_result_t<F&, Lent&...>;
  static_assert(!std::is_void_v<R>, "lend_blocking needs a value: return bool");
  static_assert(std::is_default_constructible_v<R>, "the wait to the end (co_spawn) needs a default result");
  static_assert(sizeof...(Lent) > 0, "nothing lent: use run_blocking");
  static_assert((!std::is_const_v<Lent> && ...), "what is lent is moved out and back: it cannot be const");
  detail::check_job<F>();
  using Held = std::tuple<Lent...>;
  auto held = std::make_shared<Held>(std::move(lent)...);
  auto job = [](const std::shared_ptr<Held>& held, F& fn) { return std::apply(fn, *held); };
  std::optional<R> out;
  std::exception_ptr failure;
  try {
    // Named: GCC 12 destroys a temporary inside co_await twice.
    auto running = util::run_to_end(run_blocking(job, held, std::move(fn)));
    out.emplace(co_await std::move(running));
  } catch (...) {
    failure = std::current_exception();
  }
  // The job has ended: its copy of `held` only waits to be released.
  detail::give_back(*held, std::index_sequence_for<Lent...>{}, lent...);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*out);
}

// Frees `values` on the blocking pool: giving back the buffers of a large
// file tree is a pass over all of them too.
template <class... T>
void free_on_pool(T... values) {
  auto held = std::make_shared<std::tuple<T...>>(std::move(values)...);
  boost::asio::post(blocking_pool(), [held = std::move(held)]() mutable { held.reset(); });
}

// Gives `values` up on the blocking pool when the scope holding this ends,
// however it ends: for state too large to free on the engine thread.
template <class... T>
class FreedOnPool {
 public:
  explicit FreedOnPool(T&... values) : values_(values...) {}
  FreedOnPool(const FreedOnPool&) = delete;
  FreedOnPool& operator=(const FreedOnPool&) = delete;
  ~FreedOnPool() {
    std::apply([](T&... v) { free_on_pool(std::move(v)...); }, values_);
  }

 private:
  std::tuple<T&...> values_;
};

// Text shared by owners that let it go in no set order (a model request's
// body, held by its call and by its transfer): whichever lets it go last, a
// large one is freed on the blocking pool, since returning tens of megabytes
// to the system holds a thread for milliseconds.
inline constexpr std::size_t SHARED_TEXT_FREED_ON_POOL_FROM = std::size_t{1} << 20;
inline std::shared_ptr<const std::string> shared_text(std::string text) {
  return std::shared_ptr<const std::string>(new std::string(std::move(text)), [](const std::string* s) {
    if (s->size() >= SHARED_TEXT_FREED_ON_POOL_FROM)
      free_on_pool(std::unique_ptr<const std::string>(s));
    else
      delete s;
  });
}

}  // namespace tarn_engine::runtime
