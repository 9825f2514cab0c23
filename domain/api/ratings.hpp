// The person's ratings of a run's answers: the stored rating (compact text in
// a `meta` row, all five keys always written), the "agent.rate" request and
// its answer. Every record here refuses undeclared keys.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class AnswerVerdict : std::uint8_t { good, bad };
TARN_JSON_ENUM(AnswerVerdict, "good", "bad");

// `seq` is the rated conversation item's; `rated_at_ms` decimal text, never a
// number. An absent `reasons` or `note` reads empty; null is refused.
struct AnswerRating {
  std::uint32_t seq = 0;
  AnswerVerdict verdict = AnswerVerdict::good;
  std::vector<std::string> reasons;
  std::string note;
  std::string rated_at_ms;

  bool operator==(const AnswerRating&) const = default;
};
TARN_JSON_RECORD(AnswerRating, TARN_FIELD(seq), TARN_FIELD(verdict), TARN_FIELD(reasons).defaulted(),
                 TARN_FIELD(note).defaulted(), TARN_FIELD(rated_at_ms));

// The parameters of "agent.rate"; no verdict asks for the stored rating to go.
struct AgentRateRequest {
  std::string task_id;
  std::uint32_t seq = 0;
  std::optional<AnswerVerdict> verdict;
  std::vector<std::string> reasons;
  std::string note;

  bool operator==(const AgentRateRequest&) const = default;
};
TARN_JSON_RECORD(AgentRateRequest, TARN_FIELD(task_id), TARN_FIELD(seq),
                 TARN_FIELD(verdict).optional().defaulted(), TARN_FIELD(reasons).defaulted(),
                 TARN_FIELD(note).defaulted());

// The rating as stored, or null when it was removed.
struct AgentRateResponse {
  std::optional<AnswerRating> rating;

  bool operator==(const AgentRateResponse&) const = default;
};
TARN_JSON_RECORD(AgentRateResponse, TARN_FIELD(rating).optional());

}  // namespace tarn_domain::api
