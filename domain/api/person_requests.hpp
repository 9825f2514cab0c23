// What a running agent puts to the person: an approval it needs or questions
// it asks, as listed by "agent.requests", and the person's answer as
// "agent.answer_request" carries it back. The requests are written only, the
// two parameter records read only; both refuse undeclared keys.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/params_records.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

enum class AgentRequestKind : std::uint8_t { command, network, file_change, question };
TARN_JSON_ENUM(AgentRequestKind, "command", "network", "file_change", "question");

enum class AgentRequestDecision : std::uint8_t { allow_once, allow_session, allow_always, deny, answer };
TARN_JSON_ENUM(AgentRequestDecision, "allow_once", "allow_session", "allow_always", "deny", "answer");

enum class AutoReviewStatus : std::uint8_t { in_progress, approved, denied, timed_out, failed };
TARN_JSON_ENUM(AutoReviewStatus, "in_progress", "approved", "denied", "timed_out", "failed");

// The automatic reviewer's view of a request.
struct AutoReview {
  AutoReviewStatus status = AutoReviewStatus::failed;
  std::optional<std::string> risk;
  std::optional<std::string> rationale;

  bool operator==(const AutoReview&) const = default;
};
TARN_JSON_RECORD(AutoReview, TARN_FIELD(status), TARN_FIELD(risk).optional().skip_none(),
                 TARN_FIELD(rationale).optional().skip_none());

// One file of an edit that needs approval; `change` is "edit", "create" or
// "delete".
struct AgentRequestFile {
  std::string path;
  std::string change;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;

  bool operator==(const AgentRequestFile&) const = default;
};
TARN_JSON_RECORD(AgentRequestFile, TARN_FIELD(path), TARN_FIELD(change), TARN_FIELD(added),
                 TARN_FIELD(removed));

struct AgentRequestQuestion {
  std::string question;
  std::vector<std::string> options;

  bool operator==(const AgentRequestQuestion&) const = default;
};
TARN_JSON_RECORD(AgentRequestQuestion, TARN_FIELD(question), TARN_FIELD(options));

// One pending request. The time is decimal milliseconds in text; the lists
// are always written, the unset optionals never.
struct AgentRequest {
  std::string request_id;
  std::string task_id;
  std::string thread_id;
  AgentRequestKind kind = AgentRequestKind::question;
  std::string created_at_unix_ms;
  std::optional<std::string> call_id;
  std::optional<std::string> reason;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> prefix;
  std::optional<std::string> host;
  std::optional<std::string> destination;
  std::vector<AgentRequestFile> files;
  std::vector<AgentRequestQuestion> questions;
  bool auto_resolve = false;
  std::optional<AutoReview> review;
  std::vector<AgentRequestDecision> decisions;

  bool operator==(const AgentRequest&) const = default;
};
TARN_JSON_RECORD(AgentRequest, TARN_FIELD(request_id), TARN_FIELD(task_id), TARN_FIELD(thread_id),
                 TARN_FIELD(kind), TARN_FIELD(created_at_unix_ms), TARN_FIELD(call_id).optional().skip_none(),
                 TARN_FIELD(reason).optional().skip_none(), TARN_FIELD(command).optional().skip_none(),
                 TARN_FIELD(prefix).optional().skip_none(), TARN_FIELD(host).optional().skip_none(),
                 TARN_FIELD(destination).optional().skip_none(), TARN_FIELD(files), TARN_FIELD(questions),
                 TARN_FIELD(auto_resolve), TARN_FIELD(review).optional().skip_none(), TARN_FIELD(decisions));

// The parameters of "agent.requests": one chat's requests, or all.
struct AgentRequestsRequest {
  std::optional<std::string> thread_id;

  bool operator==(const AgentRequestsRequest&) const = default;
};
TARN_JSON_RECORD(AgentRequestsRequest, TARN_FIELD(thread_id).optional().defaulted());

// The parameters of "agent.answer_request", handed as read to the run that
// waits; `answers` may be left out but not null.
struct AgentAnswerRequest {
  std::string request_id;
  AgentRequestDecision decision = AgentRequestDecision::deny;
  std::vector<std::string> answers;

  bool operator==(const AgentAnswerRequest&) const = default;
};
TARN_JSON_RECORD(AgentAnswerRequest, TARN_FIELD(request_id), TARN_FIELD(decision),
                 TARN_FIELD(answers).defaulted());

// The answer of "agent.answer_request": whether the waiting run took it.
struct AgentAnswerResponse {
  bool answered = false;
};
TARN_JSON_RECORD(AgentAnswerResponse, TARN_FIELD(answered));

}  // namespace tarn_domain::api
