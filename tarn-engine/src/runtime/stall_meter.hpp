// The stall meter: how long the engine's one thread went without running its
// other handlers. A timer asks to wake every period; how late it wakes, less
// the time the thread stood ready while every CPU was taken (the machine's
// load, not ours), is how long some handler kept the thread. The longest such
// wait is kept with the names of the work that was running then (the
// requests in flight, and those that ended since the previous wake), so a
// freeze can be traced to what caused it. The cost is one timer and one read
// of the thread's schedstat per period, and a map insert per request.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarn_engine::runtime {

class StallMeter {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  struct Stall {
    Clock::duration length{};
    // Sorted, each name once; empty when no named work was running.
    std::vector<std::string> during;
  };

  explicit StallMeter(boost::asio::any_io_executor ex,
                      Clock::duration period = std::chrono::milliseconds(10));
  ~StallMeter();
  StallMeter(const StallMeter&) = delete;
  StallMeter& operator=(const StallMeter&) = delete;

  // Arms the timer; until then nothing is measured.
  void start();
  // Cancels the timer; what was measured stays readable.
  void stop();

  // Named work that runs on the meter's thread until the Activity is
  // destroyed. It may outlive the meter.
  class Activity {
   public:
    Activity() = default;
    Activity(Activity&& other) noexcept;
    Activity& operator=(Activity&& other) noexcept;
    ~Activity();

   private:
    friend class StallMeter;
    Activity(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  Activity begin(std::string name);

  Stall longest() const;

 private:
  static void arm(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// "N ms (during a, b)", or "(during no request)" when nothing named ran.
std::string describe(const StallMeter::Stall& stall);

}  // namespace tarn_engine::runtime
