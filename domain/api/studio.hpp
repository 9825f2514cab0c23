// Media studio records: a generation request as the interface submits it (and
// as `studio_jobs.request` keeps it, compact and in field order), the job the
// engine keeps for it, and the model catalog. Request records are read with
// undeclared keys refused; answer records are only written, every key present.
// The job state set travels in "studio_job_changed" and is the text of the
// `state` column. Quotes, media chunks and projects (scenes and a draft
// request) are here too.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class StudioKind : std::uint8_t { image, video };
TARN_JSON_ENUM(StudioKind, "image", "video");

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

// "studio.submit", "studio.quote"; `id` is the client's generation id.
struct StudioRequest {
  std::string id;
  StudioKind kind = StudioKind::image;
  std::string model;
  std::string prompt;
  std::optional<std::string> aspect;
  std::optional<std::string> resolution;
  std::optional<std::uint32_t> duration;
  bool audio = false;
  bool operator==(const StudioRequest&) const = default;
};
TARN_JSON_RECORD(StudioRequest, TARN_FIELD(id), TARN_FIELD(kind), TARN_FIELD(model), TARN_FIELD(prompt),
                 TARN_FIELD(aspect).optional(), TARN_FIELD(resolution).optional(),
                 TARN_FIELD(duration).optional(), TARN_FIELD(audio));

// One stored generation; times and size as decimal text.
struct StudioJob {
  StudioRequest request;
  StudioJobState state = StudioJobState::queued;
  std::string notice;
  std::string created_at_unix_ms;
  std::string updated_at_unix_ms;
  std::optional<std::string> media_type;
  std::string bytes;
  bool operator==(const StudioJob&) const = default;
};
TARN_JSON_RECORD(StudioJob, TARN_FIELD(request), TARN_FIELD(state), TARN_FIELD(notice),
                 TARN_FIELD(created_at_unix_ms), TARN_FIELD(updated_at_unix_ms), TARN_FIELD(media_type),
                 TARN_FIELD(bytes));

// "studio.cancel"
struct StudioJobRef {
  std::string id;
};
TARN_JSON_RECORD(StudioJobRef, TARN_FIELD(id));

struct StudioSubmitResponse {
  StudioJob job;
  bool created = false;
};
TARN_JSON_RECORD(StudioSubmitResponse, TARN_FIELD(job), TARN_FIELD(created));

// One model of the catalog, with what it takes and whether it can be used now.
struct StudioModel {
  std::string id;
  std::string name;
  StudioKind kind = StudioKind::image;
  bool available = false;
  std::optional<std::string> unavailable_reason;
  std::vector<std::string> aspects;
  std::vector<std::string> resolutions;
  std::vector<std::uint32_t> durations;
  bool audio = false;
  bool operator==(const StudioModel&) const = default;
};
TARN_JSON_RECORD(StudioModel, TARN_FIELD(id), TARN_FIELD(name), TARN_FIELD(kind), TARN_FIELD(available),
                 TARN_FIELD(unavailable_reason).optional(), TARN_FIELD(aspects), TARN_FIELD(resolutions),
                 TARN_FIELD(durations), TARN_FIELD(audio));

// "studio.catalog": `live` when merged with the router's live lists.
struct StudioCatalog {
  std::vector<StudioModel> models;
  bool live = false;
  std::optional<std::string> note;
  bool operator==(const StudioCatalog&) const = default;
};
TARN_JSON_RECORD(StudioCatalog, TARN_FIELD(models), TARN_FIELD(live), TARN_FIELD(note).optional());

// "studio.quote": no estimate where the live pricing does not settle the cost.
struct StudioQuote {
  std::optional<double> estimated_usd;
  std::string note;
  bool operator==(const StudioQuote&) const = default;
};
TARN_JSON_RECORD(StudioQuote, TARN_FIELD(estimated_usd).optional(), TARN_FIELD(note));

// "studio.asset": a chunk of a finished generation's media from a decimal offset.
struct StudioAssetRequest {
  std::string id;
  std::string offset;
};
TARN_JSON_RECORD(StudioAssetRequest, TARN_FIELD(id), TARN_FIELD(offset));

struct StudioAssetChunk {
  std::string data_base64;
  std::string offset;
  std::string total;
  std::string media_type;
  bool operator==(const StudioAssetChunk&) const = default;
};
TARN_JSON_RECORD(StudioAssetChunk, TARN_FIELD(data_base64), TARN_FIELD(offset), TARN_FIELD(total),
                 TARN_FIELD(media_type));

// A clip of a project: a video output cut between two trims, in seconds.
struct StudioScene {
  std::string id;
  std::string name;
  std::optional<std::string> job_id;
  std::string prompt;
  std::uint32_t duration = 0;
  double trim_in = 0;
  std::optional<double> trim_out;
  bool operator==(const StudioScene&) const = default;
};
TARN_JSON_RECORD(StudioScene, TARN_FIELD(id), TARN_FIELD(name), TARN_FIELD(job_id).optional(),
                 TARN_FIELD(prompt), TARN_FIELD(duration), TARN_FIELD(trim_in),
                 TARN_FIELD(trim_out).optional());

// A studio project: the params and answer of a save and, compact in field
// order, the stored document. `revision` is the one the client last saw.
struct StudioProject {
  std::string id;
  std::string name;
  std::uint32_t revision = 0;
  std::vector<std::string> job_ids;
  std::vector<StudioScene> scenes;
  std::optional<StudioRequest> draft;
  std::string updated_at_ms;
  bool operator==(const StudioProject&) const = default;
};
TARN_JSON_RECORD(StudioProject, TARN_FIELD(id), TARN_FIELD(name), TARN_FIELD(revision), TARN_FIELD(job_ids),
                 TARN_FIELD(scenes), TARN_FIELD(draft).optional(), TARN_FIELD(updated_at_ms));

}  // namespace tarn_domain::api
