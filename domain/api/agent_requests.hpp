// The requests that start, continue, list and retry agent runs, and the
// attachments they carry. Every record here refuses undeclared keys and reads
// nothing but JSON types: values are checked by the operations that take them.
//
// An optional member is unset when its key is absent or null and is never
// written while unset (no key, no null); a set list is written even when
// empty. In array form the start request takes 5 to 28 elements and the
// continue request 7 to 14: the optional members before the required ones
// need their element (null when unset), those after them may be cut off.
// A start request is also the stored "request" of an automation, a continue
// request the stored payload of a queued message (compact text).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "domain/api/agent_runs.hpp"
#include "domain/api/memory.hpp"
#include "domain/api/permissions.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

// One file sent with a message. In a queued message's stored payload,
// `data_base64` may instead be "blob:" and the digest of the bytes in the blob
// store; the reader takes either and checks neither.
struct AgentAttachment {
  std::string name;
  std::string media_type;
  std::string data_base64;

  bool operator==(const AgentAttachment&) const = default;
};
TARN_JSON_RECORD(AgentAttachment, TARN_FIELD(name), TARN_FIELD(media_type), TARN_FIELD(data_base64));

// Unset when absent or null, left out when unset.
#define TARN_REQUEST_OPTION_(member) TARN_FIELD(member).optional().skip_none()
// The same, and may also be cut off the end of the array form.
#define TARN_REQUEST_TAIL_(member) TARN_FIELD(member).optional().defaulted().skip_none()

// The parameters of "agent.start"; also the stored request of an automation.
struct AgentStartRequest {
  std::optional<std::string> workbench;
  std::optional<std::vector<std::string>> creative_tools;
  std::string workspace_id;
  std::string user_request;
  std::string client_command_id;
  std::optional<std::string> model_id;
  std::optional<Toolchain> toolchain;
  std::optional<bool> allow_exec;
  std::optional<ContextMode> context_mode;
  std::optional<bool> prompt_cache;
  std::optional<std::vector<std::string>> mcp_servers;
  std::optional<std::vector<std::string>> mcp_hosts;
  std::optional<std::vector<std::string>> connectors;
  std::optional<bool> research;
  std::optional<std::vector<std::string>> skills;
  std::optional<bool> jev_shadow;
  std::optional<AgentProfile> profile;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<bool> packages;
  std::optional<std::vector<AgentAttachment>> attachments;
  std::optional<bool> auto_apply;
  std::optional<std::string> thread_id;
  std::optional<std::string> projects_dir;
  std::optional<std::string> fork_of;
  std::optional<RunPermissions> permissions;
  std::optional<std::string> fork_at;
  std::optional<bool> side;
  std::optional<ChatMemory> memory;

  bool operator==(const AgentStartRequest&) const = default;
};
TARN_JSON_RECORD(AgentStartRequest, TARN_REQUEST_OPTION_(workbench), TARN_REQUEST_OPTION_(creative_tools),
                 TARN_FIELD(workspace_id), TARN_FIELD(user_request), TARN_FIELD(client_command_id),
                 TARN_REQUEST_TAIL_(model_id), TARN_REQUEST_TAIL_(toolchain), TARN_REQUEST_TAIL_(allow_exec),
                 TARN_REQUEST_TAIL_(context_mode), TARN_REQUEST_TAIL_(prompt_cache),
                 TARN_REQUEST_TAIL_(mcp_servers), TARN_REQUEST_TAIL_(mcp_hosts),
                 TARN_REQUEST_TAIL_(connectors), TARN_REQUEST_TAIL_(research), TARN_REQUEST_TAIL_(skills),
                 TARN_REQUEST_TAIL_(jev_shadow), TARN_REQUEST_TAIL_(profile),
                 TARN_REQUEST_TAIL_(reasoning_effort), TARN_REQUEST_TAIL_(packages),
                 TARN_REQUEST_TAIL_(attachments), TARN_REQUEST_TAIL_(auto_apply),
                 TARN_REQUEST_TAIL_(thread_id), TARN_REQUEST_TAIL_(projects_dir), TARN_REQUEST_TAIL_(fork_of),
                 TARN_REQUEST_TAIL_(permissions), TARN_REQUEST_TAIL_(fork_at), TARN_REQUEST_TAIL_(side),
                 TARN_REQUEST_TAIL_(memory));

// The parameters of "agent.continue"; also the stored payload of a queued
// message. The workspace and the run settings it lacks come from the
// thread's latest run.
struct AgentContinueRequest {
  std::optional<std::vector<std::string>> creative_tools;
  std::optional<std::vector<std::string>> connectors;
  std::optional<std::vector<std::string>> mcp_servers;
  std::optional<std::vector<std::string>> mcp_hosts;
  std::string thread_id;
  std::string client_command_id;
  std::string message;
  std::optional<std::vector<AgentAttachment>> attachments;
  std::optional<std::string> model_id;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<AgentProfile> profile;
  std::optional<bool> packages;
  std::optional<bool> compact;
  std::optional<RunPermissions> permissions;

  bool operator==(const AgentContinueRequest&) const = default;
};
TARN_JSON_RECORD(AgentContinueRequest, TARN_REQUEST_OPTION_(creative_tools), TARN_REQUEST_OPTION_(connectors),
                 TARN_REQUEST_OPTION_(mcp_servers), TARN_REQUEST_OPTION_(mcp_hosts), TARN_FIELD(thread_id),
                 TARN_FIELD(client_command_id), TARN_FIELD(message), TARN_REQUEST_TAIL_(attachments),
                 TARN_REQUEST_TAIL_(model_id), TARN_REQUEST_TAIL_(reasoning_effort),
                 TARN_REQUEST_TAIL_(profile), TARN_REQUEST_TAIL_(packages), TARN_REQUEST_TAIL_(compact),
                 TARN_REQUEST_TAIL_(permissions));

// The parameters of "model.binding"; an unset model asks for the default one.
struct ModelBindingRequest {
  std::optional<std::string> model_id;

  bool operator==(const ModelBindingRequest&) const = default;
};
TARN_JSON_RECORD(ModelBindingRequest, TARN_REQUEST_TAIL_(model_id));

// The parameters of "agent.list": a workspace's runs, or one thread's.
struct AgentListRequest {
  std::string workspace_id;
  std::optional<std::string> thread_id;

  bool operator==(const AgentListRequest&) const = default;
};
TARN_JSON_RECORD(AgentListRequest, TARN_FIELD(workspace_id), TARN_REQUEST_TAIL_(thread_id));

// The parameters of "agent.retry": run an earlier turn again as a new
// version of it. `restore` refuses null; the others read null as not given.
struct AgentRetryRequest {
  std::string task_id;
  std::string client_command_id;
  std::optional<std::string> message;
  std::optional<std::string> change;
  std::optional<std::string> model_id;
  std::optional<ReasoningEffort> reasoning_effort;
  bool restore = false;
  std::optional<std::vector<std::string>> connectors;
  std::optional<std::vector<std::string>> mcp_servers;
  std::optional<std::vector<std::string>> mcp_hosts;
  std::optional<std::vector<std::string>> creative_tools;

  bool operator==(const AgentRetryRequest&) const = default;
};
TARN_JSON_RECORD(AgentRetryRequest, TARN_FIELD(task_id), TARN_FIELD(client_command_id),
                 TARN_REQUEST_TAIL_(message), TARN_REQUEST_TAIL_(change), TARN_REQUEST_TAIL_(model_id),
                 TARN_REQUEST_TAIL_(reasoning_effort), TARN_FIELD(restore).defaulted(),
                 TARN_REQUEST_TAIL_(connectors), TARN_REQUEST_TAIL_(mcp_servers),
                 TARN_REQUEST_TAIL_(mcp_hosts), TARN_REQUEST_TAIL_(creative_tools));

#undef TARN_REQUEST_OPTION_
#undef TARN_REQUEST_TAIL_

}  // namespace tarn_domain::api
