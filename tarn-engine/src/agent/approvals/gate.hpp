// The approval gate: whenever the agent wants more than its chat's
// permissions allow (an escalated command, a host the egress proxy refused,
// an edit in a read-only chat) it decides, in this order, by the saved rules
// and thread state, the approval policy, the automatic reviewer and finally
// the person. Whatever is decided goes back to the agent as plain lines in
// the tool's result, so the model knows what happened and why. It writes
// `meta` rows only through the rule operations of Permissions and keeps the
// pending request in memory only.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/api/permissions.hpp"
#include "domain/api/person_requests.hpp"
#include "tarn-engine/src/agent/approvals/access.hpp"
#include "tarn-engine/src/agent/tools/execute.hpp"
#include "tarn-engine/src/util/result.hpp"

namespace tarn_engine {
class Engine;
}
namespace tarn_engine::agent::tools {
struct RunArgs;
}

namespace tarn_engine::agent {
struct RunFacts;
}

namespace tarn_engine::agent::approvals {

inline constexpr std::string_view REFUSED_NEVER =
    "Refused: this chat asks nothing (approval policy: never), so what the sandbox does not allow fails. "
    "Continue "
    "without it, or tell the user which permission it needs.";
inline constexpr std::string_view DECLINED =
    "Declined by the user. Do not try it again another way; continue without it, or say what you need.";
inline constexpr std::string_view APPROVED_ONCE = "Approved by the user: once.";
inline constexpr std::string_view APPROVED_EDITS = "Approved by the user for this chat: all edits.";
inline constexpr std::string_view SAVED_RULE = "Allowed by a saved rule.";
// At most this many automatic reviews per run; later requests go to the person.
inline constexpr std::uint32_t MAX_AUTO_REVIEWS = 50;
// Bytes of the agent's justification kept as a request's reason.
inline constexpr std::size_t REASON_BYTES = 500;

struct GateOutcome {
  bool declined = false;
  // The gate's note lines, joined by line feeds.
  std::string text;
};

// The chat's permissions as they stand: the thread's stored ones, read anew
// for each call since the person may change them while the run goes on;
// else the ones the run started with, so that a stored row lost or
// unreadable never leaves a read-only chat without its gate. None: the
// chat has no permissions and nothing is gated.
boost::asio::awaitable<Result<std::optional<tarn_domain::api::RunPermissions>>> chat_permissions(
    Engine& engine, const RunFacts& ctx);

// A request of the run's task and thread for one tool call; the rest empty.
tarn_domain::api::AgentRequest request(const RunFacts& ctx, std::string call_id,
                                       tarn_domain::api::AgentRequestKind kind,
                                       std::vector<tarn_domain::api::AgentRequestDecision> decisions);

// Settles one request: the policy "never" refuses, the reviewer may approve
// (a command it would be shown cut goes to the person unreviewed, saying
// so), else the person answers (a chat or standing rule is saved from their
// answer). Fails CANCELLED "request was cancelled" when the run was
// cancelled before or during the review or while the person was asked; a
// failed rule or state write fails.
boost::asio::awaitable<Result<GateOutcome>> gate(Engine& engine, tarn_domain::api::AgentRequest request,
                                                 const RunCtx& ctx, Work& work,
                                                 const tarn_domain::api::RunPermissions& permissions);

// The gate of a file tool's change in a read-only chat; none when the edit
// needs no approval. An approval's text waits in the work state's
// `approval_note` for the tool's result. `change` is "edit", "create" or
// "delete".
boost::asio::awaitable<Result<std::optional<GateOutcome>>> gate_edit(Engine& engine, const RunCtx& ctx,
                                                                     Work& work, std::string call_id,
                                                                     std::string path, std::string change,
                                                                     std::uint32_t added,
                                                                     std::uint32_t removed);

// "run_command" in a chat with permissions: escalation through the gate,
// then up to three runs, each later one with hosts the egress proxy refused
// and that were then approved.
boost::asio::awaitable<Result<ToolOutcome>> run_command_gated(
    Engine& engine, const RunCtx& ctx, Work& work, std::string call_id, const tools::RunArgs& args,
    const tarn_domain::api::RunPermissions& permissions);

}  // namespace tarn_engine::agent::approvals
