// The engine thread stays free while a task's large workspace is captured:
// the archive's reading, the comparison with the snapshot and the stored
// contents all run elsewhere, so work posted to the engine runs promptly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/unit/docker/operation_fixture.hpp"

namespace engine_thread_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// From its own thread, posts a job to the engine's context every 5 ms and
// keeps how late each one ran.
class Probe {
 public:
  explicit Probe(asio::io_context& io) : io_(io), thread_([this] { loop(); }) {}
  ~Probe() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Every delay seen; the jobs still queued when the probe stopped count as
  // late by as long as they have waited so far.
  std::vector<Clock::duration> delays() {
    std::lock_guard lock(mu_);
    std::vector<Clock::duration> out = delays_;
    for (const auto& posted : pending_) out.push_back(Clock::now() - posted.second);
    return out;
  }

 private:
  void loop() {
    for (std::uint64_t n = 0; !stopping_; ++n) {
      const auto posted = Clock::now();
      {
        std::lock_guard lock(mu_);
        pending_.emplace_back(n, posted);
      }
      asio::post(io_, [this, n, posted] {
        std::lock_guard lock(mu_);
        delays_.push_back(Clock::now() - posted);
        std::erase_if(pending_, [n](const auto& p) { return p.first == n; });
      });
      std::this_thread::sleep_for(5ms);
    }
  }

  asio::io_context& io_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<Clock::duration> delays_;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> pending_;
  std::thread thread_;
};

class EngineThread : public tarn_test::OperationTest {};

// Runs alone (its test program is serial): with other tests beside it, the
// machine's own load shows as the engine's delay.
TEST_F(EngineThread, PostedWorkRunsPromptlyDuringALargeCapture) {
  const std::string task = ready_task();
  // 100 MB of incompressible bytes in the task's workspace.
  auto filled = run_op(request(task, "head -c 104857600 /dev/urandom > big.bin && sync"));
  ASSERT_TRUE(filled) << filled.error().message;
  ASSERT_EQ(filled->exit_code, 0) << output_of(filled->operation_id);

  std::vector<Clock::duration> delays;
  {
    Probe probe(io_);
    auto captured = run(engine_->tasks().capture_task(task, "large"));
    probe.stop();
    // Let the jobs posted last run before they are counted.
    io_.restart();
    io_.poll();
    ASSERT_TRUE(captured) << captured.error().message;
    delays = probe.delays();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM candidate_files WHERE path = 'big.bin'"), 1);
  ASSERT_GT(delays.size(), 10u);
  const auto worst = *std::max_element(delays.begin(), delays.end());
  EXPECT_LT(worst, 50ms) << "a posted job waited "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms of "
                         << delays.size();
}

}  // namespace
}  // namespace engine_thread_test
