/*
 * Keeps the hook and the target behind the pause points. rearm and set_pause_hook change them
 * under mu and then refresh the armed flag, which decides whether pause_point calls pass at all.
 * pass copies the target under the lock but waits after releasing it, so other threads can still
 * pass their points.
 */
#include "tarn-engine/src/util/pause.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "tarn-engine/src/runtime/log.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"

namespace tarn_engine::util {

namespace {

struct Target {
  bool armed = false;
  std::string point;  // "*" for any
  long nth = 1;
  std::string until;  // the file that lets the pass go on; none: it never does
};

Target from_knob() {
  Target out;
  const auto v = test_knob("TARN_TEST_PAUSE_AT");
  if (!v || v->empty()) return out;
  const std::string& text = *v;
  out.armed = true;
  // The last colon splits, so "a:b:3" means the third pass of "a:b".
  if (auto colon = text.rfind(':'); colon != std::string::npos) {
    out.point = text.substr(0, colon);
    out.nth = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  } else {
    out.point = text;
  }
  if (const auto until = test_knob("TARN_TEST_PAUSE_UNTIL")) out.until = *until;
  return out;
}

std::atomic<long> passes{0};
std::mutex mu;  // guards hook and target
std::function<void(std::string_view)> hook;
Target target;

void update_armed() {
  pause_detail::armed.store(static_cast<bool>(hook) || target.armed, std::memory_order_relaxed);
}

}  // namespace

std::atomic<bool> pause_detail::armed{false};

void pause_detail::rearm() {
  std::lock_guard lock(mu);
  target = from_knob();
  update_armed();
}

void set_pause_hook(std::function<void(std::string_view)> h) {
  std::lock_guard lock(mu);
  hook = std::move(h);
  update_armed();
}

void pause_detail::pass(std::string_view point) {
  Target t;
  {
    std::lock_guard lock(mu);
    // Runs with mu held, so a hook must not reach a pause point or change the hook itself: the
    // mutex is not recursive.
    if (hook) hook(point);
    t = target;
  }
  if (!t.armed) return;
  if (t.point != "*" && t.point != point) return;
  // Only passes that match the point are counted. The test is for equality, so one pass stops and
  // later ones run on.
  if (passes.fetch_add(1, std::memory_order_relaxed) + 1 != t.nth) return;
  log_line("paused at " + std::string(point));
  // pause returns after a handled signal, hence the loop.
  if (t.until.empty())
    for (;;) ::pause();
  std::error_code ec;
  while (!std::filesystem::exists(t.until, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace tarn_engine::util
