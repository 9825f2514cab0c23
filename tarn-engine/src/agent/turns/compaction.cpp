// Compaction of a long run's conversation and the hand-off call that writes
// notes for the model that continues it.

#include "tarn-engine/src/agent/turns/compaction.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <set>

#include "domain/json/value.hpp"
#include "tarn-engine/src/agent/context/run_context.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/agent/turns/checkpoints.hpp"
#include "tarn-engine/src/agent/turns/efficiency.hpp"
#include "tarn-engine/src/agent/turns/loop_texts.hpp"
#include "tarn-engine/src/agent/turns/provider_errors.hpp"
#include "tarn-engine/src/agent/turns/request.hpp"
#include "tarn-engine/src/agent/turns/settlement.hpp"
#include "tarn-engine/src/credentials/credentials.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/provider/client.hpp"
#include "tarn-engine/src/provider/messages.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/snapshots/tree_passes.hpp"
#include "tarn-engine/src/storage/storage.hpp"
#include "tarn-engine/src/util/deadline.hpp"
#include "tarn-engine/src/util/ids.hpp"

namespace tarn_engine::agent {

namespace asio = boost::asio;
using nlohmann::json;
using provider::ProviderError;
using tarn_domain::api::AgentToolCallItem;
using tarn_domain::api::AssistantItem;
using tarn_domain::api::ConversationItem;
using tarn_domain::api::ToolItem;
using tarn_domain::api::UserItem;

namespace {

// Replaces the older middle of a conversation with a text built from stored records, once the
// estimated size passes a threshold. maybe_compact drives it: it measures, picks a split, commits
// pending rows, builds the text and checks the gain, then may ask a model for extra notes, inserts
// a row and last of all sets work.compaction. The conversation in work.items keeps its full
// length; wire_items derives the shortened list from it and the compaction state. The helpers in
// compact work on their arguments alone, while handoff and maybe_compact reach storage and the
// provider.
constexpr std::size_t KEEP_ITEMS = 16;
// Equals KEEP_ITEMS + 2, the smallest size split_point accepts: with 18 items and 16 kept, index 2
// is the one candidate. Change the two constants together.
constexpr std::size_t MIN_ITEMS = 18;
constexpr std::size_t HANDOFF_TRANSCRIPT_CHARS = 60'000;
constexpr std::uint32_t HANDOFF_MAX_TOKENS = 2000;
// The prompt and the tool schema ask for 4000 characters; up to 6000 are kept, so notes that run
// somewhat over still arrive whole.
constexpr std::size_t NOTES_CHARS = 6000;

// The model is told to answer through the handoff tool, but handoff_notes also takes notes written
// as plain text.
constexpr std::string_view HANDOFF_PROMPT =
    "You are folding away the earlier turns of a long coding task so that another model can continue it. "
    "Write "
    "handoff notes for that model as short bullet points covering, in this order: the goal and the user's "
    "constraints and preferences; what has been done and decided, with the facts the next model will need "
    "(names, "
    "paths, URLs, values, results); what failed or was ruled out, and why; the current state; the next "
    "steps. "
    "Include only what the transcript shows and write unknown rather than guess. Quote the user in their own "
    "language. Call handoff with the notes, at most 4000 characters.";

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The last `chars` characters of `s`.
std::string_view last_chars(std::string_view s, std::size_t chars) {
  // Walks back byte by byte and counts at lead bytes, so the view begins on a character boundary.
  // For "aé" and one character, i goes from 3 to 2 (continuation, not counted) and then to 1 (lead
  // byte), which yields "é".
  std::size_t seen = 0;
  std::size_t i = s.size();
  while (i > 0 && seen < chars) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++seen;
  }
  return s.substr(i);
}

}  // namespace

// The limit in estimated tokens; an unknown context length counts as 128000. A context of 200000
// gives 120000 with caching, and 64000 without, where half of it (100000) hits the cap.
std::uint64_t compaction_threshold(std::optional<std::uint64_t> context_length, bool caching) {
  const std::uint64_t length = context_length.value_or(128'000);
  if (caching) return std::min<std::uint64_t>(length * 6 / 10, 140'000);
  return std::min<std::uint64_t>(length / 2, 64'000);
}

namespace compact {

// Trims first, so surrounding whitespace does not use up the limit. The ellipsis comes on top: a
// shortened text is `chars` characters plus one.
std::string cut(std::string_view text, std::size_t chars) {
  const std::string_view trimmed = provider::text::trim(text);
  const std::string_view head = provider::text::first_chars(trimmed, chars);
  // The head is a prefix of the trimmed text, so equal byte sizes mean that nothing was cut.
  if (head.size() == trimmed.size()) return std::string(trimmed);
  return fmt::format("{}…", head);
}

// Gives each message, tool call and tool result its own limit, so one huge result cannot crowd out
// the rest; the total is limited afterwards.
std::string transcript_text(std::span<const ConversationItem> items, std::size_t max_chars) {
  std::vector<std::string> lines;
  for (const auto& item : items) {
    if (const auto* user = std::get_if<UserItem>(&item)) {
      lines.push_back("User: " + cut(user->text, 2000));
    } else if (const auto* answer = std::get_if<AssistantItem>(&item)) {
      // An answer that consists of tool calls alone gets no empty "Agent:" line, yet its calls are
      // still listed below.
      if (!provider::text::is_blank(answer->text)) lines.push_back("Agent: " + cut(answer->text, 2000));
      for (const auto& call : answer->tool_calls)
        lines.push_back(fmt::format("Agent called {}({})", call.name, cut(call.arguments, 300)));
    } else if (const auto* tool = std::get_if<ToolItem>(&item)) {
      lines.push_back(fmt::format("Result of {} ({}): {}", tool->name, tool->ok ? "ok" : "error",
                                  cut(tool->content, 600)));
    }
  }
  std::string text = fmt::format("{}", fmt::join(lines, "\n"));
  if (char_count(text) <= max_chars) return text;
  // The end is kept because the newest turns matter most to whoever continues. The marker line
  // added below is not counted in max_chars. When the tail holds no newline, it stays as cut.
  std::string_view rest = last_chars(text, max_chars);
  // Only whole lines: the first, cut one goes.
  if (auto nl = rest.find('\n'); nl != std::string_view::npos) rest.remove_prefix(nl + 1);
  return fmt::format("[earlier turns omitted]\n{}", rest);
}

std::vector<ConversationItem> wire_items(const std::vector<ConversationItem>& items,
                                         const std::optional<CompactionState>& compaction) {
  // Without a compaction the list goes out unchanged. The same holds when the first item is not a
  // user message, since the summary has no message to be attached to.
  if (!compaction || items.empty()) return items;
  const auto* first = std::get_if<UserItem>(&items.front());
  if (!first) return items;
  std::vector<ConversationItem> out;
  // The summary is joined to the first user message, so the original request stays at the front
  // and no second user message is added after it.
  out.push_back(UserItem{fmt::format("{}\n\n---\n{}", first->text, compaction->summary)});
  // covers_to is the index of the first item kept. With 30 items and covers_to 12, the result is
  // the merged message plus items 12 to 29, 19 in all. The check keeps the iterator within the
  // vector if covers_to lies past the end.
  if (compaction->covers_to < items.size())
    out.insert(out.end(), items.begin() + static_cast<std::ptrdiff_t>(compaction->covers_to), items.end());
  return out;
}

// Finds the latest assistant item that leaves at least `keep` items after the cut. Cutting right
// before an answer keeps its tool results on the same side as the calls they belong to. With 30
// items and 16 to keep, the search starts at 14; if 14 and 13 are tool results and 12 is the
// answer, it returns 12 and 18 items stay.
std::optional<std::size_t> split_point(std::span<const ConversationItem> items, std::size_t keep) {
  // Also keeps the unsigned subtraction below from wrapping around on a short conversation.
  if (items.size() < keep + 2) return std::nullopt;
  // Stopping at 2 guarantees that at least item 1 is folded, as item 0 stays in place.
  for (std::size_t i = items.size() - keep; i >= 2; --i)
    if (std::holds_alternative<AssistantItem>(items[i])) return i;
  return std::nullopt;
}

std::string summary(const Facts& facts, const std::vector<std::string>& tool_lines) {
  std::string out = fmt::format(
      "Summary of earlier work, written by the app from its records (compaction {}; covers conversation "
      "items {}–{}; "
      "at turn {}). File contents shown in that part may be outdated: read a file again before editing it.\n",
      facts.epoch, facts.covers_from, facts.covers_to, facts.turn);
  out +=
      fmt::format("- Workspace state: tree digest {}\n", std::string_view(facts.tree_digest).substr(0, 16));
  if (facts.changed.empty()) {
    out += "- Files changed so far: none\n";
  } else {
    out += "- Files changed so far (against the starting snapshot):\n";
    // Bounds the list for runs that touch many files: 130 changes print 100 paths and "30 more".
    const std::size_t shown = std::min<std::size_t>(facts.changed.size(), 100);
    for (std::size_t i = 0; i < shown; ++i)
      out += fmt::format("  - {} ({})\n", facts.changed[i].first, facts.changed[i].second);
    if (facts.changed.size() > 100) out += fmt::format("  - … {} more\n", facts.changed.size() - 100);
  }
  out += fmt::format("- Repairs so far: {}\n", facts.repairs);
  if (facts.last_verification) out += fmt::format("- Last verification: {}\n", *facts.last_verification);
  if (!tool_lines.empty()) {
    out += "- Tool calls in the summarised part:\n";
    std::size_t from = 0;
    if (tool_lines.size() > 80) {
      from = tool_lines.size() - 80;
      out += fmt::format("  - … {} earlier calls not listed\n", from);
    }
    for (std::size_t i = from; i < tool_lines.size(); ++i) out += fmt::format("  - {}\n", tool_lines[i]);
  }
  return out;
}

// Produces one line per call, in conversation order, pairing it with its result by call id. The
// search stays within the given span, so a call whose result lies outside it reads "no result".
std::vector<std::string> tool_lines(std::span<const ConversationItem> items) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto* answer = std::get_if<AssistantItem>(&items[i]);
    if (!answer) continue;
    for (const auto& call : answer->tool_calls) {
      std::string_view status = "no result";
      for (std::size_t j = i + 1; j < items.size(); ++j)
        if (const auto* tool = std::get_if<ToolItem>(&items[j]); tool && tool->call_id == call.id) {
          status = tool->ok ? "ok" : "error";
          break;
        }
      out.push_back(
          fmt::format("{} {} → {}", call.name, provider::text::first_chars(call.arguments, 120), status));
    }
  }
  return out;
}

// Collects the newest receipt of each of the three checking tools, so there are at most three,
// with their content uncut.
std::string verification_context(std::span<const ConversationItem> items) {
  std::set<std::string, std::less<>> met;
  std::vector<std::string> receipts;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const auto* tool = std::get_if<ToolItem>(&*it);
    if (!tool) continue;
    if (tool->name != "run_command" && tool->name != "web_playtest" && tool->name != "game_playtest")
      continue;
    // The walk runs from newest to oldest, so a name already in the set means a later receipt was
    // taken.
    if (!met.insert(tool->name).second) continue;
    receipts.push_back(fmt::format("Historical {} receipt {} (tool ok={}):\n{}", tool->name, tool->call_id,
                                   tool->ok ? "true" : "false", tool->content));
  }
  // Puts the receipts back in conversation order after the backward walk.
  std::reverse(receipts.begin(), receipts.end());
  return fmt::format("{}", fmt::join(receipts, "\n"));
}

// Builds the whole replacement text from the full conversation each time. The covered range starts
// at item 1 in every epoch, so a later summary replaces the earlier one instead of summarising a
// summary.
std::string folded_text(const Facts& facts, std::span<const ConversationItem> items, std::size_t split) {
  const std::size_t end = std::min(split, items.size());
  // Item 0 is left out because wire_items still sends it. The test on end keeps end - 1 from
  // wrapping when split or the item count is 0.
  const std::span<const ConversationItem> covered = end > 1 ? items.subspan(1, end - 1) : items.subspan(0, 0);
  std::string text = summary(facts, tool_lines(covered));
  text += "\nUser requirements and decisions from covered turns (verbatim):\n";
  for (const auto& item : covered) {
    const auto* user = std::get_if<UserItem>(&item);
    if (!user) continue;
    // The engine's own prompts are not the user's requirements.
    if (user->text.starts_with("Verification failed:") ||
        user->text.starts_with("Core browser delivery check:") || user->text == COMPLETION_AUDIT)
      continue;
    text += user->text;
    text += '\n';
  }
  // Searches the whole conversation, not just the covered part, so the status shown is the latest
  // one even if it was set in the kept turns. Within one answer the last update_todos call wins.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const auto* answer = std::get_if<AssistantItem>(&*it);
    if (!answer) continue;
    auto todo = std::find_if(answer->tool_calls.rbegin(), answer->tool_calls.rend(),
                             [](const AgentToolCallItem& c) { return c.name == "update_todos"; });
    if (todo == answer->tool_calls.rend()) continue;
    text += fmt::format("\nCurrent unfinished work/status (core tool ledger): {}\n", todo->arguments);
    break;
  }
  text += facts.guidance;
  text +=
      "\nEarlier turns were replaced by this summary. Continue from it and the saved work: never restart, "
      "never redo "
      "finished steps or repeat updates already given, and make sure you work on the newest request.\n";
  text += "\nLatest covered verification receipts (historical; check source/build freshness):\n";
  // Limited to the covered items: receipts in the kept part are still sent in their own place.
  text += verification_context(covered);
  return text;
}

// The function name and the "notes" key must match what handoff_notes looks for.
json handoff_tools() {
  return json::array(
      {{{"type", "function"},
        {"function",
         {{"name", "handoff"},
          {"description", "Give the handoff notes to the model that continues the task."},
          {"parameters",
           {{"type", "object"},
            {"properties",
             {{"notes",
               {{"type", "string"}, {"description", "The handoff notes, at most 4000 characters."}}}}},
            {"required", json::array({"notes"})},
            {"additionalProperties", false}}}}}}});
}

// Takes the notes from the first handoff call, or from the answer's plain text when there is no
// such call or its arguments hold no "notes" string. Blank notes give none.
std::optional<std::string> handoff_notes(std::string_view text, const std::vector<AgentToolCallItem>& calls) {
  auto notes_of = [](std::string_view s) -> std::optional<std::string> {
    if (provider::text::is_blank(s)) return std::nullopt;
    return cut(s, NOTES_CHARS);
  };
  for (const auto& call : calls) {
    if (call.name != "handoff") continue;
    auto args = tarn_domain::json::read_value(call.arguments);
    if (args && args->is_object()) {
      auto notes = args->find("notes");
      // A string, even a blank one, is the model's answer: no fallback.
      if (notes != args->end() && notes->is_string()) return notes_of(notes->get_ref<const std::string&>());
    }
    // Reached when the first handoff call is unusable; later ones are not tried, and the plain
    // text decides.
    break;
  }
  return notes_of(text);
}

std::string handoff_section(std::string_view notes) {
  return fmt::format(
      "\nHandoff notes the model wrote when these turns were folded away (its own account; the records above "
      "are "
      "authoritative):\n{}\n",
      notes);
}

}  // namespace compact

// Best effort: a missing key, a failed call, a failed settlement or blank notes all give none, and
// maybe_compact then goes on without notes. The transcript is read from the first item again,
// because notes from an earlier compaction are not carried over.
asio::awaitable<std::optional<std::string>> handoff(Engine& engine, const RunCtx& ctx, const Work& work,
                                                    std::size_t split) {
  std::vector<json> messages;
  messages.push_back({{"role", "system"}, {"content", std::string(HANDOFF_PROMPT)}});
  // Unlike the summary's range this includes item 0, since the prompt asks for the goal and this
  // call sees nothing but the transcript.
  const std::span<const ConversationItem> folded(work.items.data(), std::min(split, work.items.size()));
  messages.push_back(
      {{"role", "user"}, {"content", compact::transcript_text(folded, HANDOFF_TRANSCRIPT_CHARS)}});

  // Fetched before start_model_call, so a missing key leaves no started call to settle.
  auto key = co_await engine.credentials().model_key(ctx.access_key, ctx.via_gateway);
  if (!key) co_return std::nullopt;
  const std::string call_id = util::new_id("mc");
  auto started = co_await engine.storage().start_model_call(ctx.task_id, call_id, work.turns,
                                                            ctx.binding.model_id, std::nullopt);
  if (!started) co_return std::nullopt;

  provider::ChatOptions options;
  options.max_tokens = HANDOFF_MAX_TOKENS;
  // No events: the hand-off is the engine's own housekeeping. It ends at the
  // run's deadline, like the turn's own call.
  const DeadlineCancel bound(co_await asio::this_coro::executor, ctx.cancel, work.deadline_at_ms);
  auto streamed = co_await ctx.client->stream_chat(std::move(messages), *key, ctx.binding.model_id,
                                                   compact::handoff_tools(), options, bound.token(),
                                                   [](bool, std::string_view) {});
  // Once the call has started, success, cancellation and error all fill this receipt under the
  // same call id, so each ends in finish_model_call.
  CallReceipt receipt{.task_id = ctx.task_id, .call_id = call_id};
  if (streamed) {
    receipt.outcome = "OK (compaction handoff)";
    receipt.model_reported = streamed->model;
    receipt.generation_id = streamed->generation_id;
    // An empty finish reason is left unset rather than stored as an empty string.
    if (!streamed->finish_reason.empty()) receipt.finish_reason = streamed->finish_reason;
    receipt.usage = streamed->usage;
    receipt.cost = streamed->cost;
  } else if (streamed.error().kind == ProviderError::Kind::Cancelled) {
    receipt.outcome = "CANCELLED (compaction handoff)";
  } else {
    receipt.outcome = clip("ERROR (compaction handoff): " + streamed.error().display(), 1000);
    receipt.refused = refused_outright(streamed.error());
  }
  // Settled before the notes are looked at, so usage and cost are recorded even when the answer
  // turns out to be useless.
  auto settled = co_await finish_model_call(engine, std::move(receipt));
  if (!settled || !streamed) co_return std::nullopt;
  co_return compact::handoff_notes(streamed->text, streamed->tool_calls);
}

// Returns ok both when it compacted and when there was nothing to gain, so a caller cannot tell
// the two apart from the result.
asio::awaitable<Result<void>> maybe_compact(Engine& engine, const RunCtx& ctx, Work& work) {
  // 1.
  const bool caching =
      ctx.prompt_cache || provider::caches_implicitly(ctx.binding.provider, ctx.binding.model_id);
  const std::uint64_t threshold = compaction_threshold(ctx.binding.context_length, caching);
  // 2-3.
  // The bytes of the conversation as it would be sent now (on the pool when large).
  auto sizing = request::sent_size(ctx, work, work.compaction);
  const std::size_t before = co_await std::move(sizing);
  // Takes four bytes as one token and adds 70 percent as a margin: 400000 bytes become 170000.
  // Against a threshold of 64000, compaction is first considered at 150592 bytes.
  const auto estimate = static_cast<std::uint64_t>(static_cast<double>(before / 4) * 1.7);
  if (estimate <= threshold || work.items.size() < MIN_ITEMS) co_return ok();
  // 4.
  const auto split = compact::split_point(work.items, KEEP_ITEMS);
  if (!split) co_return ok();
  // 5.
  std::int64_t epoch = 1;
  if (work.compaction) {
    // A split no further than the last one would fold nothing new. With covers_to at 12, a split
    // at 12 stops here, while 15 goes on as the next epoch. Otherwise a large kept part could
    // trigger a compaction every turn.
    if (work.compaction->covers_to >= *split) co_return ok();
    epoch = work.compaction->epoch + 1;
  }
  // The sizes above read a server call's result whose finish may still be
  // committing: decided again if that finish failed and the result changed.
  const std::uint64_t mends = work.mends;
  // Must come before commit_batch: rows that the finish failed to store are put first in
  // work.batch and go out with that commit.
  auto finished = co_await finish_committed(work);
  CO_TRY(std::move(finished));
  // Starts over completely, because the size, the split and the epoch were all worked out from the
  // earlier items.
  if (work.mends != mends) co_return co_await maybe_compact(engine, ctx, work);
  // Its hand-off may call the model: the turn's call reads its finish again.
  work.recent_finishes.reset();
  // The turn's rows held back come before the compaction's own.
  auto held = co_await commit_batch(engine, work);
  // With the held rows committed, the query below sees them too.
  CO_TRY(std::move(held));
  // 6.
  auto newest = [](storage::Connection& c, auto& task) -> Result<std::optional<std::string>> {
    // rowid breaks the tie between checks that started in the same millisecond.
    auto st = TRY(c.query(
        "SELECT command, outcome, exit_code FROM checks WHERE task_id = ? ORDER BY started_at_ms DESC, "
        "rowid DESC LIMIT 1",
        task));
    // No check yet is not an error: the summary then leaves out its verification line.
    if (!TRY(st.step())) return std::optional<std::string>();
    const auto exit = st.row().opt_i64(2);
    return std::optional<std::string>(fmt::format("`{}` → {} (exit {})", st.row().text(0), st.row().text(1),
                                                  exit ? std::to_string(*exit) : std::string("none")));
  };
  auto newest_r = co_await engine.storage().read(newest, ctx.task_id);
  compact::Facts facts;
  facts.last_verification = CO_TRY(std::move(newest_r));
  facts.tree_digest = co_await snapshots::digest(work.tree);
  auto changed = co_await snapshots::changed_paths(work.tree, work.base);
  for (auto& path : changed) {
    // Presence in the two trees decides the word: now but not in the baseline is "added", the
    // reverse "deleted", and both "modified". The path is moved only after both lookups have used
    // it.
    const bool now = work.tree.get(path) != nullptr;
    const bool then = work.base.get(path) != nullptr;
    std::string word = now && !then ? "added" : (!now && then ? "deleted" : "modified");
    facts.changed.emplace_back(std::move(path), std::move(word));
  }
  facts.covers_from = 1;
  facts.covers_to = *split;
  facts.epoch = static_cast<std::uint32_t>(epoch);
  facts.turn = work.turns;
  facts.repairs = work.repairs;
  facts.guidance = work.contract.guidance_for(web_tools_due(ctx, work));
  // 7.
  std::string text = compact::folded_text(facts, work.items, *split);
  // 8.
  CompactionState candidate{text, *split, epoch};
  auto resizing = request::sent_size(ctx, work, candidate);
  // The candidate is measured the same way as `before` and must come down to four fifths: from
  // 400000 bytes, 320000 passes and 320001 does not. Checking here avoids paying for a hand-off
  // call when little is gained. The notes added afterwards are not part of this measure.
  if (co_await std::move(resizing) > before * 4 / 5) co_return ok();
  // 9.
  if (auto notes = co_await handoff(engine, ctx, work, *split)) text += compact::handoff_section(*notes);
  // 10.
  auto insert = [](storage::Connection& c, auto& task, auto& epoch, auto& turn, auto& to, auto& digest,
                   auto& text, auto& at) -> Result<void> {
    TRY(
        c.execute("INSERT INTO compactions (task_id, epoch, turn, covers_from, covers_to, tree_digest, "
                  "summary, created_at_ms) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  task, epoch, turn, std::int64_t{1}, to, digest, text, at));
    return ok();
  };
  auto inserted = co_await engine.storage().read(
      insert, ctx.task_id, epoch, static_cast<std::int64_t>(work.turns), static_cast<std::int64_t>(*split),
      facts.tree_digest, text, util::now_ms());
  // A failed insert returns here with work.compaction untouched, so the state in memory does not
  // run ahead of the stored row.
  CO_TRY(std::move(inserted));
  // 11.
  work.compaction = CompactionState{std::move(text), *split, epoch};
  co_return ok();
}

}  // namespace tarn_engine::agent
