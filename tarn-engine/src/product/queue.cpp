// The message queue of a chat. A message is kept as the whole "agent.continue"
// request it will be sent as, its attachments moved into the blob store and
// named there ("blob:" and the digest, whole, so the blob sweep sees them in
// use). The turn loop takes steering messages without the product lock; every
// change here that could race it is guarded by the row's state in the same
// statement, so a message it took is never put back and sent twice.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "domain/api/agent_runs.hpp"
#include "tarn-engine/src/commands/ledger.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/product/product.hpp"
#include "tarn-engine/src/product/tick.hpp"
#include "tarn-engine/src/runs_delegate.hpp"
#include "tarn-engine/src/runtime/error.hpp"
#include "tarn-engine/src/runtime/log.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/base64.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/pause.hpp"

namespace tarn_engine::product {
namespace {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using error::EngineError;
using error::ErrorCode;
using error::RetryClass;
using storage::Connection;

// Counted in bytes, not characters, so text with many multi-byte characters reaches the limit
// sooner. Exactly 65,536 bytes still passes.
constexpr std::size_t MAX_MESSAGE_BYTES = 65'536;
// Counts every row of the chat that is not 'sent', so held and failed messages use up places too.
constexpr std::int64_t MAX_UNSENT = 50;
// A colon is not in the base64 alphabet, so this prefix cannot be mistaken for the start of inline
// attachment data.
constexpr std::string_view BLOB_PREFIX = "blob:";

// Empty text is refused with the blank text, because the search for a non-space character finds
// none in either. A message that is too long gets the same answer.
Result<void> check_message(const std::string& message) {
  if (message.size() > MAX_MESSAGE_BYTES || message.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
    return std::unexpected(EngineError::invalid("Write a message"));
  return ok();
}

// The words go into the behavior column, and queue_put compares them to recognise a repeat.
// behavior_of reads them back, so the two functions must change together.
std::string_view behavior_word(api::SendBehavior b) {
  switch (b) {
    case api::SendBehavior::steer:
      return "steer";
    case api::SendBehavior::stop_and_send:
      return "stop";
    case api::SendBehavior::queue:
      break;
  }
  return "queue";
}

// A word it does not know reads as plain queueing, the choice that neither steers nor stops a
// running turn.
api::SendBehavior behavior_of(std::string_view word) {
  if (word == "steer") return api::SendBehavior::steer;
  if (word == "stop") return api::SendBehavior::stop_and_send;
  return api::SendBehavior::queue;
}

// The states a person may still change; the rest are the worker's or final.
constexpr std::string_view CHANGEABLE = "state IN ('pending','held','error','ready')";

// Answers for any row the CHANGEABLE filter did not return or update, so an id that does not exist
// gets this message as well.
EngineError already_sending() { return EngineError::invalid("This message is already being sent"); }

// One queued message as stored. The payload is the JSON text of the whole request. created_at_ms
// is also the message's place in the queue, and queue_reorder rewrites it.
struct Row {
  std::string id;
  std::string thread_id;
  std::string payload;
  std::string state;
  std::string behavior;
  std::optional<std::string> error;
  std::int64_t created_at_ms = 0;
};
TARN_ROW(Row, id, thread_id, payload, state, behavior, error, created_at_ms);

// The queue order: created_at_ms, then id; unsent rows only.
Result<std::vector<Row>> unsent_rows(Connection& c, const std::string& thread_id) {
  // Rows in state 'sending' are included: the list shows them, and queue_reorder looks for them in
  // order to refuse.
  return c.rows<Row>(
      "SELECT id,thread_id,payload,state,behavior,error,created_at_ms FROM queued_messages WHERE "
      "thread_id=? AND "
      "state<>'sent' ORDER BY created_at_ms,id",
      thread_id);
}

// The state test is part of the query, so an empty result means either an unknown id or a message
// that may no longer be changed. Callers treat both alike.
Result<std::optional<Row>> changeable_row(Connection& c, const std::string& id) {
  return c.row<Row>(fmt::format("SELECT id,thread_id,payload,state,behavior,error,created_at_ms FROM "
                                "queued_messages WHERE id=? AND {}",
                                CHANGEABLE),
                    id);
}

// Sorted, then each value not above the one before raised to it plus one.
std::vector<std::int64_t> queue_times(std::vector<std::int64_t> times) {
  // Together with the loop this gives strictly rising times, so the id never has to break a tie.
  // For example 250, 100, 100 sorts to 100, 100, 250 and becomes 100, 101, 250; 7, 7, 8 becomes 7,
  // 8, 9, as a raised value can push the next one up.
  std::sort(times.begin(), times.end());
  for (std::size_t i = 1; i < times.size(); ++i)
    if (times[i] <= times[i - 1]) times[i] = times[i - 1] + 1;
  return times;
}

}  // namespace

// Works in two steps: the database gives the id of the newest run that is not deleted, then the
// runs delegate builds its full description. The queue methods also use it to check that the chat
// exists.
asio::awaitable<Result<api::AgentRunInfo>> Product::latest_thread_run(std::string thread_id) {
  auto read = [](Connection& c, auto& thread) {
    return c.query_optional<std::string>(
        "SELECT task_id FROM agent_runs WHERE thread_id=? AND deleted_at_ms IS NULL ORDER BY created_at_ms "
        "DESC "
        "LIMIT 1",
        thread);
  };
  auto task_r = co_await engine_.storage().read(read, std::move(thread_id));
  auto task = CO_TRY(std::move(task_r));
  if (!task)
    co_return std::unexpected(EngineError(ErrorCode::NotFound, RetryClass::NEVER, "Unknown conversation"));
  co_return co_await engine_.runs_delegate().agent_get(std::move(*task));
}

// Reverses what queue_put did to the attachments. Requests without attachments, and attachments
// whose data is already inline, pass through unchanged. The first blob that cannot be read fails
// the whole call.
asio::awaitable<Result<api::AgentContinueRequest>> Product::unpack_queue(std::string payload) {
  auto request = tarn_domain::json::from_text<api::AgentContinueRequest>(payload);
  if (!request) co_return std::unexpected(EngineError::corruption("Unreadable queued message"));
  if (!request->attachments) co_return std::move(*request);
  // Shared ownership keeps the engine alive while the pool is still working for this call.
  auto self = engine_.shared_from_this();
  for (auto& a : *request->attachments) {
    if (!a.data_base64.starts_with(BLOB_PREFIX)) continue;
    auto get = [](auto& self, auto& digest) -> Result<std::string> {
      auto bytes = TRY(self->storage().blobs().get(digest));
      return util::encode_base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    };
    // Reading and encoding happen on the pool, one attachment at a time, so the engine thread does
    // not wait on the file.
    auto text_r = co_await runtime::run_blocking(get, self, a.data_base64.substr(BLOB_PREFIX.size()));
    a.data_base64 = CO_TRY(std::move(text_r));
  }
  co_return std::move(*request);
}

asio::awaitable<Result<std::vector<api::QueuedMessage>>> Product::queue_list(std::string thread_id) {
  // The run itself is not used. The call makes an unknown chat an error, where the query below
  // would just give an empty list.
  auto run_r = co_await latest_thread_run(thread_id);
  CO_TRY(std::move(run_r));
  auto rows_r = co_await engine_.storage().read([](Connection& c, auto& t) { return unsent_rows(c, t); },
                                                std::move(thread_id));
  auto rows = CO_TRY(std::move(rows_r));
  std::vector<api::AgentContinueRequest> requests;
  requests.reserve(rows.size());
  // Collects the attachment data of all messages in one flat list, in row order and then
  // attachment order. The sizes come back in that same order, and the last loop relies on it.
  std::vector<std::string> data;
  for (auto& row : rows) {
    auto request = tarn_domain::json::from_text<api::AgentContinueRequest>(row.payload);
    // One unreadable payload fails the whole list; the row is not skipped.
    if (!request) co_return std::unexpected(EngineError::corruption("Unreadable queued message"));
    if (request->attachments)
      for (auto& a : *request->attachments) data.push_back(std::move(a.data_base64));
    requests.push_back(std::move(*request));
  }
  // Only the sizes are shown: a blob's is its file's length, found without
  // reading it; the engine thread neither reads nor decodes attachment bytes.
  auto measure = [](auto& self, auto& data) -> Result<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> sizes;
    sizes.reserve(data.size());
    for (const auto& d : data) {
      // Inline data has no file to measure, so it is decoded for its length. Data that does not
      // decode shows as size 0.
      if (!d.starts_with(BLOB_PREFIX)) {
        const auto bytes = util::decode_base64(d);
        sizes.push_back(static_cast<std::uint32_t>(bytes ? bytes->size() : 0));
        continue;
      }
      const int fd = TRY(self->storage().blobs().open_file(std::string_view(d).substr(BLOB_PREFIX.size())));
      struct stat st;
      const int stated = ::fstat(fd, &st);
      // Saved at once, since close may overwrite errno. The descriptor is closed before the result
      // is tested, so the error path does not leak it.
      const int err = errno;
      ::close(fd);
      if (stated != 0) return std::unexpected(error::io_error("reading blob", err));
      sizes.push_back(static_cast<std::uint32_t>(st.st_size));
    }
    return sizes;
  };
  auto sizes_r = co_await runtime::run_blocking(measure, engine_.shared_from_this(), std::move(data));
  const auto sizes = CO_TRY(std::move(sizes_r));
  std::size_t next = 0;
  std::vector<api::QueuedMessage> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& row = rows[i];
    auto& request = requests[i];
    api::QueuedMessage m{.id = std::move(row.id),
                         .thread_id = std::move(row.thread_id),
                         .message = std::move(request.message),
                         .model_id = std::move(request.model_id),
                         .reasoning_effort = request.reasoning_effort,
                         .connectors = std::move(request.connectors),
                         .mcp_servers = std::move(request.mcp_servers),
                         .attachments = {},
                         .state = std::move(row.state),
                         .error = std::move(row.error),
                         .created_at_ms = std::to_string(row.created_at_ms),
                         .behavior = behavior_of(row.behavior)};
    // next runs on across messages and is not reset. If the first message has two attachments and
    // the second has one, they take sizes 0, 1 and 2. Skipping an attachment here would shift all
    // the sizes after it.
    if (request.attachments)
      for (const auto& a : *request.attachments)
        m.attachments.push_back(
            api::AttachmentInfo{.name = a.name, .media_type = a.media_type, .size = sizes[next++]});
    out.push_back(std::move(m));
  }
  co_return out;
}

// Takes no product lock, since it only adds a row. The blobs are stored first, then one
// transaction records them with the message, and only after the commit may the running turn be
// cancelled.
asio::awaitable<Result<std::vector<api::QueuedMessage>>> Product::queue_put(api::QueuePutRequest request) {
  CO_TRY(commands::validate_id(request.id));
  CO_TRY(check_message(request.request.message));
  auto run_r = co_await latest_thread_run(request.request.thread_id);
  auto run = CO_TRY(std::move(run_r));
  // Attachments are checked, decoded and their bytes put in the blob store on
  // the pool: up to 25 MB of base64 would hold the engine thread for long.
  // The bytes stay when a later step fails; the sweep removes what nothing names.
  using Blobs = std::vector<std::pair<std::string, std::int64_t>>;
  api::AgentContinueRequest stored = std::move(request.request);
  std::vector<api::AgentAttachment> attached;
  // The list is moved out for the pool, but the optional stays set. That is how the later step
  // knows to put the rewritten list back, and a request without attachments keeps none.
  if (stored.attachments) attached = std::move(*stored.attachments);
  auto keep = [](auto& self, auto& attached) -> Result<std::pair<std::vector<api::AgentAttachment>, Blobs>> {
    // All attachments are checked before the first one is stored.
    TRY(self->runs_delegate().check_attachments(attached));
    Blobs blobs;
    for (auto& a : attached) {
      auto bytes = util::decode_base64(a.data_base64);
      if (!bytes) return std::unexpected(EngineError::invalid("Invalid attachment"));
      const auto size = static_cast<std::int64_t>(bytes->size());
      auto digest = TRY(self->storage().blobs().put(std::string_view(*bytes)));
      // The digest is copied into the request here, before the next line moves it into the list of
      // blobs.
      a.data_base64 = std::string(BLOB_PREFIX) + digest;
      blobs.emplace_back(std::move(digest), size);
    }
    return std::pair{std::move(attached), std::move(blobs)};
  };
  auto kept_r = co_await runtime::run_blocking(keep, engine_.shared_from_this(), std::move(attached));
  auto kept = CO_TRY(std::move(kept_r));
  if (stored.attachments) stored.attachments = std::move(kept.first);
  Blobs blobs = std::move(kept.second);
  // Attachments appear here by digest, so the same request sent again gives the same text. The
  // repeat test in the transaction depends on that.
  const std::string payload = tarn_domain::json::to_text(stored);
  const std::string word(behavior_word(request.behavior));

  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto write = [](Connection& c, auto& blobs, auto& id, auto& thread, auto& payload,
                  auto& word) -> Result<bool> {
    const std::int64_t now = util::now_ms();
    // The same file may be attached twice or be known from an earlier message; OR IGNORE then
    // keeps the row that is there.
    for (const auto& [digest, size] : blobs)
      TRY(c.execute("INSERT OR IGNORE INTO blobs(digest,size,created_at_ms) VALUES(?,?,?)", digest, size,
                    now));
    {
      // Looked up by id in any state, so a repeat that comes after the message was sent does not
      // queue it again. The same payload and behavior count as a repeat, anything else under that
      // id as a conflict. An edited message has a new payload, so repeating its original request
      // is a conflict.
      auto st = TRY(c.query("SELECT payload,behavior FROM queued_messages WHERE id=?", id));
      if (TRY(st.step())) {
        if (st.row().text(0) == payload && st.row().text(1) == word) return false;
        return std::unexpected(commands::conflict());
      }
    }
    // Counted after the repeat test, so a repeat still succeeds when the queue is full. With 49
    // unsent the new message becomes the fiftieth; with 50 it is refused.
    const auto unsent = TRY(c.query_one<std::int64_t>(
        "SELECT count(*) FROM queued_messages WHERE thread_id=? AND state<>'sent'", thread));
    if (unsent >= MAX_UNSENT)
      return std::unexpected(EngineError::invalid("At most 50 queued messages per conversation"));
    TRY(
        c.execute("INSERT INTO queued_messages(id,thread_id,payload,state,behavior,created_at_ms) "
                  "VALUES(?,?,?,'pending',?,?)",
                  id, thread, payload, word, now));
    return true;
  };
  auto inserted_r = co_await tx.run(write, std::move(blobs), request.id, stored.thread_id, payload, word);
  const bool inserted = CO_TRY(std::move(inserted_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  util::pause_point("queue.put");

  // Stop and send: the running turn stops; the worker sends the message once
  // the run has ended. A repeat cancels nothing again.
  if (inserted && request.behavior == api::SendBehavior::stop_and_send && schedules::at_work(run.state)) {
    auto cancelled = co_await engine_.tasks().cancel_task(run.task_id);
    CO_TRY(std::move(cancelled));
  }
  co_return co_await queue_list(std::move(stored.thread_id));
}

asio::awaitable<Result<std::vector<api::QueuedMessage>>> Product::queue_edit(std::string id,
                                                                             std::string message) {
  // Held until the coroutine returns, so also during the final queue_list, which must therefore
  // not take this lock itself. The edit, steer and reorder calls take the product lock first and
  // the write transaction second; keep that order.
  auto guard = co_await product_lock_.lock();
  CO_TRY(check_message(message));
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto edit = [](Connection& c, auto& id, auto& message) -> Result<std::string> {
    // Read inside the write transaction that also updates it, which is why the UPDATE below can go
    // by id alone.
    auto row = TRY(changeable_row(c, id));
    if (!row) return std::unexpected(already_sending());
    auto request = tarn_domain::json::from_text<api::AgentContinueRequest>(row->payload);
    if (!request) return std::unexpected(EngineError::corruption("Unreadable message"));
    request->message = message;
    // The changed text is a new command, so it is not sent under the id that belonged to the old
    // text.
    request->client_command_id = util::new_id("queue");
    // Only the payload and the error change. A held or failed message stays in its state until
    // queue_release or queue_steer moves it on.
    TRY(c.execute("UPDATE queued_messages SET payload=?,error=NULL WHERE id=?",
                  tarn_domain::json::to_text(*request), id));
    return std::move(row->thread_id);
  };
  auto thread_r = co_await tx.run(edit, std::move(id), std::move(message));
  auto thread = CO_TRY(std::move(thread_r));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return co_await queue_list(std::move(thread));
}

// A message in state 'sending' stays, and the call still answers ok, as it does for an unknown id.
// Attachment blobs are not touched here.
asio::awaitable<Result<void>> Product::queue_remove(std::string id) {
  auto guard = co_await product_lock_.lock();
  auto removed = co_await engine_.storage().read(
      [](Connection& c, auto& id) {
        return c.execute("DELETE FROM queued_messages WHERE id=? AND state<>'sending'", id);
      },
      std::move(id));
  CO_TRY(std::move(removed));
  co_return ok();
}

// Makes a waiting, held or failed message 'ready'. Rows in state 'sending' or 'sent' do not match,
// so this cannot bring back a message that is already on its way.
asio::awaitable<Result<void>> Product::queue_release(std::string id) {
  auto guard = co_await product_lock_.lock();
  auto released = co_await engine_.storage().read(
      [](Connection& c, auto& id) {
        return c.execute(
            "UPDATE queued_messages SET state='ready',error=NULL WHERE id=? AND state IN "
            "('pending','held','error')",
            id);
      },
      std::move(id));
  CO_TRY(std::move(released));
  co_return ok();
}

// Picks one of three modes. At work without attachments gives "steer", at work with attachments
// gives "after", and a chat whose newest run is not at work gives "send". The last two both set
// the row to 'ready' and leave its behavior as it was.
asio::awaitable<Result<nlohmann::json>> Product::queue_steer(std::string id) {
  auto guard = co_await product_lock_.lock();
  auto row_r =
      co_await engine_.storage().read([](Connection& c, auto& id) { return changeable_row(c, id); }, id);
  auto row = CO_TRY(std::move(row_r));
  if (!row) co_return std::unexpected(already_sending());
  auto run_r = co_await latest_thread_run(row->thread_id);
  auto run = CO_TRY(std::move(run_r));
  auto request = tarn_domain::json::from_text<api::AgentContinueRequest>(row->payload);
  if (!request) co_return std::unexpected(EngineError::corruption("Unreadable queued message"));
  const bool working = schedules::at_work(run.state);
  // An attachment list that is present but empty counts as no attachments.
  const bool steer = working && (!request->attachments || request->attachments->empty());

  // A test hook: the steer waits here until the file TARN_TEST_STEER_HOLD
  // names exists, so a test can let the turn loop take the message meanwhile.
  co_await hold_for_file("TARN_TEST_STEER_HOLD", "steer holding");
  // The turn loop may have taken the message since it was read: the update
  // is guarded by the state, and no changed row is a refusal, never a
  // message put back to be sent again.
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto update = [](Connection& c, auto& id, bool steer) -> Result<void> {
    const std::string set =
        steer ? "behavior='steer',state='pending',error=NULL" : "state='ready',error=NULL";
    // The same CHANGEABLE test as in the first read, applied again at the moment of writing.
    const auto changed =
        TRY(c.execute(fmt::format("UPDATE queued_messages SET {} WHERE id=? AND {}", set, CHANGEABLE), id));
    if (changed == 0) return std::unexpected(already_sending());
    return ok();
  };
  auto updated = co_await tx.run(update, std::move(id), steer);
  CO_TRY(std::move(updated));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return nlohmann::json{{"mode", steer ? "steer" : working ? "after" : "send"}};
}

asio::awaitable<Result<std::vector<api::QueuedMessage>>> Product::queue_reorder(
    std::string thread_id, std::vector<std::string> ids) {
  auto guard = co_await product_lock_.lock();
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto reorder = [](Connection& c, auto& thread, auto& ids) -> Result<void> {
    // Read in the same transaction that writes the new times, so the check and the update see the
    // same queue.
    auto rows = TRY(unsent_rows(c, thread));
    for (const auto& r : rows)
      if (r.state == "sending")
        return std::unexpected(
            EngineError::invalid("A queued message is being sent. Try again in a moment."));
    std::vector<std::string> have;
    std::vector<std::int64_t> times;
    for (const auto& r : rows) {
      have.push_back(r.id);
      times.push_back(r.created_at_ms);
    }
    std::vector<std::string> given = ids;
    std::sort(have.begin(), have.end());
    std::sort(given.begin(), given.end());
    // Comparing the sorted lists catches a missing id, an extra one, a duplicate and an id from
    // another chat. Equal lists also mean that ids and times have the same length, which the loop
    // below needs.
    if (have != given) return std::unexpected(EngineError::invalid("The queue changed. Reorder it again."));
    times = queue_times(std::move(times));
    // The queue's own times are handed out again in the new order, so no new clock value is
    // needed. With A and B at 100, C at 250 and the order C, A, B, the times 100, 101, 250 give C
    // 100, A 101 and B 250.
    for (std::size_t i = 0; i < ids.size(); ++i)
      TRY(c.execute("UPDATE queued_messages SET created_at_ms=? WHERE id=?", times[i], ids[i]));
    return ok();
  };
  auto reordered = co_await tx.run(reorder, thread_id, std::move(ids));
  CO_TRY(std::move(reordered));
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return co_await queue_list(std::move(thread_id));
}

}  // namespace tarn_engine::product
