// The stored permission settings beside a chat's run permissions: the
// person's global configuration and the standing rules of commands and
// hosts they allowed, and the requests that read and change them. All refuse
// undeclared keys.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/permissions.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class PermissionRuleKind : std::uint8_t { command, host };
TARN_JSON_ENUM(PermissionRuleKind, "command", "host");

// One standing rule: a command prefix (its words) or a host (one element).
// The time is decimal milliseconds in text.
struct PermissionRule {
  std::string rule_id;
  PermissionRuleKind kind = PermissionRuleKind::command;
  std::vector<std::string> pattern;
  std::string created_at_unix_ms;

  bool operator==(const PermissionRule&) const = default;
};
TARN_JSON_RECORD(PermissionRule, TARN_FIELD(rule_id), TARN_FIELD(kind), TARN_FIELD(pattern),
                 TARN_FIELD(created_at_unix_ms));

// The person's global permission settings; the defaults stand for nothing
// stored.
struct PermissionsConfig {
  ApprovalPolicy approval_policy = ApprovalPolicy::on_request;
  SandboxLevel sandbox = SandboxLevel::workspace_write;
  bool network = false;
  bool full_access_visible = false;
  std::optional<RunPermissions> new_chat;

  bool operator==(const PermissionsConfig&) const = default;
};
TARN_JSON_RECORD(PermissionsConfig, TARN_FIELD(approval_policy), TARN_FIELD(sandbox), TARN_FIELD(network),
                 TARN_FIELD(full_access_visible), TARN_FIELD(new_chat).optional().defaulted().skip_none());

// One chat's permission state as the desktop sees it. Written only.
struct ThreadPermissions {
  std::string thread_id;
  std::optional<RunPermissions> permissions;
  std::vector<PermissionRule> rules;
  bool all_edits = false;

  bool operator==(const ThreadPermissions&) const = default;
};
TARN_JSON_RECORD(ThreadPermissions, TARN_FIELD(thread_id), TARN_FIELD(permissions).optional(),
                 TARN_FIELD(rules), TARN_FIELD(all_edits));

// The answer of every "permissions.*" method. Written only.
struct PermissionsState {
  PermissionsConfig config;
  std::vector<PermissionRule> rules;
  std::optional<ThreadPermissions> thread;

  bool operator==(const PermissionsState&) const = default;
};
TARN_JSON_RECORD(PermissionsState, TARN_FIELD(config), TARN_FIELD(rules), TARN_FIELD(thread).optional());

struct PermissionsGetRequest {
  std::optional<std::string> thread_id;
};
TARN_JSON_RECORD(PermissionsGetRequest, TARN_FIELD(thread_id).optional().defaulted());

// Each given member replaces the stored one; absent or null leaves it.
struct PermissionsConfigureRequest {
  std::optional<ApprovalPolicy> approval_policy;
  std::optional<SandboxLevel> sandbox;
  std::optional<bool> network;
  std::optional<bool> full_access_visible;
  std::optional<RunPermissions> new_chat;
};
TARN_JSON_RECORD(PermissionsConfigureRequest, TARN_FIELD(approval_policy).optional().defaulted(),
                 TARN_FIELD(sandbox).optional().defaulted(), TARN_FIELD(network).optional().defaulted(),
                 TARN_FIELD(full_access_visible).optional().defaulted(),
                 TARN_FIELD(new_chat).optional().defaulted());

struct PermissionsSetThreadRequest {
  std::string thread_id;
  RunPermissions permissions;
};
TARN_JSON_RECORD(PermissionsSetThreadRequest, TARN_FIELD(thread_id), TARN_FIELD(permissions));

struct PermissionsRemoveRuleRequest {
  std::string rule_id;
  std::optional<std::string> thread_id;
};
TARN_JSON_RECORD(PermissionsRemoveRuleRequest, TARN_FIELD(rule_id),
                 TARN_FIELD(thread_id).optional().defaulted());

}  // namespace tarn_domain::api
