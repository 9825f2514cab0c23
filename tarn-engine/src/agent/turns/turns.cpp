// The run driver: prepare the task's workspace, build the run's Work, open or
// resume the conversation, run the loop, and the model binding check.

#include "tarn-engine/src/agent/turns/turns.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "domain/api/agent_requests.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/context/context.hpp"
#include "tarn-engine/src/agent/context/run_context.hpp"
#include "tarn-engine/src/agent/delivery_runtime/delivery_runtime.hpp"
#include "tarn-engine/src/agent/lifecycle/thread_refs.hpp"
#include "tarn-engine/src/agent/research/workers.hpp"
#include "tarn-engine/src/agent/tools/lists.hpp"
#include "tarn-engine/src/agent/tools/run_command_permissions.hpp"
#include "tarn-engine/src/agent/turns/checkpoints.hpp"
#include "tarn-engine/src/agent/turns/provider_errors.hpp"
#include "tarn-engine/src/agent/turns/request.hpp"
#include "tarn-engine/src/cloud/cloud.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/credentials/model_access.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/host_operator/connection.hpp"
#include "tarn-engine/src/operations/local_sandbox.hpp"
#include "tarn-engine/src/permissions/requests.hpp"
#include "tarn-engine/src/provider/catalog.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/runtime/runtime.hpp"
#include "tarn-engine/src/sandbox/docker/tar.hpp"
#include "tarn-engine/src/skills/skill_file.hpp"
#include "tarn-engine/src/snapshots/snapshots.hpp"
#include "tarn-engine/src/snapshots/tree_passes.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/tasks/tasks.hpp"
#include "tarn-engine/src/util/ids.hpp"
#include "tarn-engine/src/util/test_knobs.hpp"
#include "tarn-engine/src/workspace/registry.hpp"
#include "tarn-engine/src/workspace/workspace.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
using error::EngineError;
using error::ErrorCode;
using error::RetryClass;
using nlohmann::json;
using tarn_domain::api::ConversationItem;
using tarn_domain::api::ModelBinding;
using tarn_domain::api::ReasoningEffort;

// Runs on the caller's connection, so the row belongs to whatever transaction that connection is
// in. `seq` is the item's index in work.items, and a clock set before 1970 is stored as 0 rather
// than a negative time.
Result<void> insert_item(storage::Connection& c, const std::string& task, std::int64_t seq,
                         const std::string& text) {
  TRY(c.execute("INSERT INTO conversation_items (task_id, seq, item, at_ms) VALUES (?, ?, ?, ?)", task, seq,
                text, std::max<std::int64_t>(util::now_ms(), 0)));
  return ok();
}

namespace {

constexpr std::string_view DEFAULT_MODEL = "anthropic/claude-sonnet-5.5";
// The pause used unless another is put in pause_. It waits on the token too, so a cancelled run
// does not sit out the whole pause.
asio::awaitable<bool> default_pause(std::chrono::nanoseconds pause, const CancellationToken& cancel) {
  co_return co_await sleep_or_cancel(std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause),
                                     cancel);
}

}  // namespace

// The match is exact and case-sensitive. An absent word and an unknown one, "none" included, both
// give nullopt, so callers cannot tell them apart.
std::optional<ReasoningEffort> parse_effort(const std::optional<std::string>& word) {
  if (!word) return std::nullopt;
  static constexpr std::pair<std::string_view, ReasoningEffort> WORDS[] = {
      {"off", ReasoningEffort::off},   {"minimal", ReasoningEffort::minimal},
      {"low", ReasoningEffort::low},   {"medium", ReasoningEffort::medium},
      {"high", ReasoningEffort::high}, {"xhigh", ReasoningEffort::xhigh},
      {"max", ReasoningEffort::max}};
  for (const auto& [w, e] : WORDS)
    if (*word == w) return e;
  return std::nullopt;
}

// The result follows ORDER, not the catalogue's own order, and words that ORDER lacks are dropped.
// A model that supports "high" and "low" and is not mandatory gives low, high, off.
std::vector<ReasoningEffort> model_efforts(const provider::ModelReasoning& entry) {
  static constexpr std::pair<std::string_view, ReasoningEffort> ORDER[] = {
      {"minimal", ReasoningEffort::minimal}, {"low", ReasoningEffort::low},
      {"medium", ReasoningEffort::medium},   {"high", ReasoningEffort::high},
      {"xhigh", ReasoningEffort::xhigh},     {"max", ReasoningEffort::max}};
  auto has = [&entry](std::string_view w) {
    return std::find(entry.supported_efforts.begin(), entry.supported_efforts.end(), w) !=
           entry.supported_efforts.end();
  };
  std::vector<ReasoningEffort> out;
  for (const auto& [w, e] : ORDER)
    if (has(w)) out.push_back(e);
  // Off is offered when reasoning is optional or the model lists "none". A mandatory model with
  // only "low" and "high" gets no off, and a model with no known effort gets an empty list, not
  // off alone.
  if (!out.empty() && !(entry.mandatory && !has("none"))) out.push_back(ReasoningEffort::off);
  return out;
}

namespace {

// What the tool list of a run's turn depends on. A chat reference counts
// when the run's context says so or its own request links a chat.
tools::ListInputs list_inputs(const RunFacts& ctx, const Work& work) {
  tools::ListInputs in;
  in.allow_exec = ctx.allow_exec;
  in.symbols = ctx.code_context == tarn_domain::api::ContextMode::sce;
  in.desktop_engines = !ctx.creative_tools.empty();
  in.games = ctx.games;
  in.research = ctx.research;
  in.projects_dir = ctx.projects_dir.has_value();
  in.goal_active = ctx.goal_tool;
  in.permissions = ctx.permissions.has_value();
  if (ctx.permissions) in.network_line = std::string(tools::network_line(*ctx.permissions, ctx.packages));
  in.memory_saving = ctx.memory.generate;
  in.side_chat = ctx.side_chat;
  in.schedules = ctx.schedules;
  in.chat_refs = ctx.read_thread;
  in.connected = ctx.connected;
  // Only the opening item is looked at, and only when it is a user message. Before the
  // conversation is opened, the request text stays empty and chat_refs rests on the context alone.
  if (!work.items.empty())
    if (const auto* user = std::get_if<tarn_domain::api::UserItem>(&work.items.front())) {
      in.user_request = user->text;
      in.chat_refs = in.chat_refs || !thread_refs::referenced(user->text).empty();
      const auto called = user_skills::mentioned(user->text);
      in.skill_creator = std::find(called.begin(), called.end(), user_skills::SYSTEM_SKILL) != called.end();
    }
  return in;
}

// The pause before retry n; tests make it fixed (TARN_TEST_RETRY_PAUSE_MS)
// to see a run through all its attempts.
std::function<std::chrono::nanoseconds(std::uint32_t)> default_retry_pause() {
  // Called from the constructor, so the knob is read once per Turns, and a fixed pause then
  // ignores the retry number.
  if (!util::test_knob("TARN_TEST_RETRY_PAUSE_MS")) return [](std::uint32_t n) { return retry_pause(n); };
  const std::chrono::nanoseconds fixed = permissions::test_wait_or("TARN_TEST_RETRY_PAUSE_MS", {});
  return [fixed](std::uint32_t) { return fixed; };
}

}  // namespace

Turns::Turns(Engine& engine)
    : engine_(engine),
      catalog_(std::make_unique<provider::catalog::CatalogCache>()),
      now_([] { return std::chrono::steady_clock::now(); }),
      pause_(&default_pause),
      retry_pause_(default_retry_pause()),
      run_helper_(&research::run_research),
      spawn_worker_(&research::spawn_worker) {
  // Like the pauses and the research calls above, these are held as members, so another function
  // can be put in their place.
  execute_ = &agent::execute;
  // The lambda keeps `this`, so the Turns object must stay at its address for as long as the hook
  // can be called.
  call_tools_ = [this](const RunCtx& ctx, const Work& work) {
    return call_tools(ctx, work, tools::run_tool_list(list_inputs(ctx, work)), engine_.web_off);
  };
}

Turns::~Turns() = default;

// Gives the tool list for the next model call and keeps the last one in the Work's memo. While the
// inputs stay equal, callers get the same shared list back instead of a new one.
std::shared_ptr<const request::ToolList> Turns::offered_tools(const RunCtx& ctx, Work& work) {
  // Without own_tools_ the list comes from the call_tools_ hook on each call and the memo is not
  // touched.
  if (!own_tools_)
    return std::make_shared<const request::ToolList>(request::list_tools(call_tools_(ctx, work)));
  auto& memo = request::memo_of(work);
  // The run's list depends on its context and its opening message alone:
  // neither changes within a Work (the transcript only grows), so it is read
  // once; its external tools stay those gathered at the run's start.
  std::shared_ptr<const tools::ListInputs> run_list = memo.run_list;
  if (!run_list) {
    run_list = std::make_shared<const tools::ListInputs>(list_inputs(ctx, work));
    // Remembered only once there is an opening message: list_inputs takes the request text, chat
    // references and skill mention from it, and a list read earlier would fix them as missing for
    // the whole run.
    if (!work.items.empty()) memo.run_list = run_list;
  }
  // Everything the list is built from goes into the key. An input that can change between turns
  // but is left out here would leave a stale list in use.
  request::ToolsKey key{std::move(run_list), call_tools_inputs(ctx, work, engine_.web_off),
                        host_operator::connection().has_value()};
  if (memo.tools && memo.tools_key == key) return memo.tools;
  // Built from the key before the key is moved into the memo on the statement after; the two must
  // stay in this order.
  memo.tools = std::make_shared<const request::ToolList>(
      request::list_tools(call_tools(key.call, tools::run_tool_list(*key.list))));
  memo.tools_key = std::move(key);
  return memo.tools;
}

// --- model binding

asio::awaitable<Result<ModelBinding>> Turns::model_binding(std::optional<std::string> model_id) {
  // Binds a model for use: checks the id's form, has the provider verify it, then notes its limits
  // and reasoning efforts. A missing id means DEFAULT_MODEL.
  const std::string id = model_id.value_or(std::string(DEFAULT_MODEL));
  // A malformed id fails here, before credentials are fetched or the provider is called.
  CO_TRY(validate_model_id(id));
  auto access_r = co_await engine_.credentials().model_access();
  auto access = CO_TRY(std::move(access_r));
  auto check = co_await access.client.verify_model(access.secret, id);
  if (!check) co_return std::unexpected(provider_error(std::move(check.error())));
  ModelBinding binding;
  binding.provider = "openrouter";
  binding.endpoint = access.client.endpoint();
  binding.model_id = id;
  binding.context_length = check->context_length;
  binding.reasoning = check->reasoning;
  if (check->reasoning) {
    // Catalogue trouble never fails the binding: the model is then bound without efforts.
    auto catalog = co_await catalog_->get(access.client, access.secret);
    if (catalog) {
      // A model the catalogue does not list is bound without efforts as well.
      if (auto it = catalog->find(id); it != catalog->end()) {
        binding.efforts = model_efforts(it->second);
        binding.default_effort = parse_effort(it->second.default_effort);
      }
    }
  }
  binding.verified_at_unix_ms = std::to_string(util::now_ms());
  co_return binding;
}

// --- the driver

asio::awaitable<Result<Ending>> Turns::drive(RunCtx ctx, bool resumed) {
  // Drives one run from its workspace to its ending. ctx is the coroutine's own copy, so the
  // limits, cache flag and client set here last for the whole run and do not reach the caller's.
  ctx.limits = run_limits(ctx.research, ctx.build);
  // Explicit cache markers only where the router passes them on.
  ctx.prompt_cache = ctx.prompt_cache && ctx.binding.provider == "openrouter" &&
                     ctx.binding.model_id.starts_with("anthropic/");
  // A client already in the context is used as it is. Otherwise the run gets one for the gateway's
  // address or one from the engine's credentials, and it ends here if neither can be made.
  if (!ctx.client) {
    if (ctx.via_gateway) {
      auto client =
          provider::Client::create(engine_.executor(), cloud::gateway_model_base(engine_.cloud().config()));
      if (!client)
        co_return std::unexpected(EngineError(ErrorCode::ProviderFailed, RetryClass::NEVER, client.error()));
      ctx.client = std::make_shared<const provider::Client>(std::move(*client));
    } else {
      auto client = engine_.credentials().provider_client();
      if (!client) co_return std::unexpected(std::move(client.error()));
      ctx.client = std::make_shared<const provider::Client>(std::move(*client));
    }
  }

  // 1. The task's sandbox workspace.
  auto prepared_r = co_await engine_.tasks().prepare_task_known(ctx.task_id, ctx.auto_apply);
  // load_work depends on this step: it looks for the workspace row in state "ready" and fails
  // without one.
  auto prepared = CO_TRY(std::move(prepared_r));
  // 2.
  CO_TRY(Runs::check_cancel(ctx));
  // 3.
  auto work_r = co_await load_work(ctx, std::move(prepared.files));
  Work work = CO_TRY(std::move(work_r));
  // Whichever way the run ends, its trees, index and kept request texts are
  // freed on the pool.
  struct Freed {
    // Declared after `work`, so its destructor runs first, on every return below this point. It
    // moves the members out, so nothing may read them after it.
    Work& work;
    ~Freed() {
      runtime::free_on_pool(std::move(work.tree), std::move(work.base), std::move(work.index),
                            std::move(work.request_memo));
    }
  } freed{work};
  auto frozen = co_await freeze_delivery(engine_, ctx, work);
  CO_TRY(std::move(frozen));
  // 4.
  if (!resumed) {
    // A new run writes its opening conversation; a resumed one takes up the state it had.
    auto begun = co_await begin(ctx, work);
    CO_TRY(std::move(begun));
  } else {
    auto restored = co_await restore(ctx, work);
    CO_TRY(std::move(restored));
  }
  // 5. Rows a failed step held back are stored as they would have been.
  auto outcome = co_await run_loop(ctx, work);
  // Runs after a failed loop too. A failure to store replaces only a success, so the loop's own
  // error is the one reported when both fail.
  auto held = co_await commit_batch(engine_, work);
  if (outcome && !held) outcome = std::unexpected(std::move(held.error()));
  // 6. Files a live run already wrote to the project are recorded even so.
  if (!outcome && work.live) {
    // The result is dropped on purpose: the run has failed already and must return that first
    // error.
    auto kept = co_await checkpoint(engine_, ctx, work);
    (void)kept;
  }
  // 7. Workers still listed stop; their changes are not merged.
  workers::cancel_workers(work);
  co_return outcome;
}

// Builds the run's state: where the sandbox is, the base tree, the current tree and the delivery
// contract. A live workspace takes its base from the task's snapshot, while a copy starts with
// base equal to tree. `files`, when given, saves reading a copy back.
asio::awaitable<Result<Work>> Turns::load_work(const RunFacts& ctx,
                                               std::optional<std::vector<sandbox::docker::FileEntry>> files) {
  Work work;
  work.task_id = ctx.task_id;
  auto row_r = co_await engine_.tasks().get_task(ctx.task_id);
  auto row = CO_TRY(std::move(row_r));
  // Read after the workspace was prepared, and used below to pick the row of this attempt, so a
  // ready workspace of another epoch is not taken.
  work.epoch = row.attempt_epoch;
  auto ready = [](storage::Connection& c, auto& task, auto& epoch) -> Result<std::vector<std::string>> {
    auto st =
        TRY(c.query("SELECT volume, image, image_digest FROM sandbox_workspaces WHERE task_id = ? AND epoch "
                    "= ? AND state = "
                    "'ready' LIMIT 1",
                    task, epoch));
    if (!TRY(st.step()))
      return std::unexpected(EngineError::storage("database error: no ready sandbox workspace"));
    return std::vector<std::string>{st.row().text(0), st.row().text(1), st.row().text(2)};
  };
  auto ready_r = co_await engine_.storage().read(ready, ctx.task_id, work.epoch);
  auto cols = CO_TRY(std::move(ready_r));
  work.volume = std::move(cols[0]);
  work.image = std::move(cols[1]);
  work.image_digest = std::move(cols[2]);
  // For a live workspace the base holds the files as the task's snapshot recorded them and the
  // tree is captured now, so the two may differ before the run has done anything.
  if (is_live_spec(work.volume)) {
    auto ws_r = co_await engine_.workspaces().workspace(row.info.workspace_id);
    work.live = CO_TRY(std::move(ws_r));
    auto manifest = [](storage::Connection& c, auto& snapshot) {
      return snapshots::snapshot_entries(c, snapshot);
    };
    auto entries_r = co_await engine_.storage().read(manifest, row.info.snapshot_id);
    auto entries = CO_TRY(std::move(entries_r));
    // A shared pointer, so the engine stays alive while the blocking job reads its blobs.
    auto self = engine_.shared_from_this();
    auto fetch = [](auto& self, auto& entries) -> Result<tree::TaskTree> {
      std::vector<sandbox::docker::FileEntry> files;
      for (const auto& e : entries) {
        // The first blob that cannot be read fails the whole load; a base with files missing would
        // make them look newly added.
        auto bytes = TRY(self->storage().blobs().get(e.blob_digest));
        files.push_back({e.path, std::string(bytes.begin(), bytes.end()), e.file_mode});
      }
      return tree::TaskTree::from_entries(std::move(files));
    };
    auto base_r = co_await runtime::run_blocking(fetch, self, std::move(entries));
    work.base = CO_TRY(std::move(base_r));
    auto tree_r = co_await capture_tree(engine_, work);
    work.tree = CO_TRY(std::move(tree_r));
  } else {
    // A new local copy's files as its fill wrote them, where nothing wrote it since.
    if (!files) files = engine_.local_sandbox().take_filled(work.volume);
    // Three sources in turn: the files handed in, those kept from filling the local copy, and last
    // a capture of the workspace.
    if (files) {
      // Just as a capture would read the workspace back.
      work.tree = co_await hashed_tree(std::move(*files));
    } else {
      auto tree_r = co_await capture_tree(engine_, work);
      work.tree = CO_TRY(std::move(tree_r));
    }
    // A separate copy, so the tree can change during the run while the base stays as it started.
    work.base = co_await copied_tree(work.tree);
  }
  // The run's contract as its start or resume stored it.
  auto contract_q = [](storage::Connection& c, auto& task) -> Result<std::optional<std::string>> {
    // No row and a null column both give nullopt, and the contract is then made from the user's
    // request.
    auto st = TRY(c.query("SELECT verification_contract FROM agent_runs WHERE task_id = ?", task));
    if (!TRY(st.step())) return std::optional<std::string>();
    return st.row().opt_text(0);
  };
  auto contract_r = co_await engine_.storage().read(contract_q, ctx.task_id);
  auto contract_text = CO_TRY(std::move(contract_r));
  std::optional<delivery::Contract> contract;
  if (contract_text) {
    // Text that is stored but does not parse ends the run as corruption. It is not replaced by a
    // new contract, which would quietly change what the run has to meet.
    contract = delivery::Contract::from_json(*contract_text);
    if (!contract)
      co_return std::unexpected(
          EngineError(ErrorCode::Corruption, RetryClass::NEVER, "Invalid delivery contract"));
  }
  work.contract =
      contract ? std::move(*contract) : delivery::Contract::new_(row.info.user_request, std::nullopt);
  co_return work;
}

// Turns::begin (the opening conversation) is in begin.cpp.

asio::awaitable<Result<void>> Turns::push_item(const RunFacts& ctx, Work& work, ConversationItem item) {
  // Adds one item to the conversation and returns once its row is stored or the storing has
  // failed. A commit still under way is finished first, so its error surfaces here and the batch
  // looked at next is the current one.
  auto finished = co_await finish_committed(work);
  CO_TRY(std::move(finished));
  // Rows held back must go in before this one, so the item joins the end of the batch and the
  // whole batch is committed.
  if (!work.batch.empty()) {
    defer_item(ctx, work, std::move(item));
    co_return co_await commit_batch(engine_, work);
  }
  // Items are numbered from 0 without gaps: with four items held, the new one gets seq 4.
  const auto seq = static_cast<std::int64_t>(work.items.size());
  auto insert = [](storage::Connection& c, auto& task, auto& seq, auto& text) -> Result<void> {
    return insert_item(c, task, seq, text);
  };
  auto inserted = co_await engine_.storage().read(insert, ctx.task_id, seq, tarn_domain::json::to_text(item));
  CO_TRY(std::move(inserted));
  // Added only after the insert succeeded, so a failed one leaves the transcript in memory, and
  // with it the next seq, as they were.
  work.items.push_back(std::move(item));
  co_return ok();
}

// Queues the row for a later commit but adds the item to work.items at once, so the next item
// already counts it: two calls starting from four items get seq 4 and 5.
void Turns::defer_item(const RunFacts& ctx, Work& work, ConversationItem item) {
  const auto seq = static_cast<std::int64_t>(work.items.size());
  // The job runs after this call has returned, so it owns copies of the task id and text. The text
  // is made here, before the item is moved below.
  work.batch.push_back([task = ctx.task_id, seq, text = tarn_domain::json::to_text(item)](
                           storage::Connection& c) { return insert_item(c, task, seq, text); });
  work.items.push_back(std::move(item));
}

// Only tells whether there is one. It takes a connection so that a caller with a read of its own
// can ask in the same go.
Result<bool> Turns::steer_pending(storage::Connection& c, const std::string& thread) {
  auto st = TRY(c.query(
      "SELECT 1 FROM queued_messages WHERE thread_id=? AND behavior='steer' AND state='pending' LIMIT 1",
      thread));
  return TRY(st.step());
}

asio::awaitable<Result<std::vector<std::string>>> Turns::take_steers(const RunFacts& ctx, Work& work,
                                                                     std::optional<bool> pending) {
  // Most turns have none: a look first, with no write transaction.
  if (!pending) {
    // A caller that has already looked passes its answer in `pending` and this read is skipped; an
    // answer of false ends the call with an empty list.
    auto look = [](storage::Connection& c, auto& thread) { return steer_pending(c, thread); };
    auto any_r = co_await engine_.storage().read(look, ctx.thread_id);
    pending = CO_TRY(std::move(any_r));
  }
  if (!*pending) co_return std::vector<std::string>();
  // Marked sent after what the run holds back is stored: a refusal of that
  // leaves them pending.
  auto held = co_await commit_batch(engine_, work);
  CO_TRY(std::move(held));
  // Selecting and marking share one transaction, so a message cannot be taken twice by two calls.
  auto tx_r = co_await engine_.storage().write_tx();
  auto tx = CO_TRY(std::move(tx_r));
  auto take = [](storage::Connection& c, auto& thread) -> Result<std::vector<std::string>> {
    struct Queued {
      std::string id, payload;
    };
    using QueuedRow = TARN_COLUMNS(Queued, id, payload);
    // Oldest first, with the id deciding between messages of the same millisecond, so the order is
    // the same each time.
    const auto rows = TRY(c.rows<QueuedRow>(
        "SELECT id, payload FROM queued_messages WHERE thread_id=? AND behavior='steer' AND state='pending' "
        "ORDER BY created_at_ms, id",
        thread));
    std::vector<std::string> taken;
    for (const auto& [id, payload] : rows) {
      // A message that does not parse, has attachments or holds only white space is passed over:
      // it stays pending and is not returned.
      auto request = tarn_domain::json::from_text<tarn_domain::api::AgentContinueRequest>(payload);
      if (!request) continue;
      if (request->attachments && !request->attachments->empty()) continue;
      if (request->message.find_first_not_of(" \t\n\r\f\v") == std::string::npos) continue;
      TRY(c.execute("UPDATE queued_messages SET state='sent' WHERE id=? AND state='pending'", id));
      taken.push_back(std::move(request->message));
    }
    return taken;
  };
  auto taken_r = co_await tx.run(take, ctx.thread_id);
  auto taken = CO_TRY(std::move(taken_r));
  // The texts are handed out only after the commit, so none reaches the conversation while its row
  // could still fall back to pending.
  auto committed = co_await tx.commit();
  CO_TRY(std::move(committed));
  co_return taken;
}

// Shared by both ways efficiency_event stores its row, at once or in a batch, so the two write the
// same columns.
Result<void> insert_efficiency_event(storage::Connection& c, const std::string& task, std::int64_t turn,
                                     const std::string& kind, const std::string& digest,
                                     const std::string& detail) {
  TRY(
      c.execute("INSERT INTO agent_efficiency_events (task_id, turn, kind, source_digest, detail, "
                "created_at_ms) VALUES "
                "(?, ?, ?, ?, ?, ?)",
                task, turn, kind, digest, detail, util::now_ms()));
  return ok();
}

asio::awaitable<Result<void>> Turns::efficiency_event(const RunFacts& ctx, Work& work, std::string kind,
                                                      json detail) {
  // The digest and turn are taken before the waits below, so the event describes the tree as it
  // was when the event was raised.
  std::string digest = co_await snapshots::digest(work.tree);
  const auto turn = static_cast<std::int64_t>(work.turns);
  auto finished = co_await finish_committed(work);
  CO_TRY(std::move(finished));
  // Works as push_item does: with rows held back, the event goes behind them and all are committed
  // together; otherwise it is inserted alone.
  if (!work.batch.empty()) {
    work.batch.push_back([task = ctx.task_id, turn, kind = std::move(kind), digest = std::move(digest),
                          text = detail.dump()](storage::Connection& c) {
      return insert_efficiency_event(c, task, turn, kind, digest, text);
    });
    co_return co_await commit_batch(engine_, work);
  }
  auto insert = [](storage::Connection& c, auto& task, auto& turn, auto& kind, auto& digest, auto& text) {
    return insert_efficiency_event(c, task, turn, kind, digest, text);
  };
  auto inserted = co_await engine_.storage().read(insert, ctx.task_id, turn, std::move(kind),
                                                  std::move(digest), detail.dump());
  CO_TRY(std::move(inserted));
  co_return ok();
}

}  // namespace tarn_engine::agent
