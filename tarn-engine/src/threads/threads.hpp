// Threads: each chat's display state as the person sets it (title, pin,
// archive, seen, unread, the project it was moved to), kept as one JSON record
// per chat in `meta` under "thread:" and the chat id, and the chat list built
// from those records and from the chats whose newest run ended by asking the
// person a question. The small readers (`moved_to`, `thread_archived`) are
// what the rest of the engine asks of a chat's record; the `_in` forms read
// inside a caller's own transaction.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/conversation.hpp"
#include "domain/api/threads.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
namespace storage {
class Connection;
}
}  // namespace tarn_engine

namespace tarn_engine::threads {

// The stored record. Empty fields are left out when written; every key is
// optional when read, unknown keys are ignored and a repeated key makes the
// record unreadable.
struct Stored {
  std::optional<std::string> title;
  std::optional<std::int64_t> pinned_at_ms;
  std::optional<std::int64_t> archived_at_ms;
  std::optional<std::int64_t> seen_at_ms;
  bool unread = false;
  std::optional<std::string> workspace_id;

  bool empty() const;
  tarn_domain::api::ThreadState state(std::string thread_id) const;
  // Compact text in the key order above.
  std::string text() const;
  // Nothing when the text is not a readable record.
  static std::optional<Stored> read(std::string_view text);
};

// White space runs collapsed to one space, trimmed, cut to 120 characters.
std::string clean_title(std::string_view text);

// Whether the chat ended by asking the person: its last assistant item called
// "ask_user" and a later successful "ask_user" result answered it.
bool asked_last(const std::vector<tarn_domain::api::ConversationItem>& items);

// asked_last over the run's last six readable conversation items.
Result<bool> asked_last_in(storage::Connection& c, std::string_view task_id);
Result<std::optional<std::string>> moved_to_in(storage::Connection& c, std::string_view thread_id);
Result<bool> thread_archived_in(storage::Connection& c, std::string_view thread_id);

class Threads {
 public:
  explicit Threads(Engine& engine) : engine_(engine) {}

  // "threads.list", "threads.update"
  boost::asio::awaitable<Result<tarn_domain::api::ThreadListResponse>> threads_list();
  boost::asio::awaitable<Result<tarn_domain::api::ThreadState>> threads_update(
      tarn_domain::api::ThreadUpdateRequest request);

  // The project the chat was moved to; nothing when it was not moved or its
  // record cannot be read.
  boost::asio::awaitable<Result<std::optional<std::string>>> moved_to(std::string thread_id);
  boost::asio::awaitable<Result<bool>> thread_archived(std::string thread_id);

 private:
  Engine& engine_;
};

}  // namespace tarn_engine::threads
