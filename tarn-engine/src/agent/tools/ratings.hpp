// Where the person's ratings of a run's answers are kept: one `meta` row per
// rated conversation item, keyed "answer_rating:{task}:{seq}", its value the
// rating's compact text. The rating operation writes them; the transcript
// reads a task's ratings back with `read`.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/ratings.hpp"
#include "tarn-engine/src/util/result.hpp"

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
