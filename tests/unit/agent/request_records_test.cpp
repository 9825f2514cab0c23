// The agent request records as the dispatcher reads them: through parse under
// each method's name, so every refusal is the exact "invalid {method} body: …"
// answer. Bodies are parsed JSON objects, so keys reach the reader in byte
// order and, of two faults, the one whose key sorts first is reported.
#include <gtest/gtest.h>

#include "domain/api/agent_requests.hpp"
#include "domain/api/goals.hpp"
#include "domain/api/ratings.hpp"
#include "domain/api/versions.hpp"
#include "tarn-desktop-core/src/params.hpp"

namespace request_records_test {
namespace {

using nlohmann::json;
using namespace tarn_domain::api;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

// One body that must be refused, with the part of the message that differs from case to case.
struct Refusal {
  json body;
  std::string message;  // after "invalid {method} body: "
};

// T cannot be deduced from the arguments, so each caller names the record. The whole message is
// compared, which also pins the order of the key lists inside it. ASSERT_FALSE leaves only this
// helper, at the first body that is wrongly accepted, since a successful result has no error to
// look at; the calling test then goes on.
template <class T>
void expect_refusals(std::string_view method, const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    auto r = tarn_desktop_core::parse<T>(method, c.body);
    ASSERT_FALSE(r) << method << " read " << c.body;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest);
    EXPECT_EQ(r.error().retry_class, RetryClass::NEVER);
    EXPECT_EQ(r.error().message, fmt::format("invalid {} body: {}", method, c.message)) << c.body;
  }
}

// The three required fields and nothing else: the smallest body agent.start accepts. Cases add to
// it, so the fault they add is the only one unless they name two.
const json kStart3 = {{"workspace_id", "w"}, {"user_request", "u"}, {"client_command_id", "c"}};
// Takes the base by value, so the shared constants stay as they are. A key already in the base is
// replaced, which is how a case gives workspace_id a wrong type. The merge is one level deep: a
// nested object replaces the old value whole.
json with(json base, const json& more) {
  base.update(more);
  return base;
}

// The keys in the order the message lists them, which is not alphabetical. A key added to the
// record has to be added here at the same place, and to the list of nulls below if it is optional.
constexpr const char* kStartKeys =
    "one of `workbench`, `creative_tools`, `workspace_id`, `user_request`, `client_command_id`, `model_id`, "
    "`toolchain`, `allow_exec`, `context_mode`, `prompt_cache`, `mcp_servers`, `mcp_hosts`, `connectors`, "
    "`research`, `skills`, `jev_shadow`, `profile`, `reasoning_effort`, `packages`, `attachments`, "
    "`auto_apply`, "
    "`thread_id`, `projects_dir`, `fork_of`, `permissions`, `fork_at`, `side`, `memory`";

// Missing fields are settled after all keys are read and in the record's order, not by alphabet:
// without workspace_id the answer names it even though client_command_id sorts first. With two
// faults the sort decides: aaa comes before workspace_id, so the unknown key is reported, while
// zzz comes after it, so the integer 5 is. Faults inside permissions, memory or an attachment are
// reported with the inner field's name alone, without a path to it.
TEST(AgentStartRequest, Refusals) {
  expect_refusals<AgentStartRequest>(
      "agent.start",
      {
          {json::object(), "missing field `workspace_id`"},
          {{{"workspace_id", "w"}}, "missing field `user_request`"},
          {{{"workspace_id", "w"}, {"user_request", "u"}}, "missing field `client_command_id`"},
          {{{"client_command_id", "c"}, {"user_request", "u"}}, "missing field `workspace_id`"},
          {with(kStart3, {{"workspace", "w2"}}),
           fmt::format("unknown field `workspace`, expected {}", kStartKeys)},
          // An undeclared key is met before the missing ones are settled.
          {{{"zz", 1}}, fmt::format("unknown field `zz`, expected {}", kStartKeys)},
          {with(kStart3, {{"aaa", 1}, {"workspace_id", 5}}),
           fmt::format("unknown field `aaa`, expected {}", kStartKeys)},
          {with(kStart3, {{"zzz", 1}, {"workspace_id", 5}}), "invalid type: integer `5`, expected a string"},
          {with(kStart3, {{"workspace_id", nullptr}}), "invalid type: null, expected a string"},
          {with(kStart3, {{"packages", json::array()}}), "invalid type: sequence, expected a boolean"},
          {with(kStart3, {{"profile", "Task"}}), "unknown variant `Task`, expected `task` or `build`"},
          {with(kStart3, {{"memory", {{"reference", nullptr}}}}), "invalid type: null, expected a boolean"},
          {with(kStart3, {{"permissions", {{"approval_policy", "never"}, {"sandbox", "read_only"}}}}),
           "missing field `reviewer`"},
          {with(kStart3, {{"attachments", {{{"name", "a"}, {"data_base64", "x"}}}}}),
           "missing field `media_type`"},
          {with(kStart3,
                {{"attachments", {{{"name", "a"}, {"media_type", "m"}, {"data_base64", "x"}, {"size", 1}}}}}),
           "unknown field `size`, expected one of `name`, `media_type`, `data_base64`"},
      });
  // The values stand where workspace_id, user_request and client_command_id come in the key list,
  // third to fifth. An array is refused all the same: fields are read by name only.
  auto array = tarn_desktop_core::parse<AgentStartRequest>("agent.start",
                                                           json::array({nullptr, nullptr, "w", "u", "c"}));
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().message, "invalid agent.start body: expected an object");
}

// Checks three states of an optional field: absent, null and present but empty. The first two must
// read the same, the third must survive both reading and writing.
TEST(AgentStartRequest, UnsetStaysDistinctFromEmpty) {
  auto bare = tarn_desktop_core::parse<AgentStartRequest>("agent.start", kStart3);
  ASSERT_TRUE(bare) << bare.error().message;
  // Comparing the whole record shows that each field not named here keeps its default.
  EXPECT_EQ(*bare, (AgentStartRequest{.workspace_id = "w", .user_request = "u", .client_command_id = "c"}));

  // Names the 25 optional keys, that is the 28 declared ones less the three required. A null in
  // any of them must neither be refused nor set anything.
  json nulls = kStart3;
  for (const char* k : {"workbench",    "creative_tools", "model_id",    "toolchain", "allow_exec",
                        "context_mode", "prompt_cache",   "mcp_servers", "mcp_hosts", "connectors",
                        "research",     "skills",         "jev_shadow",  "profile",   "reasoning_effort",
                        "packages",     "attachments",    "auto_apply",  "thread_id", "projects_dir",
                        "fork_of",      "permissions",    "fork_at",     "side",      "memory"})
    nulls[k] = nullptr;
  auto all_null = tarn_desktop_core::parse<AgentStartRequest>("agent.start", nulls);
  ASSERT_TRUE(all_null) << all_null.error().message;
  EXPECT_EQ(*all_null, *bare);
  // Unset fields are left out when the record is written, not written as null, so the nulls do not
  // come back.
  EXPECT_EQ(tarn_domain::json::to_text(*all_null),
            R"({"workspace_id":"w","user_request":"u","client_command_id":"c"})");

  auto empty = tarn_desktop_core::parse<AgentStartRequest>(
      "agent.start",
      with(kStart3, {{"attachments", json::array()}, {"side", false}, {"memory", {{"x", 1}}}}));
  ASSERT_TRUE(empty) << empty.error().message;
  // The optional has to hold a list before its emptiness means anything; an unset one would make
  // the next line invalid.
  ASSERT_TRUE(empty->attachments);
  EXPECT_TRUE(empty->attachments->empty());
  // An unset optional does not equal false, so this passes only if the value was really stored.
  EXPECT_EQ(empty->side, false);
  EXPECT_EQ(empty->memory,
            ChatMemory{});  // undeclared memory keys are dropped; both switches default to true
  // The empty list and the false are written, since both are set. The memory object comes out with
  // both switches although the body gave neither, and without x.
  EXPECT_EQ(tarn_domain::json::to_text(*empty),
            R"({"workspace_id":"w","user_request":"u","client_command_id":"c","attachments":[],"side":false,)"
            R"("memory":{"reference":true,"generate":true}})");
}

// The smallest body agent.continue accepts.
const json kContinue3 = {{"thread_id", "t"}, {"client_command_id", "c"}, {"message", "m"}};

// The workspace is not part of this request, so workspace_id, which agent.start requires, is an
// unknown key here. A null is refused for message because the field is required; null stands for
// absence only in optional fields.
TEST(AgentContinueRequest, Refusals) {
  expect_refusals<AgentContinueRequest>(
      "agent.continue",
      {
          {json::object(), "missing field `thread_id`"},
          {{{"client_command_id", "c"}}, "missing field `thread_id`"},
          {{{"thread_id", "t"}, {"client_command_id", "c"}}, "missing field `message`"},
          {{{"thread_id", "t"}, {"message", "m"}}, "missing field `client_command_id`"},
          {with(kContinue3, {{"workspace_id", "w"}}),
           "unknown field `workspace_id`, expected one of `creative_tools`, `connectors`, `mcp_servers`, "
           "`mcp_hosts`, "
           "`thread_id`, `client_command_id`, `message`, `attachments`, `model_id`, `reasoning_effort`, "
           "`profile`, "
           "`packages`, `compact`, `permissions`"},
          {with(kContinue3, {{"compact", "yes"}}), "invalid type: string \"yes\", expected a boolean"},
          {with(kContinue3, {{"message", nullptr}}), "invalid type: null, expected a string"},
      });
}

// The wording of an unknown key follows the number of declared ones: a single name alone, two
// joined by "or", three or more after "one of". A null thread_id passes as absent, so the body
// that holds nothing else is refused for its missing workspace_id.
TEST(AgentListAndBindingRequests, Refusals) {
  expect_refusals<AgentListRequest>(
      "agent.list",
      {
          {json::object(), "missing field `workspace_id`"},
          {{{"thread_id", nullptr}}, "missing field `workspace_id`"},
          {{{"workspace_id", "w"}, {"x", 1}}, "unknown field `x`, expected `workspace_id` or `thread_id`"},
          {{{"workspace_id", "w"}, {"thread_id", 1}}, "invalid type: integer `1`, expected a string"},
      });
  // Null and a missing key must mean the same here: no thread chosen.
  auto no_thread = tarn_desktop_core::parse<AgentListRequest>(
      "agent.list", {{"workspace_id", "w"}, {"thread_id", nullptr}});
  ASSERT_TRUE(no_thread);
  EXPECT_FALSE(no_thread->thread_id);

  expect_refusals<ModelBindingRequest>(
      "model.binding", {{{{"model_id", "m"}, {"x", 1}}, "unknown field `x`, expected `model_id`"}});
  // model_id is this record's only key and is optional, so an empty object is a full request.
  auto default_model = tarn_desktop_core::parse<ModelBindingRequest>("model.binding", json::object());
  ASSERT_TRUE(default_model);
  EXPECT_FALSE(default_model->model_id);
}

// Only task_id and client_command_id are required. restore is a plain boolean with a default, not
// an optional, so it may be left out but not set to null. A list is checked item by item: the
// integer in connectors is refused as an integer, not as a wrong list.
TEST(AgentRetryRequest, Refusals) {
  // The two required fields; the cases that extend it stay complete, so no missing field hides the
  // fault under test.
  const json two = {{"task_id", "t"}, {"client_command_id", "c"}};
  constexpr const char* keys =
      "one of `task_id`, `client_command_id`, `message`, `change`, `model_id`, `reasoning_effort`, "
      "`restore`, "
      "`connectors`, `mcp_servers`, `mcp_hosts`, `creative_tools`";
  expect_refusals<AgentRetryRequest>(
      "agent.retry",
      {
          {json::object(), "missing field `task_id`"},
          {{{"message", "m"}, {"client_command_id", "c"}}, "missing field `task_id`"},
          {{{"task_id", "t"}}, "missing field `client_command_id`"},
          {with(two, {{"restore", nullptr}}), "invalid type: null, expected a boolean"},
          {with(two, {{"client_commandid", "c2"}}),
           fmt::format("unknown field `client_commandid`, expected {}", keys)},
          {with(two, {{"aaa", 1}, {"message", 5}}), fmt::format("unknown field `aaa`, expected {}", keys)},
          {with(two, {{"zzz", 1}, {"message", 5}}), "invalid type: integer `5`, expected a string"},
          {with(two, {{"reasoning_effort", "ultra"}}),
           "unknown variant `ultra`, expected one of `off`, `minimal`, `low`, `medium`, `high`, `xhigh`, "
           "`max`"},
          {with(two, {{"connectors", json::array({1})}}), "invalid type: integer `1`, expected a string"},
      });
  // An empty connectors list has to arrive as an empty list, while mcp_servers, which the body
  // does not name, stays unset.
  auto bare =
      tarn_desktop_core::parse<AgentRetryRequest>("agent.retry", with(two, {{"connectors", json::array()}}));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->restore);
  EXPECT_FALSE(bare->message || bare->change || bare->model_id || bare->reasoning_effort ||
               bare->mcp_servers);
  ASSERT_TRUE(bare->connectors);
  EXPECT_TRUE(bare->connectors->empty());
}

// Variants are matched by exact case, so Pause is refused. The token budget travels as a string,
// so the integer 250000 is a type fault even though its value would fit.
TEST(GoalAndVersionRequests, Refusals) {
  expect_refusals<GoalGetRequest>(
      "goal.get", {{{{"thread_id", "t"}, {"x", 1}}, "unknown field `x`, expected `thread_id`"}});
  expect_refusals<GoalUpdateRequest>(
      "goal.update",
      {
          {json::object(), "missing field `thread_id`"},
          {{{"action", "pause"}}, "missing field `thread_id`"},
          {{{"thread_id", "t"}}, "missing field `action`"},
          {{{"thread_id", "t"}, {"action", "Pause"}},
           "unknown variant `Pause`, expected one of `pause`, `resume`, `clear`, `edit`"},
          {{{"thread_id", "t"}, {"action", "edit"}, {"token_budget", 250000}},
           "invalid type: integer `250000`, expected a string"},
          {{{"thread_id", "t"}, {"action", "edit"}, {"budget", "1"}},
           "unknown field `budget`, expected one of `thread_id`, `action`, `objective`, `token_budget`"},
      });
  // The reader checks fields one by one and asks for no combination: an edit with neither
  // objective nor token_budget still parses, and both stay unset for the code that handles it.
  auto edit =
      tarn_desktop_core::parse<GoalUpdateRequest>("goal.update", {{"thread_id", "t"}, {"action", "edit"}});
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->action, GoalAction::edit);
  EXPECT_FALSE(edit->objective || edit->token_budget);

  // The thread alone selects the versions; a task_id is refused, not ignored.
  expect_refusals<AgentVersionsRequest>(
      "agent.versions",
      {
          {json::object(), "missing field `thread_id`"},
          {{{"thread_id", "t"}, {"task_id", "x"}}, "unknown field `task_id`, expected `thread_id`"},
          {{{"thread_id", 7}}, "invalid type: integer `7`, expected a string"},
      });
}

// seq has to fit 32 unsigned bits: -1 and 4294967296, one past the largest, are invalid values,
// whereas the string "3" is an invalid type. note and reasons have defaults and may be absent but
// not null; verdict is the one field here that accepts null.
TEST(AgentRateRequest, Refusals) {
  const json two = {{"task_id", "t"}, {"seq", 3}};
  expect_refusals<AgentRateRequest>(
      "agent.rate",
      {
          {json::object(), "missing field `task_id`"},
          {{{"seq", 1}}, "missing field `task_id`"},
          {{{"task_id", "t"}}, "missing field `seq`"},
          {with(two, {{"note", nullptr}}), "invalid type: null, expected a string"},
          {with(two, {{"reasons", nullptr}}), "invalid type: null, expected a sequence"},
          {with(two, {{"seq", -1}}), "invalid value: integer `-1`, expected u32"},
          {with(two, {{"seq", 4294967296}}), "invalid value: integer `4294967296`, expected u32"},
          {with(two, {{"seq", "3"}}), "invalid type: string \"3\", expected u32"},
          {with(two, {{"verdict", "meh"}}), "unknown variant `meh`, expected `good` or `bad`"},
          {with(two, {{"stars", 5}}),
           "unknown field `stars`, expected one of `task_id`, `seq`, `verdict`, `reasons`, `note`"},
      });
  // A verdict that is absent and one that is null must give the same record, with no verdict set,
  // which is how a rating is taken back.
  for (json body : {two, with(two, {{"verdict", nullptr}})}) {
    auto removal = tarn_desktop_core::parse<AgentRateRequest>("agent.rate", body);
    ASSERT_TRUE(removal);
    EXPECT_EQ(*removal, (AgentRateRequest{.task_id = "t", .seq = 3}));
  }
}

}  // namespace
}  // namespace request_records_test
