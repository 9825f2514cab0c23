
/*
 * Checks a run's browser delivery and, when the proof is missing, either starts a repair or ends
 * with a verdict. freeze_delivery first raises the contract to what the current tree calls for,
 * because the contract's flags decide whether and how the browser evidence is checked. The
 * evidence is then asked for by the digest of the current sources. A problem is sorted by
 * browser_defect into a confirmed defect or an unverified result, and the repair count and last
 * repair key in Work decide whether the model gets another turn.
 */
#include "tarn-engine/src/agent/delivery_runtime/delivery_runtime.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "domain/api/conversation.hpp"
#include "tarn-engine/src/agent/checks/verify_step.hpp"
#include "tarn-engine/src/agent/context/context.hpp"
#include "tarn-engine/src/agent/lifecycle/run_records.hpp"
#include "tarn-engine/src/agent/turns/turns.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/game_playtest/game_playtest.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/snapshots/tree_passes.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/text.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using nlohmann::json;

namespace {

// Filled with the problem, the repair number and the limit, in that order; fmt::runtime leaves the
// match unchecked until it runs.
constexpr std::string_view REPAIR =
    "Core browser delivery check: {}. Repair the actual cause, build a clean local output, then use "
    "web_snapshot_browser_build and web_playtest on current sources. Real input, observe, assert_text and "
    "before/after screenshots are required. If data is saved, reload then assert it remains. Check desktop "
    "and "
    "narrow layouts. If multitouch was requested, narrow evidence must use touch down with >=2 simultaneous "
    "points, "
    "assert visible gameplay, then touch up. Use installed Electron verification tools, do not download "
    "Chromium. "
    "Missing tools/environment are unverified, never success. This is repair {} of the existing {} repair "
    "allowance.";

// The throwing parse is fitting here because to_json escapes the objective and so yields
// well-formed JSON.
json contract_value(const delivery::Contract& c) { return json::parse(c.to_json()); }

}  // namespace

// An empty problem in the result means that the evidence was accepted.
asio::awaitable<BrowserEvidence> verify_browser_contract(Engine& engine, std::string task_id,
                                                         std::string source_digest, bool persistence,
                                                         bool multitouch) {
  // Every failure, a database one too, is the problem the run repairs or reports.
  auto checking = games::playtest::verify_browser_contract(engine, std::move(task_id),
                                                           std::move(source_digest), persistence, multitouch);
  auto evidence = co_await std::move(checking);
  if (!evidence) co_return BrowserEvidence{std::move(evidence.error().message)};
  co_return BrowserEvidence{};
}

// Tells a fault seen in the page from a check that could not be made. The markers are matched
// anywhere in the lowercased text, so they must be lowercase themselves: "Console: x is undefined"
// is a defect, "No browser installed" is not.
bool browser_defect(std::string_view problem) {
  const std::string lower = util::ascii_lower(problem);
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (has("runtime/load/network errors") || (has("assertion") && has("failed"))) return true;
  for (std::string_view s :
       {"rng is not a function", "exception:", "console:", "load:", "network:", "assertion:"})
    if (has(s)) return true;
  return false;
}

asio::awaitable<Result<void>> freeze_delivery(Engine& engine, const RunFacts& ctx, Work& work) {
  delivery::Contract& c = work.contract;
  // The persistence test reads every script of the tree: on the pool.
  auto needs = [](const delivery::Contract& c, const tree::TaskTree& tree) {
    return std::pair{c.needs_browser(tree), c.needs_persistence(tree)};
  };
  const auto [browser, persistence] = co_await runtime::lend_blocking(needs, c, work.tree);
  // Worked out again from the objective, since a contract read from JSON without this key has it
  // false. The flag does not depend on the workbench, so none is passed.
  const bool multitouch = delivery::Contract::new_(c.objective, std::nullopt).multitouch;
  // The needs_ methods return true for a flag already set, so a difference here can only be a new
  // demand. With nothing new, the database write and the event are skipped.
  if (browser == c.browser && persistence == c.persistence && (!multitouch || c.multitouch)) co_return ok();
  c.browser = c.browser || browser;
  c.persistence = c.persistence || persistence;
  c.multitouch = c.multitouch || multitouch;
  auto store = [](storage::Connection& conn, auto& text, auto& task) -> Result<void> {
    TRY(conn.execute("UPDATE agent_runs SET verification_contract=? WHERE task_id=?", text, task));
    return ok();
  };
  auto stored = co_await engine.storage().read(store, c.to_json(), ctx.task_id);
  CO_TRY(std::move(stored));
  co_return co_await engine.agent_turns().efficiency_event(ctx, work, "contract_strengthened",
                                                           contract_value(c));
}

asio::awaitable<Result<BrowserDelivery>> verify_browser_delivery(Engine& engine, const RunCtx& ctx,
                                                                 Work& work) {
  // 1.
  auto frozen = co_await freeze_delivery(engine, ctx, work);
  CO_TRY(std::move(frozen));
  // 2.
  if (!work.contract.browser) co_return BrowserDelivery{};
  // 3.
  const std::string digest = co_await snapshots::digest(work.tree);
  // Uses the digest taken after the contract was raised, and the raised flags with it.
  auto evidence = co_await verify_browser_contract(engine, ctx.task_id, digest, work.contract.persistence,
                                                   work.contract.multitouch);
  if (!evidence.problem) co_return BrowserDelivery{};
  const std::string problem = *evidence.problem;
  // 4-5.
  const bool confirmed = browser_defect(problem);
  json detail = json::object();
  // Recorded before any verdict, so a problem that ends the run leaves an event too; "repair"
  // holds the count before this one.
  detail["confirmed_defect"] = confirmed;
  detail["problem"] = problem;
  detail["repair"] = work.repairs;
  auto noted = co_await engine.agent_turns().efficiency_event(ctx, work, "browser_repair", std::move(detail));
  CO_TRY(std::move(noted));
  // 6.
  std::pair<std::string, std::string> key{util::digest_hex(problem), digest};
  const std::uint32_t limit = ctx.limits.max_repairs;
  // 8.
  if (work.repairs >= limit) {
    if (confirmed)
      co_return BrowserDelivery{BrowserDelivery::Failed, fmt::format("Browser delivery failed: {}", problem)};
    co_return BrowserDelivery{BrowserDelivery::NotVerified,
                              fmt::format("Browser delivery not verified: {}", problem)};
  }
  // 7.
  if (confirmed && work.last_repair == key)
    co_return BrowserDelivery{BrowserDelivery::Failed, fmt::format("Browser delivery failed: {}", problem)};
  work.last_repair = std::move(key);
  auto counted = co_await count_repair(engine, ctx, work);
  CO_TRY(std::move(counted));
  auto moved = co_await engine.agent_runs().records().move_task(ctx.task_id, api::TaskState::RUNNING);
  CO_TRY(std::move(moved));
  // Built after count_repair, so it shows work.repairs as that call left it.
  std::string instruction = fmt::format(fmt::runtime(REPAIR), problem, work.repairs, limit);
  if (ctx.code_context == api::ContextMode::sce) {
    // In this mode the instruction also carries code context selected for the objective, with the
    // problem passed as the output to work from.
    std::string request = work.contract.objective, kind = "browser_repair";
    std::optional<std::string> output = problem;
    auto selected_r =
        co_await select_context(engine, ctx, work, std::move(request), std::move(output), std::move(kind));
    instruction += CO_TRY(std::move(selected_r));
  }
  api::ConversationItem item = api::UserItem{std::move(instruction)};
  // Comes last, so a failure in any step above returns its error without leaving an instruction in
  // the conversation.
  auto pushed = co_await engine.agent_turns().push_item(ctx, work, std::move(item));
  CO_TRY(std::move(pushed));
  co_return BrowserDelivery{BrowserDelivery::RepairStarted, {}};
}

}  // namespace tarn_engine::agent
