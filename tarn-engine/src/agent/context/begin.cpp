// The opening conversation of a fresh run: one user item holding the opening
// message, then the steering messages a retried turn replays.

#include <fmt/format.h>

#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/approvals/access.hpp"
#include "tarn-engine/src/agent/attachments/attachments.hpp"
#include "tarn-engine/src/agent/context/context.hpp"
#include "tarn-engine/src/agent/context/opening.hpp"
#include "tarn-engine/src/agent/context/run_context.hpp"
#include "tarn-engine/src/agent/lifecycle/history.hpp"
#include "tarn-engine/src/agent/package_access/package_access.hpp"
#include "tarn-engine/src/agent/turns/turns.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/agent/verify/plan.hpp"
#include "tarn-engine/src/connectors/registry.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/memory/memory.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/skills/personal/personal.hpp"
#include "tarn-engine/src/skills/skill_file.hpp"
#include "tarn-engine/src/skills/skills.hpp"
#include "tarn-engine/src/skills/user_prompt.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using api::ConversationItem;
using api::UserItem;

namespace {

// --- what the opening message reads from other subsystems.

// The whole suite the verification runs, by its label, or why there is none.
opening::VerificationPlan plan_with(const RunFacts& ctx, const Work& work) {
  // The planner returns either a plan or a string with its reason. Exactly one of them is passed
  // on: the label with an empty reason, or no label with the reason.
  auto planned = verify::plan_with(ctx.toolchain, work.tree, ctx.packages);
  if (const auto* plan = std::get_if<verify::CheckPlan>(&planned)) return {plan->label, {}};
  return {std::nullopt, std::get<std::string>(planned)};
}

}  // namespace

// Gathers the inputs, renders them into one message, appends the optional blocks and pushes the
// result as a single user item. An error on the way returns before that push, so no partial
// opening reaches the conversation.
asio::awaitable<Result<void>> Turns::begin(const RunCtx& ctx, Work& work) {
  // 1.
  auto placed = co_await attachments::place_attachments_for(engine_, ctx.task_id, work);
  // Attachments are placed before the plan, the path list and the contract read work, so that
  // those see the state the run will start from.
  CO_TRY(std::move(placed));
  // 2.
  opening::ContextInputs in;
  in.plan = plan_with(ctx, work);
  // 3.
  auto row_r = co_await engine_.tasks().get_task(ctx.task_id);
  auto row = CO_TRY(std::move(row_r));
  // The raw request is kept apart from the message under construction, because tool selection,
  // context selection, memory and skill mentions work from the user's own words.
  in.request = row.info.user_request;
  // A plan is asked for by the request itself, as the tool lists decide it.
  in.plan_mode = in.request.starts_with("Plan mode: ");
  // 4. Unreadable options count as none.
  auto options_q = [](storage::Connection& c, auto& task) -> Result<std::optional<std::string>> {
    // A missing row and a null column both come back as an empty optional, which
    // run_options_or_default receives like unreadable text. A failing query is still an error and
    // ends begin.
    auto st = TRY(c.query("SELECT run_options FROM agent_runs WHERE task_id = ?", task));
    if (!TRY(st.step())) return std::optional<std::string>();
    return st.row().opt_text(0);
  };
  auto options_r = co_await engine_.storage().read(options_q, ctx.task_id);
  const auto options = run_options_or_default(CO_TRY(std::move(options_r)));
  // A reference into options, which therefore has to live until the retry note and the steering
  // messages at the end are done.
  const auto& version = options.version;
  // 5.
  auto user_skills_r = co_await engine_.skills().user_skills();
  const auto user_skills = CO_TRY(std::move(user_skills_r));
  // 6.
  in.permissions = ctx.permissions;
  in.toolchain = ctx.toolchain;
  in.image = work.image;
  in.packages = ctx.packages;
  in.commands = ctx.allow_exec;
  in.side_chat = ctx.side_chat;
  in.projects_dir = ctx.projects_dir.has_value();
  for (const auto& [path, file] : work.tree.files()) in.paths.push_back(path);
  {
    // The tools of the first turn, which sees the request as its first item.
    Work probe;
    // A separate Work holds just the request, so the tools can be worked out before the opening
    // exists and without adding an item to the real conversation.
    probe.items.push_back(UserItem{in.request});
    in.tools = call_tools_(ctx, probe);
  }
  // Remembered here because the block on connected apps, built much later, depends on whether this
  // tool is on offer.
  const bool catalogued = opening::offers_tool(in.tools, "invoke_connected_tool");
  if (ctx.code_context == api::ContextMode::sce) {
    // Named arguments: GCC 12 destroys temporaries inside co_await twice.
    std::optional<std::string> no_output;
    std::string request = in.request, kind = "initial";
    // The kind "initial" marks a selection without a failing output; the repair after a failed
    // check calls the same function with "repair" and the output.
    auto selected_r = co_await select_context(engine_, ctx, work, std::move(request), std::move(no_output),
                                              std::move(kind));
    in.selected_context = CO_TRY(std::move(selected_r));
  }
  if (in.permissions) in.permissions_line = approvals::permissions_guide(*in.permissions);
  if (in.toolchain == api::Toolchain::python && in.packages)
    in.python_note = package_access::python_setup_note(work.image, work.tree);
  in.contract_browser = work.contract.browser;
  in.browser_checks_available = ctx.browser_checks;
  in.browser_checks_required = ctx.games;
  // For an empty tree the contract is not asked and false is passed on, leaving the decision to
  // the other inputs. The result chooses the guidance that goes into the message.
  const bool browser =
      opening::needs_browser(in, !work.tree.empty() && work.contract.needs_browser(work.tree));
  // The base of the message. The later steps append to it, so their order in the code is the order
  // in which the model reads the blocks.
  std::string message = opening::task_context(in, work.contract.guidance_for(browser));
  // 7.
  const std::string global = co_await engine_.skills().personal().global_instructions();
  message += instructions::block(work.tree.files(), global);
  // 8.
  if (ctx.memory.reference) {
    // Labels only when the run may save: the memory tool refers to them.
    auto memory_r = co_await engine_.memory().memory_block(ctx.task_id, in.request, ctx.memory.reference,
                                                           ctx.memory.generate);
    message += CO_TRY(std::move(memory_r));
  }
  // 9.
  auto history_r = co_await thread_history(engine_, ctx);
  // An empty optional means there is no earlier history to show, and the message stays as it is.
  if (auto history = CO_TRY(std::move(history_r))) message += *history;
  // 10.
  auto attached_q = [](storage::Connection& c, auto& task) {
    using AttachmentRow = TARN_COLUMNS(opening::Attachment, name, media_type, size, digest);
    // Sorting by idx gives the attachments a fixed order in the message, which SQLite does not
    // promise without it.
    return c.rows<AttachmentRow>(
        "SELECT name, media_type, size, digest FROM task_attachments WHERE task_id = ? ORDER BY idx", task);
  };
  auto attached_r = co_await engine_.storage().read(attached_q, ctx.task_id);
  auto attached = CO_TRY(std::move(attached_r));
  if (!attached.empty()) {
    // Rendering reads blobs from storage, so it runs through run_blocking and not on the
    // coroutine's own thread. The shared pointer passed as self keeps the engine alive until it is
    // done.
    auto render = [](auto& self, auto& attached) -> Result<std::string> {
      auto read = [&self](const std::string& digest) -> Result<std::string> {
        auto bytes = TRY(self->storage().blobs().get(digest));
        return std::string(bytes.begin(), bytes.end());
      };
      // An archive that cannot be read as a folder gives an empty optional and not an error, so it
      // does not stop the opening.
      auto folder = [](const std::string& archive) -> std::optional<attachments::Files> {
        auto files = attachments::folder_files(archive);
        if (!files) return std::nullopt;
        return std::move(*files);
      };
      return opening::attachments_block(attached, read, folder);
    };
    // The attachment list is moved into the call and must not be used after this point.
    auto block_r = co_await runtime::run_blocking(render, engine_.shared_from_this(), std::move(attached));
    message += CO_TRY(std::move(block_r));
  }
  // 11-12.
  if (!ctx.connectors.empty()) {
    auto apps = engine_.connectors().connected_apps_block(ctx.connectors, catalogued);
    auto block_r = co_await std::move(apps);
    message += CO_TRY(std::move(block_r));
  }
  // The attached skills were resolved when the run started or resumed.
  message += skills::skills_block(ctx.skills);
  message += user_skills::catalog_block(user_skills);
  // Mentions are looked up in the request and not in the message, so skill names in the catalog or
  // in attached text do not count as mentioned.
  message += user_skills::mention_block(user_skills::mentioned(in.request), user_skills);
  // 13-14.
  if (ctx.build) message += opening::long_build_note();
  // Both the version and its change are optional, and a version without a change adds no note.
  if (version && version->change) message += opening::retry_note(*version->change);
  // 15.
  ConversationItem opening_item = UserItem{std::move(message)};
  // Pushed before the steering messages, because those follow on from the opening and the
  // conversation keeps the order of the pushes.
  auto pushed = co_await push_item(ctx, work, std::move(opening_item));
  CO_TRY(std::move(pushed));
  // 16.
  if (version)
    for (const auto& steer : version->steers) {
      // Steering messages become user items of their own, in their stored order, with a prefix
      // that sets them apart from the opening. If one push fails, the items pushed before it are
      // not taken back here.
      ConversationItem item = UserItem{std::string(opening::STEER_PREFIX) + steer};
      auto replayed = co_await push_item(ctx, work, std::move(item));
      CO_TRY(std::move(replayed));
    }
  co_return ok();
}

}  // namespace tarn_engine::agent
