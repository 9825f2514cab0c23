// Media studio records. Only the job state set is declared so far; it travels
// in "studio_job_changed" and is the text of the `state` column of `studio_jobs`.
#pragma once
#include <cstdint>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class StudioJobState : std::uint8_t {
  queued,
  submitting,
  generating,
  completed,
  failed,
  reconcile,
  timed_out,
  cancelled
};
TARN_JSON_ENUM(StudioJobState, "queued", "submitting", "generating", "completed", "failed", "reconcile",
               "timed_out", "cancelled");

}  // namespace tarn_domain::api
