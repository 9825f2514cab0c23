#include "tarn-engine/src/util/pause.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace tarn_engine::util {

namespace {

struct Target {
  bool armed = false;
  std::string point;  // "*" for any
  long nth = 1;
};

const Target& target() {
  static const Target t = [] {
    Target out;
    const char* v = std::getenv("TARN_TEST_PAUSE_AT");
    if (!v || !*v) return out;
    std::string text(v);
    out.armed = true;
    if (auto colon = text.rfind(':'); colon != std::string::npos) {
      out.point = text.substr(0, colon);
      out.nth = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    } else {
      out.point = text;
    }
    return out;
  }();
  return t;
}

std::atomic<long> passes{0};
std::mutex hook_mu;
std::function<void(std::string_view)> hook;

}  // namespace

std::atomic<bool> pause_detail::armed{target().armed};

void set_pause_hook(std::function<void(std::string_view)> h) {
  std::lock_guard lock(hook_mu);
  hook = std::move(h);
  pause_detail::armed.store(static_cast<bool>(hook) || target().armed, std::memory_order_relaxed);
}

void pause_detail::pass(std::string_view point) {
  {
    std::lock_guard lock(hook_mu);
    if (hook) hook(point);
  }
  const Target& t = target();
  if (!t.armed) return;
  if (t.point != "*" && t.point != point) return;
  if (passes.fetch_add(1, std::memory_order_relaxed) + 1 != t.nth) return;
  std::fprintf(stderr, "[tarn-core] paused at %.*s\n", static_cast<int>(point.size()), point.data());
  std::fflush(stderr);
  for (;;) ::pause();
}

}  // namespace tarn_engine::util
