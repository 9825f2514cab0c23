// The answer of "agent.transcript": everything recorded about one run.
// Written only, as a JSON value; every list is present, empty when there is
// nothing, and every optional member is written as null when unset.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/api/agent_runs.hpp"
#include "domain/api/context.hpp"
#include "domain/api/conversation.hpp"
#include "domain/api/memory.hpp"
#include "domain/api/ratings.hpp"
#include "domain/json/record.hpp"

namespace tarn_domain::api {

// One attachment of the run's request (its content digest is not sent).
struct AttachmentInfo {
  std::string name;
  std::string media_type;
  std::uint32_t size = 0;

  bool operator==(const AttachmentInfo&) const = default;
};
TARN_JSON_RECORD(AttachmentInfo, TARN_FIELD(name), TARN_FIELD(media_type), TARN_FIELD(size));

// One stored verdict of the background intent classifier.
struct JevSignalInfo {
  std::string decision;
  std::string outcome;
  std::optional<std::string> answer;
  std::optional<double> confidence;
  std::optional<double> needs_run;
  std::string baseline;
  std::int64_t latency_ms = 0;

  bool operator==(const JevSignalInfo&) const = default;
};
TARN_JSON_RECORD(JevSignalInfo, TARN_FIELD(decision), TARN_FIELD(outcome), TARN_FIELD(answer).optional(),
                 TARN_FIELD(confidence).optional(), TARN_FIELD(needs_run).optional(), TARN_FIELD(baseline),
                 TARN_FIELD(latency_ms));

// What the run did with the person's memories.
struct TurnMemory {
  std::vector<Memory> used;
  std::vector<Memory> saved;
  std::uint32_t forgot = 0;

  bool operator==(const TurnMemory&) const = default;
};
TARN_JSON_RECORD(TurnMemory, TARN_FIELD(used), TARN_FIELD(saved), TARN_FIELD(forgot));

struct AgentTranscript {
  std::string task_id;
  std::vector<AttachmentInfo> attachments;
  std::vector<ConversationItem> items;
  std::vector<CheckInfo> checks;
  std::vector<ContextRecord> contexts;
  std::vector<CompactionRecord> compactions;
  std::vector<JevSignalInfo> jev_signals;
  std::vector<AnswerRating> ratings;
  TurnMemory memory;

  bool operator==(const AgentTranscript&) const = default;
};
TARN_JSON_RECORD(AgentTranscript, TARN_FIELD(task_id), TARN_FIELD(attachments), TARN_FIELD(items),
                 TARN_FIELD(checks), TARN_FIELD(contexts), TARN_FIELD(compactions), TARN_FIELD(jev_signals),
                 TARN_FIELD(ratings), TARN_FIELD(memory));

}  // namespace tarn_domain::api
