// Product: what a chat produced, as the person finds it again. Artifacts are
// the files a run delivered (rows of `artifacts` pointing into the blob
// store, one per task and path), listed, opened and read in chunks under the
// visibility rule (a deleted run's or a hidden project's outputs stay stored
// but unseen); deliverables are a run's declared outputs and follow-up
// suggestions, with defaults by the kind of output.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/params_records.hpp"
#include "domain/api/product.hpp"
#include "domain/api/tasks.hpp"
#include "tarn-engine/src/util/async_mutex.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_domain::api {
struct AgentRunInfo;
}

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::product {

// The media type of a path by the text after its last ".", lower-cased.
std::string_view media_type(std::string_view path);

class Product {
 public:
  explicit Product(Engine& engine) : engine_(engine) {}

  // Keeps the bytes as the artifact of `task_id` at `path` (a second
  // registration of the path updates digest, size and status).
  boost::asio::awaitable<Result<void>> register_output(std::string task_id, std::string path, std::string bytes);
  // Replaces the task's declared outputs and suggestions.
  boost::asio::awaitable<Result<void>> set_deliverables(std::string task_id, std::vector<std::string> outputs,
                                                        std::vector<std::string> suggestions);

  // "artifacts.get", "artifacts.list", "artifacts.read", "agent.deliverables"
  boost::asio::awaitable<Result<tarn_domain::api::ArtifactInfo>> artifact_get(tarn_domain::api::ProductIdRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::ArtifactListResponse>> artifacts_list(
      tarn_domain::api::ArtifactListRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::ArtifactChunk>> artifact_read(
      tarn_domain::api::ArtifactReadRequest request);
  boost::asio::awaitable<Result<tarn_domain::api::RunDeliverables>> run_deliverables(tarn_domain::api::TaskRef request);

  // Brings the chat search index, the outputs of changed runs and the finished
  // studio outputs up to date: the runs that changed since they were indexed,
  // newest first, in batches of 30, each rebuilt in a transaction of its own.
  // One update at a time (the search sync lock); a caller that waited finds
  // little left to do.
  boost::asio::awaitable<Result<void>> sync_product_index();

  // "chat.search": every word of the query must occur; best match first.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::ChatSearchHit>>> chat_search(
      tarn_domain::api::ChatSearchRequest request);
  // "workbench.list": the newest runs (at most 100) started for one workbench.
  boost::asio::awaitable<Result<std::vector<tarn_domain::api::AgentRunInfo>>> workbench_list(std::string kind);

 private:
  Engine& engine_;
  util::AsyncMutex search_sync_;
};

}  // namespace tarn_engine::product
