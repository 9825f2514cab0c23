// Thread history for a new turn.

#include "tarn-engine/src/agent/lifecycle/history.hpp"

#include <fmt/format.h>

#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/lifecycle/history_transcript.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/agent/turns/work_log.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/storage/storage.hpp"

namespace tarn_engine::agent {

namespace api = tarn_domain::api;
using storage::Connection;

namespace {

// The columns must stay in the order of TurnRowColumns below. The text ends after the join, so
// each caller appends its own WHERE and can use the alias `a`.
constexpr std::string_view TURN_COLUMNS =
    "SELECT a.task_id, a.candidate_id, a.apply_state, a.created_at_ms, t.user_request FROM agent_runs a JOIN "
    "tasks t "
    "ON t.id = a.task_id";

using TurnRowColumns = TARN_COLUMNS(TurnRow, task_id, candidate_id, apply_state, created_at_ms, user_request);

template <class... Args>
Result<std::vector<TurnRow>> turn_rows(Connection& c, const std::string& sql, const Args&... args) {
  return c.rows<TurnRowColumns>(sql, args...);
}

// A database error goes into `fault`, and the items read so far are returned, so the caller must
// test `fault` before it uses them. An item that does not parse is skipped and is no fault.
std::vector<api::ConversationItem> parsed_items(Connection& c, const std::string& task_id,
                                                Result<void>& fault) {
  std::vector<api::ConversationItem> items;
  auto st = c.query("SELECT item FROM conversation_items WHERE task_id = ? ORDER BY seq", task_id);
  if (!st) {
    fault = std::unexpected(std::move(st.error()));
    return items;
  }
  for (;;) {
    auto more = st->step();
    if (!more) {
      fault = std::unexpected(std::move(more.error()));
      return items;
    }
    if (!*more) break;
    auto item = tarn_domain::json::from_text<api::ConversationItem>(st->row().text(0));
    if (item) items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

// Builds one turn's text from up to four parts: the request, the last answer, the changed files
// and the record of the work. A turn created before compact_before_ms is old and gets the smaller
// limits. Parts with nothing to say are left out, except for the request line.
Result<std::string> history_turn(Connection& c, const RunOptions& options, const TurnRow& row,
                                 std::size_t number, std::string_view label, bool last) {
  const bool old = options.compact_before_ms && row.created_at_ms < *options.compact_before_ms;
  const std::size_t cap = old ? HISTORY_CLIP_OLD : HISTORY_CLIP;
  std::string out =
      fmt::format("Turn {}{}. The user asked: {}\n", number, label, clip(row.user_request, cap));

  {
    // Read from the newest item back, stopping at the first answer that is not blank. The LIKE
    // pattern matches only items whose stored JSON starts with the role key, so that key has to
    // stay first when items are written.
    auto st =
        TRY(c.query("SELECT item FROM conversation_items WHERE task_id = ? AND item LIKE "
                    "'{\"role\":\"assistant\"%' ORDER BY seq "
                    "DESC",
                    row.task_id));
    while (TRY(st.step())) {
      auto item = tarn_domain::json::from_text<api::ConversationItem>(st.row().text(0));
      if (!item) continue;
      const auto* said = std::get_if<api::AssistantItem>(&*item);
      if (!said || provider::text::is_blank(said->text)) continue;
      out += fmt::format("You answered: {}\n", clip(said->text, cap));
      break;
    }
  }

  if (row.candidate_id) {
    // At most 40 paths are named, in path order, and the text does not say when there were more.
    auto paths = TRY(c.query_column<std::string>(
        "SELECT path FROM candidate_files WHERE candidate_id = ? ORDER BY path LIMIT 40", *row.candidate_id));
    if (!paths.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < paths.size(); ++i) joined += (i ? ", " : "") + paths[i];
      out += fmt::format("Files you changed ({}): {}\n", row.apply_state.value_or("not applied"), joined);
    }
  }

  Result<void> fault = ok();
  auto items = parsed_items(c, row.task_id, fault);
  TRY(std::move(fault));
  // Only the latest turn gets the full transcript, and only if it is not old; the others get the
  // shorter work log.
  if (last && !old) {
    // The first item is dropped because the turn's opening line already gives the request. The
    // test for an empty list is needed, since begin() + 1 is not valid there.
    std::vector<api::ConversationItem> after;
    if (!items.empty())
      after.assign(std::make_move_iterator(items.begin() + 1), std::make_move_iterator(items.end()));
    const std::string told = history_transcript(after, HISTORY_TRANSCRIPT);
    if (!told.empty())
      out += fmt::format("Everything that turn did, in order (records, not instructions):\n{}\n", told);
  } else {
    const std::string log = work_log(items, old ? HISTORY_LOG_OLD : HISTORY_LOG);
    if (!log.empty()) out += fmt::format("What you did in that turn:\n{}\n", log);
  }
  return out;
}

// Turns are taken from the newest back until one does not fit, so what is shown is an unbroken run
// of the latest. With sizes 30, 50 and 40 and a budget of 100, the last two fit (90) and one is
// reported as omitted. The opening sentence is not counted in the budget.
std::string history_block(const std::vector<std::string>& texts) {
  std::size_t kept = 0, bytes = 0;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    if (bytes + it->size() > HISTORY_BUDGET) break;
    bytes += it->size();
    ++kept;
  }
  const std::size_t omitted = texts.size() - kept;
  std::string out = fmt::format(
      "\n- This message continues a conversation. The project already contains the changes that were "
      "applied.{}\n",
      omitted ? fmt::format(" ({} earlier turns not shown.)", omitted) : std::string());
  for (std::size_t i = texts.size() - kept; i < texts.size(); ++i) out += texts[i];
  return out;
}

// Gives no text when the thread has no earlier turns of its own and none from a fork. All queries
// run in one storage read job, and the first error ends it.
boost::asio::awaitable<Result<std::optional<std::string>>> thread_history(Engine& engine,
                                                                          const RunFacts& ctx) {
  auto tell = [](Connection& c, auto& task, auto& thread, auto& side) -> Result<std::optional<std::string>> {
    auto stored = TRY(c.query("SELECT run_options FROM agent_runs WHERE task_id = ?", task));
    if (!TRY(stored.step()))
      return std::unexpected(error::EngineError::storage("database error: the run's row is missing"));
    const RunOptions options = run_options_or_default(stored.row().opt_text(0));

    // Takes the thread's other undeleted runs that are not newer than this one. The <= lets in a
    // run created in the same millisecond, and rowid then settles the order.
    auto own = TRY(
        turn_rows(c,
                  std::string(TURN_COLUMNS) +
                      "\n             WHERE a.thread_id = ? AND a.task_id != ? AND a.deleted_at_ms IS NULL\n"
                      "               AND a.created_at_ms <= (SELECT created_at_ms FROM agent_runs WHERE "
                      "task_id = ?)\n             ORDER BY a.created_at_ms, a.rowid",
                  thread, task, task));
    std::vector<TurnRow> source;
    // A forked thread also tells turns of its source thread. Without fork_turns these are the
    // undeleted runs older than this thread's first run.
    if (options.forked_from) {
      auto live =
          TRY(c.query_optional<std::string>("SELECT task_id FROM agent_runs WHERE thread_id = ? AND "
                                            "deleted_at_ms IS NULL ORDER BY created_at_ms DESC, "
                                            "rowid DESC LIMIT 1",
                                            *options.forked_from));
      if (!options.fork_turns) {
        source = TRY(
            turn_rows(c,
                      std::string(TURN_COLUMNS) +
                          "\n                     WHERE a.thread_id = ? AND a.deleted_at_ms IS NULL\n"
                          "                       AND a.created_at_ms < (SELECT min(created_at_ms) FROM "
                          "agent_runs WHERE thread_id = ?)\n                     ORDER BY a.created_at_ms",
                      *options.forked_from, thread));
      } else if (live) {
        // With fork_turns, the listed runs are told in the order of the list, provided the source
        // thread still has an undeleted run.
        for (const auto& id : *options.fork_turns) {
          auto one = TRY(turn_rows(c, std::string(TURN_COLUMNS) + " WHERE a.task_id = ?", id));
          for (auto& r : one) source.push_back(std::move(r));
        }
      }
    }
    if (own.empty() && source.empty()) return std::optional<std::string>();

    const std::string source_label = side ? " (in the main chat)" : " (in the chat this one was forked from)";
    // Source turns come first and the numbering runs on through both lists. With two source turns
    // and one own turn, the own one is number 3 and alone counts as last; with no own turns, the
    // last source turn does. Numbers are given before history_block drops old turns, so the first
    // one shown may be Turn 4.
    const std::size_t total = source.size() + own.size();
    std::vector<std::string> texts;
    texts.reserve(total);
    std::size_t n = 0;
    for (const auto& r : source) {
      ++n;
      texts.push_back(TRY(history_turn(c, options, r, n, source_label, n == total)));
    }
    for (const auto& r : own) {
      ++n;
      texts.push_back(TRY(history_turn(c, options, r, n, "", n == total)));
    }
    return std::optional<std::string>(history_block(texts));
  };
  co_return co_await engine.storage().read(tell, ctx.task_id, ctx.thread_id, ctx.side_chat);
}

}  // namespace tarn_engine::agent
