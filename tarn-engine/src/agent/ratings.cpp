#include "tarn-engine/src/agent/ratings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tarn-engine/src/agent/runs.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/storage/storage.hpp"

namespace tarn_engine::agent::ratings {

namespace api = tarn_domain::api;

std::string prefix(std::string_view task_id) { return fmt::format("answer_rating:{}:", task_id); }

std::string key(std::string_view task_id, std::uint32_t seq) {
  return fmt::format("answer_rating:{}:{}", task_id, seq);
}

boost::asio::awaitable<Result<std::vector<api::AnswerRating>>> read(const storage::Storage& storage,
                                                                    std::string task_id) {
  // The range [prefix, prefix with its final ':' raised to ';') holds exactly
  // the keys that begin with the prefix: "a1" never sees the keys of "a12",
  // which sort below "answer_rating:a1:".
  std::string low = prefix(task_id);
  std::string high = low;
  high.back() = ';';
  auto select = [low = std::move(low), high = std::move(high)](storage::Connection& c) {
    return c.query_column<std::string>("SELECT value FROM meta WHERE key >= ? AND key < ?", low, high);
  };
  auto values_r = co_await storage.read(std::move(select));
  auto values = CO_TRY(std::move(values_r));
  std::vector<api::AnswerRating> out;
  out.reserve(values.size());
  for (const auto& text : values) {
    auto rating = tarn_domain::json::from_text<api::AnswerRating>(text);
    if (rating) out.push_back(std::move(*rating));
  }
  // Keys sort as text ("…:10" before "…:2"); the list goes by number.
  std::stable_sort(out.begin(), out.end(),
                   [](const api::AnswerRating& a, const api::AnswerRating& b) { return a.seq < b.seq; });
  co_return out;
}

}  // namespace tarn_engine::agent::ratings

namespace tarn_engine::agent {

boost::asio::awaitable<Result<std::vector<tarn_domain::api::AnswerRating>>> Runs::answer_ratings(
    std::string task_id) {
  return ratings::read(engine_.storage(), std::move(task_id));
}

}  // namespace tarn_engine::agent
