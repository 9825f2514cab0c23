// The agent runs subsystem: the `agent_runs` rows of tasks, their restart
// recovery and what other subsystems tell a run (a candidate's fate, a
// touch). Reached as engine.agent_runs().
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "tarn-engine/src/util/result.hpp"

namespace tarn_domain::api {
struct AnswerRating;
}

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent {

class Runs {
 public:
  explicit Runs(Engine& engine) : engine_(engine) {}
  Runs(const Runs&) = delete;
  Runs& operator=(const Runs&) = delete;

  // Marks a task's run as updated and announces it.
  boost::asio::awaitable<Result<void>> touch_run(std::string task_id);
  // Settles the agent run that produced a candidate after it was applied
  // (true) or rejected (false); nothing when no run names it.
  boost::asio::awaitable<Result<void>> settle_agent_candidate(std::string candidate_id, bool applied);
  // A task's stored ratings that still read, in ascending seq (ratings.cpp).
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::AnswerRating>>> answer_ratings(std::string task_id);

  // Restart recovery, run by engine open: runs left RUNNING or VERIFYING
  // have their goals settled and become INTERRUPTED in one write transaction
  // (two would let a failed open settle the same goal twice), then active
  // goals on the newest run of each thread are paused.
  boost::asio::awaitable<Result<void>> interrupt_agent_runs();
  // Restart recovery: threads whose runs carry run_options.side_of are deleted.
  boost::asio::awaitable<Result<void>> discard_side_chats();

 private:
  Engine& engine_;
};

}  // namespace tarn_engine::agent
