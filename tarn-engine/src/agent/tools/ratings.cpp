/*
 * Keeps ratings as JSON text in `meta` rows whose keys carry the task id and the item's number.
 * `rate_answer` first checks that the run can be read and that the number belongs to an assistant
 * answer, then deletes or writes that one row; `read` collects a task's rows through a key range.
 * Both rely on the same key layout, so a change to it must reach `prefix`, `key` and the range
 * bounds together.
 */
#include "tarn-engine/src/agent/tools/ratings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent::ratings {

namespace api = tarn_domain::api;

std::string prefix(std::string_view task_id) { return fmt::format("answer_rating:{}:", task_id); }

// Writes the prefix out again instead of calling `prefix`; the two formats have to stay alike, or
// `read` no longer finds what was stored.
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
  auto select = [](storage::Connection& c, auto& low, auto& high) {
    return c.query_column<std::string>("SELECT value FROM meta WHERE key >= ? AND key < ?", low, high);
  };
  auto values_r = co_await storage.read(select, std::move(low), std::move(high));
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

boost::asio::awaitable<Result<std::vector<tarn_domain::api::AnswerRating>>> Ratings::answer_ratings(
    std::string task_id) {
  // Not a coroutine itself: it passes on the awaitable of `read`, which owns its task id by value
  // but holds the storage by reference, so the engine must outlive it.
  return ratings::read(engine_.storage(), std::move(task_id));
}

}  // namespace tarn_engine::agent

namespace tarn_engine::agent {
namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is two bytes and counts
// as 1. The limits on reasons and note are in these units, not in bytes.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

boost::asio::awaitable<Result<tarn_domain::api::AgentRateResponse>> Ratings::rate_answer(
    tarn_domain::api::AgentRateRequest request) {
  namespace api = tarn_domain::api;
  auto run_r = co_await engine_.agent_runs().records().agent_get(request.task_id);
  CO_TRY(std::move(run_r));
  auto select = [](storage::Connection& c, auto& task_id, auto& seq) {
    return c.query_optional<std::string>("SELECT item FROM conversation_items WHERE task_id = ? AND seq = ?",
                                         task_id, static_cast<std::int64_t>(seq));
  };
  auto item_r = co_await engine_.storage().read(select, request.task_id, request.seq);
  auto item = CO_TRY(std::move(item_r));
  bool answer = false;
  if (item) {
    const auto parsed = tarn_domain::json::from_text<api::ConversationItem>(*item);
    // A missing row, an item that does not parse and an item of another kind all end in the same
    // refusal.
    answer = parsed && std::holds_alternative<api::AssistantItem>(*parsed);
  }
  if (!answer)
    co_return std::unexpected(error::EngineError::invalid("only an answer of the turn can be rated"));
  std::string key = ratings::key(request.task_id, request.seq);

  // Clearing comes before the checks on reasons and note, so these are ignored without a verdict.
  // Deleting a row that is not there is no error, so clearing twice works.
  if (!request.verdict) {
    auto remove = [](storage::Connection& c, auto& key) -> Result<void> {
      TRY(c.execute("DELETE FROM meta WHERE key = ?", key));
      return ok();
    };
    auto removed = co_await engine_.storage().read(remove, std::move(key));
    CO_TRY(std::move(removed));
    co_return api::AgentRateResponse{};
  }

  std::vector<std::string> reasons;
  for (const auto& given : request.reasons) {
    const std::string_view r = provider::text::trim(given);
    // Blank and repeated reasons are passed over before the limits are tested, so they use up none
    // of the eight places.
    if (r.empty() || std::find(reasons.begin(), reasons.end(), r) != reasons.end()) continue;
    // The size is tested before the reason is added: eight different reasons are accepted, and a
    // ninth fails the whole request rather than being cut off.
    if (char_count(r) > 80 || reasons.size() >= 8)
      co_return std::unexpected(error::EngineError::invalid("too many or too long reasons"));
    reasons.emplace_back(r);
  }
  const std::string note(provider::text::trim(request.note));
  // Measured after trimming, so spaces around the note do not count towards the 2000.
  if (char_count(note) > 2000) co_return std::unexpected(error::EngineError::invalid("the note is too long"));

  api::AnswerRating rating{request.seq, *request.verdict, std::move(reasons), note,
                           std::to_string(util::now_ms())};
  auto stored = co_await engine_.storage().set_meta(std::move(key), tarn_domain::json::to_text(rating));
  CO_TRY(std::move(stored));
  // Reached only when the write succeeded, so the rating returned is the one that was stored.
  co_return api::AgentRateResponse{std::move(rating)};
}

}  // namespace tarn_engine::agent
