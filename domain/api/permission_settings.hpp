// The stored permission settings beside a chat's run permissions: the
// person's global configuration and the standing rules of commands and
// hosts they allowed. Both refuse undeclared keys.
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

}  // namespace tarn_domain::api
