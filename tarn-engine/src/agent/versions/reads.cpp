// The reads of turn versions: groups, the shown run, checkpoints against the
// task's snapshot, the records of what each version put into the workspace,
// and the listing of "agent.versions".

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "domain/api/conversation.hpp"
#include "domain/json/record.hpp"
#include "tarn-engine/src/agent/lifecycle/runs.hpp"
#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/agent/versions/versions.hpp"
#include "tarn-engine/src/engine.hpp"
#include "tarn-engine/src/snapshots/snapshots.hpp"
#include "tarn-engine/src/storage/storage.hpp"

namespace tarn_engine::agent::versions {

namespace asio = boost::asio;
using error::EngineError;
using storage::Connection;
using tarn_domain::api::AgentVersionGroup;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

namespace {

// An applied steer is stored as a user item that begins with this exact text, and steers_of finds
// and strips it by that prefix. If the wording here drifts from what was stored, those items are
// passed over without an error.
constexpr std::string_view STEER = "The user adds, while you work: ";
constexpr std::size_t MAX_CHANGE_BYTES = 2'000;

// The journal an applied candidate's files came from, while it still counts
// as applied.
Result<std::optional<std::string>> applied_journal(Connection& c, const std::string& candidate_id) {
  // A candidate can have several journals, so the newest one still marked applied is taken. An
  // empty result means that none counts as applied.
  return c.query_optional<std::string>(
      "SELECT id FROM apply_journals WHERE candidate_id = ? AND state = 'applied' ORDER BY created_at_ms "
      "DESC LIMIT "
      "1",
      candidate_id);
}

// What one version has in the workspace; no entries when nothing.
Result<Record> turn_record(Connection& c, const AgentRunInfo& info) {
  // The record starts without entries, and the early returns below leave it so, which makes
  // turn_records drop the version.
  Record record{
      .task_id = info.task_id, .workspace_id = info.workspace_id, .entries = {}, .applied_journal = {}};
  // Without a candidate, the files can only have come from automatic apply. The checkpoint counts
  // while apply_state is still null; once a put-back has set it to 'reverted', the version yields
  // no entries and is not put back twice.
  if (!info.candidate_id) {
    if (!info.apply_state && info.auto_apply) record.entries = TRY(checkpoint_entries(c, info.task_id));
    return record;
  }
  if (info.apply_state != "applied") return record;
  auto journal = TRY(applied_journal(c, *info.candidate_id));
  if (!journal) return record;
  using EntryRow = TARN_COLUMNS(Entry, path, before_digest, after_digest, file_mode);
  record.entries = TRY(c.rows<EntryRow>(
      "SELECT path, before_digest, after_digest, file_mode FROM apply_journal_entries WHERE journal_id = ? "
      "ORDER BY ordinal",
      *journal));
  // Setting this field makes put_back_record roll the whole journal back instead of rewriting the
  // files one by one. The journal id is moved only here, after the query above has used it.
  record.applied_journal =
      AppliedJournal{.journal_id = std::move(*journal), .candidate_id = *info.candidate_id};
  return record;
}

// Whether the version's files are the ones in the workspace.
Result<bool> holds_files(Connection& c, const AgentRunInfo& info) {
  if (info.apply_state == "applied") {
    // A candidate whose journal was rolled back is not in the folder, even
    // while a cut put-back has not marked it yet.
    if (!info.candidate_id) return true;
    return TRY(applied_journal(c, *info.candidate_id)).has_value();
  }
  // What remains is an automatic version that was not reverted. It holds the files only if its
  // checkpoint differs from the snapshot, so a version that changed nothing never counts.
  if (info.apply_state || info.candidate_id || !info.auto_apply) return false;
  return !TRY(checkpoint_entries(c, info.task_id)).empty();
}

}  // namespace

EngineError latest_only() {
  return EngineError(ErrorCode::InvalidTransition, RetryClass::NEVER,
                     "Only the latest message can be edited or tried again.");
}

// Collapses each run of ASCII blanks to one space and drops them at both ends: "  fix\n\tthe  bug
// " becomes "fix the bug". Other bytes are copied untouched, so UTF-8 text survives. Blank or
// empty input gives nullopt.
std::optional<std::string> normalised_change(std::string_view change) {
  std::string words;
  std::size_t i = 0;
  auto blank = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
  };
  while (i < change.size()) {
    while (i < change.size() && blank(change[i])) ++i;
    const std::size_t start = i;
    while (i < change.size() && !blank(change[i])) ++i;
    // Trailing blanks end the input with no word after them; this test keeps them from adding a
    // space at the end.
    if (i > start) {
      if (!words.empty()) words.push_back(' ');
      words.append(change.substr(start, i - start));
    }
  }
  if (words.empty()) return std::nullopt;
  // Clipping comes after the collapse, so the limit is spent on words and not on runs of blanks.
  return clip(words, MAX_CHANGE_BYTES);
}

Result<RunOptions> run_options(Connection& c, std::string_view task_id) {
  // The outer optional is empty when there is no such run, the inner one when the column is null.
  // Both fall back to the default options, so an unknown task is not an error here.
  auto text = TRY(c.query_optional<std::optional<std::string>>(
      "SELECT run_options FROM agent_runs WHERE task_id = ?", task_id));
  return run_options_or_default(text ? *text : std::nullopt);
}

Result<std::optional<std::string>> latest_shown(Connection& c, std::string_view thread_id) {
  // Runs created in the same millisecond are told apart by rowid, so the later insert wins.
  return c.query_optional<std::string>(
      "SELECT task_id FROM agent_runs WHERE thread_id = ? AND deleted_at_ms IS NULL ORDER BY created_at_ms "
      "DESC, "
      "rowid DESC LIMIT 1",
      thread_id);
}

// Finds the root of the run's group, then the root and the runs that name it. If B and C both have
// version.of = A, asking for C gives A, B, C, oldest first. Deleted members are included with
// shown = false, because their files may still be in the workspace.
Result<std::vector<Member>> version_group(Connection& c, std::string_view task_id) {
  // The json_valid guard matters: json_extract raises an error on malformed text, so one bad
  // run_options value would otherwise fail the whole query.
  auto st =
      TRY(c.query("SELECT thread_id, CASE WHEN json_valid(run_options) THEN json_extract(run_options, "
                  "'$.version.of') END AS of\n"
                  "FROM agent_runs WHERE task_id = ?",
                  task_id));
  if (!TRY(st.step())) return std::unexpected(EngineError::not_found("unknown agent run"));
  const std::string thread = st.row().opt_text(0).value_or(std::string(task_id));
  // A run that names no other version is its own root. The link is followed one step only, so
  // version.of has to name the root itself and not the version before.
  const std::string root = st.row().opt_text(1).value_or(std::string(task_id));
  using MemberRow = TARN_COLUMNS(Member, task_id, shown);
  return c.rows<MemberRow>(
      "SELECT task_id, deleted_at_ms IS NULL AS shown FROM agent_runs\n"
      "WHERE thread_id = ? AND (task_id = ? OR CASE WHEN json_valid(run_options) THEN "
      "json_extract(run_options, "
      "'$.version.of') END = ?)\n"
      "ORDER BY created_at_ms, rowid",
      thread, root, root);
}

// Turns a stored checkpoint into before and after digests by comparing it with the task's
// snapshot. A task without a checkpoint gives an empty list, while a damaged one is an error and
// never a partial list.
Result<std::vector<Entry>> checkpoint_entries(Connection& c, std::string_view task_id) {
  auto changes =
      TRY(c.query_optional<std::string>("SELECT changes FROM agent_checkpoints WHERE task_id = ?", task_id));
  if (!changes) return std::vector<Entry>{};
  // With exceptions off, bad JSON gives a discarded value, which is not an array, so it ends in
  // the same corruption error as JSON of the wrong shape.
  const auto parsed = nlohmann::json::parse(*changes, nullptr, false);
  if (!parsed.is_array()) return std::unexpected(EngineError::corruption("stored checkpoint is unreadable"));
  const auto snapshot = TRY(c.query_one<std::string>("SELECT snapshot_id FROM tasks WHERE id = ?", task_id));
  std::map<std::string, std::pair<std::string, std::uint32_t>, std::less<>> base;
  for (auto& e : TRY(snapshots::snapshot_entries(c, snapshot)))
    base.insert_or_assign(std::move(e.path), std::pair{std::move(e.blob_digest), e.file_mode});
  std::vector<Entry> out;
  for (const auto& element : parsed) {
    const auto path = element.is_object() ? element.find("path") : element.end();
    if (!element.is_object() || path == element.end() || !path->is_string())
      return std::unexpected(EngineError::corruption("checkpoint path"));
    // A digest that is missing or not a string leaves this empty, which stands for a file that is
    // gone after the turn.
    std::optional<std::string> digest;
    if (auto d = element.find("digest"); d != element.end() && d->is_string()) digest = d->get<std::string>();
    const auto found = base.find(path->get_ref<const std::string&>());
    std::optional<std::string> before;
    if (found != base.end()) before = found->second.first;
    // This also drops a file that is absent on both sides, such as one created and then deleted
    // within the run, since both optionals are empty.
    if (before == digest) continue;
    // The mode is the snapshot's, because it is used when the earlier content is written back. The
    // 0644 fallback goes with an empty before_digest, where a put-back removes the file and uses
    // no mode.
    out.push_back(Entry{.path = path->get<std::string>(),
                        .before_digest = std::move(before),
                        .after_digest = std::move(digest),
                        .file_mode = found != base.end() ? found->second.second : 0644});
  }
  return out;
}

Result<std::vector<Record>> turn_records(Connection& c, const AgentRunInfo& run) {
  const auto group = TRY(version_group(c, run.task_id));
  std::vector<Record> out;
  // Walks the group backwards so that each version is undone before the one it may have been built
  // on; plan_files and put_back_records both rely on this order.
  for (auto member = group.rbegin(); member != group.rend(); ++member) {
    // The caller's own copy is used for its run; the other members are read afresh.
    const AgentRunInfo info = member->task_id == run.task_id ? run : TRY(agent_run_info(c, member->task_id));
    auto record = TRY(turn_record(c, info));
    if (!record.entries.empty()) out.push_back(std::move(record));
  }
  return out;
}

Result<std::vector<std::string>> steers_of(Connection& c, std::string_view task_id) {
  // The item at seq 0 is left out. Items that do not parse are skipped further down, so one
  // unreadable row does not hide the other steers.
  auto st =
      TRY(c.query("SELECT item FROM conversation_items WHERE task_id = ? AND seq > 0 ORDER BY seq", task_id));
  std::vector<std::string> out;
  while (TRY(st.step())) {
    auto item = tarn_domain::json::from_text<tarn_domain::api::ConversationItem>(st.row().text(0));
    if (!item) continue;
    const auto* user = std::get_if<tarn_domain::api::UserItem>(&*item);
    if (user && user->text.starts_with(STEER)) out.push_back(user->text.substr(STEER.size()));
  }
  return out;
}

Result<std::vector<AgentVersionGroup>> version_groups(Connection& c, std::string_view thread_id) {
  auto st = TRY(
      c.query("SELECT task_id, deleted_at_ms IS NULL AS shown,\n"
              "CASE WHEN json_valid(run_options) THEN json_extract(run_options, '$.version.of') END AS of\n"
              "FROM agent_runs WHERE thread_id = ? ORDER BY created_at_ms, rowid",
              thread_id));
  std::vector<std::pair<std::string, std::vector<Member>>> groups;
  // Maps a root id to its position in groups, which keeps the groups in the order of their first
  // member while rows from different groups may alternate.
  std::map<std::string, std::size_t, std::less<>> index;
  bool any_shown = false;
  while (TRY(st.step())) {
    const auto row = st.row();
    Member member{row.text(0), row.i64(1) != 0};
    any_shown = any_shown || member.shown;
    const std::string root = row.opt_text(2).value_or(member.task_id);
    auto [at, added] = index.try_emplace(root, groups.size());
    if (added) groups.emplace_back(root, std::vector<Member>{});
    groups[at->second].second.push_back(std::move(member));
  }
  // A thread with no runs and a thread whose runs are all deleted look the same to the caller.
  if (!any_shown) return std::unexpected(EngineError::not_found("unknown thread"));
  std::vector<AgentVersionGroup> out;
  for (const auto& [root, members] : groups) {
    const auto shown = std::find_if(members.begin(), members.end(), [](const Member& m) { return m.shown; });
    // A run that was never tried again has nothing to choose between, and a group with no shown
    // member is left out as a whole.
    if (shown == members.end() || members.size() < 2) continue;
    AgentVersionGroup group{.versions = {}, .selected = shown->task_id, .files_from = std::nullopt};
    for (const auto& m : members) group.versions.push_back(TRY(agent_run_info(c, m.task_id)));
    // The search goes from the newest version back and stops at the first that holds files. That
    // version need not be the selected one, and files_from stays empty when none does.
    for (auto v = group.versions.rbegin(); v != group.versions.rend(); ++v)
      if (TRY(holds_files(c, *v))) {
        group.files_from = v->task_id;
        break;
      }
    out.push_back(std::move(group));
  }
  return out;
}

asio::awaitable<Result<std::vector<AgentVersionGroup>>> Versions::agent_versions(std::string thread_id) {
  auto read = [](Connection& c, const std::string& thread_id) { return version_groups(c, thread_id); };
  co_return co_await engine_.storage().read(read, std::move(thread_id));
}

asio::awaitable<Result<std::vector<Record>>> Versions::turn_records(AgentRunInfo run) {
  // The namespace is spelled out because the member function of the same name would hide the free
  // one.
  auto read = [](Connection& c, const AgentRunInfo& run) { return versions::turn_records(c, run); };
  co_return co_await engine_.storage().read(read, std::move(run));
}

}  // namespace tarn_engine::agent::versions
