// Resuming a run from its last checkpoint: the stored transcript reloaded,
// unfinished tool calls closed, the checkpoint's files put back, the run's
// counters and newest compaction restored, and one notice for the model.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/attachments/attachments.hpp"
#include "tarn-engine/src/agent/research/workers.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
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
using tarn_domain::api::UserItem;

namespace {

EngineError corrupt(std::string message) {
  return EngineError(ErrorCode::Corruption, RetryClass::NEVER, std::move(message));
}

constexpr std::string_view UNFINISHED =
    "not completed: the run stopped before this call finished; its effects, if any, may be lost";

// A list of what was not kept is cut here: a refused answer can hold many calls.
constexpr std::size_t LOST_BYTES = 2000;

struct Stored {
  std::vector<std::string> items;
  std::optional<std::string> changes;
  // The checkpoint's turn, 0 without one.
  std::int64_t checkpoint_turn = 0;
  // How many items the checkpoint's files cover: 0 without a row, none for
  // a row kept before rows said so (it is read by its turn).
  std::optional<std::int64_t> covers_to = 0;
  // The turn of the newest answer: its receipt is stored with it.
  std::int64_t answer_turn = 0;
  std::int64_t turns = 0, repairs = 0, input_tokens = 0;
  std::optional<CompactionState> compaction;
};

// What the rebuilt sandbox lacks although the transcript reports it: the
// results and the workers' merge notices stored after the checkpoint's files.
struct Lost {
  // "name (id)" of each such result, in order.
  std::vector<std::string> calls;
  std::vector<std::string> workers;
  // The calls are every result of the newest answer, the checkpoint older.
  bool whole_answer = false;
};

Lost lost_after(const std::vector<ConversationItem>& items, std::size_t covered) {
  Lost lost;
  std::optional<std::size_t> first_answer, newest_answer;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (std::holds_alternative<AssistantItem>(items[i])) {
      if (!first_answer) first_answer = i;
      newest_answer = i;
    }
  bool before_newest = false;
  for (std::size_t i = covered; i < items.size(); ++i) {
    if (const auto* tool = std::get_if<ToolItem>(&items[i])) {
      lost.calls.push_back(fmt::format("{} ({})", tool->name, tool->call_id));
      if (newest_answer && i < *newest_answer) before_newest = true;
    } else if (const auto* user = std::get_if<UserItem>(&items[i]);
               user && first_answer && i > *first_answer) {
      // The opening messages are the person's, whatever they say.
      if (auto id = workers::merged_worker(user->text)) lost.workers.push_back(std::move(*id));
    }
  }
  lost.whole_answer = !lost.calls.empty() && newest_answer && covered <= *newest_answer && !before_newest;
  return lost;
}

}  // namespace

asio::awaitable<Result<void>> Turns::restore(const RunCtx& ctx, Work& work) {
  auto read = [](storage::Connection& c, auto& task) -> Result<Stored> {
    Stored s;
    s.items = TRY(c.query_column<std::string>(
        "SELECT item FROM conversation_items WHERE task_id = ? ORDER BY seq", task));
    auto kst = TRY(c.query("SELECT turn, changes, covers_to FROM agent_checkpoints WHERE task_id = ?", task));
    if (TRY(kst.step())) {
      s.checkpoint_turn = kst.row().i64(0);
      s.changes = kst.row().text(1);
      s.covers_to = kst.row().opt_i64(2);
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
  // What was stored after the checkpoint's files: a rebuilt sandbox lacks
  // the files those calls and workers changed. A row kept from before rows
  // said what they cover is read by its turn, as then: the results of an
  // answer newer than it.
  Lost lost;
  if (!work.live) {
    std::size_t covered = work.items.size();
    if (stored.covers_to) {
      covered = static_cast<std::size_t>(
          std::clamp<std::int64_t>(*stored.covers_to, 0, static_cast<std::int64_t>(work.items.size())));
    } else if (stored.answer_turn > stored.checkpoint_turn) {
      for (std::size_t i = work.items.size(); i-- > 0;)
        if (std::holds_alternative<AssistantItem>(work.items[i])) {
          covered = i;
          break;
        }
    }
    lost = lost_after(work.items, covered);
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
  // 10-11. The sandbox notice names the turn the files are as of, and what
  // the transcript reports that they lack.
  const std::string_view plan = ctx.build ? "Read PLAN.md to see where you were. " : "";
  std::string notice;
  if (work.live) {
    notice = fmt::format(
        "The run was stopped and has now been resumed. The project folder is as it was when it stopped "
        "(end of turn {}); commands that were running were not finished. {}Continue the task.",
        work.turns, plan);
  } else {
    // Each thing not kept in a clause of its own; the advice ends the last.
    std::vector<std::string> clauses;
    if (lost.whole_answer)
      clauses.push_back(fmt::format(
          "The file changes made by the tool calls of turn {} were not kept, even where their results above "
          "report them",
          stored.answer_turn));
    else if (!lost.calls.empty())
      clauses.push_back(fmt::format(
          "The file changes made by {} were not kept, even where {} above report{} them",
          clip(fmt::format("{}", fmt::join(lost.calls, ", ")), LOST_BYTES),
          lost.calls.size() == 1 ? "its result" : "their results", lost.calls.size() == 1 ? "s" : ""));
    if (!lost.workers.empty()) {
      const bool one = lost.workers.size() == 1;
      clauses.push_back(fmt::format("The changes of {} {} were not kept, even where {} above report{} them",
                                    one ? "worker" : "workers",
                                    clip(fmt::format("{}", fmt::join(lost.workers, ", ")), LOST_BYTES),
                                    one ? "its notice" : "their notices", one ? "s" : ""));
    }
    const std::string not_kept =
        clauses.empty()
            ? std::string()
            : fmt::format("{}: read a file again before you rely on it. ", fmt::join(clauses, ". "));
    // Saved before a command of its turn whose results came after it.
    const bool part_way = !lost.calls.empty() && !lost.whole_answer;
    notice = fmt::format(
        "The run was stopped and has now been resumed. The sandbox was rebuilt from the task's snapshot plus "
        "your saved changes ({} file{}, {} turn {}). {}Commands that were running were not finished and "
        "anything they produced outside those files (installed packages, build output) is gone. {}Continue "
        "the task.",
        restored_files, restored_files == 1 ? "" : "s", part_way ? "saved during" : "as of the end of",
        stored.checkpoint_turn, not_kept, plan);
  }
  ConversationItem notice_item = tarn_domain::api::UserItem{std::move(notice)};
  auto pushed = co_await push_item(ctx, work, std::move(notice_item));
  CO_TRY(std::move(pushed));
  // 12. The row keeps the turn its files are as of, not the raised counter.
  co_return co_await checkpoint(
      engine_, ctx, work,
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(stored.checkpoint_turn, 0, UINT32_MAX)));
}

}  // namespace tarn_engine::agent
