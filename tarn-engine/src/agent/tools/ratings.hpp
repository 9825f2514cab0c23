// Where the person's ratings of a run's answers are kept: one `meta` row per
// rated conversation item, keyed "answer_rating:{task}:{seq}", its value the
// rating's compact text. `Ratings::rate_answer` writes them; the transcript
// reads a task's ratings back with `read`.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/ratings.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::storage {
class Storage;
}

namespace tarn_engine::agent::ratings {

// "answer_rating:" + the task id + ":": every key of the task begins with it.
std::string prefix(std::string_view task_id);
// The prefix followed by seq in decimal.
std::string key(std::string_view task_id, std::uint32_t seq);

// The task's stored ratings that still read, in ascending seq. Unreadable
// values are left out without a trace; only a database failure fails.
boost::asio::awaitable<Result<std::vector<tarn_domain::api::AnswerRating>>> read(
    const storage::Storage& storage, std::string task_id);

}  // namespace tarn_engine::agent::ratings

namespace tarn_engine::agent {

class Ratings {
 public:
  explicit Ratings(Engine& engine) : engine_(engine) {}

  // A task's stored ratings that still read, in ascending seq.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::AnswerRating>>> answer_ratings(
      std::string task_id);
  // "agent.rate": stores, replaces or (without a verdict) clears the rating
  // of one assistant answer.
  boost::asio::awaitable<Result<tarn_domain::api::AgentRateResponse>> rate_answer(
      tarn_domain::api::AgentRateRequest request);

 private:
  Engine& engine_;
};

}  // namespace tarn_engine::agent
