// Stream assembly: the payloads of one streamed chat completion, fed one at a
// time, give the text and reasoning pieces as they arrive and, at the end, one
// Completion with the tool calls split into executable and rejected ones.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/api/conversation.hpp"
#include "tarn-engine/src/provider/error.hpp"

namespace tarn_engine::provider {

struct Completion {
  std::string text;
  std::string reasoning;
  std::vector<tarn_domain::api::AgentToolCallItem> tool_calls;
  std::vector<std::pair<tarn_domain::api::AgentToolCallItem, std::string>> rejected_calls;
  // Every call of the answer in stream order, arguments as streamed: for
  // callers that judge the calls themselves.
  std::vector<tarn_domain::api::AgentToolCallItem> streamed_calls;
  std::string finish_reason;
  std::optional<std::string> model;
  std::optional<std::string> generation_id;
  std::optional<std::string> cost;
  std::optional<nlohmann::json> reasoning_details;  // an array when present
  std::optional<nlohmann::json> usage;
  bool operator==(const Completion&) const = default;
};

// The new pieces of one payload; each absent when the payload added nothing.
struct Pieces {
  std::optional<std::string> text;
  std::optional<std::string> reasoning;
  bool operator==(const Pieces&) const = default;
};

// The most one answer may hold (text, reasoning, tool calls and reasoning
// details together), whatever its output-token limit.
inline constexpr std::size_t max_answer_bytes = 64u << 20;
inline constexpr std::string_view answer_too_long = "AnswerTooLong";

// What an answer asked for at most `max_tokens` output tokens may hold: 16
// bytes a token is far above what a token usually decodes to, so only an
// endless stream reaches it. At least 8 MiB: room for the oversized inputs
// the tools judge themselves (content past 1 MiB, a command past a frame),
// so the tool answers those and the run goes on. No more than `ceiling`.
std::size_t answer_limit(std::uint32_t max_tokens, std::size_t ceiling = max_answer_bytes);

class Assembler {
 public:
  explicit Assembler(std::size_t answer_limit = max_answer_bytes) : answer_limit_(answer_limit) {}
  // Past the answer limit: Incomplete with "AnswerTooLong".
  std::expected<Pieces, ProviderError> push_parts(std::string_view payload);
  std::expected<Completion, ProviderError> finish() &&;
  bool done() const { return done_; }

 private:
  struct PartialCall {
    std::string id;
    std::string name;
    std::string arguments;
  };

  std::string text_;
  std::string reasoning_;
  std::optional<std::string> finish_reason_;
  std::optional<std::string> model_;
  std::optional<std::string> generation_id_;
  std::optional<std::string> cost_;
  std::optional<nlohmann::json> usage_;
  std::map<std::uint64_t, nlohmann::json> reasoning_details_;
  std::map<std::uint64_t, PartialCall> calls_;
  bool done_ = false;
  std::size_t answer_limit_;
  std::size_t held_ = 0;  // bytes gathered from the payloads so far
};

inline constexpr std::string_view rejected_cut_off = "the call was cut off by the output limit; not executed";
inline constexpr std::string_view rejected_not_json = "arguments are not valid JSON; not executed";
inline constexpr std::string_view rejected_not_object = "arguments must be a JSON object; not executed";

}  // namespace tarn_engine::provider
