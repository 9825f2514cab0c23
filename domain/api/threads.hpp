// Records of chat threads: the request naming one thread, and a thread's
// display state (title, pin, archive, seen, unread, the project it was moved
// to) as the chat list shows it and the person changes it. Answer records
// write every key (null when empty), times as decimal text; request records
// refuse undeclared keys and read an absent or null optional as unset.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

struct ThreadRef {
  std::string thread_id;

  bool operator==(const ThreadRef&) const = default;
};
TARN_JSON_RECORD(ThreadRef, TARN_FIELD(thread_id));

struct ThreadState {
  std::string thread_id;
  std::optional<std::string> title;
  std::optional<std::string> pinned_at_unix_ms;
  std::optional<std::string> archived_at_unix_ms;
  std::optional<std::string> seen_at_unix_ms;
  bool unread = false;
  std::optional<std::string> workspace_id;

  bool operator==(const ThreadState&) const = default;
};
TARN_JSON_RECORD(ThreadState, TARN_FIELD(thread_id), TARN_FIELD(title), TARN_FIELD(pinned_at_unix_ms),
                 TARN_FIELD(archived_at_unix_ms), TARN_FIELD(seen_at_unix_ms), TARN_FIELD(unread),
                 TARN_FIELD(workspace_id));

struct ThreadListResponse {
  std::vector<ThreadState> threads;
  std::vector<std::string> needs_input;
  std::string seen_before_unix_ms;
};
TARN_JSON_RECORD(ThreadListResponse, TARN_FIELD(threads), TARN_FIELD(needs_input),
                 TARN_FIELD(seen_before_unix_ms));

struct ThreadUpdateRequest {
  std::string thread_id;
  std::optional<std::string> title;
  std::optional<bool> pinned;
  std::optional<bool> archived;
  std::optional<bool> seen;
  std::optional<bool> unread;
  std::optional<std::string> workspace_id;
};
TARN_JSON_RECORD(ThreadUpdateRequest, TARN_FIELD(thread_id), TARN_FIELD(title).optional(),
                 TARN_FIELD(pinned).optional(), TARN_FIELD(archived).optional(), TARN_FIELD(seen).optional(),
                 TARN_FIELD(unread).optional(), TARN_FIELD(workspace_id).optional());

}  // namespace tarn_domain::api
