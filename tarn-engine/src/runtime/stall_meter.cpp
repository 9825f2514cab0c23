#include "tarn-engine/src/runtime/stall_meter.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <map>
#include <utility>

namespace tarn_engine::runtime {

namespace {

// How long the calling thread has waited, runnable, for a CPU since it began
// (the second figure of its schedstat); zero where the kernel does not say.
StallMeter::Clock::duration waited_for_cpu(int schedstat) {
  using Clock = StallMeter::Clock;
  if (schedstat < 0) return {};
  char text[96];
  const ssize_t n = ::pread(schedstat, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  const char* end = text + n;
  const char* p = std::find(static_cast<const char*>(text), end, ' ');
  std::uint64_t ns = 0;
  if (p == end || std::from_chars(p + 1, end, ns).ec != std::errc()) return {};
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
}

}  // namespace

struct StallMeter::State {
  State(boost::asio::any_io_executor ex, Clock::duration p) : timer(std::move(ex)), period(p) {}
  ~State() {
    if (schedstat >= 0) ::close(schedstat);
  }
  boost::asio::steady_timer timer;
  Clock::duration period;
  bool running = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::string> active;
  // Work that ended since the last wake: the handler that held the thread may
  // have been the last step of a request.
  std::vector<std::string> ended;
  Stall longest;
  // The engine thread's own schedstat, and its wait for a CPU when last armed.
  int schedstat = -1;
  Clock::duration waited_at_arm{};

  void wake(Clock::duration late) {
    if (late > longest.length) {
      std::vector<std::string> names = std::move(ended);
      for (const auto& [id, name] : active) names.push_back(name);
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      longest = Stall{.length = late, .during = std::move(names)};
    }
    ended.clear();
  }
};

StallMeter::StallMeter(boost::asio::any_io_executor ex, Clock::duration period)
    : state_(std::make_shared<State>(std::move(ex), period)) {}

StallMeter::~StallMeter() { stop(); }

void StallMeter::start() {
  if (state_->running) return;
  state_->running = true;
  // Opened here, on the thread the timer's handlers run on: its own figures.
  if (state_->schedstat < 0) state_->schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  arm(state_);
}

void StallMeter::stop() {
  state_->running = false;
  state_->timer.cancel();
}

void StallMeter::arm(const std::shared_ptr<State>& state) {
  // Due a period after this wake, not after the last due time: one long stall
  // is one late wake, not a burst of catch-up wakes.
  const auto due = Clock::now() + state->period;
  state->waited_at_arm = waited_for_cpu(state->schedstat);
  state->timer.expires_at(due);
  state->timer.async_wait([state, due](const boost::system::error_code& ec) {
    if (ec || !state->running) return;
    // Time the thread stood ready while other processes had every CPU is the
    // machine's load, not a handler keeping the thread: it is left out.
    const Clock::duration late = Clock::now() - due;
    const Clock::duration waited = waited_for_cpu(state->schedstat) - state->waited_at_arm;
    state->wake(std::max(late - std::max(waited, Clock::duration{}), Clock::duration{}));
    arm(state);
  });
}

StallMeter::Activity StallMeter::begin(std::string name) {
  const std::uint64_t id = ++state_->next_id;
  state_->active.emplace(id, std::move(name));
  return Activity(state_, id);
}

StallMeter::Activity::Activity(Activity&& other) noexcept
    : state_(std::exchange(other.state_, {})), id_(std::exchange(other.id_, 0)) {}

StallMeter::Activity& StallMeter::Activity::operator=(Activity&& other) noexcept {
  if (this != &other) {
    Activity gone(std::move(*this));
    state_ = std::exchange(other.state_, {});
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

StallMeter::Activity::~Activity() {
  auto state = state_.lock();
  if (!state) return;
  auto it = state->active.find(id_);
  if (it == state->active.end()) return;
  if (state->running) state->ended.push_back(std::move(it->second));
  state->active.erase(it);
}

StallMeter::Stall StallMeter::longest() const { return state_->longest; }

std::string describe(const StallMeter::Stall& stall) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stall.length).count();
  if (stall.during.empty()) return fmt::format("{} ms (during no request)", ms);
  return fmt::format("{} ms (during {})", ms, fmt::join(stall.during, ", "));
}

}  // namespace tarn_engine::runtime
