/*
 * Turns a run's ending, the caller's facts and the stored checks into the texts kept about the
 * run. The report is built top to bottom: result line and reason, then the facts handed in, then
 * efficiency counts and checks read from the database, with check_line formatting each check. A
 * failed query ends the report with that error instead of a partial text. The build note and the
 * apply record stand apart and work from their arguments alone.
 */
#include "tarn-engine/src/agent/lifecycle/run_report.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tarn-engine/src/agent/tools/clip.hpp"
#include "tarn-engine/src/provider/text.hpp"
#include "tarn-engine/src/storage/storage.hpp"

namespace tarn_engine::agent {

namespace api = tarn_domain::api;
using Kind = Ending::Kind;

std::string_view first_report_line(Kind kind) {
  switch (kind) {
    case Kind::Verified:
      return "Result: verified.\n";
    case Kind::Unverified:
      return "Result: finished without full verification.\n";
    case Kind::Failed:
      return "Result: not finished; the last state is kept for inspection.\n";
    case Kind::Paused:
      return "Result: paused; the work so far is kept and the run can be resumed.\n";
  }
  return {};
}

// settle_task compares these words as text: UNVERIFIED keeps an applied candidate's task in review
// and FAILED fails it, so a respelling here would change how tasks settle.
std::string_view delivery_outcome(Kind kind) {
  switch (kind) {
    case Kind::Verified:
      return "SUCCEEDED";
    case Kind::Unverified:
      return "UNVERIFIED";
    case Kind::Failed:
      return "FAILED";
    case Kind::Paused:
      return "INTERRUPTED";
  }
  return {};
}

namespace {

// The limit counts elements, not bytes, and by default the whole list is joined.
std::string joined(const std::vector<std::string>& list, std::string_view sep, std::size_t limit = SIZE_MAX) {
  std::string out;
  for (std::size_t i = 0; i < list.size() && i < limit; ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

std::string_view kind_label(api::CheckKind kind) {
  switch (kind) {
    case api::CheckKind::baseline:
      return "baseline";
    case api::CheckKind::targeted:
      return "targeted";
    case api::CheckKind::verify:
      return "whole suite";
    case api::CheckKind::acceptance:
      return "acceptance (original tests)";
  }
  return {};
}

}  // namespace

std::string_view outcome_word(api::CheckOutcome outcome) {
  switch (outcome) {
    case api::CheckOutcome::PASSED:
      return "PASSED";
    case api::CheckOutcome::FAILED:
      return "FAILED";
    case api::CheckOutcome::UNAVAILABLE:
      return "UNAVAILABLE";
    case api::CheckOutcome::SKIPPED:
      return "SKIPPED";
    case api::CheckOutcome::TIMED_OUT:
      return "TIMED_OUT";
    case api::CheckOutcome::CANCELLED:
      return "CANCELLED";
  }
  return {};
}

// A list of 32 gives the first 30 and " and 2 more"; a list of exactly 30 gets no suffix.
std::string names(const std::vector<std::string>& list) {
  std::string out = joined(list, ", ", 30);
  if (list.size() > 30) out += fmt::format(" and {} more", list.size() - 30);
  return out;
}

std::string check_line(const api::CheckInfo& check) {
  std::string line = fmt::format("- {}: {} ({})", kind_label(check.kind),
                                 check.command.empty() ? std::string("no command") : check.command,
                                 outcome_word(check.outcome));
  // Without a tally the line goes straight from the outcome to the source note; with one, the
  // three counts are shown even when zero, while empty name lists are left out.
  if (check.tests) {
    const api::TestSummary& t = *check.tests;
    line += fmt::format(" — {} passed, {} failed, {} skipped", t.passed, t.failed, t.skipped);
    if (!t.regressed.empty()) line += "; regressed: " + names(t.regressed);
    if (!t.still_failing.empty()) line += "; failing before too: " + names(t.still_failing);
    if (!t.fixed.empty()) line += "; fixed: " + names(t.fixed);
  }
  // Independent of the outcome, so a line can say PASSED and still be marked as not accepted.
  if (check.source_changed) line += " [sources changed during the check: result not accepted]";
  return line;
}

Result<std::string> run_report(storage::Connection& c, std::string_view task_id, const ReportInputs& in) {
  std::string report(first_report_line(in.ending.kind));
  if (in.ending.kind != Kind::Verified) report += fmt::format("Reason: {}\n", in.ending.reason);
  // This list is joined in full, while the left-out names below stop at 30 through names().
  report += fmt::format("Changed files ({}): {}\n", in.changed_paths.size(),
                        in.changed_paths.empty() ? std::string("none") : joined(in.changed_paths, ", "));
  if (!in.skipped_paths.empty())
    report += fmt::format("Left out (no project file may have these names): {}\n", names(in.skipped_paths));
  if (!in.broad_reasons.empty())
    report +=
        fmt::format("Needs a closer look (the whole suite was run): {}\n", joined(in.broad_reasons, "; "));
  if (!in.edited_tests.empty())
    report += fmt::format("Existing tests edited or deleted: {}\n", joined(in.edited_tests, ", "));
  report += fmt::format("Repairs: {} of {}\n", in.repairs, in.repair_limit);
  report += fmt::format("Delivery contract: browser={}, gameplay={}, persistence={}.\n", in.browser,
                        in.gameplay, in.persistence);
  // Holds one [kind, count] pair per kind, such as [["a",2],["b",1]], and prints as [] when the
  // task has no events.
  nlohmann::json events = nlohmann::json::array();
  {
    auto st = TRY(c.query(
        "SELECT kind,COUNT(*) FROM agent_efficiency_events WHERE task_id=? GROUP BY kind ORDER BY kind",
        task_id));
    while (TRY(st.step())) events.push_back({st.row().text(0), st.row().i64(1)});
  }
  report += fmt::format(
      "Efficiency evidence events: {}. Model usage includes repairs; wire reduction is not a dollar-savings "
      "claim.\n",
      events.dump());
  report += "Checks:\n";
  // The rowid breaks ties between checks with the same start time, which keeps their order stable.
  auto st = TRY(c.query("SELECT * FROM checks WHERE task_id = ? ORDER BY started_at_ms, rowid", task_id));
  while (TRY(st.step())) report += check_line(check_from_row(st.row())) + "\n";
  return report;
}

// Walks the output backwards to its last line that is not blank. For "error X\r\n\n" it passes two
// empty lines, drops the "\r" and keeps "error X"; if every line is blank, the note ends after its
// colon.
std::string build_failure_note(std::string_view tail) {
  std::string_view last;
  while (!tail.empty()) {
    const std::size_t nl = tail.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? tail : tail.substr(nl + 1);
    tail = nl == std::string_view::npos ? std::string_view() : tail.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!provider::text::is_blank(line)) {
      last = provider::text::trim(line);
      break;
    }
  }
  return fmt::format("`npm run build` failed, so the preview may be out of date: {}", clip(last, 300));
}

// Null means the apply succeeded. Every failure is recorded as "conflict", whatever its code, and
// the second member tells them apart: conflicting paths, a message, or nothing.
ApplyRecord apply_record(const error::EngineError* failure) {
  if (!failure) return {"applied", std::nullopt};
  nlohmann::json paths = nlohmann::json::array();
  if (failure->code == tarn_domain::protocol::ErrorCode::ApplyConflict) {
    if (failure->details && failure->details->is_object()) {
      auto it = failure->details->find("conflicts");
      if (it != failure->details->end() && it->is_array())
        for (const auto& entry : *it)
          if (entry.is_object() && entry.contains("path") && entry["path"].is_string())
            paths.push_back(entry["path"]);
    }
    // Malformed entries were skipped above, so a conflict without a usable path stores no list
    // rather than "[]".
    if (paths.empty()) return {"conflict", std::nullopt};
    return {"conflict", paths.dump()};
  }
  // Other failures put their message in the same array, so a reader can't assume that each element
  // is a path.
  paths.push_back(fmt::format("could not apply: {}", failure->message));
  return {"conflict", paths.dump()};
}

}  // namespace tarn_engine::agent
