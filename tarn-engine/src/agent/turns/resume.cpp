// Resuming a run from its last checkpoint: the stored transcript reloaded,
// unfinished tool calls closed, the checkpoint's files put back, the run's
// counters and newest compaction restored, and one notice for the model.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/attachments/attachments.hpp"
#include "tarn-engine/src/agent/turns/baseline.hpp"
#include "tarn-engine/src/agent/turns/checkpoints.hpp"
#include "tarn-engine/src/agent/turns/turns.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
using error::EngineError;
using error::ErrorCode;
using error::RetryClass;
using nlohmann::json;
using tarn_domain::api::AssistantItem;
using tarn_domain::api::ConversationItem;
using tarn_domain::api::ToolItem;

namespace {

EngineError corrupt(std::string message) {
  return EngineError(ErrorCode::Corruption, RetryClass::NEVER, std::move(message));
}

constexpr std::string_view UNFINISHED =
    "not completed: the run stopped before this call finished; its effects, if any, may be lost";

struct Stored {
  std::vector<std::string> items;
  std::optional<std::string> changes;
  // The checkpoint's turn, 0 without one.
  std::int64_t checkpoint_turn = 0;
  // The turn of the newest answer: its receipt is stored with it.
  std::int64_t answer_turn = 0;
  std::int64_t turns = 0, repairs = 0, input_tokens = 0;
  std::optional<CompactionState> compaction;
};

}  // namespace

asio::awaitable<Result<void>> Turns::restore(const RunCtx& ctx, Work& work) {
  auto read = [](storage::Connection& c, auto& task) -> Result<Stored> {
    Stored s;
    s.items = TRY(c.query_column<std::string>(
        "SELECT item FROM conversation_items WHERE task_id = ? ORDER BY seq", task));
    auto kst = TRY(c.query("SELECT turn, changes FROM agent_checkpoints WHERE task_id = ?", task));
    if (TRY(kst.step())) {
      s.checkpoint_turn = kst.row().i64(0);
      s.changes = kst.row().text(1);
    }
    s.answer_turn = TRY(c.query_one<std::int64_t>(
        "SELECT coalesce(max(turn), 0) FROM model_calls WHERE task_id = ? AND outcome = 'OK'", task));
    auto st = TRY(c.query("SELECT turns, repairs, input_tokens FROM agent_runs WHERE task_id = ?", task));
    if (!TRY(st.step()))
      return std::unexpected(EngineError::storage("database error: the run's row is missing"));
    s.turns = st.row().i64(0);
    s.repairs = st.row().i64(1);
    s.input_tokens = st.row().i64(2);
    auto cst = TRY(c.query(
        "SELECT epoch, covers_to, summary FROM compactions WHERE task_id = ? ORDER BY epoch DESC LIMIT 1",
        task));
    if (TRY(cst.step()))
      s.compaction = CompactionState{cst.row().text(2),
                                     static_cast<std::uint64_t>(std::max<std::int64_t>(cst.row().i64(1), 0)),
                                     cst.row().i64(0)};
    return s;
  };
  auto stored_r = co_await engine_.storage().read(read, ctx.task_id);
  auto stored = CO_TRY(std::move(stored_r));

  // 1-2.
  for (const auto& text : stored.items) {
    auto item = tarn_domain::json::from_text<ConversationItem>(text);
    if (!item) co_return std::unexpected(corrupt("stored conversation item is unreadable"));
    work.items.push_back(std::move(*item));
  }
  if (work.items.empty()) co_return co_await begin(ctx, work);

  // 3. Calls of the newest answer that never got a result.
  std::set<std::string, std::less<>> answered;
  for (const auto& item : work.items)
    if (const auto* tool = std::get_if<ToolItem>(&item)) answered.insert(tool->call_id);
  std::vector<tarn_domain::api::AgentToolCallItem> pending;
  if (const auto* answer = std::get_if<AssistantItem>(&work.items.back())) {
    pending = answer->tool_calls;
  } else if (std::holds_alternative<ToolItem>(work.items.back())) {
    for (auto it = work.items.rbegin(); it != work.items.rend(); ++it)
      if (const auto* a = std::get_if<AssistantItem>(&*it)) {
        pending = a->tool_calls;
        break;
      }
  }
  // The newest answer's results stored while its turn's checkpoint is not:
  // a rebuilt sandbox lacks the files those calls changed.
  bool lost_turn = false;
  if (!work.live && stored.answer_turn > stored.checkpoint_turn)
    for (auto it = work.items.rbegin(); it != work.items.rend(); ++it)
      if (const auto* a = std::get_if<AssistantItem>(&*it)) {
        lost_turn = std::any_of(a->tool_calls.begin(), a->tool_calls.end(),
                                [&](const auto& call) { return answered.contains(call.id); });
        break;
      }
  for (const auto& call : pending) {
    if (answered.contains(call.id)) continue;
    ConversationItem item = ToolItem{call.id, call.name, false, std::string(UNFINISHED)};
    auto pushed = co_await push_item(ctx, work, std::move(item));
    CO_TRY(std::move(pushed));
  }

  // 5. Counters; this drive's turn and token allowances start here.
  work.turns = static_cast<std::uint32_t>(std::clamp<std::int64_t>(stored.turns, 0, UINT32_MAX));
  work.repairs = static_cast<std::uint32_t>(std::clamp<std::int64_t>(stored.repairs, 0, UINT32_MAX));
  work.resumed_input_tokens = static_cast<std::uint64_t>(std::max<std::int64_t>(stored.input_tokens, 0));
  work.resumed_at_turn = work.turns;
  work.baseline_done = true;
  auto baseline = co_await restore_baseline(engine_, ctx, work);
  CO_TRY(std::move(baseline));

  // 6. The checkpoint's files.
  std::size_t restored_files = 0;
  if (stored.changes) {
    auto parsed = json::parse(*stored.changes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
      co_return std::unexpected(corrupt("stored checkpoint is unreadable"));
    // The blobs are read on the blocking pool, all in one job.
    std::vector<std::optional<std::string>> digests;
    for (const auto& element : parsed) {
      if (!element.is_object() || !element.contains("path") || !element["path"].is_string())
        co_return std::unexpected(corrupt("checkpoint path"));
      if (element.contains("digest") && element["digest"].is_string())
        digests.push_back(element["digest"].get<std::string>());
      else
        digests.push_back(std::nullopt);
    }
    auto self = engine_.shared_from_this();
    auto fetch = [](auto& self, auto& digests) -> Result<std::vector<std::optional<std::string>>> {
      std::vector<std::optional<std::string>> out;
      for (const auto& digest : digests) {
        if (!digest) {
          out.push_back(std::nullopt);
          continue;
        }
        auto blob = TRY(self->storage().blobs().get(*digest));
        out.push_back(std::string(blob.begin(), blob.end()));
      }
      return out;
    };
    auto blobs_r = co_await runtime::run_blocking(fetch, self, digests);
    auto blobs = CO_TRY(std::move(blobs_r));
    // Live mode: the checkpoint names the paths the run wrote or was about
    // to write; what each holds now is read from the folder, since the run
    // may have stopped between the two.
    std::vector<std::optional<std::string>> on_disk;
    if (work.live) {
      std::vector<std::string> paths;
      for (const auto& element : parsed) paths.push_back(element["path"].get<std::string>());
      auto read = [](auto& ws, auto& paths, auto& stored) {
        std::vector<std::optional<std::string>> out;
        for (std::size_t i = 0; i < paths.size(); ++i) {
          auto bytes = ws->read(paths[i]);
          if (!bytes)
            out.push_back(stored[i]);  // not a file the folder can say anything about
          else if (!*bytes)
            out.push_back(std::nullopt);
          else
            out.push_back(std::string((*bytes)->begin(), (*bytes)->end()));
        }
        return out;
      };
      on_disk = co_await runtime::run_blocking(read, work.live, std::move(paths), blobs);
    }
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      const json& element = parsed[i];
      const std::string path = element["path"].get<std::string>();
      std::optional<std::string> bytes = std::move(blobs[i]);
      if (work.live) {
        work.touched.insert_or_assign(path, std::move(on_disk[i]));
        continue;
      }
      if (bytes) {
        std::uint32_t mode = tree::NEW_FILE_MODE;
        if (element.contains("mode") && element["mode"].is_number_integer() &&
            !element["mode"].is_number_float()) {
          if (element["mode"].is_number_unsigned())
            mode = static_cast<std::uint32_t>(element["mode"].get<std::uint64_t>());
          else if (element["mode"].get<std::int64_t>() >= 0)
            mode = static_cast<std::uint32_t>(element["mode"].get<std::int64_t>());
        }
        work.tree.put(path, std::move(*bytes), mode);
      } else {
        work.tree.remove(path);
      }
      work.mark_dirty(path);
      ++restored_files;
    }
  }
  // 7.
  auto flushed = co_await flush(engine_, work);
  CO_TRY(std::move(flushed));
  // 8. The message's attachments, placed again over the rebuilt workspace.
  auto placed = co_await attachments::place_attachments_for(engine_, ctx.task_id, work);
  CO_TRY(std::move(placed));
  // 9.
  if (stored.compaction) work.compaction = stored.compaction;
  // 10-11.
  const std::string_view plan = ctx.build ? "Read PLAN.md to see where you were. " : "";
  std::string notice =
      work.live
          ? fmt::format(
                "The run was stopped and has now been resumed. The project folder is as it was when it "
                "stopped "
                "(end of turn {}); commands that were running were not finished. {}Continue the task.",
                work.turns, plan)
          : fmt::format(
                "The run was stopped and has now been resumed. The sandbox was rebuilt from the task's "
                "snapshot plus your saved changes ({} file{}, as of the end of turn {}). {}Commands that "
                "were "
                "running were not finished and anything they produced outside those files (installed "
                "packages, build output) is gone. {}Continue the task.",
                restored_files, restored_files == 1 ? "" : "s",
                lost_turn ? stored.checkpoint_turn : work.turns,
                lost_turn
                    ? fmt::format("The file changes made by the tool calls of turn {} were not kept, even "
                                  "where their results above report them: read a file again before you "
                                  "rely on it. ",
                                  stored.answer_turn)
                    : std::string(),
                plan);
  ConversationItem notice_item = tarn_domain::api::UserItem{std::move(notice)};
  auto pushed = co_await push_item(ctx, work, std::move(notice_item));
  CO_TRY(std::move(pushed));
  // 12.
  co_return co_await checkpoint(engine_, ctx, work);
}

}  // namespace tarn_engine::agent
