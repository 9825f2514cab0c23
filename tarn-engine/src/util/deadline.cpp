#include "tarn-engine/src/util/deadline.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent {

namespace {
// About a hundred years: beyond it a deadline is never reached.
constexpr std::int64_t MAX_WAIT_MS = 100LL * 366 * 24 * 3600 * 1000;
}  // namespace

struct DeadlineCancel::State {
  State(boost::asio::any_io_executor executor, CancellationToken t) : token(std::move(t)), timer(executor) {}
  CancellationToken token;
  boost::asio::steady_timer timer;
  bool expired = false;
};

DeadlineCancel::DeadlineCancel(boost::asio::any_io_executor executor, const CancellationToken& parent,
                               std::optional<std::int64_t> deadline_ms)
    : state_(std::make_shared<State>(executor, parent.child())) {
  if (!deadline_ms) return;
  const std::int64_t left = *deadline_ms - util::now_ms();
  if (left < 0) {
    state_->expired = !state_->token.is_cancelled();
    state_->token.cancel();
    return;
  }
  // A research run's deadline is the end of time: a timer that far out would
  // overflow the clock and fire at once, so none is armed.
  if (left > MAX_WAIT_MS) return;
  // One millisecond past the deadline: the turn-start check stops a run only
  // once the clock is beyond it.
  state_->timer.expires_after(std::chrono::milliseconds(left + 1));
  state_->timer.async_wait([weak = std::weak_ptr<State>(state_)](const boost::system::error_code& ec) {
    if (ec) return;
    auto state = weak.lock();
    if (!state || state->token.is_cancelled()) return;
    state->expired = true;
    state->token.cancel();
  });
}

DeadlineCancel::~DeadlineCancel() { state_->timer.cancel(); }

const CancellationToken& DeadlineCancel::token() const { return state_->token; }

bool DeadlineCancel::expired() const { return state_->expired; }

}  // namespace tarn_engine::agent
