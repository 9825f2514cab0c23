// SocketWaits: what the HTTP client has under way for one of curl's sockets,
// per direction. A direction curl wants is served by exactly one of two
// things: an Asio readiness wait ("awaited"), or an action posted because a
// poll found the socket ready at once ("posted"). The two are kept apart, so
// that the end of one never clears the other: a wanted direction with
// neither under way would never be served again, and its transfer would
// stall for good.
//
// The client's socket callbacks drive it:
//   curl's socket callback:  want(what curl wants); then arm
//   arm:                     dirs = to_poll(); poll them; armed(dirs, ready?)
//                            -> post one action for `posted`, or start one wait per `awaited` direction
//   a posted action:         posted_ran(its dirs); act; arm
//   a wait's completion:     if (wait_ended(dir, aborted)) act; arm
#pragma once
#include <cstdint>

namespace tarn_engine::http::detail {

class SocketWaits {
 public:
  static constexpr int In = 1;   // same bits as CURL_POLL_IN
  static constexpr int Out = 2;  // and CURL_POLL_OUT

  struct Plan {
    int posted = 0;   // directions served by one posted action
    int awaited = 0;  // directions that get a wait each
  };

  void want(int dirs) { want_ = dirs & (In | Out); }
  bool wants(int dir) const { return (want_ & dir) != 0; }

  // The wanted directions with nothing under way: what arm must poll.
  int to_poll() const { return want_ & ~awaited_ & ~posted_; }

  // After polling `dirs`: when the socket was ready, one action is posted
  // for all of them (it acts and arms again, which polls whatever is still
  // wanted); otherwise each gets its own wait.
  Plan armed(int dirs, bool ready) {
    dirs &= to_poll();
    if (ready) {
      posted_ |= dirs;
      return {dirs, 0};
    }
    awaited_ |= dirs;
    return {0, dirs};
  }

  void posted_ran(int dirs) { posted_ &= ~dirs; }

  // A wait for `dir` completed; true when curl is to be told (the wait was
  // not aborted and curl still wants that direction).
  bool wait_ended(int dir, bool aborted) {
    awaited_ &= ~dir;
    return !aborted && wants(dir);
  }

  bool awaiting(int dir) const { return (awaited_ & dir) != 0; }
  bool posting(int dir) const { return (posted_ & dir) != 0; }
  // A wanted direction with nothing under way (never so once arm has run).
  bool stalled() const { return to_poll() != 0; }

 private:
  int want_ = 0;
  int awaited_ = 0;
  int posted_ = 0;
};

}  // namespace tarn_engine::http::detail
