/*
 * Turns a chat's run permissions into the sandbox policy its commands start with and into the
 * prompt line that tells the model about them, and splices extra lines into a tool's outcome.
 * Policy and prompt line are derived separately from the same permissions, so a change to what a
 * sandbox level allows has to be made in both. Nothing here keeps state between calls.
 */
#include "tarn-engine/src/agent/approvals/access.hpp"

#include <fmt/format.h>

namespace tarn_engine::agent::approvals {

namespace api = tarn_domain::api;
using permissions::EgressNetwork;
using permissions::FullNetwork;
using permissions::SandboxPolicy;

// Inserts the lines after the first line of the text, which stays first: "exit 0\nfoo" with lines
// a and b becomes "exit 0\na\nb\nfoo". A text without a newline is all head, so "ok" becomes
// "ok\na\nb\n".
ToolOutcome with_lines(const std::vector<std::string>& lines, ToolOutcome output) {
  if (lines.empty()) return output;
  const std::size_t lf = output.text.find('\n');
  const std::string_view text = output.text;
  const std::string_view head = lf == std::string::npos ? text : text.substr(0, lf);
  const std::string_view rest = lf == std::string::npos ? std::string_view() : text.substr(lf + 1);
  // The views point into output.text; format builds a separate string before the assignment
  // replaces it.
  output.text = fmt::format("{}\n{}\n{}", head, fmt::join(lines, "\n"), rest);
  return output;
}

SandboxPolicy default_access(const api::RunPermissions& permissions, bool packages,
                             std::vector<std::string> hosts) {
  SandboxPolicy policy;
  // Read-only ignores permissions.network: even when it is set, egress stays limited to the hosts
  // and registries.
  if (permissions.sandbox == api::SandboxLevel::read_only) {
    policy.network = EgressNetwork{.hosts = std::move(hosts), .registries = packages};
    policy.read_only = true;
  } else if (permissions.sandbox == api::SandboxLevel::workspace_write && !permissions.network) {
    policy.network = EgressNetwork{.hosts = std::move(hosts), .registries = packages};
  } else {
    // Reached by full access and by workspace write with network on; hosts and packages are
    // dropped here.
    policy.network = FullNetwork{};
  }
  return policy;
}

std::string permissions_guide(const api::RunPermissions& permissions) {
  std::string_view sandbox;
  switch (permissions.sandbox) {
    case api::SandboxLevel::read_only:
      sandbox =
          "read only: commands see the project read-only, and every file edit asks the user first, so make "
          "few, "
          "deliberate edits";
      break;
    case api::SandboxLevel::workspace_write:
      sandbox = "workspace write: you change the project freely";
      break;
    case api::SandboxLevel::full_access:
      sandbox = "full access: commands reach the internet and nothing asks the user";
      break;
  }
  std::string approval;
  if (permissions.sandbox == api::SandboxLevel::full_access) {
    // Nothing is ever asked, so there is nothing to say about asking.
  } else if (permissions.approval_policy == api::ApprovalPolicy::never) {
    approval = " Nothing is asked in this chat: what the sandbox refuses fails, so work within it.";
  } else {
    approval = fmt::format(
        " When a command needs the internet (git clone, curl, a download that is not a package install), "
        "call "
        "run_command with sandbox_permissions \"require_escalated\", a one-sentence justification and a "
        "prefix_rule; {} approves it first. A declined request means: do not try it again another way; "
        "continue "
        "without it, or say what you need.",
        permissions.reviewer == api::ApprovalsReviewer::auto_review ? "a reviewer (or the user)"
                                                                    : "the user");
  }
  // The approval text brings its own leading space, so an empty one leaves no trailing blank.
  return fmt::format("\n- Permissions: this chat is {}.{}", sandbox, approval);
}

}  // namespace tarn_engine::agent::approvals
