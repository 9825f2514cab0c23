// Agent run records that travel outside the run store: the run information
// (with its model binding, usage and fork), recorded checks with their test
// tally, and the run enumerations. Written as compact text into stored events
// and as JSON values into answers; read back from buffered event members.
// Every record here refuses undeclared keys.
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class ReasoningEffort : std::uint8_t { off, minimal, low, medium, high, xhigh, max };
TARN_JSON_ENUM(ReasoningEffort, "off", "minimal", "low", "medium", "high", "xhigh", "max");

enum class AgentProfile : std::uint8_t { task, build };
TARN_JSON_ENUM(AgentProfile, "task", "build");

enum class ContextMode : std::uint8_t { baseline, sce };
TARN_JSON_ENUM(ContextMode, "baseline", "sce");

enum class Toolchain : std::uint8_t { node, python, rust, shell };
TARN_JSON_ENUM(Toolchain, "node", "python", "rust", "shell");

enum class AgentRunState : std::uint8_t {
  RUNNING,
  VERIFYING,
  SUCCEEDED,
  UNVERIFIED,
  FAILED,
  CANCELLED,
  INTERRUPTED
};
TARN_JSON_ENUM(AgentRunState, "RUNNING", "VERIFYING", "SUCCEEDED", "UNVERIFIED", "FAILED", "CANCELLED",
               "INTERRUPTED");

enum class CheckKind : std::uint8_t { baseline, targeted, verify, acceptance };
TARN_JSON_ENUM(CheckKind, "baseline", "targeted", "verify", "acceptance");

enum class CheckOutcome : std::uint8_t { PASSED, FAILED, UNAVAILABLE, SKIPPED, TIMED_OUT, CANCELLED };
TARN_JSON_ENUM(CheckOutcome, "PASSED", "FAILED", "UNAVAILABLE", "SKIPPED", "TIMED_OUT", "CANCELLED");

// The model a run talks to. Times are decimal milliseconds in text.
struct ModelBinding {
  std::string provider;
  std::string endpoint;
  std::string model_id;
  std::string verified_at_unix_ms;
  std::optional<std::uint64_t> context_length;
  bool reasoning = false;
  std::vector<ReasoningEffort> efforts;
  std::optional<ReasoningEffort> default_effort;

  bool operator==(const ModelBinding&) const = default;
};
TARN_JSON_RECORD(ModelBinding, TARN_FIELD(provider), TARN_FIELD(endpoint), TARN_FIELD(model_id),
                 TARN_FIELD(verified_at_unix_ms), TARN_FIELD(context_length).optional(),
                 TARN_FIELD(reasoning).defaulted(), TARN_FIELD(efforts).defaulted(),
                 TARN_FIELD(default_effort).optional().defaulted().skip_none());

// Token counts are decimal text of signed 64-bit totals.
struct AgentUsage {
  std::string input_tokens = "0";
  std::string output_tokens = "0";
  std::string cached_input_tokens = "0";
  std::string cache_write_tokens = "0";
  // Every reader requires a number here, and a value that is not finite would
  // be written as null: whoever fills it passes the cost through finite_usd.
  double cost_usd = 0.0;
  bool complete = true;

  bool operator==(const AgentUsage&) const = default;
};
TARN_JSON_RECORD(AgentUsage, TARN_FIELD(input_tokens), TARN_FIELD(output_tokens),
                 TARN_FIELD(cached_input_tokens), TARN_FIELD(cache_write_tokens), TARN_FIELD(cost_usd),
                 TARN_FIELD(complete));

// A cost as a record can carry it: NaN and the infinities (a provider's
// nonsense figure, or a sum that overflowed) count as nothing known, 0.
inline double finite_usd(double usd) { return std::isfinite(usd) ? usd : 0.0; }

// Where a run was forked from.
struct AgentFork {
  std::string from_thread;
  std::vector<std::string> turns;
  bool side = false;

  bool operator==(const AgentFork&) const = default;
};
TARN_JSON_RECORD(AgentFork, TARN_FIELD(from_thread), TARN_FIELD(turns).defaulted(),
                 TARN_FIELD(side).defaulted());

// One agent run as the desktop application sees it.
struct AgentRunInfo {
  std::string task_id;
  std::string workspace_id;
  std::string user_request;
  ModelBinding binding;
  Toolchain toolchain = Toolchain::node;
  bool allow_exec = false;
  ContextMode context_mode = ContextMode::baseline;
  bool prompt_cache = false;
  AgentRunState state = AgentRunState::RUNNING;
  std::optional<std::string> reason;
  std::uint32_t turns = 0;
  std::uint32_t repairs = 0;
  std::optional<std::string> candidate_id;
  std::optional<std::string> report;
  AgentUsage usage;
  std::string created_at_unix_ms;
  std::string updated_at_unix_ms;
  AgentProfile profile = AgentProfile::task;
  std::optional<ReasoningEffort> reasoning_effort;
  std::string deadline_at_unix_ms;
  bool packages = false;
  std::string thread_id;
  bool auto_apply = false;
  std::optional<std::string> apply_state;
  std::vector<std::string> apply_conflicts;
  std::optional<AgentFork> fork;

  bool operator==(const AgentRunInfo&) const = default;
};
TARN_JSON_RECORD(AgentRunInfo, TARN_FIELD(task_id), TARN_FIELD(workspace_id), TARN_FIELD(user_request),
                 TARN_FIELD(binding), TARN_FIELD(toolchain), TARN_FIELD(allow_exec), TARN_FIELD(context_mode),
                 TARN_FIELD(prompt_cache), TARN_FIELD(state), TARN_FIELD(reason).optional(),
                 TARN_FIELD(turns), TARN_FIELD(repairs), TARN_FIELD(candidate_id).optional(),
                 TARN_FIELD(report).optional(), TARN_FIELD(usage), TARN_FIELD(created_at_unix_ms),
                 TARN_FIELD(updated_at_unix_ms), TARN_FIELD(profile).defaulted(),
                 TARN_FIELD(reasoning_effort).optional().defaulted(),
                 TARN_FIELD(deadline_at_unix_ms).defaulted(), TARN_FIELD(packages).defaulted(),
                 TARN_FIELD(thread_id).defaulted(), TARN_FIELD(auto_apply).defaulted(),
                 TARN_FIELD(apply_state).optional().defaulted(), TARN_FIELD(apply_conflicts).defaulted(),
                 TARN_FIELD(fork).optional().defaulted().skip_none());

// The test tally of a check, compared with the baseline.
struct TestSummary {
  std::uint32_t total = 0;
  std::uint32_t passed = 0;
  std::uint32_t failed = 0;
  std::uint32_t skipped = 0;
  std::vector<std::string> fixed;
  std::vector<std::string> regressed;
  std::vector<std::string> still_failing;
  std::vector<std::string> new_failing;

  bool operator==(const TestSummary&) const = default;
};
TARN_JSON_RECORD(TestSummary, TARN_FIELD(total), TARN_FIELD(passed), TARN_FIELD(failed), TARN_FIELD(skipped),
                 TARN_FIELD(fixed), TARN_FIELD(regressed), TARN_FIELD(still_failing),
                 TARN_FIELD(new_failing));

// One recorded check. The four optional members are written as null when unset.
struct CheckInfo {
  std::string check_id;
  std::string task_id;
  std::string attempt_epoch;
  CheckKind kind = CheckKind::baseline;
  std::string candidate_digest;
  std::string environment_digest;
  std::string command;
  std::optional<std::string> operation_id;
  CheckOutcome outcome = CheckOutcome::PASSED;
  std::optional<std::int64_t> exit_code;
  bool output_truncated = false;
  bool source_changed = false;
  std::optional<std::string> note;
  std::optional<TestSummary> tests;
  std::string started_at_unix_ms;
  std::string ended_at_unix_ms;

  bool operator==(const CheckInfo&) const = default;
};
TARN_JSON_RECORD(CheckInfo, TARN_FIELD(check_id), TARN_FIELD(task_id), TARN_FIELD(attempt_epoch),
                 TARN_FIELD(kind), TARN_FIELD(candidate_digest), TARN_FIELD(environment_digest),
                 TARN_FIELD(command), TARN_FIELD(operation_id).optional(), TARN_FIELD(outcome),
                 TARN_FIELD(exit_code).optional(), TARN_FIELD(output_truncated), TARN_FIELD(source_changed),
                 TARN_FIELD(note).optional(), TARN_FIELD(tests).optional(), TARN_FIELD(started_at_unix_ms),
                 TARN_FIELD(ended_at_unix_ms));

}  // namespace tarn_domain::api
