// Records of chat threads: the request naming one thread, a thread's display
// state (title, pin, archive, seen, unread, the project it was moved to) as
// the chat list shows it and the person changes it, and the thread's queue of
// messages waiting to be sent. Answer records
// write every key (null when empty), times as decimal text; request records
// refuse undeclared keys and read an absent or null optional as unset.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "domain/api/agent_requests.hpp"
#include "domain/api/agent_runs.hpp"
#include "domain/api/preferences.hpp"
#include "domain/api/transcript.hpp"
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

// One unsent message of a chat's queue: the text and run choices of the
// request it carries, the rest from its row.
struct QueuedMessage {
  std::string id;
  std::string thread_id;
  std::string message;
  std::optional<std::string> model_id;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<std::vector<std::string>> connectors;
  std::optional<std::vector<std::string>> mcp_servers;
  std::vector<AttachmentInfo> attachments;
  std::string state;
  std::optional<std::string> error;
  std::string created_at_ms;
  SendBehavior behavior = SendBehavior::queue;

  bool operator==(const QueuedMessage&) const = default;
};
TARN_JSON_RECORD(QueuedMessage, TARN_FIELD(id), TARN_FIELD(thread_id), TARN_FIELD(message),
                 TARN_FIELD(model_id), TARN_FIELD(reasoning_effort), TARN_FIELD(connectors),
                 TARN_FIELD(mcp_servers), TARN_FIELD(attachments), TARN_FIELD(state), TARN_FIELD(error),
                 TARN_FIELD(created_at_ms), TARN_FIELD(behavior));

struct QueuePutRequest {
  std::string id;
  AgentContinueRequest request;
  SendBehavior behavior = SendBehavior::queue;
};
TARN_JSON_RECORD(QueuePutRequest, TARN_FIELD(id), TARN_FIELD(request), TARN_FIELD(behavior));

struct QueueEditRequest {
  std::string id;
  std::string message;
};
TARN_JSON_RECORD(QueueEditRequest, TARN_FIELD(id), TARN_FIELD(message));

struct QueueReorderRequest {
  std::string thread_id;
  std::vector<std::string> ids;
};
TARN_JSON_RECORD(QueueReorderRequest, TARN_FIELD(thread_id), TARN_FIELD(ids));

struct QueueListRequest {
  std::string thread_id;
};
TARN_JSON_RECORD(QueueListRequest, TARN_FIELD(thread_id));

}  // namespace tarn_domain::api
