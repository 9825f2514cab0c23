// The intent classifier shadow: asks the classifier service about a run's
// request in the background and records its verdict beside the baseline's in
// jev_signals. Nothing reads the verdict during the run. Reached as engine.jev().
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::jev {

// Each network step of a classifier call waits at most this long.
inline constexpr std::chrono::milliseconds JEV_TIMEOUT{5'000};

class Shadow {
 public:
  explicit Shadow(Engine& engine);
  Shadow(const Shadow&) = delete;
  Shadow& operator=(const Shadow&) = delete;

  // Starts the call and returns at once; the engine's stop abandons it without a row.
  void jev_shadow(std::string task_id, std::string user_request);
  // Points the classifier at another endpoint (tests: a loopback server).
  void use_jev_url(std::string url, std::chrono::milliseconds timeout = JEV_TIMEOUT);

 private:
  static boost::asio::awaitable<void> jev_shadow_task(std::shared_ptr<Engine> engine, std::string task_id,
                                                      std::string user_request);
  boost::asio::awaitable<void> jev_shadow_call(std::string task_id, std::string user_request);

  Engine& engine_;
  // "jev lock": the classifier's endpoint and time-out, held only to copy them.
  std::mutex jev_mu_;
  std::string jev_url_;
  std::chrono::milliseconds jev_timeout_ = JEV_TIMEOUT;
};

}  // namespace tarn_engine::jev
