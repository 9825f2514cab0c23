// Run permissions: what the agent of one run or chat may do without asking.
// Carried by start and continue requests, stored with a chat's permission
// state, read by the approval gate. Refuses undeclared keys.
#pragma once
#include <cstdint>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class ApprovalPolicy : std::uint8_t { on_request, never };
TARN_JSON_ENUM(ApprovalPolicy, "on_request", "never");

enum class SandboxLevel : std::uint8_t { read_only, workspace_write, full_access };
TARN_JSON_ENUM(SandboxLevel, "read_only", "workspace_write", "full_access");

enum class ApprovalsReviewer : std::uint8_t { user, auto_review };
TARN_JSON_ENUM(ApprovalsReviewer, "user", "auto_review");

// All four keys are always written; an absent `network` reads as false, a
// null one is refused.
struct RunPermissions {
  ApprovalPolicy approval_policy = ApprovalPolicy::on_request;
  SandboxLevel sandbox = SandboxLevel::workspace_write;
  ApprovalsReviewer reviewer = ApprovalsReviewer::user;
  bool network = false;

  bool operator==(const RunPermissions&) const = default;
};
TARN_JSON_RECORD(RunPermissions, TARN_FIELD(approval_policy), TARN_FIELD(sandbox), TARN_FIELD(reviewer),
                 TARN_FIELD(network).defaulted());

}  // namespace tarn_domain::api
