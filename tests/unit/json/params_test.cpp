// parse / to_value around the record readers, and the one-member responses.
#include "tarn-desktop-core/src/params.hpp"

#include <gtest/gtest.h>

#include "domain/api/params_records.hpp"

namespace params_fixture {

using nlohmann::json;
using tarn_domain::protocol::ErrorCode;
using tarn_domain::protocol::RetryClass;

// A required string and no skipping of unknown members: enough to provoke a missing field, an
// unknown field and a wrong type.
struct WorkspaceRef {
  std::string workspace_id;
};
TARN_JSON_RECORD(WorkspaceRef, TARN_FIELD(workspace_id));

// Both members have defaults, so `{}` reads, and members with other names are passed over instead
// of refused.
struct ListRequest {
  std::uint32_t limit = 50;
  bool archived = false;
};
TARN_JSON_RECORD_SKIPPING_UNKNOWN(ListRequest, TARN_FIELD(limit).defaulted(),
                                  TARN_FIELD(archived).defaulted());

// Checks what the refusals have in common and returns the message for the caller to compare. A
// body that parses gives `<parsed>`, which fails that comparison without asking a successful
// result for its error.
std::string refusal(std::string_view method, json body) {
  auto r = tarn_desktop_core::parse<WorkspaceRef>(method, std::move(body));
  if (r) return "<parsed>";
  EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest);
  EXPECT_EQ(r.error().retry_class, RetryClass::NEVER);
  EXPECT_EQ(r.error().details, nullptr);
  return r.error().message;
}

TEST(Params, NonObjectBodiesRefusedNamingTheMethod) {
  // The array is the telling case: the record readers accept an array as the members in order, so
  // `["w"]` would fill workspace_id if parse did not insist on an object.
  for (json body : {json(nullptr), json(true), json(3), json("x"), json::array({"w"})})
    EXPECT_EQ(refusal("storage.backup", body), "invalid storage.backup body: expected an object") << body;
}

TEST(Params, ReaderFailuresCarryNoPosition) {
  EXPECT_EQ(refusal("terminal.close", json::object()),
            "invalid terminal.close body: missing field `workspace_id`");
  EXPECT_EQ(refusal("workspace.forget", json{{"workspace_id", "w"}, {"x", 1}}),
            "invalid workspace.forget body: unknown field `x`, expected `workspace_id`");
  EXPECT_EQ(refusal("task.get", json{{"workspace_id", 5}}),
            "invalid task.get body: invalid type: integer `5`, expected a string");
}

TEST(Params, DefaultsAndSkippedMembers) {
  auto all_default = tarn_desktop_core::parse<ListRequest>("task.list", json::object());
  ASSERT_TRUE(all_default);
  EXPECT_EQ(all_default->limit, 50u);
  auto with_extra = tarn_desktop_core::parse<ListRequest>("task.list", json{{"limit", 3}, {"other", {1, 2}}});
  ASSERT_TRUE(with_extra);
  EXPECT_EQ(with_extra->limit, 3u);
  auto ok = tarn_desktop_core::parse<WorkspaceRef>("workspace.open", json{{"workspace_id", "w1"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->workspace_id, "w1");
}

TEST(Params, OneMemberResponses) {
  using namespace tarn_domain::api;
  EXPECT_EQ(tarn_desktop_core::to_value(RemovedResponse{true}), json({{"removed", true}}));
  // An absent icon is written as null; the member is not left out.
  EXPECT_EQ(tarn_desktop_core::to_value(SiteIconResponse{}).dump(), R"({"data_url":null})");
  EXPECT_EQ(tarn_desktop_core::to_value(SiteIconResponse{"data:x"}).dump(), R"({"data_url":"data:x"})");
  EXPECT_EQ(tarn_desktop_core::to_value(McpHostLogsResponse{}).dump(), R"({"lines":[]})");
  // The members go in as b, a and come out as a, b, since json objects keep their keys sorted; the
  // null inside is kept.
  EXPECT_EQ(tarn_desktop_core::to_value(GameResponse{json{{"b", 1}, {"a", nullptr}}}).dump(),
            R"({"value":{"a":null,"b":1}})");
  EXPECT_EQ(tarn_desktop_core::to_value(NotificationClaimResponse{false}).dump(), R"({"claimed":false})");
}

}  // namespace params_fixture
