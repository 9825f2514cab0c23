// Inside the studio: a `studio_jobs` row as the methods and the worker read it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/api/studio.hpp"
#include "tarn-engine/src/storage/columns.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine::studio {

inline constexpr std::string_view UNREADABLE_REQUEST = "stored Studio request is unreadable";

// request, state, notice, created_at_ms, updated_at_ms, media_type, bytes
struct JobRow {
  std::string request;
  std::string state;
  std::string notice;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  std::optional<std::string> media_type;
  std::int64_t bytes = 0;
};
TARN_ROW(JobRow, request, state, notice, created_at_ms, updated_at_ms, media_type, bytes);

// CORRUPTION "stored Studio request is unreadable" when the text does not read.
Result<tarn_domain::api::StudioRequest> stored_request(std::string_view text);
std::optional<tarn_domain::api::StudioJobState> parse_state(std::string_view text);
Result<tarn_domain::api::StudioJob> job_from_row(const JobRow& row);

}  // namespace tarn_engine::studio
