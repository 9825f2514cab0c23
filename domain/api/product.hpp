// Records of a run's outputs: the artifacts the interface lists, opens and
// reads in chunks, a run's deliverables and the chat search over them.
// Request records are only read (undeclared keys refused; the array form holds
// every field), answer records only written, every field always present.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

// The one-field request of methods that name a product record by its id.
struct ProductIdRequest {
  std::string id;
};
TARN_JSON_RECORD(ProductIdRequest, TARN_FIELD(id));

// One row of `artifacts` without its digest; size and time as decimal text.
struct ArtifactInfo {
  std::string id;
  std::optional<std::string> task_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> workspace_id;
  std::string name;
  std::string path;
  std::string media_type;
  std::string size;
  std::string status;
  std::string created_at_ms;
  std::string source;
  bool operator==(const ArtifactInfo&) const = default;
};
TARN_JSON_RECORD(ArtifactInfo, TARN_FIELD(id), TARN_FIELD(task_id), TARN_FIELD(thread_id),
                 TARN_FIELD(workspace_id), TARN_FIELD(name), TARN_FIELD(path), TARN_FIELD(media_type),
                 TARN_FIELD(size), TARN_FIELD(status), TARN_FIELD(created_at_ms), TARN_FIELD(source));

struct ArtifactListRequest {
  std::optional<std::uint32_t> offset;
  std::optional<std::string> task_id;
  std::optional<std::string> query;
  std::optional<std::uint32_t> limit;
};
TARN_JSON_RECORD(ArtifactListRequest, TARN_FIELD(offset).optional(), TARN_FIELD(task_id).optional(),
                 TARN_FIELD(query).optional(), TARN_FIELD(limit).optional());

// `offset` is decimal text, checked by the read itself.
struct ArtifactReadRequest {
  std::string id;
  std::optional<std::string> offset;
};
TARN_JSON_RECORD(ArtifactReadRequest, TARN_FIELD(id), TARN_FIELD(offset).optional());

struct ArtifactChunk {
  std::string data_base64;
  std::string next_offset;
  bool done = false;
  std::string media_type;
  std::string size;
};
TARN_JSON_RECORD(ArtifactChunk, TARN_FIELD(data_base64), TARN_FIELD(next_offset), TARN_FIELD(done),
                 TARN_FIELD(media_type), TARN_FIELD(size));

// "chat.search": the words, and at most how many hits (40 when absent, never
// more than 100).
struct ChatSearchRequest {
  std::string query;
  std::optional<std::uint32_t> limit;
};
TARN_JSON_RECORD(ChatSearchRequest, TARN_FIELD(query), TARN_FIELD(limit).optional());

// One search entry that matched: a run's title, one of its messages, or one of
// its outputs (`artifact_id`); `seq` names the message's conversation item.
struct ChatSearchHit {
  std::string id;
  std::optional<std::string> task_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> artifact_id;
  std::optional<std::uint32_t> seq;
  std::string title;
  std::string excerpt;
  bool operator==(const ChatSearchHit&) const = default;
};
TARN_JSON_RECORD(ChatSearchHit, TARN_FIELD(id), TARN_FIELD(task_id), TARN_FIELD(thread_id),
                 TARN_FIELD(workspace_id), TARN_FIELD(artifact_id), TARN_FIELD(seq), TARN_FIELD(title),
                 TARN_FIELD(excerpt));

struct RunDeliverables {
  std::vector<ArtifactInfo> outputs;
  std::vector<std::string> suggestions;
};
TARN_JSON_RECORD(RunDeliverables, TARN_FIELD(outputs), TARN_FIELD(suggestions));

// "site.icon": the site whose icon is wanted (the engine checks the name).
struct SiteIconRequest {
  std::string domain;
};
TARN_JSON_RECORD(SiteIconRequest, TARN_FIELD(domain));

// "site.preview": the page to preview, and its card.
struct SitePreviewRequest {
  std::string url;
};
TARN_JSON_RECORD(SitePreviewRequest, TARN_FIELD(url));

struct SitePreviewResponse {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> site_name;
  std::optional<std::string> published;
  std::optional<std::string> image;
  bool operator==(const SitePreviewResponse&) const = default;
};
TARN_JSON_RECORD(SitePreviewResponse, TARN_FIELD(url), TARN_FIELD(title), TARN_FIELD(description),
                 TARN_FIELD(site_name), TARN_FIELD(published), TARN_FIELD(image));

}  // namespace tarn_domain::api
