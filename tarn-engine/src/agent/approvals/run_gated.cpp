// run_command in a chat with permissions: an escalated command passes the
// gate (or a saved rule) first; then a command held to its hosts is run
// again, at most twice, with hosts the egress proxy refused it and that a
// saved rule or the gate then allowed.
#include <fmt/format.h>

#include <algorithm>

#include "tarn-engine/src/agent/approvals/gate.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/call.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/agent/tools/command_runs.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/permissions/permissions.hpp"
#include "tarn-engine/src/permissions/prefixes.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/sandbox/docker/connection.hpp"
#include "tarn-engine/src/sandbox/docker/sandbox.hpp"

namespace tarn_engine::agent::approvals {

namespace api = tarn_domain::api;
namespace asio = boost::asio;
using api::AgentRequestDecision;
using api::AgentRequestKind;
using permissions::EgressNetwork;
using permissions::FullNetwork;
using permissions::SandboxPolicy;

namespace {

// Attempts 0, 1 and 2: the last one never looks at refusals, so a command
// runs three times at most.
constexpr int LAST_ATTEMPT = 2;
// Refused hosts considered per attempt.
constexpr std::size_t MAX_REFUSED = 3;

std::optional<std::string> reason_of(const std::optional<std::string>& justification) {
  if (!justification) return std::nullopt;
  const std::string_view said = provider::text::trim(*justification);
  if (said.empty()) return std::nullopt;
  return clip(said, REASON_BYTES);
}

void open_up(SandboxPolicy& policy) {
  policy.network = FullNetwork{};
  policy.read_only = false;
}

bool holds(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A port as a proxy takes it: 1 to 65535 in decimal digits. Anything else
// came from the command, not from a real destination, and would only
// mislead the person reading the request.
bool real_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535;
}

std::string destination_of(const std::string& host, std::string_view port) {
  if (port == "80") return "http://" + host;
  if (port == "443") return "https://" + host;
  return fmt::format("{}:{}", host, port);
}

// The hosts the egress proxy refused this operation, "host:port" or bare,
// in the order found: the local proxy's own list, else the Docker proxy's
// log (read a few times over when the command failed, since its last lines
// may still be on their way).
asio::awaitable<std::optional<std::vector<std::string>>> refusals_of(Engine& engine,
                                                                     const std::string& operation_id,
                                                                     bool succeeded) {
  auto refused = engine.local_sandbox().macos_refusals(operation_id);
  if (!refused.empty()) co_return refused;
  auto docker = co_await engine.docker().current();
  if (!docker) co_return std::nullopt;
  co_return co_await docker->egress_refusals(operation_id, !succeeded);
}

}  // namespace

asio::awaitable<Result<ToolOutcome>> run_command_gated(Engine& engine, const RunCtx& ctx, Work& work,
                                                       std::string call_id, const tools::RunArgs& args,
                                                       const api::RunPermissions& permissions) {
  auto& rules = engine.permissions();
  auto hosts_r = co_await rules.allowed_hosts(ctx.thread_id);
  auto hosts = CO_TRY(std::move(hosts_r));
  SandboxPolicy policy = default_access(permissions, ctx.packages, std::move(hosts));
  std::vector<std::string> notes;

  const bool escalated = args.sandbox_permissions == "require_escalated" &&
                         permissions.sandbox != api::SandboxLevel::full_access;
  if (escalated) {
    auto patterns_r = co_await rules.rules_of(ctx.thread_id, api::PermissionRuleKind::command);
    auto patterns = CO_TRY(std::move(patterns_r));
    if (permissions::prefix_allows(patterns, args.command)) {
      notes.emplace_back(SAVED_RULE);
    } else {
      auto prefix = permissions::proposed_prefix(args.command, args.prefix_rule);
      std::vector<AgentRequestDecision> decisions =
          prefix ? std::vector{AgentRequestDecision::allow_once, AgentRequestDecision::allow_session,
                               AgentRequestDecision::allow_always, AgentRequestDecision::deny}
                 : std::vector{AgentRequestDecision::allow_once, AgentRequestDecision::deny};
      api::AgentRequest asked = request(ctx, call_id, AgentRequestKind::command, std::move(decisions));
      asked.reason = reason_of(args.justification);
      asked.command = args.command;
      asked.prefix = std::move(prefix);
      auto gated = co_await gate(engine, std::move(asked), ctx, work, permissions);
      auto outcome = CO_TRY(std::move(gated));
      if (outcome.declined) co_return ToolOutcome{"Not run.\n" + outcome.text, false, false};
      notes.push_back(std::move(outcome.text));
    }
    open_up(policy);
  }

  for (int attempt = 0;; ++attempt) {
    auto ran = co_await run_tool_access(engine, ctx, work, args.command, args.timeout_seconds, policy);
    auto access = CO_TRY(std::move(ran));
    ToolOutcome output{std::move(access.text), access.ok, false};
    auto* egress = std::get_if<EgressNetwork>(&policy.network);
    if (!egress || attempt == LAST_ATTEMPT || permissions.approval_policy == api::ApprovalPolicy::never ||
        access.operation_id.empty())
      co_return with_lines(notes, std::move(output));
    auto found = co_await refusals_of(engine, access.operation_id, access.ok);
    if (!found) co_return with_lines(notes, std::move(output));
    std::vector<std::string> refused = std::move(*found);
    if (refused.size() > MAX_REFUSED) refused.resize(MAX_REFUSED);

    std::vector<std::string> approved, declined;
    for (const auto& seen : refused) {
      const auto colon = seen.rfind(':');
      const std::string_view name = std::string_view(seen).substr(0, colon);
      const std::string_view port =
          colon == std::string::npos ? "443" : std::string_view(seen).substr(colon + 1);
      auto host = permissions::normal_host(name);
      // What the proxy logged came from the command and may be anything.
      if (!host || !real_port(port)) continue;
      // One question per host and attempt, whatever its ports.
      if (holds(egress->hosts, *host) || holds(approved, *host) || holds(declined, *host)) continue;
      auto saved_r = co_await rules.allowed_hosts(ctx.thread_id);
      auto saved = CO_TRY(std::move(saved_r));
      if (holds(saved, *host)) {
        approved.push_back(std::move(*host));
        continue;
      }
      api::AgentRequest asked = request(ctx, call_id, AgentRequestKind::network,
                                        {AgentRequestDecision::allow_always, AgentRequestDecision::allow_once,
                                         AgentRequestDecision::allow_session, AgentRequestDecision::deny});
      asked.reason = reason_of(args.justification);
      asked.command = args.command;
      asked.host = *host;
      asked.destination = destination_of(*host, port);
      auto gated = co_await gate(engine, std::move(asked), ctx, work, permissions);
      auto outcome = CO_TRY(std::move(gated));
      notes.push_back(std::move(outcome.text));
      (outcome.declined ? declined : approved).push_back(std::move(*host));
    }
    if (!approved.empty()) {
      notes.push_back(fmt::format("Ran the command again with access to {}.", fmt::join(approved, ", ")));
      egress->hosts.insert(egress->hosts.end(), approved.begin(), approved.end());
      continue;
    }
    if (!declined.empty())
      notes.push_back(fmt::format("The command could not reach {}.", fmt::join(declined, ", ")));
    co_return with_lines(notes, std::move(output));
  }
}

}  // namespace tarn_engine::agent::approvals
