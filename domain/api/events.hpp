// The event log's records: `Event`, the one change notice (25 kinds tagged by
// "type", the kind's fields beside the tag), `EventRecord`, a stored event as
// "events.list" hands it out, and the request and answer of "events.list".
//
// An event is stored as compact text ("type" first, fields in declared order)
// and answered as a JSON value (keys in byte order). Every field of every kind
// is required and always written; every kind refuses undeclared keys.
//
//   Event e = Event::CoreStarted{.core_version = "0.4.0"};
//   std::string text = json::to_text(e);
//   auto back = json::from_text<Event>(text);
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/api/agent_runs.hpp"
#include "domain/api/candidates.hpp"
#include "domain/api/credentials.hpp"
#include "domain/api/operations.hpp"
#include "domain/api/preferences.hpp"
#include "domain/api/sandbox.hpp"
#include "domain/api/snapshots.hpp"
#include "domain/api/studio.hpp"
#include "domain/api/tasks.hpp"
#include "domain/api/workspace.hpp"
#include "domain/json/record.hpp"
#include "domain/json/shape.hpp"

namespace tarn_domain::api {

// The kinds live in their own namespace (one of them shares its name with the
// `AgentReasoning` record) and are named through `Event::` everywhere else.
namespace event_kind {

// Reader texts name a kind "struct variant Event::{Kind}".
#define TARN_EVENT_KIND(Kind, ...)                                                        \
  constexpr auto tarn_json_record(const Kind*) {                                          \
    using Self [[maybe_unused]] = Kind;                                                   \
    return ::tarn_domain::json::record<Kind>("variant Event::" #Kind, true, __VA_ARGS__); \
  }

// Being the first alternative of Kinds, this is what a default-constructed Event holds, with an
// empty version text.
struct CoreStarted {
  std::string core_version;
  bool operator==(const CoreStarted&) const = default;
};
// The macro defines a function that is chosen by its pointer argument's type alone, so each kind
// gets its own overload in this namespace. The order of the fields here is their order in the
// stored text, after "type".
TARN_EVENT_KIND(CoreStarted, TARN_FIELD(core_version))

struct PreferencesChanged {
  // The full preferences travel in the event, not a list of what changed.
  Preferences preferences;
  std::string version;
  bool operator==(const PreferencesChanged&) const = default;
};
TARN_EVENT_KIND(PreferencesChanged, TARN_FIELD(preferences), TARN_FIELD(version))

struct WorkspaceOpened {
  WorkspaceInfo workspace;
  bool operator==(const WorkspaceOpened&) const = default;
};
TARN_EVENT_KIND(WorkspaceOpened, TARN_FIELD(workspace))

struct DocumentSaved {
  // The same four fields as DocumentReloaded, so only the "type" text tells a save from a reload
  // once the event is stored.
  std::string document_id;
  std::string workspace_id;
  std::string path;
  std::string revision;
  bool operator==(const DocumentSaved&) const = default;
};
TARN_EVENT_KIND(DocumentSaved, TARN_FIELD(document_id), TARN_FIELD(workspace_id), TARN_FIELD(path),
                TARN_FIELD(revision))

struct DocumentReloaded {
  std::string document_id;
  std::string workspace_id;
  std::string path;
  // Decimal text, like the revisions of the document records.
  std::string revision;
  bool operator==(const DocumentReloaded&) const = default;
};
TARN_EVENT_KIND(DocumentReloaded, TARN_FIELD(document_id), TARN_FIELD(workspace_id), TARN_FIELD(path),
                TARN_FIELD(revision))

struct SnapshotCreated {
  SnapshotInfo snapshot;
  bool operator==(const SnapshotCreated&) const = default;
};
TARN_EVENT_KIND(SnapshotCreated, TARN_FIELD(snapshot))

struct CandidateCreated {
  // The full record is sent at creation; the later candidate events name it by `candidate_id`
  // only.
  CandidateInfo candidate;
  bool operator==(const CandidateCreated&) const = default;
};
TARN_EVENT_KIND(CandidateCreated, TARN_FIELD(candidate))

struct CandidateApplied {
  std::string candidate_id;
  std::string workspace_id;
  // The list is required even when empty: it is written as [], and a stored event without the key
  // fails to read.
  std::vector<std::string> paths;
  bool operator==(const CandidateApplied&) const = default;
};
TARN_EVENT_KIND(CandidateApplied, TARN_FIELD(candidate_id), TARN_FIELD(workspace_id), TARN_FIELD(paths))

struct CandidateRejected {
  std::string candidate_id;
  std::string workspace_id;
  bool operator==(const CandidateRejected&) const = default;
};
TARN_EVENT_KIND(CandidateRejected, TARN_FIELD(candidate_id), TARN_FIELD(workspace_id))

struct CandidateReverted {
  std::string candidate_id;
  std::string workspace_id;
  // The outcome is split in two lists, both always written. A client has to look at
  // `needs_attention` too, since a filled `restored` alone does not say that every path was
  // restored.
  std::vector<std::string> restored;
  std::vector<std::string> needs_attention;
  bool operator==(const CandidateReverted&) const = default;
};
TARN_EVENT_KIND(CandidateReverted, TARN_FIELD(candidate_id), TARN_FIELD(workspace_id), TARN_FIELD(restored),
                TARN_FIELD(needs_attention))

struct ApplyRolledBack {
  // Named by a journal, not a candidate, although the two result lists have the same form as in
  // CandidateReverted. Code that handles both kinds cannot look for a `candidate_id` here.
  std::string journal_id;
  std::string workspace_id;
  std::vector<std::string> restored;
  std::vector<std::string> needs_attention;
  bool operator==(const ApplyRolledBack&) const = default;
};
TARN_EVENT_KIND(ApplyRolledBack, TARN_FIELD(journal_id), TARN_FIELD(workspace_id), TARN_FIELD(restored),
                TARN_FIELD(needs_attention))

struct CredentialsChanged {
  std::string provider_id;
  // Starts as `stored`, whereas CredentialStatus starts as `missing`; set it explicitly when
  // building the event. Only the state is sent, never the key.
  CredentialState state = CredentialState::stored;
  bool operator==(const CredentialsChanged&) const = default;
};
TARN_EVENT_KIND(CredentialsChanged, TARN_FIELD(provider_id), TARN_FIELD(state))

struct TaskStateChanged {
  std::string task_id;
  TaskState state = TaskState::QUEUED;
  // Text, as is the epoch below: comparing two of them as strings does not give numeric order.
  std::string state_version;
  std::string attempt_epoch;
  bool operator==(const TaskStateChanged&) const = default;
};
TARN_EVENT_KIND(TaskStateChanged, TARN_FIELD(task_id), TARN_FIELD(state), TARN_FIELD(state_version),
                TARN_FIELD(attempt_epoch))

struct OperationFinished {
  std::string operation_id;
  std::string task_id;
  // The initializer only matters to code that builds the event. The reader requires the key, so a
  // stored event never falls back to PLANNED.
  OperationStatus status = OperationStatus::PLANNED;
  bool operator==(const OperationFinished&) const = default;
};
TARN_EVENT_KIND(OperationFinished, TARN_FIELD(operation_id), TARN_FIELD(task_id), TARN_FIELD(status))

struct OperationsReconciled {
  // Unlike OperationFinished, which names one operation and its task, this event reports in bulk
  // through three lists, and carries no task id.
  std::vector<std::string> reconciled;
  std::vector<std::string> blocked;
  std::vector<std::string> unknown;
  bool operator==(const OperationsReconciled&) const = default;
};
TARN_EVENT_KIND(OperationsReconciled, TARN_FIELD(reconciled), TARN_FIELD(blocked), TARN_FIELD(unknown))

struct AgentRunChanged {
  // The full run record is sent each time, so a client can replace what it holds instead of
  // merging changes.
  AgentRunInfo run;
  bool operator==(const AgentRunChanged&) const = default;
};
TARN_EVENT_KIND(AgentRunChanged, TARN_FIELD(run))

// "kind" is "text", "reasoning" or "status"; the reader takes any text.
struct AgentDelta {
  std::string task_id;
  // Together with `task_id` this tells which turn the piece belongs to; the event has no position
  // within the turn, so pieces depend on the order of the log.
  std::uint32_t turn = 0;
  std::string kind;
  std::string text;
  bool operator==(const AgentDelta&) const = default;
};
TARN_EVENT_KIND(AgentDelta, TARN_FIELD(task_id), TARN_FIELD(turn), TARN_FIELD(kind), TARN_FIELD(text))

struct AgentReasoning {
  // Not the conversation's AgentReasoning record: this one names its task and turn and has no
  // structured `details`. Outside this namespace, write `Event::AgentReasoning` to get this type.
  std::string task_id;
  std::uint32_t turn = 0;
  std::string text;
  // Milliseconds in 32 bits hold up to 4294967295, a little over 49 days.
  std::uint32_t duration_ms = 0;
  bool operator==(const AgentReasoning&) const = default;
};
TARN_EVENT_KIND(AgentReasoning, TARN_FIELD(task_id), TARN_FIELD(turn), TARN_FIELD(text),
                TARN_FIELD(duration_ms))

struct AgentText {
  std::string task_id;
  std::uint32_t turn = 0;
  std::string text;
  bool operator==(const AgentText&) const = default;
};
TARN_EVENT_KIND(AgentText, TARN_FIELD(task_id), TARN_FIELD(turn), TARN_FIELD(text))

struct AgentToolCall {
  std::string task_id;
  std::uint32_t turn = 0;
  // The AgentToolResult of this call repeats the id. That event has neither the turn nor the
  // tool's name, so a client that shows them must keep them from here.
  std::string call_id;
  std::string name;
  std::string summary;
  bool operator==(const AgentToolCall&) const = default;
};
TARN_EVENT_KIND(AgentToolCall, TARN_FIELD(task_id), TARN_FIELD(turn), TARN_FIELD(call_id), TARN_FIELD(name),
                TARN_FIELD(summary))

struct AgentToolResult {
  std::string task_id;
  std::string call_id;
  // Starts false, so a result counts as failed unless the code that builds it says otherwise.
  bool ok = false;
  std::string summary;
  bool operator==(const AgentToolResult&) const = default;
};
TARN_EVENT_KIND(AgentToolResult, TARN_FIELD(task_id), TARN_FIELD(call_id), TARN_FIELD(ok),
                TARN_FIELD(summary))

struct CheckRecorded {
  // A wrapper around the full check record: its fields sit under "check", not beside "type".
  CheckInfo check;
  bool operator==(const CheckRecorded&) const = default;
};
TARN_EVENT_KIND(CheckRecorded, TARN_FIELD(check))

struct IndexUpdated {
  std::string workspace_id;
  std::string generation;
  // Counts only; the event does not name the files.
  std::uint32_t files_changed = 0;
  std::uint32_t files_removed = 0;
  bool operator==(const IndexUpdated&) const = default;
};
TARN_EVENT_KIND(IndexUpdated, TARN_FIELD(workspace_id), TARN_FIELD(generation), TARN_FIELD(files_changed),
                TARN_FIELD(files_removed))

struct StudioJobChanged {
  std::string job_id;
  // Only the id and the new state are sent, so any other detail of the job has to be fetched
  // separately.
  StudioJobState state = StudioJobState::queued;
  bool operator==(const StudioJobChanged&) const = default;
};
TARN_EVENT_KIND(StudioJobChanged, TARN_FIELD(job_id), TARN_FIELD(state))

struct SandboxRuntimeChanged {
  LocalRuntime local_runtime = LocalRuntime::automatic;
  bool operator==(const SandboxRuntimeChanged&) const = default;
};
TARN_EVENT_KIND(SandboxRuntimeChanged, TARN_FIELD(local_runtime))

#undef TARN_EVENT_KIND

using Kinds =
    std::variant<CoreStarted, PreferencesChanged, WorkspaceOpened, DocumentSaved, DocumentReloaded,
                 SnapshotCreated, CandidateCreated, CandidateApplied, CandidateRejected, CandidateReverted,
                 ApplyRolledBack, CredentialsChanged, TaskStateChanged, OperationFinished,
                 OperationsReconciled, AgentRunChanged, AgentDelta, AgentReasoning, AgentText, AgentToolCall,
                 AgentToolResult, CheckRecorded, IndexUpdated, StudioJobChanged, SandboxRuntimeChanged>;

// Found through the kinds' namespace (an argument of the variant).
constexpr auto tarn_json_union(const Kinds*) {
  // Texts and alternatives are matched by position: AgentDelta is the 17th alternative (index 16)
  // and "agent_delta" the 17th text. A new kind must go to the same place in both lists. Swapping
  // "document_saved" and "document_reloaded" here would still compile and read, as their fields
  // are alike, but would mix up the two. Stored events hold the text, not the index, so both lists
  // may be reordered together, while renaming a text makes events already stored under it
  // unreadable.
  return ::tarn_domain::json::tagged<Kinds>(
      "type", "Event", "core_started", "preferences_changed", "workspace_opened", "document_saved",
      "document_reloaded", "snapshot_created", "candidate_created", "candidate_applied", "candidate_rejected",
      "candidate_reverted", "apply_rolled_back", "credentials_changed", "task_state_changed",
      "operation_finished", "operations_reconciled", "agent_run_changed", "agent_delta", "agent_reasoning",
      "agent_text", "agent_tool_call", "agent_tool_result", "check_recorded", "index_updated",
      "studio_job_changed", "sandbox_runtime_changed");
}

}  // namespace event_kind

// A type of its own rather than an alias, so that kinds can be named as `Event::CoreStarted` and
// type() can be a member. It adds no data: the variant base is the whole state, and the inherited
// constructors let a kind convert straight into an Event. A new kind needs its alias below as well
// as its place in Kinds and in the tag list.
struct Event : event_kind::Kinds {
  using Kinds = event_kind::Kinds;
  using Kinds::Kinds;

  using CoreStarted = event_kind::CoreStarted;
  using PreferencesChanged = event_kind::PreferencesChanged;
  using WorkspaceOpened = event_kind::WorkspaceOpened;
  using DocumentSaved = event_kind::DocumentSaved;
  using DocumentReloaded = event_kind::DocumentReloaded;
  using SnapshotCreated = event_kind::SnapshotCreated;
  using CandidateCreated = event_kind::CandidateCreated;
  using CandidateApplied = event_kind::CandidateApplied;
  using CandidateRejected = event_kind::CandidateRejected;
  using CandidateReverted = event_kind::CandidateReverted;
  using ApplyRolledBack = event_kind::ApplyRolledBack;
  using CredentialsChanged = event_kind::CredentialsChanged;
  using TaskStateChanged = event_kind::TaskStateChanged;
  using OperationFinished = event_kind::OperationFinished;
  using OperationsReconciled = event_kind::OperationsReconciled;
  using AgentRunChanged = event_kind::AgentRunChanged;
  using AgentDelta = event_kind::AgentDelta;
  using AgentReasoning = event_kind::AgentReasoning;
  using AgentText = event_kind::AgentText;
  using AgentToolCall = event_kind::AgentToolCall;
  using AgentToolResult = event_kind::AgentToolResult;
  using CheckRecorded = event_kind::CheckRecorded;
  using IndexUpdated = event_kind::IndexUpdated;
  using StudioJobChanged = event_kind::StudioJobChanged;
  using SandboxRuntimeChanged = event_kind::SandboxRuntimeChanged;

  // Gives the variant base itself, not a copy, for code that needs the plain std::variant type.
  const Kinds& kinds() const { return *this; }
  // Assigning through this reference may change the kind; type() follows, because it reads the
  // index at every call.
  Kinds& kinds() { return *this; }
  // The "type" text of this event's kind.
  std::string_view type() const;
};

// One stored event as "events.list" hands it out. Written only; "seq" and
// "at_unix_ms" are decimal text.
struct EventRecord {
  std::string event_id;
  // Compare these as numbers, not as strings: "10" sorts before "9" as text.
  std::string seq;
  std::string at_unix_ms;
  Event event;
};

// The body of "events.list". "after_seq" is checked by the read itself, so
// that its own message reaches the client.
struct EventsListRequest {
  // A plain string to the record reader, so "12" and "abc" both get through it; only the read
  // operation tells them apart.
  std::string after_seq;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint32_t> wait_ms;
};
// "after_seq" is required. The other two are both `optional()` and `defaulted()`, so null and a
// missing key alike leave them unset, and {"after_seq":"0"} is a complete body.
TARN_JSON_RECORD(EventsListRequest, TARN_FIELD(after_seq), TARN_FIELD(limit).optional().defaulted(),
                 TARN_FIELD(wait_ms).optional().defaulted());

// Starts as a valid answer for an empty log: no events, no gap, and both bounds "0" rather than an
// empty text, so a client can parse them as numbers in any case.
struct EventsListResponse {
  std::string epoch;
  std::vector<EventRecord> events;
  bool gap = false;
  std::string oldest_seq = "0";
  std::string latest_seq = "0";
};

// The body of "notifications.claim"; the claim operation checks the text.
struct NotificationClaimRequest {
  std::string id;
};
// "id" is the only key and is required; any text passes here, an empty one included.
TARN_JSON_RECORD(NotificationClaimRequest, TARN_FIELD(id));

}  // namespace tarn_domain::api

namespace tarn_domain::json {
// An Event reads and writes as the tagged union it is made of.
template <>
struct Codec<tarn_domain::api::Event> : Codec<tarn_domain::api::Event::Kinds> {};
// Inherits from the shape of Kinds just as the codec does, so that the described form and the form
// read and written stay the same. Change both together.
template <>
struct ShapeOf<tarn_domain::api::Event> : ShapeOf<tarn_domain::api::Event::Kinds> {};
}  // namespace tarn_domain::json

namespace tarn_domain::api {
// Declared down here because the record contains an Event: the two specializations above must come
// before anything that instantiates Codec or ShapeOf for it. The event is nested under "event",
// with its own "type" inside, so its fields cannot clash with "seq" or "event_id".
TARN_JSON_RECORD(EventRecord, TARN_FIELD(event_id), TARN_FIELD(seq), TARN_FIELD(at_unix_ms),
                 TARN_FIELD(event));
// Holds EventRecords and so has to follow them; the requests contain no Event and are declared
// right beside their structs.
TARN_JSON_RECORD(EventsListResponse, TARN_FIELD(epoch), TARN_FIELD(events), TARN_FIELD(gap),
                 TARN_FIELD(oldest_seq), TARN_FIELD(latest_seq));
}  // namespace tarn_domain::api
