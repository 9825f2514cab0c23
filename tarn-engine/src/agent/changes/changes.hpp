// The files an agent run changed, from its latest checkpoint against the
// snapshot its task started from, with the text of both sides where that is
// reasonable to send. Reads only: it works while the run goes on, after it
// ended and after a restart, and never looks at the project folder.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "domain/api/versions.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}

namespace tarn_engine::agent::changes {

// One element of a checkpoint's stored change list; a null or absent digest
// is a file the run deleted. The list's other keys ("mode") are skipped.
struct SavedFile {
  std::string path;
  std::optional<std::string> digest;

  bool operator==(const SavedFile&) const = default;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(SavedFile, TARN_FIELD(path), TARN_FIELD(digest).optional().defaulted());

// One side is sent only up to 2 MiB. All sides of one answer stay within
// 3 MiB as the answer writes them (escapes counted), so the answer with its
// paths fits the 4 MiB frame it travels in.
inline constexpr std::uint64_t MAX_SIDE_BYTES = 2'097'152;
inline constexpr std::uint64_t ANSWER_BUDGET_BYTES = 3'145'728;

class Changes {
 public:
  explicit Changes(Engine& engine) : engine_(engine) {}

  // "agent.changes"
  boost::asio::awaitable<Result<tarn_domain::api::AgentChangesResponse>> agent_changes(std::string task_id);

 private:
  Engine& engine_;
};

}  // namespace tarn_engine::agent::changes
