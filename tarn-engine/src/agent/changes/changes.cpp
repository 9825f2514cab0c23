// "agent.changes": the run's checkpoint against its task's snapshot. The
// database reads run on the request's task; verifying, reading and decoding
// the blobs run on the blocking pool, one side at a time, each side read only
// up to its limit plus one byte (the byte that tells a side of exactly the
// limit from a larger one).

#include "tarn-engine/src/agent/changes/changes.hpp"

#include <algorithm>
#include <map>

#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/snapshots/snapshots.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/text/text.hpp"

namespace tarn_engine::agent::changes {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::AgentChangedFile;
using tarn_domain::api::AgentChangesResponse;
using tarn_domain::api::ChangeKind;

namespace {

struct Saved {
  std::vector<SavedFile> files;
  std::int64_t at_ms = 0;
  std::map<std::string, std::string, std::less<>> base;
};

// The bytes a text takes once written as a JSON string (an upper bound).
std::uint64_t written_size(std::string_view text) {
  std::uint64_t n = 2;
  for (unsigned char ch : text) {
    if (ch == '"' || ch == '\\' || ch == '\n' || ch == '\r' || ch == '\t')
      n += 2;
    else if (ch < 0x20)
      n += 6;
    else
      n += 1;
  }
  return n;
}

// One side's text, or none (and `binary`) when it is too large, past the
// budget or not text.
Result<std::optional<std::string>> side(const blobs::BlobStore& blobs, const std::string& digest,
                                        std::uint64_t& budget, bool& binary) {
  TRY(blobs.verify(digest));
  const std::uint64_t limit = std::min(budget, MAX_SIDE_BYTES);
  const auto bytes = TRY(blobs.read_range(digest, 0, limit + 1));
  if (bytes.size() > limit) {
    binary = true;
    return std::nullopt;
  }
  auto decoded = text::decode(std::span<const std::uint8_t>(bytes));
  const std::uint64_t cost = decoded ? written_size(decoded->text) : 0;
  if (!decoded || cost > budget) {
    binary = true;
    return std::nullopt;
  }
  budget -= cost;
  return std::move(decoded->text);
}

Result<std::vector<AgentChangedFile>> listed(const blobs::BlobStore& blobs, const Saved& saved) {
  std::uint64_t budget = ANSWER_BUDGET_BYTES;
  std::vector<AgentChangedFile> out;
  for (const auto& file : saved.files) {
    const auto base = saved.base.find(file.path);
    const std::string* before = base != saved.base.end() ? &base->second : nullptr;
    ChangeKind kind;
    if (!file.digest) {
      if (!before) continue;
      kind = ChangeKind::deleted;
    } else if (before) {
      if (*before == *file.digest) continue;
      kind = ChangeKind::modified;
    } else {
      kind = ChangeKind::added;
    }
    AgentChangedFile changed{.path = file.path, .change = kind, .content = {}};
    if (before) changed.content.before = TRY(side(blobs, *before, budget, changed.content.binary));
    if (file.digest) changed.content.after = TRY(side(blobs, *file.digest, budget, changed.content.binary));
    out.push_back(std::move(changed));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const AgentChangedFile& a, const AgentChangedFile& b) { return a.path < b.path; });
  return out;
}

}  // namespace

asio::awaitable<Result<AgentChangesResponse>> Changes::agent_changes(std::string task_id) {
  auto run_r = co_await engine_.agent_runs().records().agent_get(task_id);
  CO_TRY(std::move(run_r));
  auto read = [](Connection& c, const std::string& task_id) -> Result<std::optional<Saved>> {
    auto st = TRY(c.query("SELECT changes, at_ms FROM agent_checkpoints WHERE task_id=?", task_id));
    if (!TRY(st.step())) return std::optional<Saved>();
    Saved saved;
    auto files = tarn_domain::json::from_text<std::vector<SavedFile>>(st.row().text(0));
    if (!files) return std::unexpected(EngineError::corruption("stored working changes are unreadable"));
    saved.files = std::move(*files);
    saved.at_ms = st.row().i64(1);
    const auto snapshot = TRY(c.query_one<std::string>("SELECT snapshot_id FROM tasks WHERE id=?", task_id));
    for (auto& e : TRY(snapshots::snapshot_entries(c, snapshot)))
      saved.base.insert_or_assign(std::move(e.path), std::move(e.blob_digest));
    return std::optional<Saved>(std::move(saved));
  };
  auto saved_r = co_await engine_.storage().read(read, task_id);
  auto saved = CO_TRY(std::move(saved_r));
  if (!saved) co_return AgentChangesResponse{.files = {}, .saved_at_ms = std::nullopt};
  const std::string at = std::to_string(saved->at_ms);
  auto list = [](const blobs::BlobStore& blobs, const Saved& saved) { return listed(blobs, saved); };
  auto files_r = co_await runtime::run_blocking(list, engine_.storage().blobs(), std::move(*saved));
  auto files = CO_TRY(std::move(files_r));
  co_return AgentChangesResponse{.files = std::move(files), .saved_at_ms = at};
}

}  // namespace tarn_engine::agent::changes
