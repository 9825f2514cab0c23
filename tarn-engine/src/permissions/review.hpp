// The automatic reviewer's pure parts: what it is told about an action, the
// one tool it answers with, how its answer is read, and the line the agent
// and the person read about the outcome. The model call itself is
// agent::approvals::auto_review.
#pragma once
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "domain/api/permissions.hpp"
#include "domain/api/person_requests.hpp"

namespace tarn_engine::permissions {

inline constexpr std::string_view REVIEW_MODEL = "deepseek/deepseek-v4.1-flash-1017";
inline constexpr std::string_view REVIEW_TOOL = "review_decision";
inline constexpr std::uint32_t REVIEW_MAX_TOKENS = 800;
// The system message of every review.
extern const std::string_view REVIEWER_PROMPT;

inline constexpr std::string_view REVIEW_NO_MODEL = "The reviewer could not reach a model.";
inline constexpr std::string_view REVIEW_CALL_FAILED = "The reviewer's model call failed.";
inline constexpr std::string_view REVIEW_TIMED_OUT = "The reviewer did not answer in time.";
inline constexpr std::string_view REVIEW_NO_DECISION = "The reviewer gave no decision.";
inline constexpr std::string_view REVIEW_UNREADABLE = "The reviewer's answer was unreadable.";
inline constexpr std::string_view REVIEW_TOO_LONG = "This command is too long to review automatically.";

// The reviewer's user message: the person's request (without the app's task
// context), the chat's permissions, the action and the agent's reason, each
// cut to its byte budget.
std::string review_context(std::string_view user_request, const tarn_domain::api::RunPermissions& permissions,
                           const tarn_domain::api::AgentRequest& request);
// False when review_context would cut part of the action (its command past
// the budget): the reviewer would approve what it was not shown, so the
// person is asked instead.
bool review_sees_whole(const tarn_domain::api::AgentRequest& request);
// The review_decision function tool.
nlohmann::json review_tool();
// The review_decision arguments as a review; anything unreadable is failed.
tarn_domain::api::AutoReview parse_review(std::string_view arguments);
// "Auto-review approved (low risk): …" and its siblings.
std::string review_line(const tarn_domain::api::AutoReview& review);

}  // namespace tarn_engine::permissions
