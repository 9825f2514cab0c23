// wait_until: how a test waits for something another thread or process will
// do. It polls until the thing is seen, so a loaded machine only makes the
// test slower; the limit is there to end a test whose event never comes, not
// to time the code.
#pragma once
#include <chrono>
#include <thread>
#include <utility>

namespace tarn_test {

// Long enough that a busy two-core CI machine never reaches it while the
// awaited event is on its way.
inline constexpr std::chrono::milliseconds EVENT_LIMIT{60'000};

// Whether `seen()` held before `limit` passed; polled every `every`.
template <class Seen>
bool wait_until(Seen&& seen, std::chrono::milliseconds limit = EVENT_LIMIT,
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (seen()) return true;
    if (std::chrono::steady_clock::now() >= until) return seen();
    std::this_thread::sleep_for(every);
  }
}

}  // namespace tarn_test
