#include "tarn-engine/src/runtime/stall_meter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <utility>

namespace tarn_engine::runtime {

struct StallMeter::State {
  State(boost::asio::any_io_executor ex, Clock::duration p) : timer(std::move(ex)), period(p) {}
  boost::asio::steady_timer timer;
  Clock::duration period;
  bool running = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::string> active;
  // Work that ended since the last wake: the handler that held the thread may
  // have been the last step of a request.
  std::vector<std::string> ended;
  Stall longest;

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
  state->timer.expires_at(due);
  state->timer.async_wait([state, due](const boost::system::error_code& ec) {
    if (ec || !state->running) return;
    state->wake(Clock::now() - due);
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
