/*
 * Keeps one JSON record per chat in `meta` and joins those records with the runs table to answer
 * list and update requests. The functions that take a Connection do the reading, and the Threads
 * coroutines run them inside a storage read or a write transaction. An update loads the record,
 * changes a local copy field by field, then writes it back or deletes its row before the commit. A
 * chat without a row is one with every field at its default.
 */
#include "tarn-engine/src/threads/threads.hpp"

#include <algorithm>
#include <utility>

#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::threads {

namespace api = tarn_domain::api;
using error::EngineError;
using storage::Connection;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

TARN_JSON_RECORD_SKIPPING_UNKNOWN(Stored, TARN_FIELD(title).optional().skip_none(),
                                  TARN_FIELD(pinned_at_ms).optional().skip_none(),
                                  TARN_FIELD(archived_at_ms).optional().skip_none(),
                                  TARN_FIELD(seen_at_ms).optional().skip_none(),
                                  TARN_FIELD(unread).defaulted().skip_empty(),
                                  TARN_FIELD(workspace_id).optional().skip_none());

namespace {

constexpr std::string_view GONE = "This chat is no longer available";
constexpr std::string_view NO_PROJECT = "That project is no longer available";
// Shares the `meta` table with the chat records, but 's' sorts after ';', so the range scan in
// threads_list does not pick this key up.
constexpr std::string_view SEEN_BEFORE = "threads.seen_before_ms";

// The prefix is tied to threads_list, which scans for it and strips its seven characters again;
// change them together.
std::string key_of(std::string_view thread_id) { return "thread:" + std::string(thread_id); }

std::optional<std::string> decimal(const std::optional<std::int64_t>& v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

// A missing row and an unreadable record both give nothing; only a failed query is an error.
Result<std::optional<Stored>> stored_in(Connection& c, std::string_view thread_id) {
  auto text = TRY(c.query_optional<std::string>("SELECT value FROM meta WHERE key = ?", key_of(thread_id)));
  if (!text) return std::optional<Stored>();
  return Stored::read(*text);
}

}  // namespace

// Decides whether threads_update deletes the row, so a new field must be tested here too, or a
// record holding only that field would be dropped.
bool Stored::empty() const {
  return !title && !pinned_at_ms && !archived_at_ms && !seen_at_ms && !unread && !workspace_id;
}

api::ThreadState Stored::state(std::string thread_id) const {
  return api::ThreadState{std::move(thread_id), title,  decimal(pinned_at_ms), decimal(archived_at_ms),
                          decimal(seen_at_ms),  unread, workspace_id};
}

std::string Stored::text() const { return tarn_domain::json::to_text(*this); }

std::optional<Stored> Stored::read(std::string_view text) {
  auto r = tarn_domain::json::from_text<Stored>(text);
  if (!r) return std::nullopt;
  // An empty text stands for no value, as a field left out does.
  if (r->title && r->title->empty()) r->title.reset();
  // With this, callers such as moved_to_in get either a project id or nothing, not an empty id.
  if (r->workspace_id && r->workspace_id->empty()) r->workspace_id.reset();
  return std::move(*r);
}

// White space is collapsed before the cut, so long runs of it do not use up the 120 characters.
std::string clean_title(std::string_view text) {
  return std::string(provider::text::first_chars(provider::text::collapse_white(text), 120));
}

// Searches from the end for the newest assistant item. Assistant calling "ask_user", then its ok
// result, gives true; one more assistant item after that becomes the newest and, without such a
// call, gives false.
bool asked_last(const std::vector<api::ConversationItem>& items) {
  auto last = std::find_if(items.rbegin(), items.rend(), [](const api::ConversationItem& i) {
    return std::holds_alternative<api::AssistantItem>(i);
  });
  if (last == items.rend()) return false;
  const auto& calls = std::get<api::AssistantItem>(*last).tool_calls;
  if (std::none_of(calls.begin(), calls.end(),
                   [](const api::AgentToolCallItem& c) { return c.name == "ask_user"; }))
    return false;
  // In reverse order, the range from rbegin up to `last` holds just the items after that assistant
  // item, so a result from an earlier question does not count.
  return std::any_of(items.rbegin(), last, [](const api::ConversationItem& i) {
    const auto* tool = std::get_if<api::ToolItem>(&i);
    return tool && tool->name == "ask_user" && tool->ok;
  });
}

// The newest six rows arrive newest first and are walked backwards to restore conversation order.
// The limit applies before parsing, so a row that does not parse still takes one of the six
// places.
Result<bool> asked_last_in(Connection& c, std::string_view task_id) {
  auto texts = TRY(c.query_column<std::string>(
      "SELECT item FROM conversation_items WHERE task_id = ? ORDER BY seq DESC LIMIT 6", task_id));
  std::vector<api::ConversationItem> items;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    auto item = tarn_domain::json::from_text<api::ConversationItem>(*it);
    if (item) items.push_back(std::move(*item));
  }
  return asked_last(items);
}

Result<std::optional<std::string>> moved_to_in(Connection& c, std::string_view thread_id) {
  auto stored = TRY(stored_in(c, thread_id));
  if (!stored) return std::optional<std::string>();
  return std::move(stored->workspace_id);
}

Result<bool> thread_archived_in(Connection& c, std::string_view thread_id) {
  // A record that is not JSON at all is not archived; json_extract would fail on it.
  auto at = TRY(c.query_optional<std::optional<std::int64_t>>(
      "SELECT json_extract(value, '$.archived_at_ms') FROM meta WHERE key = ? AND json_valid(value)",
      key_of(thread_id)));
  // The outer optional is empty when no row matched, the inner one when the record has no archive
  // time; both mean not archived.
  return at.has_value() && at->has_value();
}

boost::asio::awaitable<Result<std::optional<std::string>>> Threads::moved_to(std::string thread_id) {
  auto read = [](Connection& c, const std::string& id) { return moved_to_in(c, id); };
  co_return co_await engine_.storage().read(read, std::move(thread_id));
}

boost::asio::awaitable<Result<bool>> Threads::thread_archived(std::string thread_id) {
  auto read = [](Connection& c, const std::string& id) { return thread_archived_in(c, id); };
  co_return co_await engine_.storage().read(read, std::move(thread_id));
}

boost::asio::awaitable<Result<api::ThreadListResponse>> Threads::threads_list() {
  // Done ahead of the read because it may store a value; the text it gives back becomes the list's
  // seen_before_unix_ms.
  auto seen_r = co_await engine_.storage().set_meta_if_missing(std::string(SEEN_BEFORE),
                                                               std::to_string(util::now_ms()));
  auto seen_before = CO_TRY(std::move(seen_r));
  auto read = [](Connection& c, std::string& seen_before) -> Result<api::ThreadListResponse> {
    api::ThreadListResponse out;
    out.seen_before_unix_ms = std::move(seen_before);
    {
      // ';' is the character right after ':', so this half-open range spans the keys that begin
      // with "thread:". The enclosing block ends the statement before the next query starts.
      auto st =
          TRY(c.query("SELECT key, value FROM meta WHERE key >= 'thread:' AND key < 'thread;' ORDER BY key"));
      while (TRY(st.step())) {
        const std::string key = st.row().text(0);
        if (!key.starts_with("thread:")) continue;
        auto stored = Stored::read(st.row().text(1));
        if (stored) out.threads.push_back(stored->state(key.substr(7)));
      }
    }
    // The newest undeleted run of each chat, when it succeeded and is no side
    // chat; later runs of the chat (at the same time, a later row) win.
    auto runs = TRY(c.query(
        "SELECT a.task_id, a.thread_id FROM agent_runs a WHERE a.deleted_at_ms IS NULL AND a.state = "
        "'SUCCEEDED' "
        "AND json_valid(a.run_options) "
        "AND (CASE WHEN json_valid(a.run_options) THEN json_extract(a.run_options, '$.side_of') END) IS NULL "
        "AND NOT EXISTS (SELECT 1 FROM agent_runs b WHERE b.thread_id = a.thread_id AND b.deleted_at_ms IS "
        "NULL "
        "AND (b.created_at_ms > a.created_at_ms OR (b.created_at_ms = a.created_at_ms AND b.rowid > "
        "a.rowid))) "
        "ORDER BY a.updated_at_ms DESC LIMIT 100"));
    // A newer run of whatever state hides an older one: SUCCEEDED at 100 followed by RUNNING at
    // 200 yields no row for that chat. The CASE in the query repeats the json_valid test because
    // SQLite may evaluate AND terms in another order, and json_extract fails on bad JSON.
    while (TRY(runs.step())) {
      const std::string task_id = runs.row().text(0);
      // A run with no thread id matches no other run in the NOT EXISTS test, so it stands as a
      // chat of its own, listed by its task id.
      std::string thread_id = runs.row().opt_text(1).value_or("");
      if (TRY(asked_last_in(c, task_id)))
        out.needs_input.push_back(thread_id.empty() ? task_id : std::move(thread_id));
    }
    return out;
  };
  co_return co_await engine_.storage().read(read, std::move(seen_before));
}

boost::asio::awaitable<Result<api::ThreadState>> Threads::threads_update(api::ThreadUpdateRequest request) {
  // The record is read and replaced within one write transaction, and an error from `update`
  // returns before the commit.
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto update = [](Connection& c, api::ThreadUpdateRequest& r) -> Result<api::ThreadState> {
    auto st =
        TRY(c.query("SELECT a.state, t.workspace_id FROM agent_runs a JOIN tasks t ON t.id = a.task_id WHERE "
                    "a.thread_id = ? "
                    "AND a.deleted_at_ms IS NULL",
                    r.thread_id));
    // One row comes back per undeleted run: `any` proves the chat still exists, `working` blocks a
    // move, and `projects` later tells whether a move needs recording.
    bool any = false, working = false;
    std::vector<std::string> projects;
    while (TRY(st.step())) {
      any = true;
      const std::string state = st.row().text(0);
      working = working || state == "RUNNING" || state == "VERIFYING";
      projects.push_back(st.row().text(1));
    }
    if (!any) return std::unexpected(EngineError::not_found(std::string(GONE)));
    // An unreadable record also starts from blank here, so this update replaces it.
    Stored s = TRY(stored_in(c, r.thread_id)).value_or(Stored{});
    const std::int64_t now = util::now_ms();

    if (r.title) {
      std::string title = clean_title(*r.title);
      // A title of nothing but white space clears the stored one.
      if (title.empty()) {
        s.title.reset();
      } else {
        s.title = std::move(title);
      }
    }
    // Pinned and archived exclude each other, and pinning again keeps the first pin time. Archive
    // is handled second, so it wins when both are asked for: a chat archived at 500 and sent both
    // at 900 ends unpinned and archived at 900, since the pin step cleared the old time.
    if (r.pinned) {
      if (*r.pinned) {
        if (!s.pinned_at_ms) s.pinned_at_ms = now;
        s.archived_at_ms.reset();
      } else {
        s.pinned_at_ms.reset();
      }
    }
    if (r.archived) {
      if (*r.archived) {
        if (!s.archived_at_ms) s.archived_at_ms = now;
        s.pinned_at_ms.reset();
      } else {
        s.archived_at_ms.reset();
      }
    }
    if (r.seen && *r.seen) {
      s.seen_at_ms = now;
      s.unread = false;
    }
    // Applied after `seen`, so a request with both set to true records the time yet leaves the
    // chat unread.
    if (r.unread) {
      s.unread = *r.unread;
      if (!*r.unread) s.seen_at_ms = now;
    }
    // Changes made so far live only in `s`, so a refused move discards the whole update, title and
    // pin included.
    if (r.workspace_id) {
      if (working)
        return std::unexpected(EngineError(ErrorCode::InvalidTransition, RetryClass::USER_ACTION,
                                           "the conversation is still working; stop it first"));
      std::string target = *r.workspace_id;
      // An empty id asks for the chat's original project, that of its oldest run. Deleted runs
      // count here, so deleting the first run does not change the answer.
      if (target.empty()) {
        target = TRY(c.query_optional<std::string>(
                         "SELECT t.workspace_id FROM agent_runs a JOIN tasks t ON t.id = a.task_id WHERE "
                         "a.thread_id = ? ORDER BY a.created_at_ms LIMIT 1",
                         r.thread_id))
                     .value_or("");
      }
      auto known = TRY(c.query_optional<std::int64_t>("SELECT 1 FROM workspaces WHERE id = ?", target));
      if (!known) return std::unexpected(EngineError::not_found(std::string(NO_PROJECT)));
      // The move is stored only when some undeleted run belongs elsewhere. Runs in A and A moved
      // to A need no record; runs in A and B moved to A store A.
      const bool all_there =
          std::all_of(projects.begin(), projects.end(), [&](const std::string& p) { return p == target; });
      if (all_there) {
        s.workspace_id.reset();
      } else {
        s.workspace_id = std::move(target);
      }
    }
    // Unpinning a chat that had nothing else set ends here, with its row removed.
    if (s.empty()) {
      TRY(c.execute("DELETE FROM meta WHERE key = ?", key_of(r.thread_id)));
    } else {
      TRY(c.execute(
          "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
          key_of(r.thread_id), s.text()));
    }
    return s.state(r.thread_id);
  };
  auto state_r = co_await tx.run(update, std::move(request));
  auto state = CO_TRY(std::move(state_r));
  // The new state is returned only once the commit has succeeded.
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return state;
}

}  // namespace tarn_engine::threads
