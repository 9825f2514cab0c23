
/*
 * Runs background workers: sub-agents that edit their own copy of the project while the run goes
 * on. spawn_worker copies the tree twice, one copy for the worker and one as the untouched base,
 * and starts start_worker detached; the two sides then meet only through the shared Handle and the
 * cancellation token. wait_workers polls the handles, and collect_workers takes in the ended ones:
 * gate first, then a three-way merge against the base, then a notice for the model. An entry must
 * stay in work.workers until its merge is done, since it holds the base.
 */
#include "tarn-engine/src/agent/research/workers.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "domain/api/events.hpp"
#include "tarn-engine/src/agent/approvals/gate.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/research/sub_call.hpp"
#include "tarn-engine/src/agent/tools/call.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/agent/tools/execute.hpp"
#include "tarn-engine/src/agent/tools/lists.hpp"
#include "tarn-engine/src/agent/turns/checkpoints.hpp"
#include "tarn-engine/src/agent/turns/turns.hpp"
#include "tarn-engine/src/agent/turns/work.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/permissions/requests.hpp"
#include "tarn-engine/src/provider/messages.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/runtime/lend.hpp"
#include "tarn-engine/src/skills/skills.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent::workers {

namespace asio = boost::asio;
namespace api = tarn_domain::api;
using nlohmann::json;

namespace {

constexpr std::size_t MAX_RUNNING = 4;
constexpr std::uint64_t MAX_STARTED = 8;
constexpr std::uint32_t MAX_TURNS = 40;
// Compared with the prompt tokens summed over all turns of one worker. The history is sent again
// each turn, so the sum grows faster than the conversation itself.
constexpr std::int64_t INPUT_SHARE = 2'000'000;
constexpr std::size_t TOOL_RESULT_BYTES = 32'768;
constexpr std::size_t ANSWER_BYTES = 8'192;
constexpr std::size_t TASK_BYTES = 300;
constexpr std::size_t SUMMARY_BYTES = 300;
constexpr std::uint64_t DEFAULT_WAIT_S = 300;
// Larger timeouts are lowered to this value. It and the default above are also written out in
// wait_definition's schema and must be changed there too.
constexpr std::uint64_t MAX_WAIT_S = 1800;
constexpr std::chrono::milliseconds POLL{250};
// The line of a worker's notice that lists what it merged.
constexpr std::string_view MERGED = "Its changes are now in the project: ";

constexpr std::string_view SYSTEM_PROMPT =
    "You are a background worker inside Corvane, working for a coding agent on your own copy of the project. "
    "Do the "
    "task you are given by reading the files and changing them with write_file, edit_file and delete_file; "
    "keep to "
    "the task and the project's style, and read a file before editing it. You cannot run commands, use the "
    "computer "
    "or browse. Your changes go back to the project when you finish; a file the agent changed meanwhile "
    "keeps the "
    "agent's version. When you are done, call `answer` with what you changed (paths) and anything you left "
    "undone. "
    "If the task cannot be done, change nothing and say why.";

// Both fields may be missing, so an empty object is a valid call: all workers, default timeout.
struct WaitArgs {
  std::vector<std::string> ids;
  std::optional<std::uint64_t> timeout_seconds;
};
TARN_JSON_RECORD(WaitArgs, TARN_FIELD(ids).defaulted(), TARN_FIELD(timeout_seconds).optional().defaulted());

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// An empty list selects every worker, not none.
bool wanted(const std::vector<std::string>& ids, const std::string& id) {
  return ids.empty() || std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The parent has not changed the path since the worker took its copy.
bool parent_left(const tree::TaskTree& tree, const tree::TaskTree& base, std::string_view path) {
  const std::string* now = tree.get(path);
  const std::string* was = base.get(path);
  // Compares contents, so an edit the parent has since undone counts as no change. A path missing
  // on both sides also counts as left; one that only one side has does not.
  return (now && was && *now == *was) || (!now && !was);
}

// Each file the merge would take from the worker passes the gate the
// agent's own edits pass: a chat that asks before edits asks for these too,
// or its changes would reach the project unasked. What is not approved goes
// into `declined`; the gate's lines into `lines`, each once.
asio::awaitable<Result<void>> gate_changes(Engine& engine, const RunCtx& ctx, Work& work,
                                           const Running& entry, const tree::TaskTree& worker,
                                           const std::set<std::string, std::less<>>& keep,
                                           std::set<std::string, std::less<>>& declined,
                                           std::vector<std::string>& lines) {
  auto note = [&](std::string line) {
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
  };
  for (const auto& path : worker.changed_paths(entry.base)) {
    // Paths that merge would not apply anyway are passed over, so nobody is asked to approve a
    // change that cannot land. The conditions must stay in step with those in merge.
    if (keep.contains(path) || !parent_left(work.tree, entry.base, path)) continue;
    const std::string* now = worker.get(path);
    const std::string* was = entry.base.get(path);
    std::string change = !now ? "delete" : (was ? "edit" : "create");
    // Whole-file line counts, not a diff: an edit that takes a file from 10 lines to 12 is
    // reported as 12 added and 10 removed.
    const std::uint32_t added = now ? line_count(*now) : 0, removed = was ? line_count(*was) : 0;
    auto gated =
        co_await approvals::gate_edit(engine, ctx, work, entry.id, path, std::move(change), added, removed);
    auto outcome = CO_TRY(std::move(gated));
    // With no outcome the path stays out of `declined`, so merge is free to apply it.
    if (!outcome) continue;
    if (outcome->declined) {
      declined.insert(path);
      note(std::move(outcome->text));
    } else if (work.approval_note) {
      note(std::move(*work.approval_note));
      // The note is moved out and then cleared, so the next path cannot pick up this one's note.
      work.approval_note.reset();
    }
  }
  co_return ok();
}

// The worker task: the loop under its 20-minute limit, its outcome left in
// the handle however it ends.
asio::awaitable<void> start_worker(Engine& engine, WorkerCtx ctx, std::string task, tree::TaskTree tree,
                                   CancellationToken cancel, std::shared_ptr<Handle> handle) {
  // The task is detached and nobody awaits it, so an exception is kept as text in the handle,
  // where collect_workers finds it.
  try {
    const auto wait = permissions::test_wait_or("TARN_TEST_WORKER_LIMIT_MS", std::chrono::minutes(20));
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ec;
    // The loop borrows `ctx` and `tree` from this frame and edits the tree in place. That is why
    // the edits made so far are still here when the time limit wins.
    auto looping = worker_loop(engine, ctx, std::move(task), tree, cancel);
    // The losing side is cancelled and has ended before the race returns, so the loop no longer
    // touches the tree when it is moved below. redirect_error keeps the cancelled timer from
    // throwing.
    auto raced =
        co_await (std::move(looping) || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    Outcome outcome;
    if (raced.index() == 1) {
      outcome.text = "It stopped: the worker did not finish within 20 minutes";
    } else if (auto& ended = std::get<0>(raced); ended) {
      outcome.text = std::move(*ended);
      outcome.finished = true;
    } else {
      outcome.text = fmt::format("It stopped: {}", ended.error());
    }
    // Handed over for stopped workers too: changes made before the stop are offered to the merge
    // like those of a finished one.
    outcome.tree = std::move(tree);
    handle->outcome = std::move(outcome);
  } catch (const std::exception& e) {
    handle->failure = e.what();
  }
  // Set after the outcome or the failure on both paths, because collect_workers reads those as
  // soon as this is true. Without it the worker would count as running for good.
  handle->ended = true;
}

}  // namespace

// The schema has no required list, so the model may leave out both ids and timeout, which
// parse_wait accepts.
json wait_definition() {
  return {{"type", "function"},
          {"function",
           {{"name", "wait_agent"},
            {"description",
             "Wait for background workers to finish and take in their changes and answers. Returns when they "
             "are done "
             "or the timeout passes (default 300 s); a worker that is still running keeps running."},
            {"parameters",
             {{"type", "object"},
              {"properties",
               {{"ids",
                 {{"type", "array"},
                  {"items", {{"type", "string"}}},
                  {"description", "Worker ids from spawn_agent's results; empty for all."}}},
                {"timeout_seconds", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1800}}}}},
              {"additionalProperties", false}}}}}};
}

std::expected<std::pair<std::vector<std::string>, std::uint64_t>, std::string> parse_wait(
    std::string_view arguments) {
  std::string_view text = provider::text::trim(arguments);
  // A model may send blank arguments for a call without parameters; they are read as an empty
  // object instead of failing as invalid JSON.
  if (text.empty()) text = "{}";
  auto args = tarn_domain::json::from_text<WaitArgs>(text);
  if (!args)
    return std::unexpected(fmt::format("invalid wait_agent arguments: {}", args.error().to_string()));
  // A missing timeout gives 300, and 5000 is lowered to 1800. A 0 passes through and makes
  // wait_workers collect what has already ended without sleeping.
  const std::uint64_t seconds = std::min(args->timeout_seconds.value_or(DEFAULT_WAIT_S), MAX_WAIT_S);
  return std::pair{std::move(args->ids), seconds};
}

// Works on the given tree alone, so nothing here reaches the parent's tree or the disk. A tool's
// failure is returned as text for the model to react to.
std::expected<std::string, std::string> worker_tool(tree::TaskTree& tree,
                                                    const api::AgentToolCallItem& call) {
  auto parsed = tools::Call::parse(call.name, call.arguments, false, false);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  using T = tools::Call::Tool;
  tree::Answer done;
  switch (parsed->tool()) {
    case T::ListFiles:
      done = tree.list(parsed->as<tools::ListArgs>().path);
      break;
    case T::ReadFile: {
      const auto& a = parsed->as<tools::ReadArgs>();
      std::optional<std::uint64_t> first, last;
      if (a.start_line) first = a.start_line->value;
      if (a.end_line) last = a.end_line->value;
      done = tree.read(a.path, first, last);
      break;
    }
    case T::SearchFiles: {
      const auto& a = parsed->as<tools::SearchArgs>();
      // The view points into `parsed`, which lives until the function returns.
      std::optional<std::string_view> path;
      if (a.path) path = *a.path;
      done = tree.search(a.pattern, path);
      break;
    }
    case T::EditFile: {
      const auto& a = parsed->as<tools::EditArgs>();
      done = tree.edit(a.path, a.old_string, a.new_string, a.replace_all);
      break;
    }
    case T::WriteFile: {
      const auto& a = parsed->as<tools::WriteArgs>();
      done = tree.write(a.path, a.content);
      break;
    }
    case T::DeleteFile:
      done = tree.delete_(parsed->as<tools::PathArgs>().path);
      break;
    default:
      // A call can parse well and still not be open to a worker; any tool without a case above
      // ends here.
      return std::unexpected(fmt::format("{} is not available to a background worker", call.name));
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return clip(*done, TOOL_RESULT_BYTES);
}

asio::awaitable<std::expected<std::string, std::string>> worker_loop(Engine& engine, const WorkerCtx& ctx,
                                                                     std::string task, tree::TaskTree& tree,
                                                                     CancellationToken cancel) {
  using Out = std::expected<std::string, std::string>;
  const json tools = worker_tools();
  std::vector<api::ConversationItem> items;
  // The task and the skills block form one user message, the only one in the conversation;
  // everything after it is assistant and tool items.
  items.emplace_back(api::UserItem{std::move(task) + skills::skills_block(ctx.skills)});
  const SubAgent agent{ctx.task_id, ctx.model, ctx.client,         ctx.access_key,
                       ctx.cloud,   ctx.turn,  "background worker"};
  std::int64_t input_total = 0;
  for (std::uint32_t turn = 1;; ++turn) {
    if (cancel.is_cancelled()) co_return Out(std::unexpected("cancelled"));
    // Checked before a call, on what earlier calls reported, so the last call may overshoot: at
    // 1,990,000 a call of 50,000 still runs, and the next turn stops at 2,040,000. A call that
    // reports no usage adds nothing.
    if (input_total > INPUT_SHARE)
      co_return Out(std::unexpected("its input token share (2000000) is used up"));
    auto messages = provider::wire_messages(SYSTEM_PROMPT, items);
    auto called = co_await sub_agent_call(engine, agent, std::move(messages), tools, cancel, input_total);
    if (!called) co_return Out(std::unexpected(std::move(called.error())));
    provider::Completion completion = std::move(*called);
    std::optional<api::AgentReasoning> reasoning;
    if (!completion.reasoning.empty()) reasoning = api::AgentReasoning{.text = completion.reasoning};
    // The assistant item goes in before the results of its tool calls, so the next request shows
    // each call ahead of its answer.
    items.emplace_back(api::AssistantItem{completion.text, completion.tool_calls, std::move(reasoning)});
    // Plain text without a tool call also ends the work and is taken as the answer; only blank
    // text is a failure.
    if (completion.tool_calls.empty()) {
      std::string_view said = provider::text::trim(completion.text);
      if (said.empty()) co_return Out(std::unexpected("it stopped without saying what it did"));
      co_return std::string(said);
    }
    for (const auto& call : completion.tool_calls) {
      // Ends the loop at once. For the calls write_file, answer, delete_file in one completion,
      // the write is done and the delete never runs.
      if (call.name == "answer") {
        // Parsing without exceptions: malformed JSON gives a value that is not an object, so it
        // falls through to the plain "Done." below and the worker still counts as finished.
        const json args = json::parse(call.arguments, nullptr, false);
        if (args.is_object())
          if (auto a = args.find("answer"); a != args.end() && a->is_string()) {
            std::string_view said = provider::text::trim(a->get_ref<const std::string&>());
            if (!said.empty()) co_return std::string(said);
          }
        co_return std::string("Done.");
      }
      auto done = worker_tool(tree, call);
      // A failed tool call goes back to the model as an unsuccessful result and does not stop the
      // worker.
      items.emplace_back(
          api::ToolItem{call.id, call.name, done.has_value(), done ? std::move(*done) : done.error()});
    }
    // Checked after the turn's tools have run, so there are at most 40 model calls and the edits
    // of the 40th remain in the tree.
    if (turn >= MAX_TURNS) co_return Out(std::unexpected("it did not finish within 40 turns"));
  }
}

asio::awaitable<std::pair<bool, std::string>> spawn_worker(Engine& engine, const RunCtx& ctx, Work& work,
                                                           std::string task) {
  // 1.
  const auto running = std::count_if(work.workers.begin(), work.workers.end(),
                                     [](const Running& r) { return !r.handle->ended; });
  // Only workers whose task has not ended count. One that has ended but is not yet collected takes
  // no place here, though it still counts towards the total below.
  if (static_cast<std::size_t>(running) >= MAX_RUNNING)
    co_return std::pair{
        false,
        fmt::format("not started: at most {} workers at once; wait for one with wait_agent", MAX_RUNNING)};
  // 2.
  if (work.workers_started >= MAX_STARTED)
    co_return std::pair{false, fmt::format("not started: at most {} workers per task", MAX_STARTED)};
  // Raised before the first wait and never lowered here, so the limit covers all workers started,
  // ended ones included.
  ++work.workers_started;
  // 3-7.
  WorkerCtx wctx{ctx.task_id, ctx.binding.model_id, ctx.client,    ctx.skills,
                 work.turns,  ctx.via_gateway,      ctx.access_key};
  // Named: GCC 12 destroys an awaited call's temporary twice.
  auto copying = copied_trees(work.tree, 2);
  // Both copies come from the same state of the tree. Later differences between them are therefore
  // the worker's own, and differences between base and the run's tree are the parent's.
  std::vector<tree::TaskTree> copies = co_await std::move(copying);
  tree::TaskTree& base = copies[0];
  tree::TaskTree& own = copies[1];
  // Given to the loop and kept in the list entry, which is how cancel_workers reaches the worker.
  CancellationToken cancel = ctx.cancel.child();
  std::string id = util::new_id("worker");
  // 8-9.
  auto handle = std::make_shared<Handle>();
  // `task` is copied here because the entry below still needs it. The handle is shared, so the
  // worker can store its outcome even after the run has dropped the entry.
  asio::co_spawn(engine.executor(),
                 start_worker(engine, std::move(wctx), task, std::move(own), cancel, handle), asio::detached);
  work.workers.push_back(Running{id, std::move(task), cancel, handle, std::move(base)});
  // 10.
  co_return std::pair{
      true,
      fmt::format("Started worker {} in the background on its own copy of the project. Keep working; its "
                  "changes and answer come back when it finishes. Call wait_agent before you rely on its "
                  "files.",
                  id)};
}

// Puts each path the worker changed into exactly one of three lists: applied, kept or declined.
// With base "a" and worker "b", a parent still at "a" gets "b"; a parent at "c" keeps "c". It does
// not wait and asks nobody, so `keep` and `declined` must be complete beforehand.
Merge merge(tree::TaskTree& tree, const tree::TaskTree& base, const tree::TaskTree& worker,
            const std::set<std::string, std::less<>>& keep,
            const std::set<std::string, std::less<>>& declined) {
  Merge out;
  for (auto& [path, bytes] : worker.changes_from(base)) {
    // Checked against the tree as it is now, since the parent's file may have changed while
    // approvals were awaited.
    const bool left = parent_left(tree, base, path);
    // A declined path is listed as declined only while the parent's file is unchanged; otherwise
    // the parent's change is the reason given.
    if (left && declined.contains(path)) {
      out.declined.push_back(path);
    } else if (left && !keep.contains(path)) {
      // No bytes means the worker deleted the file.
      if (!bytes)
        tree.remove(path);
      else
        tree.put(path, std::move(*bytes), worker.mode(path).value_or(tree::NEW_FILE_MODE));
      out.applied.push_back(path);
    } else {
      out.kept.push_back(path);
    }
  }
  return out;
}

// The opening words and the MERGED line are read back by merged_worker, so a change of wording
// here must be made there as well.
std::string notice(std::string_view id, std::string_view task, const Outcome& outcome, const Merge& m) {
  std::string out =
      fmt::format("Worker {} {} (its task: {}).\n{}\n", id, outcome.finished ? "finished" : "stopped",
                  clip(task, TASK_BYTES), clip(outcome.text, ANSWER_BYTES));
  if (!m.applied.empty()) out += fmt::format("{}{}.\n", MERGED, joined(m.applied));
  if (!m.kept.empty())
    out += fmt::format(
        "Not applied, because you changed them while it worked: {}. Read them and redo its part there if it "
        "is still "
        "needed.\n",
        joined(m.kept));
  if (!m.declined.empty())
    out += fmt::format("Not applied, because they were not approved: {}.\n", joined(m.declined));
  for (const auto& line : m.gate) out += line + "\n";
  // Kept and declined files count as changes too, so this is said only when the worker's tree
  // matched its base.
  if (m.applied.empty() && m.kept.empty() && m.declined.empty()) out += "It changed no files.\n";
  return out;
}

// Reads a worker's id back from a notice, or gives none when the text is no notice or nothing was
// merged. "Worker w1 finished (its task: ..." has its second space at 9, so the id is the 2
// characters from 7.
std::optional<std::string> merged_worker(std::string_view text) {
  constexpr std::string_view head = "Worker ";
  if (!text.starts_with(head)) return std::nullopt;
  // The id ends at the first space, so ids must not contain one.
  const auto space = text.find(' ', head.size());
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(space);
  if (!rest.starts_with(" finished (its task: ") && !rest.starts_with(" stopped (its task: "))
    return std::nullopt;
  // The answer above the line is the worker's own text: a false match only
  // has a resume name a worker that changed nothing.
  if (text.find(fmt::format("\n{}", MERGED)) == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(head.size(), space - head.size()));
}

asio::awaitable<Result<std::vector<std::string>>> collect_workers(Engine& engine, const RunCtx& ctx,
                                                                  Work& work,
                                                                  const std::vector<std::string>& ids) {
  std::vector<std::string> notices;
  // The index moves only past entries that stay; erasing one brings the next to the same position.
  for (std::size_t i = 0; i < work.workers.size();) {
    // This reference into the list is used across the waits below, so no worker may be added or
    // removed until the erase.
    Running& entry = work.workers[i];
    if (!entry.handle->ended || !wanted(ids, entry.id)) {
      ++i;
      continue;
    }
    // 2.
    Outcome outcome = entry.handle->outcome
                          ? std::move(*entry.handle->outcome)
                          : Outcome{fmt::format("It stopped: {}", entry.handle->failure), entry.base, false};
    // 3. A file the person changed on disk meanwhile is taken in and kept.
    std::set<std::string, std::less<>> keep;
    // For a worker whose body failed, the tree is its base, so there are no changed paths and
    // nothing is merged.
    for (const auto& path : outcome.tree.changed_paths(entry.base)) {
      // A result here means the file did change on disk; its path is then held back from both the
      // gate and the merge.
      auto changed = co_await live_unchanged(engine, work, path);
      if (changed) keep.insert(path);
    }
    std::set<std::string, std::less<>> declined;
    std::vector<std::string> gate;
    // Approval comes before the merge, so a declined change never enters the run's tree.
    auto gated = co_await gate_changes(engine, ctx, work, entry, outcome.tree, keep, declined, gate);
    CO_TRY(std::move(gated));
    // 4-5.
    Merge merged = merge(work.tree, entry.base, outcome.tree, keep, declined);
    merged.gate = std::move(gate);
    // Only applied paths are marked; kept and declined ones left the run's tree as it was.
    for (const auto& path : merged.applied) work.mark_dirty(path);
    notices.push_back(notice(entry.id, entry.task, outcome, merged));
    // Merged: only now does the entry leave the list. Its trees are copies of
    // the run's, freed on the pool.
    runtime::free_on_pool(std::move(entry.base), std::move(outcome.tree));
    work.workers.erase(work.workers.begin() + static_cast<std::ptrdiff_t>(i));
    // Flushed after each worker, so its files are on disk before the next worker's paths are
    // compared with the disk.
    if (!merged.applied.empty() && work.live) {
      auto written = co_await live_flush(engine, ctx, work);
      if (!written) {
        // Nothing taken back is lost: its notices reach the model all the same.
        for (auto& text : notices) {
          // On this path only the error is returned and the workers are already off the list, so
          // the notices gathered so far are pushed into the conversation directly.
          api::ConversationItem item = api::UserItem{std::move(text)};
          auto pushed = co_await engine.agent_turns().push_item(ctx, work, std::move(item));
          (void)pushed;
        }
        co_return std::unexpected(std::move(written.error()));
      }
    }
  }
  co_return notices;
}

asio::awaitable<Result<std::pair<bool, std::string>>> wait_workers(Engine& engine, const RunCtx& ctx,
                                                                   Work& work,
                                                                   const api::AgentToolCallItem& call) {
  using Pair = std::pair<bool, std::string>;
  // 1.
  api::Event called{
      api::Event::AgentToolCall{ctx.task_id, work.turns, call.id, call.name, "wait for workers"}};
  // Sent before the wait begins, so the call is visible while it may block for up to 30 minutes.
  auto shown = co_await engine.emit(std::move(called));
  CO_TRY(std::move(shown));
  // 2.
  auto args = parse_wait(call.arguments);
  if (!args) {
    std::string text = std::move(args.error());
    // The turn loop publishes it with the call's tool item.
    work.tool_result =
        api::Event{api::Event::AgentToolResult{ctx.task_id, call.id, false, clip(text, SUMMARY_BYTES)}};
    // Bad arguments are an unsuccessful tool result, not an engine error, so the run goes on and
    // the model can try again.
    co_return Pair{false, std::move(text)};
  }
  const auto& [ids, seconds] = *args;
  // 3.
  std::vector<std::string> unknown;
  // Looked up before collecting, because collected workers leave the list and would then seem
  // unknown.
  for (const auto& id : ids)
    if (std::none_of(work.workers.begin(), work.workers.end(), [&](const Running& r) { return r.id == id; }))
      unknown.push_back(id);
  // 4-5.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // An unknown id matches no entry, so it never holds up the wait.
  auto waiting = [&] {
    return std::any_of(work.workers.begin(), work.workers.end(),
                       [&](const Running& r) { return !r.handle->ended && wanted(ids, r.id); });
  };
  while (waiting() && std::chrono::steady_clock::now() < deadline) {
    // The last sleep is cut to the time that is left: with 100 ms to go it sleeps 100, not 250.
    auto sleeping = sleep_or_cancel(
        std::min<std::chrono::steady_clock::duration>(POLL, deadline - std::chrono::steady_clock::now()),
        ctx.cancel);
    // A cancelled run leaves here without collecting; the workers stay on the list.
    if (!co_await std::move(sleeping)) co_return std::unexpected(error::EngineError::cancelled());
  }
  // 6-7.
  auto collected_r = co_await collect_workers(engine, ctx, work, ids);
  // Runs after a timeout as well: workers that ended are merged, the others stay and keep running.
  auto collected = CO_TRY(std::move(collected_r));
  std::string text;
  for (std::size_t i = 0; i < collected.size(); ++i) text += (i ? "\n" : "") + collected[i];
  // 8-9.
  std::vector<std::string> still;
  // Whatever is still listed was not collected, so it is reported as working.
  for (const auto& r : work.workers)
    if (wanted(ids, r.id)) still.push_back(r.id);
  if (!still.empty()) text += fmt::format("Still working: {}.\n", joined(still));
  if (!unknown.empty())
    text += fmt::format("No running worker named {} (it may have reported already).\n", joined(unknown));
  // 10.
  if (provider::text::is_blank(text)) text = "No workers are running.";
  // 11.
  const std::string first = text.substr(0, text.find('\n'));
  // The event carries only the first line, clipped; the model gets the full text through the
  // returned pair.
  work.tool_result =
      api::Event{api::Event::AgentToolResult{ctx.task_id, call.id, true, clip(first, SUMMARY_BYTES)}};
  co_return Pair{true, std::move(text)};
}

// Drops all workers without waiting for them or merging their changes. A worker still running
// holds its own reference to the handle, so it can end normally afterwards. The count of started
// workers is not reset.
void cancel_workers(Work& work) {
  for (auto& w : work.workers) {
    w.cancel.cancel();
    runtime::free_on_pool(std::move(w.base));
  }
  work.workers.clear();
}

Handle::~Handle() {
  // Whoever lets the handle go last (the run, or a worker that ended after
  // it), the worker's copy of the tree is freed on the pool.
  if (outcome) runtime::free_on_pool(std::move(outcome->tree));
}

}  // namespace tarn_engine::agent::workers
